#include "base/content_chunker.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace vm::chunking {
namespace {

// What a file read brings in one go besides the longest chunk.
constexpr std::size_t kReadAhead = 1U << 20;
// Below this a chunk's digest and index record cost more than its bytes could save.
constexpr std::uint32_t kShortestMin = 256;

// The gear table: 256 fixed pseudo-random words (SplitMix64 from a fixed seed), the same in every
// build, since the publisher's cuts and the launcher's must meet.
constexpr std::array<std::uint64_t, 256> makeGear() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x5661656c6d6f6f72ULL;
  for (std::uint64_t& word : table) {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    word = z ^ (z >> 31);
  }
  return table;
}
constexpr std::array<std::uint64_t, 256> kGear = makeGear();

// The top `bits` bits: the gear hash shifts left, so its top bits depend on the last 64 bytes and
// the bottom ones on the last few only.
constexpr std::uint64_t topBits(unsigned bits) {
  return bits == 0 ? 0 : ~std::uint64_t{0} << (64 - bits);
}

}  // namespace

Result<> checkChunkSizes(const ChunkSizes& sizes) {
  const auto refuse = [&](std::string_view why) {
    return failf("invalid chunk sizes {}/{}/{}: {}", sizes.min, sizes.average, sizes.max, why);
  };
  if (!std::has_single_bit(sizes.average)) return refuse("the average is not a power of two");
  if (sizes.min < kShortestMin) return refuse(fmt::format("the minimum is below {}", kShortestMin));
  if (!(sizes.min < sizes.average && sizes.average < sizes.max))
    return refuse("they must grow from the minimum to the maximum");
  if (sizes.max > kLongestChunk)
    return refuse(fmt::format("the maximum is above {}", kLongestChunk));
  return {};
}

std::size_t chunkLength(const ChunkSizes& sizes, std::span<const unsigned char> data) {
  if (data.size() <= sizes.min) return data.size();
  const std::size_t limit = std::min<std::size_t>(data.size(), sizes.max);
  const std::size_t normal = std::min<std::size_t>(limit, sizes.average);
  // Normalised chunking: a harder rule before the average length and an easier one after it
  // keep most chunks near the average.
  const auto bits = static_cast<unsigned>(std::countr_zero(sizes.average));
  const std::uint64_t hard = topBits(bits + 2);
  const std::uint64_t easy = topBits(bits > 2 ? bits - 2 : 1);
  std::uint64_t hash = 0;
  std::size_t i = sizes.min;
  for (; i < normal; ++i) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & hard) == 0) return i + 1;
  }
  for (; i < limit; ++i) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & easy) == 0) return i + 1;
  }
  return limit;
}

FileChunker::FileChunker(const UniqueFd& file, std::string path, ChunkSizes sizes)
    : file_(file), path_(std::move(path)), sizes_(sizes), buffer_(sizes.max + kReadAhead) {}

Result<> FileChunker::fill() {
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (!atEnd_ && end_ < buffer_.size()) {
    auto read = readSome(
        file_, std::span(reinterpret_cast<char*>(buffer_.data()) + end_, buffer_.size() - end_),
        path_);
    if (!read) return std::unexpected(read.error());
    if (*read == 0) atEnd_ = true;
    end_ += *read;
  }
  return {};
}

Result<std::span<const unsigned char>> FileChunker::next() {
  if (end_ - begin_ < sizes_.max && !atEnd_) {
    if (auto filled = fill(); !filled) return std::unexpected(filled.error());
  }
  const std::span<const unsigned char> rest(buffer_.data() + begin_, end_ - begin_);
  const std::size_t length = chunkLength(sizes_, rest);
  offset_ = nextOffset_;
  nextOffset_ += length;
  begin_ += length;
  return rest.first(length);
}

}  // namespace vm::chunking
