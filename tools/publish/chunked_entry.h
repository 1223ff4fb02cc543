#pragma once

#include <zip.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/content_chunker.h"
#include "base/error.h"
#include "updater/chunk_index.h"

namespace vm::publish {

// The data of one archive entry compressed chunk by chunk: the file is cut at content-defined
// points and every chunk is deflated by a fresh deflater whose only history is the window of
// file bytes before the chunk, and ended by a full flush, so that the entry is one ordinary
// deflate stream and each chunk's compressed bytes inflate alone, given those bytes. The
// chunks' lengths, compressed lengths and digests are noted in `record` as they are made
// (its data offset is for the caller to fill once the archive is written).
class ChunkedEntry {
 public:
  ChunkedEntry(std::filesystem::path file, chunking::ChunkSizes sizes, int level);
  ~ChunkedEntry();
  ChunkedEntry(const ChunkedEntry&) = delete;
  ChunkedEntry& operator=(const ChunkedEntry&) = delete;

  // A libzip source of the compressed data, reporting itself as deflated so that the archive
  // takes its bytes as they are. The source refers to this object, which must outlive the
  // archive's writing.
  zip_source_t* source(zip_t* archive);

  const chunks::IndexedFile& record() const;
  // Why reading the source failed, in the programs' words (empty when it did not).
  const std::string& failure() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vm::publish
