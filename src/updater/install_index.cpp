#include "updater/install_index.h"

#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <vaelmoor/product.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/parallel.h"
#include "base/paths.h"
#include "updater/verify.h"

namespace vm::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIndexFile = product::kGameIndexFileName;
constexpr int kIndexFormat = 1;

struct IndexedFile {
  std::uint64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::string sha256;
};

// The recorded files by their cleaned path; empty when the record is missing or damaged.
std::map<std::string, IndexedFile> loadIndex(const fs::path& installDir) {
  auto text = readWholeFile(installDir / kIndexFile);
  if (!text) return {};
  const auto document = nlohmann::json::parse(*text, nullptr, false);
  std::map<std::string, IndexedFile> files;
  try {
    if (!document.is_object() || document.value("format", 0) != kIndexFormat) return {};
    for (const auto& file : document.at("files")) {
      files[file.at("path").get<std::string>()] =
          IndexedFile{file.at("size").get<std::uint64_t>(), file.at("mtime_ns").get<std::int64_t>(),
                      file.at("sha256").get<std::string>()};
    }
  } catch (const nlohmann::json::exception&) {
    return {};
  }
  return files;
}

std::int64_t modifiedNs(const FileStatus& status) {
  return status.modifiedSeconds * 1'000'000'000 + status.modifiedNanoseconds;
}

// The listed file's place in the install directory; fails when the path leaves it.
Result<std::string> placeOf(const std::string& base, const FileEntry& entry) {
  std::string target = joinLexical(base, entry.Path);
  if (!isStrictlyWithin(base, target)) return failf("invalid file path: {}", entry.Path);
  return target;
}

std::string anchored(const fs::path& dir) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(dir, ec);
  return (ec ? dir : absolute).string();
}

// Whether the file at `target` holds the entry's bytes, reading it only when the record can't say.
bool holdsEntry(const std::string& target, const FileEntry& entry, const IndexedFile* recorded) {
  auto status = statusOf(fs::path(target));
  if (!status || !status->regular) return false;
  if (entry.BytesGiven && status->size != static_cast<std::uint64_t>(entry.Bytes)) return false;
  if (recorded != nullptr && recorded->size == status->size &&
      recorded->modifiedNs == modifiedNs(*status)) {
    return recorded->sha256 == entry.SHA256;
  }
  auto digest = ComputeFileSHA256(target);
  return digest && *digest == entry.SHA256;
}

}  // namespace

Result<std::vector<std::size_t>> FilesNeeded(const fs::path& installDir, const Manifest& manifest,
                                             IndexUse use) {
  const std::string base = anchored(installDir);
  std::vector<std::string> targets;
  targets.reserve(manifest.Files.size());
  for (const FileEntry& entry : manifest.Files) {
    auto target = placeOf(base, entry);
    if (!target) return std::unexpected(target.error());
    targets.push_back(std::move(*target));
  }
  // Whatever lies below a top-level name that the install directory lacks is needed without a
  // look: a first install does not look for tens of thousands of files one by one.
  std::unordered_map<std::string_view, bool> topLevelThere;
  const auto topLevel = [&base](std::string_view target) {
    std::string_view below = target.substr(base.size());
    while (below.starts_with('/')) below.remove_prefix(1);
    return below.substr(0, below.find('/'));
  };
  for (const std::string& target : targets) topLevelThere.try_emplace(topLevel(target), false);
  for (auto& [name, there] : topLevelThere) there = !isMissing(fs::path(base) / name);

  const auto index =
      use == IndexUse::sizeAndTime ? loadIndex(installDir) : std::map<std::string, IndexedFile>{};
  // Files are looked at (and read, where the record cannot say) on a few threads at once.
  std::vector<char> lacking(manifest.Files.size(), 1);
  auto looked = forEachInOrder(manifest.Files.size(), defaultWorkerCount(),
                               [&](unsigned, std::size_t i, const Halt&) -> Result<> {
                                 if (!topLevelThere.at(topLevel(targets[i]))) return {};
                                 const FileEntry& entry = manifest.Files[i];
                                 const auto found = index.find(cleanPath(entry.Path));
                                 const IndexedFile* recorded =
                                     found == index.end() ? nullptr : &found->second;
                                 lacking[i] = holdsEntry(targets[i], entry, recorded) ? 0 : 1;
                                 return {};
                               });
  if (!looked) return std::unexpected(looked.error());
  std::vector<std::size_t> needed;
  for (std::size_t i = 0; i < lacking.size(); ++i) {
    if (lacking[i] != 0) needed.push_back(i);
  }
  return needed;
}

Result<> RecordInstalledFiles(const fs::path& installDir, const Manifest& manifest) {
  const std::string base = anchored(installDir);
  std::vector<std::optional<FileStatus>> found(manifest.Files.size());
  auto looked = forEachInOrder(manifest.Files.size(), defaultWorkerCount(),
                               [&](unsigned, std::size_t i, const Halt&) -> Result<> {
                                 auto target = placeOf(base, manifest.Files[i]);
                                 if (!target) return std::unexpected(target.error());
                                 auto status = statusOf(fs::path(*target));
                                 if (status && status->regular) found[i] = *status;
                                 return {};
                               });
  if (!looked) return std::unexpected(looked.error());
  // Written as text, entry by entry: a release of many files would otherwise build a tree of
  // objects as large as the record only to print it.
  std::string document = fmt::format(R"({{"format":{},"files":[)", kIndexFormat);
  bool first = true;
  for (std::size_t i = 0; i < manifest.Files.size(); ++i) {
    if (!found[i]) continue;  // a listed file that is missing is left out
    const FileEntry& entry = manifest.Files[i];
    fmt::format_to(std::back_inserter(document),
                   R"({}{{"path":{},"size":{},"mtime_ns":{},"sha256":{}}})", first ? "" : ",",
                   nlohmann::json(cleanPath(entry.Path)).dump(), found[i]->size,
                   modifiedNs(*found[i]), nlohmann::json(entry.SHA256).dump());
    first = false;
  }
  document += "]}";
  return replaceWholeFile(installDir / kIndexFile, document, 0644,
                          installDir / (std::string(kIndexFile) + ".new"));
}

}  // namespace vm::updater
