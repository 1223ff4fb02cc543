#pragma once

// A large file of a release rebuilt from the installed copy and the chunks it lacks: the chunk
// index says where each chunk of the new file lies in its package entry, the installed copy is
// cut by the same rule, and only the compressed bytes of the chunks it does not hold are
// fetched. Any doubt sends the file back to the fetch of its whole entry, with the reason logged.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/error.h"
#include "base/zip_directory.h"
#include "updater/chunk_index.h"
#include "updater/manifest.h"
#include "updater/range_fetch.h"

namespace vm::updater {

// One needed file to rebuild.
struct ChunkPatch {
  std::size_t file = 0;  // its position in the manifest's files
  const zip::CentralRecord* record = nullptr;
  chunks::IndexedFile indexed;
  // Per chunk of the new file: from the installed copy (its offset there), or fetched (the
  // offset of its compressed bytes in the package; a chunk met twice is fetched once).
  struct Source {
    bool installed = false;
    std::uint64_t offset = 0;
  };
  std::vector<Source> sources;
};

struct ChunkPlan {
  std::vector<ChunkPatch> patches;
  // Positions in `needed` of the files whose whole entries are to be fetched.
  std::vector<std::size_t> wholeEntries;
  std::uint64_t indexBytes = 0;  // what fetching the index took
  int indexRequests = 0;
};

// Decides, for each needed file (`records[i]` is the directory record of `needed[i]`), whether it
// is rebuilt from chunks: the manifest names a chunk index, the index lists the file and agrees
// with the package's directory, and the installed copy shares chunks with the new one. The index
// is fetched only when a needed file is larger than it. Errors are what would stop any download:
// a cancel, a full disk; anything else only sends files to their whole entries.
Result<ChunkPlan> PlanChunkPatches(const std::filesystem::path& installDir,
                                   const Manifest& manifest, const std::vector<std::size_t>& needed,
                                   const std::vector<const zip::CentralRecord*>& records,
                                   const RemoteDirectory& directory, const RangeSource& source);

// The stretches of the package that hold the fetched chunks, neighbours closer than a small gap
// merged, in package order.
std::vector<ByteRange> ChunkStretches(const std::vector<ChunkPatch>& patches);

// Rebuilds each patch's file below `staging`, from the installed copy and the chunks that
// `stretches` brought into `archive`, one after another from offset `at`. Each fetched chunk
// is inflated alone and must match its digest; each file must match its manifest digest.
// Returns the positions (in `patches`) of the files that could not be rebuilt, each with its
// reason logged; nothing of them is left below `staging`. Errors: a full disk, a cancel.
Result<std::vector<std::size_t>> BuildPatchedFiles(
    const std::filesystem::path& installDir, const Manifest& manifest,
    const std::vector<ChunkPatch>& patches, const std::vector<ByteRange>& stretches,
    std::uint64_t at, const std::filesystem::path& archive, const std::filesystem::path& staging,
    const CancelCheckCallback& cancelled);

}  // namespace vm::updater
