#include "base/zip_directory.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "base/paths.h"

namespace vm::zip {
namespace {

namespace fs = std::filesystem;

void put(std::string& bytes, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
}

constexpr std::uint32_t kWide = 0xFFFFFFFF;

// A stored entry's local header; sizes that don't fit 32 bits go to a zip64 field.
std::string localHeader(const std::string& name, std::uint64_t size) {
  const bool wide = size >= kWide;
  std::string bytes;
  put(bytes, 0x04034b50, 4);
  put(bytes, 45, 2);  // version needed: zip64
  put(bytes, 0, 2);   // flags
  put(bytes, 0, 2);   // stored
  put(bytes, 0, 4);   // time and date
  put(bytes, 0, 4);   // crc
  put(bytes, wide ? kWide : size, 4);
  put(bytes, wide ? kWide : size, 4);
  put(bytes, name.size(), 2);
  put(bytes, wide ? 20 : 0, 2);
  bytes += name;
  if (wide) {
    put(bytes, 1, 2);
    put(bytes, 16, 2);
    put(bytes, size, 8);
    put(bytes, size, 8);
  }
  return bytes;
}

// A central record; sizes and an offset that don't fit 32 bits go to its zip64 field.
std::string centralRecord(const std::string& name, std::uint64_t size, std::uint64_t offset) {
  const bool wideSize = size >= kWide;
  const bool wideOffset = offset >= kWide;
  std::string extra;
  if (wideSize) {
    put(extra, size, 8);
    put(extra, size, 8);
  }
  if (wideOffset) put(extra, offset, 8);
  std::string field;
  if (!extra.empty()) {
    put(field, 1, 2);
    put(field, extra.size(), 2);
    field += extra;
  }
  std::string bytes;
  put(bytes, 0x02014b50, 4);
  put(bytes, (3 << 8) | 45, 2);  // made by Unix
  put(bytes, 45, 2);
  put(bytes, 0, 2);
  put(bytes, 0, 2);
  put(bytes, 0, 4);
  put(bytes, 0, 4);
  put(bytes, wideSize ? kWide : size, 4);
  put(bytes, wideSize ? kWide : size, 4);
  put(bytes, name.size(), 2);
  put(bytes, field.size(), 2);
  put(bytes, 0, 2);  // comment
  put(bytes, 0, 2);  // disk
  put(bytes, 0, 2);  // internal attributes
  put(bytes, 0100644u << 16, 4);
  put(bytes, wideOffset ? kWide : offset, 4);
  return bytes + name + field;
}

// The classic end record of a directory of `count` records at `offset` spanning `size` bytes.
std::string classicEnd(std::uint64_t count, std::uint64_t offset, std::uint64_t size) {
  std::string bytes;
  put(bytes, 0x06054b50, 4);
  put(bytes, 0, 4);  // disks
  put(bytes, count, 2);
  put(bytes, count, 2);
  put(bytes, size, 4);
  put(bytes, offset, 4);
  put(bytes, 0, 2);  // comment
  return bytes;
}

// The zip64 end record, its locator and the classic end record, for a directory of `count`
// records at `offset` spanning `size` bytes; the end records start at `at`.
std::string endRecords(std::uint64_t count, std::uint64_t offset, std::uint64_t size,
                       std::uint64_t at) {
  std::string bytes;
  put(bytes, 0x06064b50, 4);
  put(bytes, 44, 8);
  put(bytes, 45, 2);
  put(bytes, 45, 2);
  put(bytes, 0, 4);
  put(bytes, 0, 4);
  put(bytes, count, 8);
  put(bytes, count, 8);
  put(bytes, size, 8);
  put(bytes, offset, 8);
  put(bytes, 0x07064b50, 4);
  put(bytes, 0, 4);
  put(bytes, at, 8);
  put(bytes, 1, 4);
  return bytes + classicEnd(0xFFFF, kWide, kWide);
}

class ZipDirectory : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *makeTempDir("vaelmoor-test-"); }
  void TearDown() override { removeAllQuietly(dir_); }

  // A sparse archive of a 5 GiB stored entry followed by a small one, so that the second lies
  // past 4 GiB and every figure of the first needs zip64 fields. `secondAt` overrides where the
  // directory says the second entry begins.
  fs::path largeArchive(std::optional<std::uint64_t> secondAt = std::nullopt) {
    const fs::path path = dir_ / "large.zip";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const auto writeAt = [&](std::uint64_t offset, const std::string& bytes) {
      EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
                static_cast<ssize_t>(bytes.size()));
    };
    const std::string first = localHeader("big.bin", kBigSize);
    writeAt(0, first);
    firstEnd = first.size() + kBigSize;  // the data is a hole of zeros
    const std::string second = localHeader("after.txt", 5) + "hello";
    writeAt(firstEnd, second);
    const std::uint64_t directoryAt = firstEnd + second.size();
    const std::string directory = centralRecord("big.bin", kBigSize, 0) +
                                  centralRecord("after.txt", 5, secondAt.value_or(firstEnd));
    writeAt(directoryAt, directory);
    writeAt(directoryAt + directory.size(),
            endRecords(2, directoryAt, directory.size(), directoryAt + directory.size()));
    ::close(fd);
    return path;
  }

  static constexpr std::uint64_t kBigSize = 5ULL << 30;
  std::uint64_t firstEnd = 0;
  fs::path dir_;
};

