#include "updater/partial_update.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/paths.h"
#include "updater/bounds.h"
#include "updater/chunk_patch.h"
#include "updater/extract.h"
#include "updater/verify.h"

namespace vm::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPartsArchive = "parts.zip";

// The needed entries may take at most this share of the package (numerator over denominator);
// past it, one plain download of the whole package costs about as much and is simpler.
constexpr std::uint64_t kMostShareNumerator = 1;
constexpr std::uint64_t kMostShareDenominator = 2;

WholePackageNeeded wholePackage(std::string reason) {
  return WholePackageNeeded{std::move(reason)};
}

// Past this share, one plain download of the whole package costs about as much and is simpler.
bool tooMuch(std::uint64_t wanted, const RangeSource& source) {
  return wanted * kMostShareDenominator > source.packageSize * kMostShareNumerator;
}

// An error that means the package can't be fetched by parts, rather than that fetching failed.
bool callsForWholePackage(const Error& error) {
  return error.is(kRangeRefused) || error.is(kUnreadablePackage);
}

// The directory record of each needed file; a reason instead when the directory and the manifest
// disagree.
std::variant<std::vector<const zip::CentralRecord*>, WholePackageNeeded> recordsFor(
    const RemoteDirectory& directory, const Manifest& manifest,
    const std::vector<std::size_t>& needed) {
  std::map<std::string, const zip::CentralRecord*> byPath;
  for (const zip::CentralRecord& record : directory.records) {
    auto [at, added] = byPath.emplace(cleanPath(record.name), &record);
    if (!added) at->second = nullptr;  // listed twice: neither can be told to be the one
  }
  std::vector<const zip::CentralRecord*> records;
  for (const std::size_t index : needed) {
    const FileEntry& entry = manifest.Files[index];
    const auto found = byPath.find(cleanPath(entry.Path));
    if (found == byPath.end()) {
      return wholePackage(fmt::format("the package's directory does not list {}", entry.Path));
    }
    if (found->second == nullptr) {
      return wholePackage(fmt::format("the package's directory lists {} twice", entry.Path));
    }
    if (entry.BytesGiven &&
        found->second->uncompressedSize != static_cast<std::uint64_t>(entry.Bytes)) {
      return wholePackage(fmt::format("the package's directory gives {} {} bytes, the manifest {}",
                                      entry.Path, found->second->uncompressedSize, entry.Bytes));
    }
    records.push_back(found->second);
  }
  return records;
}

// A file of the package that the manifest does not list: no digest vouches for it but the whole
// package's, so it can only come with the whole package. Folders carry nothing to install.
std::optional<std::string> unlistedEntry(const RemoteDirectory& directory,
                                         const Manifest& manifest) {
  std::set<std::string> listed;
  for (const FileEntry& entry : manifest.Files) listed.insert(cleanPath(entry.Path));
  for (const zip::CentralRecord& record : directory.records) {
    if (record.name.ends_with('/') || record.name.ends_with('\\')) continue;
    if (!listed.contains(cleanPath(record.name))) return record.name;
  }
  return std::nullopt;
}

