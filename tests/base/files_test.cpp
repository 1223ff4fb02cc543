/*
 * Checks the file helpers against a real folder: permission bits, replacing by rename, error
 * texts, symbolic links, copying, appending and reading at offsets. Each test gets its own
 * temporary folder from the fixture and loses it afterwards. Expected error texts are spelled out
 * in full, with the failing call first, then the path, then the reason, since they are compared
 * exactly.
 */
#include "base/files.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "support/test_files.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = makeTempDir("vaelmoor-files-test-");
    ASSERT_TRUE(made) << made.error().text();
    dir = *made;
  }
  void TearDown() override { removeAllQuietly(dir); }

  // Returns the permission bits together with set-user-ID, set-group-ID and sticky, without the
  // file type. stat follows a link, so the bits are those of its target.
  static mode_t bitsOf(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
  }

  fs::path dir;
};

// Sets the umask for one scope.
class Umask {
 public:
  // umask() hands back the old mask while setting the new one, so one call does both. The mask
  // belongs to the whole process, which is why it has to be put back.
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }
  // A copy would restore the mask a second time, possibly after someone else changed it.
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

TEST_F(Files, WrittenFilesGetTheirBitsAsAsked) {
  struct Case {
    const char* name;
    FileMode mode;
    std::optional<fs::perms> existing;  // bits of a file already there
    mode_t expected;
  };
  // The mask 027 turns 0666 into 0640. An exact mode passes it by: 0755 stays 0755, where a masked
  // one would end as 0750. In-place writing leaves an existing 0600 alone unless the mode is
  // exact.
  const Case cases[] = {
      {"new file, umask applies", 0666, std::nullopt, 0640},
      {"existing file keeps its bits", 0644, fs::perms(0600), 0600},
      {"exact mode on a new file", FileMode::exactly(0755), std::nullopt, 0755},
      {"exact mode on an existing file", FileMode::exactly(0644), fs::perms(0600), 0644},
  };
  const Umask mask(027);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool replaced : {false, true}) {
      const fs::path path = dir / (replaced ? "replaced" : "written");
      // Both paths are used again by every case, so the file left by the previous one must go
      // first.
      fs::remove(path);
      if (c.existing) {
        // The old content is longer on purpose: a write that forgot to truncate would leave
        // "newolder and longer content".
        writeFile(path, "an older and longer content");
        fs::permissions(path, *c.existing);
      }
      const auto written = replaced ? replaceWholeFile(path, "new", c.mode, dir / ".partial")
                                    : writeWholeFile(path, "new", c.mode);
      ASSERT_TRUE(written) << written.error().text();
      EXPECT_EQ(readWholeFile(path).value(), "new");
      // A replacing write makes a new file, so an old file's bits never carry over.
      if (!replaced || !c.existing) {
        EXPECT_EQ(bitsOf(path), c.expected);
      }
    }
  }
}

TEST_F(Files, ReplacedFileIsWholeOrUntouchedAndLeavesNoPartialFile) {
  const fs::path target = dir / "manifest.json";
  const fs::path partial = dir / ".manifest.json.partial";
  for (const Durability durability : {Durability::cached, Durability::onDisk}) {
    // The first write meets no target and the second an existing one; both must work with either
    // durability.
    ASSERT_TRUE(replaceWholeFile(target, "first", 0644, partial, durability));
    ASSERT_TRUE(replaceWholeFile(target, "second", 0644, partial, durability));
    EXPECT_EQ(readFile(target), "second");
    EXPECT_FALSE(fs::exists(partial));
  }

  // A folder in the way: the rename fails after the whole partial file was written.
  const fs::path blocked = dir / "blocked";
  // A rename can't put a file in place of a folder, and the entry inside shows afterwards that the
  // folder was left as it was.
  fs::create_directories(blocked / "inside");
  auto refused = replaceWholeFile(blocked, "bytes", 0644, partial);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "rename " + partial.string() + " " + blocked.string() + ": is a directory");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_TRUE(fs::exists(blocked / "inside"));
}

TEST_F(Files, ErrorsNameTheCallThePathAndWhetherItWasMissing) {
  writeFile(dir / "file", "x");
  fs::create_directories(dir / "folder");
  struct Case {
    const char* name;
    Result<> outcome;
    std::string text;
    bool missing;
  };
  // Drops the value, so results of different types fit the one outcome column of the table.
  const auto withoutValue = [](const auto& result) -> Result<> {
    if (result) return {};
    return std::unexpected(result.error());
  };
  // The calls run while the table is built, before the first check. Reading a folder fails in
  // read, not in open, and a path below a plain file is "not a directory", which doesn't count as
  // missing.
  const Case cases[] = {
      {"read a missing file", withoutValue(readWholeFile(dir / "nope")),
       "open " + (dir / "nope").string() + ": no such file or directory", true},
      {"read a folder", withoutValue(readWholeFile(dir / "folder")),
       "read " + (dir / "folder").string() + ": is a directory", false},
      {"write below a file", writeWholeFile(dir / "file" / "x", "", 0644),
       "open " + (dir / "file" / "x").string() + ": not a directory", false},
      {"copy a missing file", copyWholeFile(dir / "nope", dir / "copy", 0644),
       "open " + (dir / "nope").string() + ": no such file or directory", true},
      {"digest of a missing file", withoutValue(sha256OfFile(dir / "nope")),
       "open " + (dir / "nope").string() + ": no such file or directory", true},
      {"rename a missing file", renameReplacing(dir / "nope", dir / "other"),
       "rename " + (dir / "nope").string() + " " + (dir / "other").string() +
           ": no such file or directory",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.outcome);
    EXPECT_EQ(c.outcome.error().text(), c.text);
    EXPECT_EQ(c.outcome.error().is(kNoSuchFile), c.missing);
  }
  // A copy whose source can't be opened must not leave an empty destination behind.
  EXPECT_FALSE(fs::exists(dir / "copy"));
}

