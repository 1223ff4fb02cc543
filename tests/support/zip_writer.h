#pragma once

// Builds zip archives for tests with libzip: entries with any name (also names that a careful
// reader must refuse, and the same name twice), contents, Unix modes including symlink, FIFO and
// device types, or MS-DOS attributes only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vm::test {

struct ZipEntrySpec {
  std::string name{};
  std::string content{};  // a symlink entry's content is its target
  // The whole Unix st_mode, type bits included (0100644 a file, 040755 a directory, 0120777 a
  // symlink). Without it the entry records MS-DOS attributes only.
  std::optional<std::uint32_t> unixMode = 0100644;
  bool dosReadOnly = false;   // only with unixMode unset
  bool dosDirectory = false;  // only with unixMode unset
  bool deflate = true;
  // The size the entry's records declare instead of the true one (a lying archive); the data and
  // its checksum stay those of `content`.
  std::optional<std::uint32_t> declaredSize{};
};

// A file entry with the given permission bits.
ZipEntrySpec zipFile(std::string name, std::string content, std::uint32_t permissions = 0644);
// A directory entry; `name` should end in "/".
ZipEntrySpec zipDirectory(std::string name, std::uint32_t permissions = 0755);
// A symlink entry pointing at `target`.
ZipEntrySpec zipSymlink(std::string name, std::string target);

// Writes the entries, in this order, as the archive at `path` (replaced if it exists).
Result<> writeZip(const std::filesystem::path& path, const std::vector<ZipEntrySpec>& entries);

// The archive as bytes, written through a temporary file.
Result<std::string> zipBytes(const std::vector<ZipEntrySpec>& entries);

// The overlapping-entry zip bomb made of `archive`: every central-directory record after the
// first is pointed at the first entry's local header, so that all of them share its compressed
// data. Give the entries the same content, so that their records agree with that data.
Result<std::string> overlappingEntries(std::string archive);

}  // namespace vm::test
