/*
 * Finds a zip archive's central directory from the end of the file, turns it into records, and
 * works out which bytes each entry occupies so that overlapping entries can be refused. Control
 * runs from the end record (or its zip64 form) to a DirectoryPlace, from there to the
 * CentralRecords, and then through each local header to an EntrySpan. The parsing functions see
 * the archive only through ArchiveBytes, so the same code serves a file on disk and any other
 * source. Offsets and lengths taken from the archive are checked before use, and the later steps
 * lean on the checks of the earlier ones.
 */
#include "base/zip_directory.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>

#include "base/files.h"

namespace vm::zip {
namespace {

// Record layouts of the PKWARE application note (sections 4.3.7, 4.3.12, 4.3.14 to 4.3.16).
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint64_t kLocalSize = 30;
constexpr std::uint64_t kCentralSize = 46;
constexpr std::uint64_t kEndSize = 22;
constexpr std::uint64_t kZip64EndSize = 56;
constexpr std::uint64_t kZip64LocatorSize = 20;
constexpr std::uint64_t kMaxComment = 0xFFFF;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
// A 32-bit field holding this value says that the real one is in the zip64 extra field.
constexpr std::uint32_t kInZip64Extra = 0xFFFFFFFF;

// Builds the value from the highest byte down, so the host's byte order doesn't matter: 50 4b 03
// 04 gives 0x04034b50. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended
// over the higher bits. The caller must make sure that `at + width` lies within `bytes`.
std::uint64_t little(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}
std::uint16_t u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(little(bytes, at, 2));
}
std::uint32_t u32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(little(bytes, at, 4));
}
std::uint64_t u64(std::string_view bytes, std::size_t at) {
  return little(bytes, at, 8);
}

std::unexpected<Error> damaged(std::string_view what) {
  return failf("damaged archive: {}", what);
}

// An archive on disk, read through one buffered window that moves to wherever the next request
// falls.
class ArchiveFile final : public ArchiveBytes {
 public:
  explicit ArchiveFile(const std::filesystem::path& path) : path_(path.string()) {}

  // Must succeed before the first read: until then the size is 0 and any non-empty read is
  // reported as damage.
  Result<> open() {
    auto opened = openForReading(path_);
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto status = statusOf(*opened, path_);
    if (!status) return std::unexpected(std::move(status.error()));
    file_ = std::move(*opened);
    size_ = status->size;
    return {};
  }
  std::uint64_t size() const override { return size_; }

  // A stretch that leaves the file is damage. Records are read front to back, many to a window,
  // so a directory of tens of thousands of entries costs a few hundred reads rather than one per
  // field.
  Result<std::string> read(std::uint64_t offset, std::uint64_t length,
                           std::string_view what) const override {
    // Compared by subtraction because `offset + length` could wrap around with 64-bit values from
    // a damaged archive. Past this check the sums below can't overflow.
    if (offset > size_ || length > size_ - offset)
      return damaged(fmt::format("{} lies past its end", what));
    // The window is refilled, starting at `offset`, unless it holds the whole stretch; a request
    // longer than kWindowBytes enlarges it to fit.
    if (offset < windowOffset_ || offset + length > windowOffset_ + window_.size()) {
      if (auto filled = fill(offset, std::max<std::uint64_t>(length, kWindowBytes), what); !filled)
        return std::unexpected(std::move(filled.error()));
    }
    return window_.substr(static_cast<std::size_t>(offset - windowOffset_),
                          static_cast<std::size_t>(length));
  }

 private:
  static constexpr std::uint64_t kWindowBytes = 256 * 1024;

  Result<> fill(std::uint64_t offset, std::uint64_t wanted, std::string_view what) const {
    // Near the end of the file the window is cut short. It still covers the request, which read()
    // has already checked against the size.
    const std::uint64_t length = std::min(wanted, size_ - offset);
    window_.assign(static_cast<std::size_t>(length), '\0');
    windowOffset_ = offset;
    std::size_t done = 0;
    // A single read may return fewer bytes than asked for, so it is repeated until the window is
    // full.
    while (done < length) {
      auto got = readSomeAt(file_, offset + done, std::span(window_).subspan(done), path_);
      if (!got || *got == 0) {
        // A partly filled window still holds zero bytes from assign(); emptying it keeps a later
        // read from taking them for archive data.
        window_.clear();
        if (!got) return std::unexpected(std::move(got.error()));
        return damaged(fmt::format("{} lies past its end", what));
      }
      done += *got;
    }
    return {};
  }

  std::string path_;
  UniqueFd file_;
  std::uint64_t size_ = 0;
  // Changed by the const read(), so one object must not be read from two threads at once.
  mutable std::string window_;
  mutable std::uint64_t windowOffset_ = 0;
};

