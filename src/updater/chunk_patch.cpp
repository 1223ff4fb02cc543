/*
 * Rebuilds changed files from chunks of their installed copies plus compressed chunks fetched from
 * the package. PlanChunkPatches runs first: it fetches the chunk index, checks each needed file
 * against the package's directory and picks a source for each chunk. ChunkStretches turns the
 * missing chunks into merged byte ranges, and once these lie in an archive, BuildPatchedFiles
 * assembles the files in staging. Failures come in two kinds throughout: a reason as text, which
 * leaves a file to be fetched as a whole entry, and an Error, which is passed up and ends the
 * work.
 */
#include "updater/chunk_patch.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/files.h"
#include "base/inflate.h"
#include "base/paths.h"
#include "base/sha256.h"
#include "logger/logger.h"
#include "updater/bounds.h"
#include "updater/download.h"
#include "updater/verify.h"

namespace vm::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIndexFile = "chunks.index";
// Fetched chunks closer than this come in one request, the bytes between them included: the
// partial update's rule for entries.
constexpr std::uint64_t kMergeGap = 16 * 1024;
// The fixed part of a local header, before its name.
constexpr std::uint64_t kLocalHeaderFixed = 30;

// The installed copy is read and the new file written in this many chunks between two looks at
// the player's cancel.
constexpr std::size_t kChunksBetweenCancelChecks = 256;

// Chunk 0 asks too, so even a file of one chunk sees a cancel; after that chunks 256, 512 and so
// on do. An empty callback never cancels.
Result<> checkCancel(const CancelCheckCallback& cancelled, std::size_t chunk) {
  if (cancelled && chunk % kChunksBetweenCancelChecks == 0 && cancelled()) {
    return fail(kDownloadCancelled, "download cancelled by user");
  }
  return {};
}

// An error that must end the update however the files would be fetched.
bool stopsAnyDownload(const Error& error) {
  // Falling back to whole entries would help with neither: they need disk space as well, and a
  // cancel covers them too.
  return error.is(kDownloadCancelled) || error.is(kNoSpaceLeft);
}

void wholeEntry(std::string_view path, std::string_view reason) {
  logger::Info("Fetching the whole entry of {}: {}", path, reason);
}

// The most the index may take: its cap for every file the package holds, as far as the release
// declares them.
std::uint64_t indexCap(const Manifest& manifest, const RemoteDirectory& directory) {
  // The directory's sum is cut down to what the manifest declares, and stands alone when it
  // declares nothing. With 3,000,000,000 bytes in the directory and 2,000,000,000 declared, the
  // cap is 2,000,000 + 65,536 = 2,065,536 bytes.
  std::uint64_t covered = 0;
  for (const zip::CentralRecord& record : directory.records) covered += record.uncompressedSize;
  covered = std::min(covered, DeclaredReleaseBytes(manifest).value_or(covered));
  return chunks::IndexCap(covered);
}

// The index as the manifest names it, fetched under the download rules, its size held to what
// the manifest declares and its digest to the manifest's; a reason instead when it can't serve.
Result<std::variant<chunks::ChunkIndex, std::string>> fetchIndex(const Manifest& manifest,
                                                                 const RangeSource& source,
                                                                 ChunkPlan& plan) {
  using Outcome = std::variant<chunks::ChunkIndex, std::string>;
  // The cast relies on the caller having turned away sizes of zero or less.
  const auto declared = static_cast<std::uint64_t>(manifest.ChunkIndexSizeBytes);
  const fs::path file = source.scratch / kIndexFile;
  // Deletes the fetched file on every way out, errors included. The index is parsed from memory,
  // so nothing needs the file afterwards.
  struct Removed {
    fs::path path;
    ~Removed() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  } removed{file};
  std::error_code ec;
  fs::remove(file, ec);
  auto digest =
      DownloadWithRetry(manifest.ChunkIndexURL, file, source.retries, nullptr, source.pauseCheck,
                        source.cancelCheck, source.timings, static_cast<std::int64_t>(declared));
  // Counted before the result is looked at, so a failed download counts as well, and one that was
  // retried counts once.
  ++plan.indexRequests;
  if (!digest) {
    if (stopsAnyDownload(digest.error())) return std::unexpected(digest.error());
    return Outcome(fmt::format("the chunk index could not be fetched: {}", digest.error().text()));
  }
  auto bytes = readWholeFile(file);
  if (!bytes) return Outcome(bytes.error().text());
  // Added before the checks below, because the bytes were downloaded even if the index is then
  // turned down.
  plan.indexBytes += bytes->size();
  if (bytes->size() != declared) {
    return Outcome(
        fmt::format("the chunk index has {} bytes, the manifest says {}", bytes->size(), declared));
  }
  // Compared before parsing, so that ParseIndex only sees the bytes the manifest vouches for.
  if (auto same = CompareSHA256(*digest, manifest.ChunkIndexSHA256); !same) {
    return Outcome(
        fmt::format("the chunk index does not match the manifest: {}", same.error().text()));
  }
  auto index = chunks::ParseIndex(*bytes);
  if (!index) return Outcome(index.error().text());
  return Outcome(std::move(*index));
}

