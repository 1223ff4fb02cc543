#include "base/zip_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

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
constexpr std::uint32_t kInZip64Extra = 0xFFFFFFFF;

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

class ArchiveFile {
 public:
  explicit ArchiveFile(const std::filesystem::path& path)
      : path_(path.string()), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~ArchiveFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  Result<> open() {
    struct stat info {};
    if (fd_ < 0 || ::fstat(fd_, &info) != 0) {
      return std::unexpected(systemError("open", path_, errno));
    }
    size_ = static_cast<std::uint64_t>(info.st_size);
    return {};
  }
  std::uint64_t size() const { return size_; }

  // Exactly `length` bytes from `offset`; a stretch that leaves the file is damage.
  Result<std::string> read(std::uint64_t offset, std::uint64_t length,
                           std::string_view what) const {
    if (offset > size_ || length > size_ - offset)
      return damaged(fmt::format("{} lies past its end", what));
    std::string bytes(length, '\0');
    std::size_t done = 0;
    while (done < length) {
      const ssize_t got =
          ::pread(fd_, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::unexpected(systemError("read", path_, errno));
      if (got == 0) return damaged(fmt::format("{} lies past its end", what));
      done += static_cast<std::size_t>(got);
    }
    return bytes;
  }

 private:
  std::string path_;
  int fd_;
  std::uint64_t size_ = 0;
};

struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Offset of the last end record whose comment fits in the file.
std::optional<std::uint64_t> findEndRecord(std::string_view tail, std::uint64_t tailOffset,
                                           std::uint64_t fileSize) {
  if (tail.size() < kEndSize) return std::nullopt;
  for (std::size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
    if (u32(tail, at) != kEndSignature) continue;
    const std::uint64_t recordEnd = tailOffset + at + kEndSize;
    if (recordEnd + u16(tail, at + 20) <= fileSize) return tailOffset + at;
  }
  return std::nullopt;
}

Result<Directory> readDirectoryLocation(const ArchiveFile& file) {
  const std::uint64_t tailLength = std::min(file.size(), kEndSize + kMaxComment);
  const std::uint64_t tailOffset = file.size() - tailLength;
  auto tail = file.read(tailOffset, tailLength, "the end record");
  if (!tail) return std::unexpected(tail.error());
  const auto end = findEndRecord(*tail, tailOffset, file.size());
  if (!end) return damaged("no end of central directory");
  const std::size_t at = static_cast<std::size_t>(*end - tailOffset);

  Directory directory{u16(*tail, at + 10), u32(*tail, at + 16), u32(*tail, at + 12)};
  if (*end < kZip64LocatorSize) return directory;
  auto locator = file.read(*end - kZip64LocatorSize, kZip64LocatorSize, "the zip64 locator");
  if (!locator) return std::unexpected(locator.error());
  if (u32(*locator, 0) != kZip64LocatorSignature) return directory;
  auto record = file.read(u64(*locator, 8), kZip64EndSize, "the zip64 end record");
  if (!record) return std::unexpected(record.error());
  if (u32(*record, 0) != kZip64EndSignature) return damaged("bad zip64 end record");
  return Directory{u64(*record, 32), u64(*record, 48), u64(*record, 40)};
}

// The 64-bit sizes and offset that a central record leaves to its zip64 extra field.
Result<> readZip64Extra(std::string_view extra, EntrySpan& span, bool sizeInExtra,
                        bool compressedInExtra, bool offsetInExtra) {
  std::size_t at = 0;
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
      std::uint64_t ignored = 0;
      if ((sizeInExtra && !next(ignored)) || (compressedInExtra && !next(span.compressedSize)) ||
          (offsetInExtra && !next(span.begin))) {
        return damaged("short zip64 field");
      }
      return {};
    }
    at += 4 + length;
  }
  if (sizeInExtra || compressedInExtra || offsetInExtra) return damaged("missing zip64 field");
  return {};
}

// One central record at `offset`, with the end of its local entry; sets `next` past the record.
Result<EntrySpan> readEntry(const ArchiveFile& file, std::uint64_t offset,
                            std::uint64_t directoryEnd, std::uint64_t& next) {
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
  auto names = file.read(offset + kCentralSize, nameLength + extraLength, "the central directory");
  if (!names) return std::unexpected(names.error());
  next = offset + kCentralSize + variable;

  EntrySpan span;
  span.name = names->substr(0, nameLength);
  span.compressedSize = u32(*head, 20);
  span.begin = u32(*head, 42);
  if (auto wide = readZip64Extra(std::string_view(*names).substr(nameLength), span,
                                 u32(*head, 24) == kInZip64Extra, u32(*head, 20) == kInZip64Extra,
                                 u32(*head, 42) == kInZip64Extra);
      !wide) {
    return std::unexpected(wide.error());
  }

  auto local = file.read(span.begin, kLocalSize, "a local header");
  if (!local) return std::unexpected(local.error());
  if (u32(*local, 0) != kLocalSignature) return damaged("bad local header");
  const std::uint64_t dataStart = span.begin + kLocalSize + u16(*local, 26) + u16(*local, 28);
  if (span.compressedSize > file.size() || dataStart > file.size() - span.compressedSize) {
    return damaged(fmt::format("the data of {:?} lies past its end", span.name));
  }
  span.end = dataStart + span.compressedSize;
  return span;
}

}  // namespace

Result<std::vector<EntrySpan>> readEntrySpans(const std::filesystem::path& archive) {
  ArchiveFile file(archive);
  if (auto opened = file.open(); !opened) return std::unexpected(opened.error());
  auto directory = readDirectoryLocation(file);
  if (!directory) return std::unexpected(directory.error());
  if (directory->offset > file.size() || directory->size > file.size() - directory->offset) {
    return damaged("central directory lies past its end");
  }
  // Every record takes at least its fixed part, so the count can't outrun the directory.
  if (directory->entries > directory->size / kCentralSize) {
    return damaged("more entries than the central directory holds");
  }
  const std::uint64_t directoryEnd = directory->offset + directory->size;
  std::vector<EntrySpan> spans;
  spans.reserve(static_cast<std::size_t>(directory->entries));
  std::uint64_t offset = directory->offset;
  for (std::uint64_t i = 0; i < directory->entries; ++i) {
    auto span = readEntry(file, offset, directoryEnd, offset);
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
  for (std::size_t i = 1; i < byStart.size(); ++i) {
    const EntrySpan& before = *byStart[i - 1];
    const EntrySpan& after = *byStart[i];
    if (after.begin < before.end) {
      return failf("overlapping entries {:?} and {:?}: they share bytes of the archive",
                   before.name, after.name);
    }
  }
  return {};
}

}  // namespace vm::zip
