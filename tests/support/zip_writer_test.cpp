/*
 * Writes four entries and opens the result with libzip, to check that an escaping path, a repeated
 * name and a symlink's mode come through unchanged and in order.
 */
#include "support/zip_writer.h"

#include <gtest/gtest.h>
#include <zip.h>

#include "base/paths.h"

namespace vm::test {
namespace {

TEST(ZipWriter, KeepsNamesModesAndRepeatedNames) {
  auto dir = makeTempDir("vaelmoor-test-");
  ASSERT_TRUE(dir);
  const auto file = *dir / "a.zip";
  ASSERT_TRUE(writeZip(file, {zipFile("../outside.txt", "x"), zipSymlink("link", "/etc/passwd"),
                              zipFile("same", "one"), zipFile("same", "two", 0600)}));

  int code = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY, &code);
  ASSERT_NE(archive, nullptr);
  ASSERT_EQ(zip_get_num_entries(archive, 0), 4);
  EXPECT_STREQ(zip_get_name(archive, 0, ZIP_FL_ENC_RAW), "../outside.txt");
  EXPECT_STREQ(zip_get_name(archive, 2, ZIP_FL_ENC_RAW), "same");
  EXPECT_STREQ(zip_get_name(archive, 3, ZIP_FL_ENC_RAW), "same");
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  zip_file_get_external_attributes(archive, 1, 0, &system, &attributes);
  EXPECT_EQ(system, ZIP_OPSYS_UNIX);
  EXPECT_EQ(attributes >> 16, 0120777u);
  // Closes the archive without writing anything, before its directory is removed.
  zip_discard(archive);
  removeAllQuietly(*dir);
}

}  // namespace
}  // namespace vm::test