// Where each entry ends: at the next entry's local header, or at the directory.
class EntryEnds {
 public:
  explicit EntryEnds(const RemoteDirectory& directory) : directory_(directory.place.offset) {
    for (const zip::CentralRecord& record : directory.records)
      starts_.push_back(record.localOffset);
    std::ranges::sort(starts_);
  }
  std::uint64_t after(std::uint64_t localOffset) const {
    // Looks for a start strictly after the given one, so an entry never ends at itself. With
    // starts at 0, 500 and 900 and the directory at 1200, after(500) gives 900 and after(900)
    // gives 1200.
    const auto next = std::ranges::upper_bound(starts_, localOffset);
    return next == starts_.end() ? directory_ : *next;
  }

 private:
  std::vector<std::uint64_t> starts_;
  std::uint64_t directory_;
};

// Why the index's record of a file and the package's directory disagree; empty when they agree.
std::string disagreement(const chunks::IndexedFile& indexed, const zip::CentralRecord& record,
                         const FileEntry& entry, const EntryEnds& ends) {
  if (indexed.size != record.uncompressedSize ||
      (entry.BytesGiven && indexed.size != static_cast<std::uint64_t>(entry.Bytes))) {
    return fmt::format("the chunk index gives it {} bytes, the package {}", indexed.size,
                       record.uncompressedSize);
  }
  if (indexed.compressedSize != record.compressedSize) {
    return fmt::format("the chunk index gives its entry {} compressed bytes, the package {}",
                       indexed.compressedSize, record.compressedSize);
  }
  const std::uint64_t end = ends.after(record.localOffset);
  // The directory doesn't tell how long the local header's extra field is, so only the earliest
  // possible start is known: an entry at 1000 with a 10-byte name can't have data before 1040.
  // Testing dataOffset against `end` first keeps the subtraction after it from wrapping.
  if (indexed.dataOffset < record.localOffset + kLocalHeaderFixed + record.name.size() ||
      indexed.dataOffset > end || indexed.compressedSize > end - indexed.dataOffset) {
    return fmt::format("the chunk index puts its data at {}, outside its entry",
                       indexed.dataOffset);
  }
  return {};
}

// The length belongs to the key because a match is later read from the installed copy as exactly
// that many bytes.
struct DigestKey {
  chunks::ChunkDigest digest;
  std::uint32_t length;
  bool operator==(const DigestKey&) const = default;
};
// The leading bytes of a SHA-256 are spread evenly already, so they serve as the hash without more
// mixing. Keys that share them are told apart by the full comparison.
struct DigestKeyHash {
  std::size_t operator()(const DigestKey& key) const {
    std::size_t value = 0;
    std::memcpy(&value, key.digest.data(), sizeof value);
    return value ^ key.length;
  }
};

