#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace vm::publish {

// One member of a release archive: its bytes come from `file`, or from `bytes` when set.
struct ArchiveEntry {
  std::string name;
  std::filesystem::path file;
  std::optional<std::string> bytes;
  unsigned mode = 0644;
};

// Writes a deflated zip archive holding `entries` in the given order. Everything that could vary
// between two runs over the same content is fixed: every entry carries the same timestamp, the
// Unix permission bits of its entry and nothing of the source file's own metadata. The same
// entries therefore always give the same bytes.
Result<> writeArchive(const std::filesystem::path& target, std::span<const ArchiveEntry> entries);

// A member of a written archive as the launcher will see it after extraction.
struct ArchivedFile {
  std::string name;
  std::string sha256;
  std::int64_t bytes = 0;
};

// Reads every member of `archive` back, in archive order, and digests its unpacked bytes. The
// manifest is built from this reading, so it describes exactly what the package holds.
Result<std::vector<ArchivedFile>> digestArchive(const std::filesystem::path& archive);

}  // namespace vm::publish