TEST_F(Files, MissingMeansOnlyThatNothingIsThere) {
  writeFile(dir / "file", "x");
  EXPECT_TRUE(pathExists(dir / "file"));
  EXPECT_FALSE(isMissing(dir / "file"));
  EXPECT_FALSE(pathExists(dir / "nope"));
  EXPECT_TRUE(isMissing(dir / "nope"));
  // Below a file the system cannot look at all: neither there nor known to be missing.
  EXPECT_FALSE(pathExists(dir / "file" / "x"));
  // The system answers "not a directory" here. Code that takes !pathExists() for "missing" would
  // be wrong in this case, so the two questions are not opposites.
  EXPECT_FALSE(isMissing(dir / "file" / "x"));
}

TEST_F(Files, RefusedLinksAreNeitherWrittenThroughNorFollowed) {
  writeFile(dir / "target", "keep");
  fs::create_symlink(dir / "target", dir / "link");

  // Refusing happens in the open itself, before anything is emptied; the target's "keep" below
  // proves it.
  auto refused = createOrEmpty(dir / "link", 0644, Links::refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "open " + (dir / "link").string() + ": too many levels of symbolic links");
  EXPECT_EQ(readFile(dir / "target"), "keep");
  EXPECT_FALSE(openForReading(dir / "link", Links::refuse));

  // By default the status is that of the link's target. With Links::refuse it describes the link
  // itself, which is neither a regular file nor a directory.
  EXPECT_TRUE(statusOf(dir / "link").value().regular);
  const FileStatus link = statusOf(dir / "link", Links::refuse).value();
  EXPECT_FALSE(link.regular);
  EXPECT_FALSE(link.directory);
}

TEST_F(Files, CopiesAndAppendsKeepEveryByte) {
  // 196625 bytes, three blocks of 64 KiB and 17 more, so a copy in blocks of that size must also
  // handle a short last one.
  std::string large(3 * 64 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes, which doesn't divide 64 KiB: offset 0 holds 0 and offset
  // 65536 holds 22, so a block that is repeated or misplaced shows up.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 31 % 251);
  writeFile(dir / "large", large);
  ASSERT_TRUE(copyWholeFile(dir / "large", dir / "copy", 0644));
  EXPECT_EQ(readFile(dir / "copy"), large);
  EXPECT_EQ(sha256OfFile(dir / "copy").value(), test::sha256Hex(large));

  for (const char* line : {"one\n", "two\n"}) {
    // Opened anew for each line; without appending, the second open would write over the first
    // line.
    auto log = openForAppending(dir / "log", 0644);
    ASSERT_TRUE(log) << log.error().text();
    ASSERT_TRUE(writeAllTo(log->get(), line, 4, "log"));
  }
  EXPECT_EQ(readFile(dir / "log"), "one\ntwo\n");
}

TEST_F(Files, ReadingAtAnOffsetLeavesThePositionAlone) {
  writeFile(dir / "file", "0123456789");
  auto file = openForReading(dir / "file");
  ASSERT_TRUE(file);
  EXPECT_EQ(statusOf(*file, "file").value().size, 10u);
  std::string buffer(4, '\0');
  // Offset 6 leaves exactly four bytes, and offset 10 is the end, where the answer is 0 and not an
  // error.
  EXPECT_EQ(readSomeAt(*file, 6, buffer, "file").value(), 4u);
  EXPECT_EQ(buffer, "6789");
  EXPECT_EQ(readSomeAt(*file, 10, buffer, "file").value(), 0u);
  // Starts at "0123" because the reads at an offset didn't move the position.
  EXPECT_EQ(readSome(*file, buffer, "file").value(), 4u);
  EXPECT_EQ(buffer, "0123");

  // A moved descriptor stays open with its new owner.
  UniqueFd moved = std::move(*file);
  // The old owner gives up the descriptor, so it isn't closed twice. The position moves along with
  // it, and reading goes on at "4567".
  EXPECT_FALSE(file->valid());
  EXPECT_EQ(readSome(moved, buffer, "file").value(), 4u);
  EXPECT_EQ(buffer, "4567");
  EXPECT_TRUE(moved.close("file"));
  EXPECT_FALSE(moved.valid());
}

}  // namespace
}  // namespace vm
