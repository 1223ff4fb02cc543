/*
 * Checks files on disk against the digests a manifest lists. VerifyManifestFiles reads every
 * listed file, while WrittenReleaseCheck compares digests as extraction reports them and leaves to
 * checkRest only the entries not yet marked as seen. Both go through checkListedFile for reads
 * from disk, so their errors read alike.
 */
#include "updater/verify.h"

#include <memory>
#include <unordered_map>
#include <vector>

#include "base/files.h"
#include "base/parallel.h"
#include "base/paths.h"

namespace vm::updater {
namespace {

// Falls back to the path as given when it can't be made absolute.
std::string anchoredBase(const std::filesystem::path& baseDir) {
  std::error_code ec;
  const std::filesystem::path anchored = std::filesystem::absolute(baseDir, ec);
  return (ec ? baseDir : anchored).string();
}

// One listed file's check, read from the disk.
Result<> checkListedFile(const std::string& base, const FileEntry& entry) {
  const std::string target = joinLexical(base, entry.Path);
  // Tested before the disk is touched, so a path leading out of the base is never opened.
  if (!isStrictlyWithin(base, target)) {
    return wrapf(Error(fmt::format("invalid file path: {}", entry.Path)),
                 "verification failed for {}", entry.Path);
  }
  if (isMissing(target)) return failf("file missing: {}", entry.Path);
  if (auto verified = VerifyFileSHA256(target, entry.SHA256); !verified) {
    return wrapf(verified.error(), "verification failed for {}", entry.Path);
  }
  return {};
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
  const std::string base = anchoredBase(baseDir);
  return forEachInOrder(manifest.Files.size(), defaultWorkerCount(),
                        [&](unsigned, std::size_t index, const Halt&) {
                          // Workers share only data they read, and each index stands for one
                          // manifest entry.
                          return checkListedFile(base, manifest.Files[index]);
                        });
}

WrittenReleaseCheck::WrittenReleaseCheck(const std::filesystem::path& baseDir,
                                         const Manifest& manifest)
    : base_(anchoredBase(baseDir)),
      manifest_(manifest),
      seen_(std::make_unique<std::atomic<bool>[]>(manifest.Files.size())) {
  listed_.reserve(manifest.Files.size());
  for (std::size_t i = 0; i < manifest.Files.size(); ++i) {
    std::string target = joinLexical(base_, manifest.Files[i].Path);
    // A path that leaves the base is not listed, so its entry stays unseen and checkRest reports
    // it as invalid.
    if (isStrictlyWithin(base_, target)) listed_.emplace(std::move(target), i);
  }
}

zip::FileWritten WrittenReleaseCheck::hook() {
  // The returned function holds `this`, so the check must stay where it is while the hook is in
  // use.
  return [this](const std::string& path, const std::string& sha256) -> Result<> {
    // Several entries may name one path, and the digest must match each of them. A path the
    // manifest doesn't list gives an empty range and passes.
    const auto [first, last] = listed_.equal_range(path);
    for (auto at = first; at != last; ++at) {
      const FileEntry& entry = manifest_.Files[at->second];
      if (auto same = CompareSHA256(sha256, entry.SHA256); !same) {
        return wrapf(same.error(), "verification failed for {}", entry.Path);
      }
      // Relaxed order is enough for a lone flag that publishes no other data; checkRest relies on
      // the extraction having ended.
      seen_[at->second].store(true, std::memory_order_relaxed);
    }
    return {};
  };
}

Result<> WrittenReleaseCheck::checkRest() const {
  for (std::size_t i = 0; i < manifest_.Files.size(); ++i) {
    // If the hook saw entries 0 and 2 of three agree, only entry 1 is read from disk.
    if (seen_[i].load(std::memory_order_relaxed)) continue;
    if (auto checked = checkListedFile(base_, manifest_.Files[i]); !checked) {
      return checked;
    }
  }
  return {};
}

}  // namespace vm::updater