// Where each chunk of the new file comes from; a reason instead when patching can't help.
Result<std::variant<std::vector<ChunkPatch::Source>, std::string>> sourcesFor(
    const fs::path& installed, const chunks::IndexedFile& indexed,
    const chunking::ChunkSizes& sizes, const CancelCheckCallback& cancelled) {
  using Outcome = std::variant<std::vector<ChunkPatch::Source>, std::string>;
  auto file = openForReading(installed);
  if (!file) return Outcome(std::string("there is no installed copy to patch"));
  // The chunks wanted, each with where the installed copy holds it (not yet found: none).
  std::unordered_map<DigestKey, std::optional<std::uint64_t>, DigestKeyHash> wanted;
  for (const chunks::IndexedChunk& chunk : indexed.chunks)
    wanted.try_emplace({chunk.digest, chunk.length});
  // The installed copy has to be cut with the index's own sizes. Other limits would move the cuts,
  // and unchanged content would no longer give the same digests.
  chunking::FileChunker chunker(*file, installed.string(), sizes);
  std::size_t found = 0;
  for (std::size_t read = 0;; ++read) {
    if (auto going = checkCancel(cancelled, read); !going) return std::unexpected(going.error());
    auto chunk = chunker.next();
    if (!chunk) return Outcome(chunk.error().text());
    if (chunk->empty()) break;
    const auto at =
        wanted.find({chunks::DigestOf(*chunk), static_cast<std::uint32_t>(chunk->size())});
    // The first place that holds a chunk is kept and later ones are ignored, so `found` counts
    // distinct chunks. buildOne reads from the offset stored here.
    if (at != wanted.end() && !at->second) {
      at->second = chunker.offset();
      ++found;
    }
  }
  // Without a shared chunk every byte would have to be fetched anyway, so the plain whole entry is
  // the simpler way.
  if (found == 0)
    return Outcome(std::string("the installed copy shares no chunk with the new one"));
  std::vector<ChunkPatch::Source> sources;
  sources.reserve(indexed.chunks.size());
  std::unordered_map<DigestKey, std::uint64_t, DigestKeyHash> fetched;
  for (const chunks::IndexedChunk& chunk : indexed.chunks) {
    const DigestKey key{chunk.digest, chunk.length};
    // This tests whether a place was found, not its value: offset 0, the start of the installed
    // copy, is a valid source.
    if (const auto& local = wanted.at(key)) {
      sources.push_back({true, *local});
      continue;
    }
    const auto [first, added] =
        fetched.try_emplace(key, indexed.dataOffset + chunk.compressedOffset);
    sources.push_back({false, first->second});
  }
  return Outcome(std::move(sources));
}

// Takes the permissions from the raw central directory record. Records made on a Unix host keep
// the file mode in the upper 16 bits of the external attributes: 0x81ED0000 gives 0x81ED, and
// masking with 0777 leaves 0755. The mask drops the file type and the setuid, setgid and sticky
// bits. A record that is too short or was made on another host gets 0644.
mode_t modeOf(const zip::CentralRecord& record) {
  constexpr std::size_t kMadeByHost = 5;
  constexpr std::size_t kExternalAttributes = 38;
  constexpr unsigned char kUnixHost = 3;
  if (record.bytes.size() < kExternalAttributes + 4) return 0644;
  std::uint32_t attributes = 0;
  for (std::size_t i = 4; i-- > 0;)
    attributes =
        (attributes << 8) | static_cast<unsigned char>(record.bytes[kExternalAttributes + i]);
  if (static_cast<unsigned char>(record.bytes[kMadeByHost]) != kUnixHost) return 0644;
  return static_cast<mode_t>((attributes >> 16) & 0777);
}

// Reads exactly `out.size()` bytes at `offset`.
Result<> readExactly(const UniqueFd& file, std::uint64_t offset, std::span<char> out,
                     std::string_view path) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto read = readSomeAt(file, offset + done, out.subspan(done), path);
    if (!read) return std::unexpected(read.error());
    // A read of zero bytes means the end of the file; without this return the loop would never
    // finish.
    if (*read == 0) return failf("{} ends before byte {}", path, offset + out.size());
    done += *read;
  }
  return {};
}

// Where a fetched chunk's compressed bytes lie in the archive of fetched stretches.
class FetchedChunks {
 public:
  // The archive holds the stretches back to back from `at`, in the order given, so each one's
  // place is `at` plus the lengths before it. They must be sorted by `first`, as ChunkStretches
  // returns them, or the binary search in find goes wrong. Stretches of 200 bytes at 1000 and 300
  // bytes at 5000, with `at` 50, lie at 50 and 250, so package offset 5100 is found at 350.
  FetchedChunks(const std::vector<ByteRange>& stretches, std::uint64_t at) {
    for (const ByteRange& stretch : stretches) {
      places_.push_back({stretch.first, stretch.length, at});
      at += stretch.length;
    }
  }
  std::optional<std::uint64_t> find(std::uint64_t packageOffset, std::uint64_t length) const {
    const auto after = std::ranges::upper_bound(places_, packageOffset, {}, &Place::first);
    if (after == places_.begin()) return std::nullopt;
    const Place& place = *std::prev(after);
    // The whole chunk must lie in the one stretch. The first test keeps the subtraction in the
    // second from wrapping.
    if (packageOffset - place.first > place.length ||
        length > place.length - (packageOffset - place.first)) {
      return std::nullopt;
    }
    return place.archiveOffset + (packageOffset - place.first);
  }