// Removes the scratch archive however the fetch ends.
class ScratchFile {
 public:
  explicit ScratchFile(fs::path path) : path_(std::move(path)) {}
  ~ScratchFile() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

Result<PartialOutcome> FetchChangedFiles(const fs::path& installDir, const Manifest& manifest,
                                         const std::vector<std::size_t>& needed,
                                         const RangeSource& source) {
  if (source.packageSize == 0) return wholePackage("the manifest does not give the package's size");
  if (manifest.Files.empty()) return wholePackage("the manifest lists no files");
  if (needed.size() == manifest.Files.size())
    return wholePackage("every file of the release is needed");

  auto directory = FetchCentralDirectory(source);
  if (!directory) {
    if (callsForWholePackage(directory.error())) return wholePackage(directory.error().text());
    return std::unexpected(directory.error());
  }
  if (auto unlisted = unlistedEntry(*directory, manifest)) {
    return wholePackage(
        fmt::format("the package holds {}, which the manifest does not list", *unlisted));
  }
  if (needed.empty()) return NothingToFetch{directory->fetchedBytes, directory->requests};
  auto records = recordsFor(*directory, manifest, needed);
  if (auto* reason = std::get_if<WholePackageNeeded>(&records)) return std::move(*reason);
  const auto& neededRecords = std::get<0>(records);

  // Large files the installed copy can be patched into come chunk by chunk; the rest whole.
  auto plan = PlanChunkPatches(installDir, manifest, needed, neededRecords, *directory, source);
  if (!plan) return std::unexpected(plan.error());
  std::vector<const zip::CentralRecord*> wholeRecords;
  for (const std::size_t i : plan->wholeEntries) wholeRecords.push_back(neededRecords[i]);
  auto ranges = RangesFor(*directory, wholeRecords);
  if (!ranges) return wholePackage(ranges.error().text());
  std::uint64_t entryBytes = 0;
  for (const ByteRange& range : *ranges) entryBytes += range.length;
  const std::vector<ByteRange> stretches = ChunkStretches(plan->patches);
  std::vector<ByteRange> all = *ranges;
  all.insert(all.end(), stretches.begin(), stretches.end());

  std::uint64_t wanted = 0;
  for (const ByteRange& range : all) wanted += range.length;
  if (tooMuch(wanted, source)) {
    return wholePackage(fmt::format("the needed files take {} of the package's {} bytes", wanted,
                                    source.packageSize));
  }

  const ScratchFile parts(source.scratch / kPartsArchive);
  auto requests = FetchIntoArchive(source, all, parts.path());
  if (!requests) {
    if (callsForWholePackage(requests.error())) return wholePackage(requests.error().text());
    return std::unexpected(requests.error());
  }
  int requestCount = *requests + plan->indexRequests;

  const zip::Limits limits{DeclaredReleaseBytes(manifest)};
  auto staged = StageInstall(parts.path(), installDir, limits);
  if (!staged) {
    if (staged.error().is(kNoSpaceLeft)) return std::unexpected(staged.error());
    return wholePackage(fmt::format("the fetched files did not unpack: {}", staged.error().text()));
  }
  auto failed = BuildPatchedFiles(installDir, manifest, plan->patches, stretches, entryBytes,
                                  parts.path(), staged->path(), source.cancelCheck);
  if (!failed) return std::unexpected(failed.error());

  // Files whose chunks would not do come whole after all, into the same staging folder.
  std::set<std::size_t> patched;
  for (const ChunkPatch& patch : plan->patches) patched.insert(patch.file);
  if (!failed->empty()) {
    std::vector<const zip::CentralRecord*> retry;
    for (const std::size_t i : *failed) {
      retry.push_back(plan->patches[i].record);
      patched.erase(plan->patches[i].file);
    }
    auto retryRanges = RangesFor(*directory, retry);
    if (!retryRanges) return wholePackage(retryRanges.error().text());
    for (const ByteRange& range : *retryRanges) wanted += range.length;
    if (tooMuch(wanted, source)) {
      return wholePackage(fmt::format("the needed files take {} of the package's {} bytes", wanted,
                                      source.packageSize));
    }
    auto again = FetchIntoArchive(source, *retryRanges, parts.path());
    if (!again) {
      if (callsForWholePackage(again.error())) return wholePackage(again.error().text());
      return std::unexpected(again.error());
    }
    requestCount += *again;
    if (auto extracted = ExtractZip(parts.path(), staged->path(), limits); !extracted) {
      if (extracted.error().is(kNoSpaceLeft)) return std::unexpected(extracted.error());
      return wholePackage(
          fmt::format("the fetched files did not unpack: {}", extracted.error().text()));
    }
  }

  // Rebuilt files were checked against their digests as they were written.
  Manifest neededOnly;
  for (const std::size_t index : needed) {
    if (!patched.contains(index)) neededOnly.Files.push_back(manifest.Files[index]);
  }
  if (auto verified = VerifyManifestFiles(staged->path(), neededOnly); !verified) {
    return wholePackage(
        fmt::format("a fetched file does not match the manifest: {}", verified.error().text()));
  }
  return StagedFiles{std::move(*staged), needed.size(),
                     directory->fetchedBytes + plan->indexBytes + wanted,
                     directory->requests + requestCount, patched.size()};
}

}  // namespace vm::updater
