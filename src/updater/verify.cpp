#include "updater/verify.h"

#include <memory>
#include <unordered_map>
#include <vector>

#include "base/files.h"
#include "base/parallel.h"
#include "base/paths.h"

namespace vm::updater {
namespace {

std::string anchoredBase(const std::filesystem::path& baseDir) {
  std::error_code ec;
  const std::filesystem::path anchored = std::filesystem::absolute(baseDir, ec);
  return (ec ? baseDir : anchored).string();
}

// One listed file's check; its digest comes from `written` when extraction wrote it, else from
// the disk.
Result<> checkListedFile(const std::string& base, const FileEntry& entry,
                         const zip::WrittenDigests* written) {
  const std::string target = joinLexical(base, entry.Path);
  if (!isStrictlyWithin(base, target)) {
    return wrapf(Error(fmt::format("invalid file path: {}", entry.Path)),
                 "verification failed for {}", entry.Path);
  }
  if (written != nullptr) {
    if (const auto found = written->find(target); found != written->end()) {
      if (auto same = CompareSHA256(found->second, entry.SHA256); !same) {
        return wrapf(same.error(), "verification failed for {}", entry.Path);
      }
      return {};
    }
  }
  if (isMissing(target)) return failf("file missing: {}", entry.Path);
  if (auto verified = VerifyFileSHA256(target, entry.SHA256); !verified) {
    return wrapf(verified.error(), "verification failed for {}", entry.Path);
  }
  return {};
}

Result<> checkListedFiles(const std::filesystem::path& baseDir, const Manifest& manifest,
                          const zip::WrittenDigests* written, unsigned workers) {
  const std::string base = anchoredBase(baseDir);
  return forEachInOrder(manifest.Files.size(), workers,
                        [&](unsigned, std::size_t index, const Halt&) {
                          return checkListedFile(base, manifest.Files[index], written);
                        });
}

}  // namespace

Result<std::string> ComputeFileSHA256(const std::filesystem::path& path) {
  auto file = openForReading(path);
  if (!file) return wrapf(file.error(), "failed to open file");
  auto digest = sha256Of(*file, path.string());
  if (!digest) return wrapf(digest.error(), "failed to read file");
  return digest;
}

Result<> VerifyFileSHA256(const std::filesystem::path& path, std::string_view expected) {
  auto actual = ComputeFileSHA256(path);
  if (!actual) return std::unexpected(actual.error());
  return CompareSHA256(*actual, expected);
}

Result<> CompareSHA256(std::string_view actual, std::string_view expected) {
  if (actual != expected) return failf("SHA256 mismatch: expected {}, got {}", expected, actual);
  return {};
}

Result<> VerifyManifestFiles(const std::filesystem::path& baseDir, const Manifest& manifest) {
  return checkListedFiles(baseDir, manifest, nullptr, defaultWorkerCount());
}

Result<> VerifyWrittenFiles(const std::filesystem::path& baseDir, const Manifest& manifest,
                            const zip::WrittenDigests& written) {
  // Look-ups only, but for a listed file extraction did not write.
  return checkListedFiles(baseDir, manifest, &written, 1);
}

zip::FileWritten CheckWrittenAgainstManifest(const std::filesystem::path& baseDir,
                                             const Manifest& manifest) {
  const std::string base = anchoredBase(baseDir);
  auto listed = std::make_shared<std::unordered_multimap<std::string, const FileEntry*>>();
  for (const FileEntry& entry : manifest.Files) {
    std::string target = joinLexical(base, entry.Path);
    if (isStrictlyWithin(base, target)) listed->emplace(std::move(target), &entry);
  }
  return [listed](const std::string& path, const std::string& sha256) -> Result<> {
    const auto [first, last] = listed->equal_range(path);
    for (auto at = first; at != last; ++at) {
      const FileEntry& entry = *at->second;
      if (auto same = CompareSHA256(sha256, entry.SHA256); !same) {
        return wrapf(same.error(), "verification failed for {}", entry.Path);
      }
    }
    return {};
  };
}

}  // namespace vm::updater