TEST_F(ZipDirectory, ReadsZip64SizesAndOffsetsAsLibzipDoes) {
  const fs::path path = largeArchive();
  auto spans = readEntrySpans(path);
  ASSERT_TRUE(spans) << spans.error().text();
  ASSERT_EQ(spans->size(), 2u);
  EXPECT_EQ((*spans)[0].name, "big.bin");
  EXPECT_EQ((*spans)[0].begin, 0u);
  EXPECT_EQ((*spans)[0].compressedSize, kBigSize);
  EXPECT_EQ((*spans)[0].end, firstEnd);
  EXPECT_EQ((*spans)[1].name, "after.txt");
  EXPECT_EQ((*spans)[1].begin, firstEnd);
  EXPECT_EQ((*spans)[1].end, firstEnd + 30 + 9 + 5);
  EXPECT_TRUE(checkNoOverlap(*spans));

  // The archive is one libzip reads too, with the same figures.
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  ASSERT_NE(archive, nullptr) << "libzip error " << code;
  zip_stat_t stat;
  ASSERT_EQ(zip_stat_index(archive, 0, 0, &stat), 0);
  EXPECT_EQ(stat.comp_size, kBigSize);
  ASSERT_EQ(zip_stat_index(archive, 1, 0, &stat), 0);
  EXPECT_EQ(stat.comp_size, 5u);
  zip_discard(archive);
}

// The archive's bytes through the reader interface, as a range reader of a web host sees them.
class FileBytes final : public ArchiveBytes {
 public:
  explicit FileBytes(const fs::path& path)
      : fd_(::open(path.c_str(), O_RDONLY)), size_(fs::file_size(path)) {}
  ~FileBytes() override { ::close(fd_); }
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  std::uint64_t size() const override { return size_; }
  Result<std::string> read(std::uint64_t offset, std::uint64_t length,
                           std::string_view) const override {
    std::string bytes(length, '\0');
    if (::pread(fd_, bytes.data(), length, static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(length)) {
      return fail("short read");
    }
    return bytes;
  }

 private:
  int fd_;
  std::uint64_t size_;
};

// A record whose offset lives in its zip64 field says where, so that a copy can be moved.
TEST_F(ZipDirectory, CentralRecordsSayWhereTheirOffsetLies) {
  const FileBytes bytes(largeArchive());
  auto place = locateCentralDirectory(bytes);
  ASSERT_TRUE(place) << place.error().text();
  EXPECT_EQ(place->entries, 2u);
  auto records = readCentralRecords(bytes, *place);
  ASSERT_TRUE(records) << records.error().text();
  ASSERT_EQ(records->size(), 2u);
  const CentralRecord& big = (*records)[0];
  EXPECT_EQ(big.uncompressedSize, kBigSize);
  EXPECT_EQ(big.compressedSize, kBigSize);
  EXPECT_EQ(big.offsetWidth, 4u);
  EXPECT_EQ(big.offsetField, 42u);
  const CentralRecord& after = (*records)[1];
  EXPECT_EQ(after.localOffset, firstEnd);
  EXPECT_EQ(after.offsetWidth, 8u);
  std::uint64_t stored = 0;
  for (std::size_t i = 8; i-- > 0;) {
    stored = (stored << 8) | static_cast<unsigned char>(after.bytes[after.offsetField + i]);
  }
  EXPECT_EQ(stored, firstEnd);
  EXPECT_EQ(after.bytes.size(), 46u + 9 + 12);
}

TEST_F(ZipDirectory, EntriesThatShareBytesAreNamed) {
  auto spans = readEntrySpans(largeArchive(0));  // the second record points at the first header
  ASSERT_TRUE(spans) << spans.error().text();
  auto apart = checkNoOverlap(*spans);
  ASSERT_FALSE(apart);
  EXPECT_EQ(apart.error().text(),
            R"(overlapping entries "big.bin" and "after.txt": they share bytes of the archive)");
}

TEST_F(ZipDirectory, DamagedDirectoriesAreNamed) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const std::string record = centralRecord("a", 1, 1000);
  const Case cases[] = {
      {"no end record", "just text", "damaged archive: no end of central directory"},
      {"directory past the end", classicEnd(3, 0, 46 * 3),
       "damaged archive: central directory lies past its end"},
      {"more records than the directory holds", record + classicEnd(2, 0, record.size()),
       "damaged archive: more entries than the central directory holds"},
      {"a local header past the end", record + classicEnd(1, 0, record.size()),
       "damaged archive: a local header lies past its end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / "damaged.zip";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(::write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    ::close(fd);
    auto spans = readEntrySpans(path);
    ASSERT_FALSE(spans);
    EXPECT_EQ(spans.error().text(), c.error);
  }
}

}  // namespace
}  // namespace vm::zip
