#include "updater/range_fetch.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "updater/window_fetch.h"

namespace vm::updater {
namespace {

namespace fs = std::filesystem;

// The end of a package that holds its end record whatever its comment, with the zip64 locator
// and zip64 end record before it.
constexpr std::uint64_t kTailBytes = 22 + 0xFFFF + 20 + 56;
// A directory larger than this is not read into memory; the whole package is fetched instead.
constexpr std::uint64_t kMaxDirectoryBytes = 64ULL * 1024 * 1024;
// The most a local header can add to an entry's data (fixed part, name and extra field), and a
// data descriptor after it (zip64 form, with its signature).
constexpr std::uint64_t kLocalHeaderMost = 30 + 0xFFFF + 0xFFFF;
constexpr std::uint64_t kDescriptorMost = 24;
// Entries closer than this are fetched in one request, the bytes between them included.
constexpr std::uint64_t kMergeGap = 16 * 1024;
// Past this many stretches, the nearest neighbours are merged until no more remain.
constexpr std::size_t kMostRanges = 16;

constexpr std::string_view kDirectoryPart = "directory.part";

std::unexpected<Error> unreadable(std::string_view why) {
  return fail(kUnreadablePackage, std::string(why));
}

// Stretches of the package at hand, from `base` on; anything else was never fetched.
class FetchedStretch final : public zip::ArchiveBytes {
 public:
  FetchedStretch(std::uint64_t packageSize, std::uint64_t base, std::string bytes)
      : packageSize_(packageSize), base_(base), bytes_(std::move(bytes)) {}

  std::uint64_t size() const override { return packageSize_; }
  Result<std::string> read(std::uint64_t offset, std::uint64_t length,
                           std::string_view what) const override {
    if (offset < base_ || offset - base_ > bytes_.size() ||
        length > bytes_.size() - (offset - base_)) {
      return failf("damaged archive: {} lies outside the stretch read", what);
    }
    return bytes_.substr(static_cast<std::size_t>(offset - base_),
                         static_cast<std::size_t>(length));
  }

  std::uint64_t base() const { return base_; }
  void prepend(std::uint64_t base, std::string bytes) {
    bytes_ = std::move(bytes) + bytes_;
    base_ = base;
  }