 private:
  struct Place {
    std::uint64_t first;
    std::uint64_t length;
    std::uint64_t archiveOffset;
  };
  std::vector<Place> places_;
};

// A reason the file can't be rebuilt, or an error that ends the update (a full disk).
struct NotBuilt {
  std::string reason;
};

// Writes one file front to back, chunk by chunk. An empty optional means it was built and matches
// the manifest, a NotBuilt that it has to be fetched whole, and an error that the update must
// stop. On the last two the target may be left half written, and the caller removes it.
Result<std::optional<NotBuilt>> buildOne(const fs::path& installDir, const FileEntry& entry,
                                         const ChunkPatch& patch, const FetchedChunks& fetched,
                                         const UniqueFd& archive, const fs::path& archivePath,
                                         const fs::path& target,
                                         const CancelCheckCallback& cancelled) {
  const auto notBuilt = [](std::string reason) -> Result<std::optional<NotBuilt>> {
    return std::optional<NotBuilt>(NotBuilt{std::move(reason)});
  };
  const fs::path installedPath = joinLexical(installDir.string(), entry.Path);
  auto installed = openForReading(installedPath);
  if (!installed) return notBuilt(installed.error().text());
  if (auto made = makeDirectories(target.parent_path(), 0755); !made) {
    if (made.error().is(kNoSpaceLeft)) return std::unexpected(made.error());
    return notBuilt(made.error().text());
  }
  auto out = createOrEmpty(target, FileMode::exactly(modeOf(*patch.record)), Links::refuse);
  if (!out) return notBuilt(out.error().text());

  Sha256 whole;
  Inflater inflater;
  std::string compressed;
  std::vector<char> bytes;
  // The last bytes of the new file written so far: the history a fetched chunk inflates with.
  std::string history;
  const auto& chunks = patch.indexed.chunks;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (auto going = checkCancel(cancelled, i); !going) return std::unexpected(going.error());
    const chunks::IndexedChunk& chunk = chunks[i];
    const ChunkPatch::Source& source = patch.sources[i];
    // The spare byte exposes a chunk that inflates to too much: for a length of 1000, `produced`
    // can reach 1001 and fail the check below. It also keeps the loop running after the last
    // wanted byte, so that the rest of the compressed input, such as the flush marker, is still
    // consumed.
    bytes.resize(chunk.length + 1);
    const std::span<char> into(bytes.data(), chunk.length);
    if (source.installed) {
      if (auto read = readExactly(*installed, source.offset, into, installedPath.string()); !read)
        return notBuilt(
            fmt::format("the installed copy changed while it was read: {}", read.error().text()));
    } else {
      const auto place = fetched.find(source.offset, chunk.compressedLength);
      if (!place) return notBuilt(fmt::format("chunk {} was not fetched", i));
      compressed.resize(chunk.compressedLength);
      if (auto read = readExactly(archive, *place, compressed, archivePath.string()); !read)
        return notBuilt(read.error().text());
      // Each fetched chunk starts a fresh inflate with the new file's preceding bytes as its
      // dictionary. These include bytes copied from the installed file, so the chunks must be
      // handled strictly in file order.
      if (auto ready = inflater.restart(history); !ready) return std::unexpected(ready.error());
      std::size_t consumed = 0;
      std::size_t produced = 0;
      bool finished = false;
      while (consumed < compressed.size() && !finished && produced < bytes.size()) {
        auto step = inflater.step(std::span(compressed).subspan(consumed),
                                  std::span(bytes).subspan(produced));
        if (!step)
          return notBuilt(fmt::format("chunk {} does not inflate: {}", i, step.error().text()));
        // A step that neither reads nor writes would repeat forever. Leaving the loop lets the
        // size check below report the chunk.
        if (step->consumed == 0 && step->produced == 0) break;
        consumed += step->consumed;
        produced += step->produced;
        finished = step->finished;
      }
      // Both counts must be exact: input left over or a wrong length means these aren't the bytes
      // the index describes.
      if (consumed != compressed.size() || produced != chunk.length) {
        return notBuilt(
            fmt::format("chunk {} inflates to {} bytes, not {}", i, produced, chunk.length));
      }
      if (chunks::DigestOf(std::span(reinterpret_cast<const unsigned char*>(bytes.data()),
                                     chunk.length)) != chunk.digest)
        return notBuilt(fmt::format("chunk {} does not match its digest", i));
    }
    // Done for both kinds of source, since the final digest and the history need every byte of the
    // new file in order.
    whole.update(into.data(), into.size());
    history.append(into.data(), into.size());
    if (history.size() > chunks::kHistoryBytes)
      history.erase(0, history.size() - chunks::kHistoryBytes);
    if (auto wrote = writeAllTo(out->get(), into.data(), into.size(), target.string()); !wrote) {
      if (wrote.error().is(kNoSpaceLeft)) return std::unexpected(wrote.error());
      return notBuilt(wrote.error().text());
    }
  }
  // The close is checked because a write error, a full disk among them, may only show up here.
  if (auto closed = out->close(target.string()); !closed) {
    if (closed.error().is(kNoSpaceLeft)) return std::unexpected(closed.error());
    return notBuilt(closed.error().text());
  }
  // Chunks copied from the installed file weren't digested one by one above, so a copy that
  // changed after the planning is caught here.
  if (auto same = CompareSHA256(whole.finishHex(), entry.SHA256); !same) {
    return notBuilt(
        fmt::format("the rebuilt file does not match the manifest: {}", same.error().text()));
  }
  return std::optional<NotBuilt>();
}

}  // namespace