// Offset of the last end record whose comment fits in the file.
std::optional<std::uint64_t> findEndRecord(std::string_view tail, std::uint64_t tailOffset,
                                           std::uint64_t fileSize) {
  if (tail.size() < kEndSize) return std::nullopt;
  // Scans backwards from the last place a whole record fits; with exactly 22 bytes only position 0
  // is tried. Signature bytes that merely occur inside a comment are passed over when the comment
  // length read there would run beyond the file.
  for (std::size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
    if (u32(tail, at) != kEndSignature) continue;
    const std::uint64_t recordEnd = tailOffset + at + kEndSize;
    if (recordEnd + u16(tail, at + 20) <= fileSize) return tailOffset + at;
  }
  return std::nullopt;
}

// The 64-bit sizes and offset that a central record leaves to its zip64 extra field; notes where
// in the record the offset lies when it is there.
Result<> readZip64Extra(std::string_view extra, std::size_t extraAt, CentralRecord& record,
                        bool sizeInExtra, bool compressedInExtra, bool offsetInExtra) {
  std::size_t at = 0;
  // Walks the extra field block by block, each an id and a length of 2 bytes followed by the data.
  // A block that overruns the field ends the walk, which is an error only if a 64-bit value is
  // still needed.
  while (at + 4 <= extra.size()) {
    const std::uint16_t id = u16(extra, at);
    const std::size_t length = u16(extra, at + 2);
    if (at + 4 + length > extra.size()) break;
    if (id == kZip64ExtraId) {
      const std::string_view field = extra.substr(at + 4, length);
      std::size_t pos = 0;
      const auto next = [&](std::uint64_t& value) {
        if (pos + 8 > field.size()) return false;
        value = u64(field, pos);
        pos += 8;
        return true;
      };
      // The zip64 block holds only the values whose 32-bit fields are marked, always in the order
      // uncompressed size, compressed size, offset. Reading them in another order would swap them.
      if ((sizeInExtra && !next(record.uncompressedSize)) ||
          (compressedInExtra && !next(record.compressedSize))) {
        return damaged("short zip64 field");
      }
      if (offsetInExtra) {
        // Noted before next() moves `pos`. With a 5-byte name, the zip64 block first and both
        // sizes present, this is 51 + 0 + 4 + 16 = 71, counted from the start of the record.
        record.offsetField = extraAt + at + 4 + pos;
        record.offsetWidth = 8;
        if (!next(record.localOffset)) return damaged("short zip64 field");
      }
      return {};
    }
    at += 4 + length;
  }
  if (sizeInExtra || compressedInExtra || offsetInExtra) return damaged("missing zip64 field");
  return {};
}

// One central record at `offset`; sets `next` past the record.
Result<CentralRecord> readCentralRecord(const ArchiveBytes& file, std::uint64_t offset,
                                        std::uint64_t directoryEnd, std::uint64_t& next) {
  // The first comparison keeps the subtraction in the second, and the one further down, from
  // wrapping below zero.
  if (offset > directoryEnd || kCentralSize > directoryEnd - offset) {
    return damaged("central directory ends early");
  }
  auto head = file.read(offset, kCentralSize, "the central directory");
  if (!head) return std::unexpected(head.error());
  if (u32(*head, 0) != kCentralSignature) return damaged("bad central directory record");
  const std::uint64_t nameLength = u16(*head, 28);
  const std::uint64_t extraLength = u16(*head, 30);
  const std::uint64_t commentLength = u16(*head, 32);
  const std::uint64_t variable = nameLength + extraLength + commentLength;
  if (variable > directoryEnd - offset - kCentralSize)
    return damaged("central directory ends early");
  auto rest = file.read(offset + kCentralSize, variable, "the central directory");
  if (!rest) return std::unexpected(rest.error());
  // Set only once the whole record has been read; on failure `next` keeps its old value.
  next = offset + kCentralSize + variable;

  CentralRecord record;
  // Fixed part first, then the rest, so that `offsetField` indexes straight into `bytes`.
  record.bytes = *head + *rest;
  record.name = rest->substr(0, nameLength);
  record.compressedSize = u32(*head, 20);
  record.uncompressedSize = u32(*head, 24);
  record.localOffset = u32(*head, 42);
  record.offsetField = 42;
  if (auto wide = readZip64Extra(std::string_view(*rest).substr(nameLength, extraLength),
                                 kCentralSize + nameLength, record, u32(*head, 24) == kInZip64Extra,
                                 u32(*head, 20) == kInZip64Extra, u32(*head, 42) == kInZip64Extra);
      !wide) {
    return std::unexpected(wide.error());
  }
  return record;
}

// Where an entry's local header and compressed data lie, from its local header.
Result<EntrySpan> localSpan(const ArchiveBytes& file, const CentralRecord& record) {
  EntrySpan span{record.name, record.compressedSize, record.localOffset, 0};
  auto local = file.read(span.begin, kLocalSize, "a local header");
  if (!local) return std::unexpected(local.error());
  if (u32(*local, 0) != kLocalSignature) return damaged("bad local header");
  // The name and extra lengths come from the local header, since its extra field may differ in
  // length from the central one. A header at 100 with an 8-byte name, 20 extra bytes and 50 bytes
  // of data gives a data start of 158 and an end of 208.
  const std::uint64_t dataStart = span.begin + kLocalSize + u16(*local, 26) + u16(*local, 28);
  if (span.compressedSize > file.size() || dataStart > file.size() - span.compressedSize) {
    return damaged(fmt::format("the data of {:?} lies past its end", span.name));
  }
  span.end = dataStart + span.compressedSize;
  return span;
}

}  // namespace