 private:
  std::uint64_t packageSize_;
  std::uint64_t base_;
  std::string bytes_;
};

// `length` bytes from `first` of the package, in memory (a small stretch only).
Result<std::string> fetchStretch(const RangeSource& source, std::uint64_t first,
                                 std::uint64_t length) {
  const fs::path part = source.scratch / kDirectoryPart;
  std::error_code ec;
  fs::remove(part, ec);
  const ByteWindow window{static_cast<std::int64_t>(first), static_cast<std::int64_t>(length), 0,
                          static_cast<std::int64_t>(source.packageSize)};
  auto fetched =
      DownloadRangeWithRetry(source.url, part, window, source.retries, nullptr, source.pauseCheck,
                             source.cancelCheck, source.timings, source.rateLimit);
  if (!fetched) return std::unexpected(fetched.error());
  auto bytes = readWholeFile(part);
  fs::remove(part, ec);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() != length) return failf("read {} of {} bytes fetched", bytes->size(), length);
  return bytes;
}

void putLittle(std::string& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void patchLittle(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The end records of an archive whose directory of `count` records, `size` bytes long, starts at
// `offset`; always in zip64 form, so that what lies just before the plain end record is the
// zip64 locator written here. Otherwise it would be the end of the last record copied from the
// host, whose name, extra field or comment can spell a locator that a reader then follows.
std::string endRecords(std::uint64_t count, std::uint64_t offset, std::uint64_t size) {
  std::string out;
  const std::uint64_t zip64End = offset + size;
  putLittle(out, 0x06064b50, 4);
  putLittle(out, 44, 8);  // the size of the rest of this record
  putLittle(out, 45, 2);  // made by: version 4.5
  putLittle(out, 45, 2);  // needed: version 4.5
  putLittle(out, 0, 4);
  putLittle(out, 0, 4);
  putLittle(out, count, 8);
  putLittle(out, count, 8);
  putLittle(out, size, 8);
  putLittle(out, offset, 8);
  putLittle(out, 0x07064b50, 4);
  putLittle(out, 0, 4);
  putLittle(out, zip64End, 8);
  putLittle(out, 1, 4);
  putLittle(out, 0x06054b50, 4);
  putLittle(out, 0, 2);
  putLittle(out, 0, 2);
  putLittle(out, 0xFFFF, 2);
  putLittle(out, 0xFFFF, 2);
  putLittle(out, 0xFFFFFFFF, 4);
  putLittle(out, 0xFFFFFFFF, 4);
  putLittle(out, 0, 2);
  return out;
}

// The parts laid end to end as `archive`, each part's file gone once it is in; the first one
// becomes the archive itself, which spares copying it. Returns the archive open at its end.
Result<UniqueFd> joinParts(const std::vector<WindowPart>& parts, const fs::path& archive) {
  if (!parts.empty()) {
    if (auto moved = renameReplacing(parts.front().file, archive); !moved) {
      return std::unexpected(moved.error());
    }
  }
  auto joined = openForAppending(archive, 0600);
  if (!joined) return std::unexpected(joined.error());
  const std::string archiveName = archive.string();
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const fs::path& file = parts[i].file;
    auto part = openForReading(file);
    if (!part) return std::unexpected(part.error());
    if (auto appended = appendRestOf(*part, file.string(), *joined, archiveName); !appended) {
      return std::unexpected(appended.error());
    }
    part->reset();
    std::error_code ec;
    fs::remove(file, ec);
  }
  return joined;
}

}  // namespace

Result<RemoteDirectory> FetchCentralDirectory(const RangeSource& source) {
  const std::uint64_t tailLength = std::min(source.packageSize, kTailBytes);
  const std::uint64_t tailStart = source.packageSize - tailLength;
  auto tail = fetchStretch(source, tailStart, tailLength);
  if (!tail) return std::unexpected(tail.error());
  RemoteDirectory directory;
  directory.fetchedBytes = tailLength;
  directory.requests = 1;
  FetchedStretch stretch(source.packageSize, tailStart, std::move(*tail));

  auto place = zip::locateCentralDirectory(stretch);
  if (!place) return unreadable(place.error().text());
  if (place->size > kMaxDirectoryBytes) {
    return unreadable(fmt::format("its central directory takes {} bytes", place->size));
  }
  if (place->offset < stretch.base()) {
    auto head = fetchStretch(source, place->offset, stretch.base() - place->offset);
    if (!head) return std::unexpected(head.error());
    directory.fetchedBytes += stretch.base() - place->offset;
    ++directory.requests;
    stretch.prepend(place->offset, std::move(*head));
  }
  auto records = zip::readCentralRecords(stretch, *place);
  if (!records) return unreadable(records.error().text());
  directory.place = *place;
  directory.records = std::move(*records);
  return directory;
}

Result<std::vector<ByteRange>> RangesFor(const RemoteDirectory& directory,
                                         const std::vector<const zip::CentralRecord*>& wanted) {
  std::vector<std::uint64_t> starts;
  starts.reserve(directory.records.size());
  for (const zip::CentralRecord& record : directory.records) starts.push_back(record.localOffset);
  std::ranges::sort(starts);
  if (std::ranges::adjacent_find(starts) != starts.end()) {
    return unreadable("two of its entries begin at the same byte");
  }

  std::vector<ByteRange> ranges;
  for (const zip::CentralRecord* record : wanted) {
    const auto next = std::ranges::upper_bound(starts, record->localOffset);
    const std::uint64_t followedBy = next == starts.end() ? directory.place.offset : *next;
    const std::uint64_t most = kLocalHeaderMost + record->compressedSize + kDescriptorMost;
    if (followedBy <= record->localOffset || followedBy > directory.place.offset ||
        followedBy - record->localOffset < 30 + record->compressedSize) {
      return unreadable(fmt::format("its entry {:?} does not fit where it lies", record->name));
    }
    ranges.push_back(
        {record->localOffset, std::min(followedBy - record->localOffset, most), {record}});
  }
  std::ranges::sort(ranges, {}, &ByteRange::first);

  const auto gapAfter = [&](std::size_t i) {
    return ranges[i + 1].first - (ranges[i].first + ranges[i].length);
  };
  const auto mergeWithNext = [&](std::size_t i) {
    ByteRange& into = ranges[i];
    ByteRange& next = ranges[i + 1];
    into.length = next.first + next.length - into.first;
    into.entries.insert(into.entries.end(), next.entries.begin(), next.entries.end());
    ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  };
  for (std::size_t i = 0; i + 1 < ranges.size();) {
    if (gapAfter(i) <= kMergeGap) {
      mergeWithNext(i);
    } else {
      ++i;
    }
  }
  while (ranges.size() > kMostRanges) {
    std::size_t nearest = 0;
    for (std::size_t i = 1; i + 1 < ranges.size(); ++i) {
      if (gapAfter(i) < gapAfter(nearest)) nearest = i;
    }
    mergeWithNext(nearest);
  }
  return ranges;
}

Result<int> FetchIntoArchive(const RangeSource& source, const std::vector<ByteRange>& ranges,
                             const fs::path& archive) {
  std::error_code ec;
  fs::remove(archive, ec);
  const std::vector<WindowPart> parts = CutIntoParts(ranges, source.scratch);
  if (auto fetched = FetchPartsAtOnce(source, parts); !fetched) {
    return std::unexpected(fetched.error());
  }
  auto file = joinParts(parts, archive);
  RemovePartFiles(parts);
  if (!file) return std::unexpected(file.error());

  std::string directory;
  std::uint64_t count = 0;
  std::uint64_t offset = 0;
  for (const ByteRange& range : ranges) {
    for (const zip::CentralRecord* record : range.entries) {
      std::string moved = record->bytes;
      patchLittle(moved, record->offsetField, offset + (record->localOffset - range.first),
                  record->offsetWidth);
      directory += moved;
      ++count;
    }
    offset += range.length;
  }
  const std::uint64_t directorySize = directory.size();
  directory += endRecords(count, offset, directorySize);

  if (auto wrote = writeAllTo(file->get(), directory.data(), directory.size(), archive.string());
      !wrote) {
    return std::unexpected(wrote.error());
  }
  if (auto closed = file->close(archive.string()); !closed) return std::unexpected(closed.error());
  return static_cast<int>(parts.size());
}

}  // namespace vm::updater