// `needed` holds positions in manifest.Files, and records[i] must belong to needed[i]. In the
// plan, wholeEntries holds positions in `needed`, while a patch carries the position in
// manifest.Files; mixing them up would pick the wrong files. A patch also keeps the record's
// pointer, so the records must outlive the plan. An index that can't be used isn't an error: every
// file then goes to wholeEntries.
Result<ChunkPlan> PlanChunkPatches(const fs::path& installDir, const Manifest& manifest,
                                   const std::vector<std::size_t>& needed,
                                   const std::vector<const zip::CentralRecord*>& records,
                                   const RemoteDirectory& directory, const RangeSource& source) {
  ChunkPlan plan;
  // Only the list of whole entries is reset; the counts of index requests and bytes stay, so a
  // download that proved useless is still reported.
  const auto allWhole = [&] {
    plan.wholeEntries.clear();
    for (std::size_t i = 0; i < needed.size(); ++i) plan.wholeEntries.push_back(i);
    return plan;
  };
  if (manifest.ChunkIndexURL.empty()) return allWhole();
  const std::uint64_t cap = indexCap(manifest, directory);
  if (manifest.ChunkIndexSizeBytes <= 0 ||
      static_cast<std::uint64_t>(manifest.ChunkIndexSizeBytes) > cap) {
    logger::Info("Not using the chunk index: the chunk index declares {} bytes, past its cap of {}",
                 manifest.ChunkIndexSizeBytes, cap);
    return allWhole();
  }
  // An index larger than every needed entry can't save more than it costs.
  const bool worthIt = std::ranges::any_of(records, [&](const zip::CentralRecord* record) {
    return static_cast<std::int64_t>(record->compressedSize) > manifest.ChunkIndexSizeBytes;
  });
  // Also returns when nothing is needed, since any_of over an empty list is false, so no index is
  // fetched for nothing.
  if (!worthIt) return allWhole();

  auto fetched = fetchIndex(manifest, source, plan);
  if (!fetched) return std::unexpected(fetched.error());
  if (const auto* reason = std::get_if<std::string>(&*fetched)) {
    logger::Info("Not using the chunk index: {}", *reason);
    return allWhole();
  }
  const chunks::ChunkIndex& index = std::get<chunks::ChunkIndex>(*fetched);
  std::unordered_map<std::string, const chunks::IndexedFile*> byPath;
  // Paths are cleaned here and at the lookup below, so that different spellings of one path meet.
  // If two of them clean to the same text, the first file listed wins. The map points into
  // `index`, which must stay in place while it is used.
  for (const chunks::IndexedFile& file : index.files) byPath.emplace(cleanPath(file.path), &file);

  const EntryEnds ends(directory);
  for (std::size_t i = 0; i < needed.size(); ++i) {
    const FileEntry& entry = manifest.Files[needed[i]];
    const auto indexed = byPath.find(cleanPath(entry.Path));
    if (indexed == byPath.end()) {
      plan.wholeEntries.push_back(i);
      continue;
    }
    if (const std::string why = disagreement(*indexed->second, *records[i], entry, ends);
        !why.empty()) {
      wholeEntry(entry.Path, why);
      plan.wholeEntries.push_back(i);
      continue;
    }
    const std::string installed = joinLexical(installDir.string(), entry.Path);
    // Tested before sourcesFor, which would open and read whatever the path names.
    if (!isStrictlyWithin(installDir.string(), installed)) {
      plan.wholeEntries.push_back(i);  // the extraction refuses it in its own words
      continue;
    }
    auto sources = sourcesFor(installed, *indexed->second, index.sizes, source.cancelCheck);
    if (!sources) return std::unexpected(sources.error());
    if (const auto* why = std::get_if<std::string>(&*sources)) {
      wholeEntry(entry.Path, *why);
      plan.wholeEntries.push_back(i);
      continue;
    }
    plan.patches.push_back({needed[i], records[i], *indexed->second,
                            std::move(std::get<std::vector<ChunkPatch::Source>>(*sources))});
  }
  return plan;
}

