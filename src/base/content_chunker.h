#pragma once

// Content-defined cut points (FastCDC over a gear hash): where a file is cut depends only on the
// bytes around each cut, so that an insertion or a deletion moves the cuts near it and leaves the
// others where their bytes went. The publisher cuts its large files so and the launcher cuts the
// installed copy the same way; both must agree bit for bit, so the hash table and the rule are
// fixed here for good.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace vm::chunking {

// The bounds of a chunk's length. `average` is a power of two; a chunk is never shorter than
// `min` (but the file's last) nor longer than `max`.
struct ChunkSizes {
  std::uint32_t min = 0;
  std::uint32_t average = 0;
  std::uint32_t max = 0;
  friend bool operator==(const ChunkSizes&, const ChunkSizes&) = default;
};

// The longest chunk any setting may ask for: a reader holds a chunk and a little more in memory.
inline constexpr std::uint32_t kLongestChunk = 16U << 20;

// Errors read "invalid chunk sizes <min>/<average>/<max>: <why>".
Result<> checkChunkSizes(const ChunkSizes& sizes);

// The length of the chunk that begins at `data.front()`. `data` holds at least `sizes.max`
// bytes, or everything left of the file. `sizes` must pass checkChunkSizes.
std::size_t chunkLength(const ChunkSizes& sizes, std::span<const unsigned char> data);

// Reads a file front to back and hands it out chunk by chunk, with memory for one longest chunk
// and a read-ahead window, whatever the file's size.
class FileChunker {
 public:
  // `sizes` must pass checkChunkSizes.
  FileChunker(const UniqueFd& file, std::string path, ChunkSizes sizes);

  // The next chunk's bytes (valid until the next call), empty at the end of the file.
  Result<std::span<const unsigned char>> next();
  // Where the chunk `next` last gave begins in the file.
  std::uint64_t offset() const { return offset_; }

 private:
  Result<> fill();

  const UniqueFd& file_;
  std::string path_;
  ChunkSizes sizes_;
  std::vector<unsigned char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool atEnd_ = false;
  std::uint64_t offset_ = 0;
  std::uint64_t nextOffset_ = 0;
};

}  // namespace vm::chunking
