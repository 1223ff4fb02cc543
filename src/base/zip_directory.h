#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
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