std::vector<ByteRange> ChunkStretches(const std::vector<ChunkPatch>& patches) {
  std::vector<ByteRange> stretches;
  for (const ChunkPatch& patch : patches) {
    for (std::size_t i = 0; i < patch.sources.size(); ++i) {
      const ChunkPatch::Source& source = patch.sources[i];
      if (source.installed) continue;
      stretches.push_back({source.offset, patch.indexed.chunks[i].compressedLength, {}});
    }
  }
  // The merging below compares each stretch with the last merged one only, which needs them in
  // ascending order. FetchedChunks relies on the same order.
  std::ranges::sort(stretches, {}, &ByteRange::first);
  std::vector<ByteRange> merged;
  for (const ByteRange& stretch : stretches) {
    if (!merged.empty()) {
      ByteRange& last = merged.back();
      const std::uint64_t end = last.first + last.length;
      // A range of 500 bytes at 1000 ends at 1500, so a stretch starting at up to 17884 joins it.
      // One of 200 bytes at 10000 makes the range 10200 - 1000 = 9200 bytes long. Taking the
      // larger end keeps the range from shrinking when the stretch lies inside it.
      if (stretch.first <= end + kMergeGap) {
        last.length = std::max(end, stretch.first + stretch.length) - last.first;
        continue;
      }
    }
    merged.push_back(stretch);
  }
  return merged;
}

// Returns the positions in `patches`, not in the manifest, of the files that couldn't be built.
// `stretches` and `at` must be the very ones the archive was written with, or chunks are looked up
// in the wrong places. An archive that can't be opened is no error: every patch is then returned
// as failed.
Result<std::vector<std::size_t>> BuildPatchedFiles(
    const fs::path& installDir, const Manifest& manifest, const std::vector<ChunkPatch>& patches,
    const std::vector<ByteRange>& stretches, std::uint64_t at, const fs::path& archivePath,
    const fs::path& staging, const CancelCheckCallback& cancelled) {
  std::vector<std::size_t> failed;
  auto archive = openForReading(archivePath);
  if (!archive) {
    for (std::size_t i = 0; i < patches.size(); ++i) failed.push_back(i);
    return failed;
  }
  const FetchedChunks fetched(stretches, at);
  for (std::size_t i = 0; i < patches.size(); ++i) {
    const FileEntry& entry = manifest.Files[patches[i].file];
    const fs::path target = joinLexical(staging.string(), entry.Path);
    auto built =
        buildOne(installDir, entry, patches[i], fetched, *archive, archivePath, target, cancelled);
    // The unfinished target is removed before the error goes up; files completed in earlier passes
    // stay in staging.
    if (!built) {
      std::error_code ec;
      fs::remove(target, ec);
      return std::unexpected(built.error());
    }
    // A value inside the result is the reason for a failure. The partial file is deleted so that
    // it can't be taken for a finished one.
    if (*built) {
      wholeEntry(entry.Path, (*built)->reason);
      std::error_code ec;
      fs::remove(target, ec);
      failed.push_back(i);
    }
  }
  return failed;
}

}  // namespace vm::updater
