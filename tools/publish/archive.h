#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/content_chunker.h"
#include "base/error.h"
#include "updater/chunk_index.h"

namespace vm::publish {

// One member of a release archive: its bytes come from `file`, or from `bytes` when set.
struct ArchiveEntry {
  std::string name;
  std::filesystem::path file;
  std::optional<std::string> bytes;
  unsigned mode = 0644;
  // Set: the file is deflated chunk by chunk with these sizes (see ChunkedEntry), and its chunks
  // are noted for the chunk index.
  std::optional<chunking::ChunkSizes> chunked;
};

// The deflate level of every entry, chunked or not: the archive library's default.
inline constexpr int kDeflateLevel = 9;

// Writes a deflated zip archive holding `entries` in the given order. Everything that could vary
// between two runs over the same content is fixed: every entry carries the same timestamp, the
// Unix permission bits of its entry and nothing of the source file's own metadata. The same
// entries therefore always give the same bytes.
// The chunks of each chunked entry go to `chunked` (paths as the entries name them; the data
// offsets are left for the caller, who finds them in the written archive).
Result<> writeArchive(const std::filesystem::path& target, std::span<const ArchiveEntry> entries,
                      std::vector<chunks::IndexedFile>* chunked = nullptr);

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
