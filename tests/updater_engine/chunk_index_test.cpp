// The chunk index: what the publisher writes reads back, and an index that could mislead the
// launcher is refused.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updater/chunk_index.h"

namespace vm::chunks {
namespace {

// An index that reads back without complaint, so a test can spoil one thing in it. Each chunk
// starts where the file's totals stand before it is added: chunk 0 at 0, chunk 1 at 4000, chunk 2
// at 8001. Each file ends at 160780 bytes, 120780 compressed.
ChunkIndex sample() {
  ChunkIndex index{{1024, 4096, 16384}, {}};
  for (const char* path : {"data/a.pak", "data/b.pak"}) {
    IndexedFile file{path, 0, 1000, 0, {}};
    for (std::uint32_t i = 0; i < 40; ++i) {
      IndexedChunk chunk{file.size, file.compressedSize, 4000 + i, 3000 + i, {}};
      // The first digest byte tells the chunks of one file apart, so a mix-up in their order shows
      // when they are compared.
      chunk.digest[0] = static_cast<unsigned char>(i);
      file.size += chunk.length;
      file.compressedSize += chunk.compressedLength;
      file.chunks.push_back(chunk);
    }
    index.files.push_back(file);
  }
  return index;
}

TEST(ChunkIndex, ReadsBackWhatWasWritten) {
  const ChunkIndex index = sample();
  auto read = ParseIndex(SerialiseIndex(index));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->sizes, index.sizes);
  ASSERT_EQ(read->files.size(), 2u);
  for (std::size_t f = 0; f < 2; ++f) {
    const IndexedFile& got = read->files[f];
    const IndexedFile& want = index.files[f];
    EXPECT_EQ(got.path, want.path);
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ(got.dataOffset, want.dataOffset);
    EXPECT_EQ(got.compressedSize, want.compressedSize);
    ASSERT_EQ(got.chunks.size(), want.chunks.size());
    for (std::size_t i = 0; i < got.chunks.size(); ++i) {
      EXPECT_EQ(got.chunks[i].offset, want.chunks[i].offset);
      EXPECT_EQ(got.chunks[i].compressedOffset, want.chunks[i].compressedOffset);
      EXPECT_EQ(got.chunks[i].digest, want.chunks[i].digest);
    }
  }
}

TEST(ChunkIndex, AnIndexThatCouldMisleadIsRefused) {
  // Each lie changes a good index and gives words the refusal must contain. The reader places
  // chunks by adding up their lengths: one byte more in chunk 5 makes the sum 160781 against a
  // file of 160780, which is first exceeded at the last chunk, so the message names chunk 39 and
  // not 5.
  const struct {
    const char* name;
    std::function<void(ChunkIndex&)> lie;
    const char* why;
  } lies[] = {
      {"a chunk past the file", [](ChunkIndex& i) { i.files[0].chunks[5].length += 1; },
       "chunk 39 of data/a.pak runs past the file or its entry"},
      {"a chunk past the entry", [](ChunkIndex& i) { i.files[0].chunks[0].compressedLength += 1; },
       "chunk 39 of data/a.pak runs past the file or its entry"},
      {"chunks that leave a gap", [](ChunkIndex& i) { i.files[1].chunks[3].length -= 1; },
       "the chunks of data/b.pak leave part of the file or its entry out"},
      {"an empty chunk",
       [](ChunkIndex& i) {
         // Chunk 1 takes over the length of chunk 2, 4001 + 4002 = 8003, which stays under the
         // 16384 maximum. The sum is unchanged, which leaves the zero length to be refused.
         i.files[0].chunks[1].length += i.files[0].chunks[2].length;
         i.files[0].chunks[2].length = 0;
       },
       "chunk 2 of data/a.pak is 0 bytes long"},
      {"a chunk past the maximum",
       [](ChunkIndex& i) {
         i.files[0].chunks[0].length += 16384;
         // Growing the file by the same 16384 keeps the sum right, so it is the length 4000 +
         // 16384 = 20384 that is refused.
         i.files[0].size += 16384;
       },
       "chunk 0 of data/a.pak is 20384 bytes long"},
      {"a file listed twice", [](ChunkIndex& i) { i.files[1].path = "data/a.pak"; },
       "it lists data/a.pak twice"},
      {"a file without chunks",
       [](ChunkIndex& i) {
         i.files[1].chunks.clear();
         // With both sizes at zero an empty list adds up, which leaves the missing chunks as the
         // complaint.
         i.files[1].size = i.files[1].compressedSize = 0;
       },
       "data/b.pak has no chunks"},
      {"an entry past any package", [](ChunkIndex& i) { i.files[0].dataOffset = UINT64_MAX - 10; },
       "the entry of data/a.pak lies past any package"},
      {"bad chunk sizes", [](ChunkIndex& i) { i.sizes.average = 5000; },
       "the average is not a power of two"},
      {"past its cap for the files it covers",
       [](ChunkIndex& i) {
         // A thousand one-byte chunks for a kilobyte: 24 times the file.
         for (int n = 0; n < 3000; ++n) {
           i.files[0].chunks.push_back({0, 0, 1, 1, {}});
           i.files[0].size += 1;
           i.files[0].compressedSize += 1;
         }
       },
       "more than its cap of"},
  };
  for (const auto& lie : lies) {
    SCOPED_TRACE(lie.name);
    // A fresh sample for each lie, so that no change carries over to the next.
    ChunkIndex index = sample();
    lie.lie(index);
    auto read = ParseIndex(SerialiseIndex(index));
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().text().find(lie.why), std::string::npos) << read.error().text();
    EXPECT_TRUE(read.error().text().starts_with("chunk index refused: "));
  }
}

TEST(ChunkIndex, BytesThatAreNoIndexAreRefused) {
  const std::string good = SerialiseIndex(sample());
  // The cuts are taken from a good index so that each ends in a different part: 14 bytes stop
  // within the header, 40 within a file's record, and a single byte off the end already leaves too
  // little for the chunks listed.
  const struct {
    const char* name;
    std::string bytes;
    const char* why;
  } cases[] = {
      {"another file", "PK\x03\x04 something else", "it does not begin as an index"},
      {"a header cut short", good.substr(0, 14), "its header is cut short"},
      {"a record cut short", good.substr(0, 40), "a file's record is cut short"},
      {"chunks cut short", good.substr(0, good.size() - 1),
       "lists more chunks than the index holds"},
      {"bytes after the end", good + "x", "bytes follow its last file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = ParseIndex(c.bytes);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().text().find(c.why), std::string::npos) << read.error().text();
  }
}

}  // namespace
}  // namespace vm::chunks
