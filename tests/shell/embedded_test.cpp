/*
 * Compares the files built into the program with the directory they come from, byte for byte, and
 * then checks how lookup treats paths and types. Equal counts at the end rule out embedded files
 * that are not on disk.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "embedded/testPage.h"
#include "support/test_files.h"

namespace vm::shell {
namespace {

namespace fs = std::filesystem;
using test::readFile;

TEST(EmbeddedFiles, HoldEveryFileOfTheDirectoryByteForByteWithItsType) {
  const EmbeddedFiles& page = embedded::testPage();
  std::size_t onDisk = 0;
  for (const auto& entry : fs::recursive_directory_iterator(TEST_PAGE_DIR)) {
    if (!entry.is_regular_file()) continue;
    ++onDisk;
    // Lookup uses paths relative to the directory, with forward slashes.
    const std::string relative = fs::relative(entry.path(), TEST_PAGE_DIR).generic_string();
    const EmbeddedFile* file = page.find(relative);
    ASSERT_NE(file, nullptr) << relative;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size()),
              readFile(entry.path()))
        << relative;
  }
  EXPECT_EQ(page.files().size(), onDisk);

  ASSERT_NE(page.find("index.html"), nullptr);
  EXPECT_EQ(page.find("index.html")->mimeType, "text/html; charset=utf-8");
  EXPECT_EQ(page.find("/page.js"), page.find("page.js")) << "a leading slash is the same path";
  EXPECT_EQ(page.find("page.js")->mimeType, "text/javascript; charset=utf-8");
  EXPECT_EQ(page.find("missing.css"), nullptr);
  // The path is not resolved: it leads back to an existing page, yet nothing is found.
  EXPECT_EQ(page.find("../page/index.html"), nullptr);
}

}  // namespace
}  // namespace vm::shell
