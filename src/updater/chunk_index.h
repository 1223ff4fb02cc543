#pragma once

// The chunk index of a release: for each large file whose package entry was compressed chunk by
// chunk (a full flush at every content-defined cut, so each chunk's compressed bytes inflate on
// their own), where each chunk lies in the file and in the entry and what its digest is. The
// publisher writes it beside the package; the manifest gives its address, size and SHA-256.
//
// A chunk's matches may reach back into the last kHistoryBytes of the file before it (the
// deflate window), which the launcher holds when it rebuilds the file front to back: it inflates
// each chunk by a fresh raw inflater given those bytes as its dictionary. Without that history
// every chunk would start with an empty window, which costs compressible data a fifth more at
// 32 KiB chunks; with it, a fifth of a percent.
//
// Layout, every number little-endian:
//   "VMCHIDX1"; u32 minimum, average and maximum chunk length; u32 number of files; per file:
//   u16 path length and the path (as the manifest writes it), u64 file size, u64 offset of the
//   entry's compressed data in the package, u64 compressed size, u32 number of chunks; per chunk:
//   u32 length, u32 compressed length, 16 bytes of digest (the first half of its SHA-256).
// A chunk begins where the one before it ends, in the file and in the entry alike: offsets are
// sums of lengths, so chunks can neither overlap nor leave a gap, and the record stays at 24
// bytes a chunk.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/content_chunker.h"
#include "base/error.h"

namespace vm::chunks {

inline constexpr std::string_view kIndexMagic = "VMCHIDX1";
inline constexpr std::size_t kDigestBytes = 16;
inline constexpr std::size_t kHistoryBytes = 32 * 1024;
using ChunkDigest = std::array<unsigned char, kDigestBytes>;

// The most an index may take for the files it covers: a thousandth of their bytes and a little
// for its header and paths. A host that declares or sends more is refused before it is read.
inline constexpr std::uint64_t kIndexShareDivisor = 1000;
inline constexpr std::uint64_t kIndexAllowance = 64 * 1024;
constexpr std::uint64_t IndexCap(std::uint64_t coveredBytes) {
  return coveredBytes / kIndexShareDivisor + kIndexAllowance;
}

// The digest a chunk is known by: the first half of its SHA-256.
ChunkDigest DigestOf(std::span<const unsigned char> bytes);

struct IndexedChunk {
  std::uint64_t offset = 0;            // in the file
  std::uint64_t compressedOffset = 0;  // from the start of the entry's compressed data
  std::uint32_t length = 0;
  std::uint32_t compressedLength = 0;
  ChunkDigest digest{};
};

struct IndexedFile {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t dataOffset = 0;  // of the entry's compressed data in the package
  std::uint64_t compressedSize = 0;
  std::vector<IndexedChunk> chunks;
};

struct ChunkIndex {
  chunking::ChunkSizes sizes;
  std::vector<IndexedFile> files;
};

// The index's bytes. Offsets are not written (see above): the chunks must tile each file.
std::string SerialiseIndex(const ChunkIndex& index);

// Reads an index, refusing one that could mislead: a bad header or chunk sizes, a path given
// twice, a chunk longer than the maximum or empty, chunks that do not add up to the file or the
// entry's compressed size exactly, an index past its cap for the files it covers, or bytes after
// its end. Errors read "chunk index refused: <why>".
Result<ChunkIndex> ParseIndex(std::string_view bytes);

}  // namespace vm::chunks
