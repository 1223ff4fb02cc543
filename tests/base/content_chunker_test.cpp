// Content-defined cut points: their bounds, their stability under edits, and the file reader
// that hands them out.
#include <cstdint>
#include <filesystem>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/content_chunker.h"
#include "base/files.h"
#include "base/paths.h"
#include "support/test_files.h"

namespace vm::chunking {
namespace {

// Minimum, average and maximum, in that order. The bounds in the tests below are worked out from
// these numbers.
constexpr ChunkSizes kSizes{1024, 4096, 16384};

// The generator's output is fixed by the standard, so a seed gives the same bytes on every
// platform and a failure can be repeated. The low byte is taken directly because the library's
// distributions may differ between implementations.
std::string noise(std::uint32_t seed, std::size_t size) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
  return bytes;
}

// Cuts from the front and goes on with what remains, so each length depends on the bytes from that
// chunk's start onward. Empty input gives no chunks. The loop relies on chunkLength returning at
// least 1 for a non-empty rest.
std::vector<std::string> cut(const std::string& bytes, const ChunkSizes& sizes = kSizes) {
  std::vector<std::string> chunks;
  std::span rest(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  while (!rest.empty()) {
    const std::size_t length = chunkLength(sizes, rest);
    chunks.emplace_back(reinterpret_cast<const char*>(rest.data()), length);
    rest = rest.subspan(length);
  }
  return chunks;
}

// The bytes of `after`'s chunks that `before` does not have.
std::size_t newChunkBytes(const std::vector<std::string>& before,
                          const std::vector<std::string>& after) {
  const std::set<std::string> had(before.begin(), before.end());
  std::size_t bytes = 0;
  for (const std::string& chunk : after) {
    // A chunk counts with its full size even if one byte of it changed, so the sum can be far
    // above the size of the edit.
    if (!had.contains(chunk)) bytes += chunk.size();
  }
  return bytes;
}

TEST(ContentChunker, ChunksTileTheFileWithinTheirBounds) {
  for (const std::string& bytes :
       {noise(1, 1 << 20), std::string(200'000, '\0'), std::string(100, 'a'), std::string()}) {
    const auto chunks = cut(bytes);
    std::string joined;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_LE(chunks[i].size(), kSizes.max);
      // The last chunk is whatever is left over and may be below the minimum, as with the 100
      // bytes of 'a'.
      if (i + 1 < chunks.size()) {
        EXPECT_GE(chunks[i].size(), kSizes.min);
      }
      joined += chunks[i];
    }
    // Compared as a bool so that a failure does not print a megabyte of binary data.
    EXPECT_TRUE(joined == bytes);
  }
  // Noise is cut near the average, not at the bounds.
  const auto chunks = cut(noise(2, 4 << 20));
  // The limits are 2867.2 and 6144 bytes, so the 4194304 bytes must fall into 683 to 1462 chunks.
  const double average = static_cast<double>(4 << 20) / static_cast<double>(chunks.size());
  EXPECT_GT(average, kSizes.average * 0.7);
  EXPECT_LT(average, kSizes.average * 1.5);
}

// An edit changes the chunks around it only: the others are found again, however far the edit
// moved them.
TEST(ContentChunker, CutsAreStableUnderEdits) {
  const std::string original = noise(3, 2 << 20);
  struct Edit {
    const char* name;
    std::string edited;
    std::size_t changedBytes;
  };
  // changedBytes counts bytes that are new in the edited text, so the deletion has 0. The
  // replacement swaps 4096 bytes for as many others and moves nothing behind it.
  const std::vector<Edit> edits = {
      {"insertion near the start",
       original.substr(0, 5000) + noise(4, 3000) + original.substr(5000), 3000},
      {"insertion in the middle",
       original.substr(0, 1 << 20) + noise(5, 777) + original.substr(1 << 20), 777},
      {"deletion", original.substr(0, 700'000) + original.substr(712'000), 0},
      {"replacement", original.substr(0, 300'000) + noise(6, 4096) + original.substr(304'096),
       4096},
  };
  const auto before = cut(original);
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    const auto after = cut(edit.edited);
    // The chunks that hold the edit, and the one where the cuts meet the old ones again.
    EXPECT_LE(newChunkBytes(before, after), edit.changedBytes + 3 * kSizes.max);
    // Inserted noise can't be found in the old chunks, so at least that much must be new. For the
    // deletion this bound is 0 and the upper one, 49152 bytes, does the work.
    EXPECT_GE(newChunkBytes(before, after), edit.changedBytes);
  }
}

TEST(ContentChunker, FileChunkerCutsAsTheRuleDoes) {
  const auto dir = *makeTempDir("vaelmoor-test-");
  // Longer than the reader's window, so that it refills many times.
  const std::string bytes = noise(7, (3 << 20) + 12345);
  test::writeFile(dir / "pack", bytes);
  auto file = openForReading(dir / "pack");
  ASSERT_TRUE(file);
  FileChunker chunker(*file, (dir / "pack").string(), kSizes);
  std::vector<std::string> read;
  std::uint64_t offset = 0;
  for (;;) {
    auto chunk = chunker.next();
    ASSERT_TRUE(chunk) << chunk.error().text();
    // An empty chunk marks the end of the file; a read failure comes as an error instead.
    if (chunk->empty()) break;
    // After next() the offset is the start of the chunk just returned, not its end, so it is
    // compared before the length is added.
    EXPECT_EQ(chunker.offset(), offset);
    offset += chunk->size();
    read.emplace_back(reinterpret_cast<const char*>(chunk->data()), chunk->size());
  }
  // The in-memory cut sees all remaining bytes at once. Equal lists show that the end of the
  // reader's window never becomes a cut point.
  EXPECT_EQ(read, cut(bytes));
  removeAllQuietly(dir);
}

TEST(ContentChunker, SizesThatCanNotCutAreRefused) {
  const struct {
    ChunkSizes sizes;
    const char* why;
  } cases[] = {
      {{1024, 3000, 16384}, "the average is not a power of two"},
      {{100, 4096, 16384}, "the minimum is below 256"},
      {{8192, 4096, 16384}, "they must grow from the minimum to the maximum"},
      {{1024, 4096, 4096}, "they must grow from the minimum to the maximum"},
      {{1024, 4096, 32U << 20}, "the maximum is above 16777216"},
  };
  // Growth has to be strict: a maximum equal to the average is refused too. The last row's 32U <<
  // 20 is 33554432, twice the largest maximum allowed.
  for (const auto& c : cases) {
    const auto checked = checkChunkSizes(c.sizes);
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().text().find(c.why), std::string::npos) << checked.error().text();
  }
  EXPECT_TRUE(checkChunkSizes(kSizes));
}

}  // namespace
}  // namespace vm::chunking
