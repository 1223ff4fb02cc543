#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vm::zip {

// Where one entry lies in the archive file, as its central-directory record says: from its local
// header to the end of its compressed data.
struct EntrySpan {
  std::string name;  // the recorded bytes, unconverted
  std::uint64_t compressedSize = 0;
  std::uint64_t begin = 0;  // offset of the local header
  std::uint64_t end = 0;    // one past the last byte of compressed data
};

// Bytes of an archive that need not be at hand whole: a file on the disk, or the parts of a
// package fetched from a web host.
class ArchiveBytes {
 public:
  virtual ~ArchiveBytes() = default;
  // The size of the whole archive.
  virtual std::uint64_t size() const = 0;
  // Exactly `length` bytes from `offset`; `what` names them in an error.
  virtual Result<std::string> read(std::uint64_t offset, std::uint64_t length,
                                   std::string_view what) const = 0;
};

// Where the central directory lies, as the end record (or its zip64 form) says.
struct DirectoryPlace {
  std::uint64_t entries = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// One central-directory record, as recorded.
struct CentralRecord {
  std::string name;  // the recorded bytes, unconverted
  std::uint64_t compressedSize = 0;
  std::uint64_t uncompressedSize = 0;
  std::uint64_t localOffset = 0;  // offset of the entry's local header
  std::string bytes;              // the whole record, name, extra field and comment included
  // Where in `bytes` the local header offset is kept: 4 bytes wide in the fixed part, or 8 in
  // the zip64 extra field.
  std::size_t offsetField = 0;
  std::size_t offsetWidth = 4;
};

// Finds the end record (the last one whose comment fits before the archive's end) and, through
// it, the central directory. Errors read "damaged archive: <what>".
Result<DirectoryPlace> locateCentralDirectory(const ArchiveBytes& archive);

// The same for the archive file at `archive`.
Result<DirectoryPlace> locateCentralDirectory(const std::filesystem::path& archive);

// Every record of the central directory at `place`, in order, without looking at local headers.
// Errors read "damaged archive: <what>".
Result<std::vector<CentralRecord>> readCentralRecords(const ArchiveBytes& archive,
                                                      const DirectoryPlace& place);

// Reads the central directory (zip64 included) and the local header of every entry, and returns
// the entries in central-directory order. The end record is the last one in the file whose
// comment fits before the file's end. Errors read "damaged archive: <what>".
Result<std::vector<EntrySpan>> readEntrySpans(const std::filesystem::path& archive);

// Fails when two entries share a byte of the archive: the overlapping-entry zip bomb, where many
// directory records point into one stretch of compressed data so that a small file unpacks to a
// huge tree. An archive written by any ordinary tool gives every entry bytes of its own.
// Error: "overlapping entries "<a>" and "<b>": they share bytes of the archive".
Result<> checkNoOverlap(std::span<const EntrySpan> entries);

}  // namespace vm::zip
