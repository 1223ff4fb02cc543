/*
 * Checks how byte counts are worded and how free space is weighed against the size of a release.
 * The space check takes its free-space probe as an optional argument: the margin test passes
 * lambdas with fixed answers, while the last test leaves it out and asks the real file system,
 * including for paths that cannot be asked about.
 */
#include "updater/diskspace.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/paths.h"

namespace vm::updater {
namespace {

constexpr std::uint64_t GiB = 1024ULL * 1024 * 1024;

TEST(DiskSpace, FormatBytesInUnitsOf1024) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // The unit is chosen before rounding: 1048575 bytes still count as KB, and 1023.999 then rounds
  // to 1024.0.
  const Case cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // 1.25: tie to even
      {1331, "1.3 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {2147483648ULL, "2.0 GB"},
      {7 * GiB, "7.0 GB"},
      {1024 * 1024 * GiB, "1.0 PB"},
      {std::numeric_limits<std::uint64_t>::max(), "16.0 EB"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;
  // The bits of -1 read as unsigned are the largest 64-bit value, hence the same text as the last
  // case above.
  EXPECT_EQ(FormatBytesInt64(-1), "16.0 EB");
  EXPECT_EQ(FormatBytesInt64(1536), "1.5 KB");
}

TEST(DiskSpace, MarginIsAddedAndEqualIsEnough) {
  struct Case {
    std::uint64_t release;
    std::uint64_t free;
    bool enough;
  };
  // The margin is 2 GiB, so a 5 GiB release needs 7. An exact fit passes and one byte less does
  // not.
  const Case cases[] = {
      {5 * GiB, 6 * GiB, false},
      {5 * GiB, 7 * GiB, true},
      {0, 2 * GiB, true},
      {0, 2 * GiB - 1, false},
  };
  for (const Case& c : cases) {
    // The lambda ignores the path, so /install need not exist.
    auto check = CheckDiskSpace(
        c.release, "/install",
        [&](const std::filesystem::path&) -> Result<std::uint64_t> { return c.free; });
    ASSERT_TRUE(check);
    EXPECT_EQ(check->available, c.free);
    EXPECT_EQ(check->required, c.release + kDiskSpaceSafetyMargin);
    EXPECT_EQ(check->enough, c.enough) << c.release << " on " << c.free;
  }
  auto shortage = CheckDiskSpace(5 * GiB, "/install", [](const std::filesystem::path&) {
    return Result<std::uint64_t>(6 * GiB);
  });
  EXPECT_EQ(FormatBytes(shortage->required), "7.0 GB");
  EXPECT_EQ(FormatBytes(shortage->available), "6.0 GB");
}

TEST(DiskSpace, AsksTheRealVolume) {
  auto dir = makeTempDir("vaelmoor-test-");
  ASSERT_TRUE(dir);
  auto free = GetDiskFreeSpace(*dir);
  ASSERT_TRUE(free) << free.error().text();
  EXPECT_EQ(*free, std::filesystem::space(*dir).available);

  auto missing = CheckDiskSpace(0, *dir / "not-there");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("failed to check disk space: statvfs failed: "))
      << missing.error().text();
  EXPECT_NE(missing.error().text().find("no such file or directory"), std::string::npos);

  // The explicit length 6 keeps the zero byte and the x after it in the string; without it the
  // path would simply be /tmp.
  auto nul = GetDiskFreeSpace(std::string("/tmp\0x", 6));
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().text().starts_with("failed to convert path: "));
  removeAllQuietly(*dir);
}

}  // namespace
}  // namespace vm::updater