Result<DirectoryPlace> locateCentralDirectory(const ArchiveBytes& file) {
  // The end record is followed only by its comment, so it must begin within the last 22 + 65535 =
  // 65557 bytes.
  const std::uint64_t tailLength = std::min(file.size(), kEndSize + kMaxComment);
  const std::uint64_t tailOffset = file.size() - tailLength;
  auto tail = file.read(tailOffset, tailLength, "the end record");
  if (!tail) return std::unexpected(tail.error());
  const auto end = findEndRecord(*tail, tailOffset, file.size());
  if (!end) return damaged("no end of central directory");
  const std::size_t at = static_cast<std::size_t>(*end - tailOffset);

  // The record stores the size (at 12) before the offset (at 16), while DirectoryPlace takes the
  // offset first; the zip64 form below is swapped likewise.
  DirectoryPlace place{u16(*tail, at + 10), u32(*tail, at + 16), u32(*tail, at + 12)};
  // A zip64 locator sits directly before the end record. If its signature is there, the zip64
  // record replaces all three values; otherwise the ones above stand.
  if (*end >= kZip64LocatorSize) {
    auto locator = file.read(*end - kZip64LocatorSize, kZip64LocatorSize, "the zip64 locator");
    if (!locator) return std::unexpected(locator.error());
    if (u32(*locator, 0) == kZip64LocatorSignature) {
      auto record = file.read(u64(*locator, 8), kZip64EndSize, "the zip64 end record");
      if (!record) return std::unexpected(record.error());
      if (u32(*record, 0) != kZip64EndSignature) return damaged("bad zip64 end record");
      place = DirectoryPlace{u64(*record, 32), u64(*record, 48), u64(*record, 40)};
    }
  }
  if (place.offset > file.size() || place.size > file.size() - place.offset) {
    return damaged("central directory lies past its end");
  }
  // Every record takes at least its fixed part, so the count can't outrun the directory.
  if (place.entries > place.size / kCentralSize) {
    return damaged("more entries than the central directory holds");
  }
  return place;
}

Result<DirectoryPlace> locateCentralDirectory(const std::filesystem::path& archive) {
  ArchiveFile file(archive);
  if (auto opened = file.open(); !opened) return std::unexpected(opened.error());
  return locateCentralDirectory(file);
}

Result<std::vector<CentralRecord>> readCentralRecords(const ArchiveBytes& file,
                                                      const DirectoryPlace& place) {
  // Relies on `place` having passed the checks in locateCentralDirectory: the sum can't wrap, and
  // the reservation below is bounded by the directory's size.
  const std::uint64_t directoryEnd = place.offset + place.size;
  std::vector<CentralRecord> records;
  records.reserve(static_cast<std::size_t>(place.entries));
  std::uint64_t offset = place.offset;
  for (std::uint64_t i = 0; i < place.entries; ++i) {
    // `offset` goes in by value and comes back through `next`, so each record starts where the one
    // before it ended.
    auto record = readCentralRecord(file, offset, directoryEnd, offset);
    if (!record) return std::unexpected(record.error());
    records.push_back(std::move(*record));
  }
  return records;
}

Result<std::vector<EntrySpan>> readEntrySpans(const std::filesystem::path& archive) {
  ArchiveFile file(archive);
  if (auto opened = file.open(); !opened) return std::unexpected(opened.error());
  auto place = locateCentralDirectory(file);
  if (!place) return std::unexpected(place.error());
  auto records = readCentralRecords(file, *place);
  if (!records) return std::unexpected(records.error());
  std::vector<EntrySpan> spans;
  spans.reserve(records->size());
  // Local headers are visited after the whole directory has been read, so the file's window
  // doesn't jump between the two for every entry. One bad header fails the entire call.
  for (const CentralRecord& record : *records) {
    auto span = localSpan(file, record);
    if (!span) return std::unexpected(span.error());
    spans.push_back(std::move(*span));
  }
  return spans;
}

Result<> checkNoOverlap(std::span<const EntrySpan> entries) {
  std::vector<const EntrySpan*> byStart;
  byStart.reserve(entries.size());
  for (const EntrySpan& entry : entries) byStart.push_back(&entry);
  std::ranges::stable_sort(byStart, {}, &EntrySpan::begin);  // ties keep directory order
  // Comparing neighbours is enough: spans from readEntrySpans are never empty, so once sorted by
  // start, any overlap also shows up between two adjacent ones.
  for (std::size_t i = 1; i < byStart.size(); ++i) {
    const EntrySpan& before = *byStart[i - 1];
    const EntrySpan& after = *byStart[i];
    // `end` is one past the last byte, so an entry that starts exactly where the previous one ends
    // is accepted.
    if (after.begin < before.end) {
      return failf("overlapping entries {:?} and {:?}: they share bytes of the archive",
                   before.name, after.name);
    }
  }
  return {};
}

}  // namespace vm::zip
