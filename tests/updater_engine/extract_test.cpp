/*
 * Builds small zip archives, good and spoiled, and checks what unpacking them leaves on disk, what
 * a failure says, and how a release is moved into an install directory. The base fixture points
 * TMPDIR at a directory of its own, so a test can list whatever the engine left behind there. The
 * fixture for installs adds an old game beside it, under the same root. Tests go through the
 * extract-to-temporary and swap functions, or call the zip layer directly where they need its
 * options or want to see a partial result.
 */
#include "updater/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/zip.h"
#include "support/test_files.h"
#include "support/zip_writer.h"

namespace vm::updater {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;
using test::writeZip;
using test::zipDirectory;
using test::ZipEntrySpec;
using test::zipFile;
using test::zipSymlink;

// Uses lstat, so a symbolic link is reported as a link and not as its target. A path that is
// missing leaves the zeroed struct as it is and gives mode 0, which matches none of the expected
// modes.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode;
}

// Every test gets its own system temporary directory (TMPDIR), so that what the engine leaves
// there, and what lands beside its directories, can be seen exactly.
class Extraction : public ::testing::Test {
 protected:
  // The umask is fixed because the expected permissions depend on it. The order matters: root is
  // made while TMPDIR still has its old value, and only then does TMPDIR move to a directory
  // inside root.
  void SetUp() override {
    ::umask(022);
    if (const char* old = std::getenv("TMPDIR")) oldTmpdir = old;
    auto made = makeTempDir("vaelmoor-test-");
    ASSERT_TRUE(made);
    root = *made;
    useTempRoot(root / "tmp");
    fs::create_directories(root / "tmp");
  }
  // The environment belongs to the whole process, so a later test would otherwise inherit a TMPDIR
  // that has just been deleted. A variable that was not set before is unset again, not left empty.
  void TearDown() override {
    if (oldTmpdir) {
      ::setenv("TMPDIR", oldTmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    removeAllQuietly(root);
  }

  // Sets the field and the variable together, so that tempContents() looks where the engine
  // writes. The directory is not created here; the caller has to do that.
  void useTempRoot(const fs::path& dir) {
    tempRoot = dir;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }

  // The path is the same on each call, so a second archive takes the place of the first.
  fs::path archive(const std::vector<ZipEntrySpec>& entries) {
    const fs::path path = root / "package.zip";
    auto written = writeZip(path, entries);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns a path.
    EXPECT_TRUE(written) << (written ? "" : written.error().text());
    return path;
  }

  std::vector<std::string> tempContents() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tempRoot)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // Empty when TMPDIR was not set at all, which differs from its being set to an empty string.
  std::optional<std::string> oldTmpdir;
  fs::path root;
  fs::path tempRoot;
};

TEST_F(Extraction, UnpacksTreeWithModesAndOddButHarmlessNames) {
  // The odd length, 3145733 bytes, is no multiple of any buffer whose size is a power of two, so
  // the last piece read is a short one.
  const std::string big(3 * 1024 * 1024 + 5, 'z');
  ZipEntrySpec stored = zipFile("stored.txt", "not compressed");
  stored.deflate = false;
  // These three carry no Unix mode, so their permissions must come from elsewhere: 0666 less the
  // umask gives 0644 for the file, and the read-only one gets 0444. The directory's name has no
  // trailing slash, so its flag alone marks it as one.
  ZipEntrySpec dosFile{"dos/file.txt", "dos", std::nullopt};
  ZipEntrySpec dosReadOnly{"dos/readonly.txt", "ro", std::nullopt, true};
  ZipEntrySpec dosDir{"dosdir", "", std::nullopt, false, true};
  const auto path = archive({
      zipFile("data/levels/a.pak", "level"),
      zipFile("bin/game", "#!", 0755),
      zipFile("readme.txt", "read only", 0444),
      zipFile("setuid", "s", 04755),
      zipDirectory("shared/", 01777),
      zipDirectory("private/", 0700),
      stored,
      zipFile("big.bin", big),
      zipFile("/abs/rooted.txt", "rooted"),
      zipFile("\\win\\style.txt", "backslashes"),
      zipFile("./lead/./dot.txt", "dots"),
      zipFile("twice", "first"),
      zipFile("twice", "second"),
      dosFile,
      dosReadOnly,
      dosDir,
  });
  auto dir = ExtractToTemp(path);
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_TRUE(dir->filename().string().starts_with("vaelmoor-update-"));
  EXPECT_EQ(modeOf(*dir) & 07777, 0700u);

  struct Expect {
    const char* path;
    mode_t mode;          // type and permission bits
    const char* content;  // nullptr: not compared
  };
  // Bits above 0777 are dropped and the umask is then taken off: 04755 becomes 0755, and 01777
  // becomes 0777, then 0755. A leading slash is dropped, backslashes separate directories, and of
  // two entries with one name the later wins. The directories data and data/levels have no entry
  // of their own and still have to appear.
  const Expect expected[] = {
      {"data", S_IFDIR | 0755, nullptr},
      {"data/levels", S_IFDIR | 0755, nullptr},
      {"data/levels/a.pak", S_IFREG | 0644, "level"},
      {"bin/game", S_IFREG | 0755, "#!"},
      {"readme.txt", S_IFREG | 0444, "read only"},
      {"setuid", S_IFREG | 0755, "s"},
      {"shared", S_IFDIR | 0755, nullptr},  // sticky bit dropped, umask 022 applied
      {"private", S_IFDIR | 0700, nullptr},
      {"stored.txt", S_IFREG | 0644, "not compressed"},
      {"abs/rooted.txt", S_IFREG | 0644, "rooted"},
      {"win/style.txt", S_IFREG | 0644, "backslashes"},
      {"lead/dot.txt", S_IFREG | 0644, "dots"},
      {"twice", S_IFREG | 0644, "second"},
      {"dos/file.txt", S_IFREG | 0644, "dos"},
      {"dos/readonly.txt", S_IFREG | 0444, "ro"},
      {"dosdir", S_IFDIR | 0755, nullptr},
  };
  for (const Expect& e : expected) {
    // The mask keeps the setuid, setgid and sticky bits, so one that slipped through would fail
    // the comparison.
    EXPECT_EQ(modeOf(*dir / e.path) & (S_IFMT | 07777), e.mode) << e.path;
    if (e.content != nullptr) {
      EXPECT_EQ(readFile(*dir / e.path), e.content) << e.path;
    }
  }
  EXPECT_EQ(readFile(*dir / "big.bin"), big);
  removeAllQuietly(*dir);
}

TEST_F(Extraction, SpecialEntryTypesBecomePlainFiles) {
  writeFile(root / "victim", "untouched");
  ZipEntrySpec fifo = zipFile("fifo", "f");
  // In the type bits of a Unix mode, 0010000 is a named pipe and, below, 0020000 is a character
  // device.
  fifo.unixMode = 0010644;
  ZipEntrySpec device = zipFile("device", "d");
  device.unixMode = 0020666;
  // The order of the two link entries is the point: had the first become a real link, writing the
  // second would go through it and change victim.
  const auto path = archive({
      zipSymlink("link", (root / "victim").string()),
      zipFile("link", "overwritten"),
      zipSymlink("dangling", "../../victim"),
      fifo,
      device,
  });
  auto dir = ExtractToTemp(path);
  ASSERT_TRUE(dir) << dir.error().text();
  for (const char* name : {"link", "dangling", "fifo", "device"}) {
    EXPECT_TRUE(S_ISREG(modeOf(*dir / name))) << name;
  }
  EXPECT_EQ(readFile(*dir / "link"), "overwritten");
  // A link entry stores its target as its data, and that text becomes the content of the plain
  // file.
  EXPECT_EQ(readFile(*dir / "dangling"), "../../victim");
  EXPECT_EQ(modeOf(*dir / "dangling") & 07777, 0755u);  // 0777 less the umask
  EXPECT_EQ(readFile(root / "victim"), "untouched");
  removeAllQuietly(*dir);
}

TEST_F(Extraction, BadArchivesFailCleanlyAndWriteNothingOutside) {
  struct Case {
    const char* name;
    std::vector<ZipEntrySpec> entries;
    std::string expected;
  };
  // In the first case ok.txt is valid and comes before the bad entry, so it may already be on disk
  // when the extraction fails and has to be removed with the rest.
  const Case cases[] = {
      {"parent",
       {zipFile("ok.txt", "x"), zipFile("../outside.txt", "x")},
       "failed to extract ../outside.txt: invalid file path: ../outside.txt"},
      {"dot directory", {zipDirectory("./")}, "failed to extract ./: invalid file path: ./"},
      {"empty name", {zipFile("", "x")}, "failed to extract : invalid file path: "},
      {"backslash parent",
       {zipFile("..\\evil", "x")},
       "failed to extract ..\\evil: invalid file path: ..\\evil"},
      {"climbs through a part",
       {zipFile("a/../../x", "x")},
       "failed to extract a/../../x: invalid file path: a/../../x"},
      {"deep climb",
       {zipFile("a/b/../../../../outside.txt", "x")},
       "failed to extract a/b/../../../../outside.txt: invalid file path: "
       "a/b/../../../../outside.txt"},
      {"file then directory of the same name",
       {zipFile("x", "f"), zipFile("x/y", "g")},
       "failed to extract x/y: mkdir "},
  };
  for (const Case& c : cases) {
    const auto path = archive(c.entries);
    auto dir = ExtractToTemp(path);
    ASSERT_FALSE(dir) << c.name;
    // Only the start is compared, since the mkdir message goes on after it.
    EXPECT_TRUE(dir.error().text().starts_with(c.expected)) << c.name << ": " << dir.error().text();
    EXPECT_TRUE(tempContents().empty()) << c.name;
    // The extraction directory lies in root/tmp, so one step up would land in tmp, where
    // tempContents() sees it. The deep climb goes further: a/b and two steps up are back at the
    // start, and the other two lead to root/outside.txt.
    EXPECT_FALSE(fs::exists(root / "outside.txt")) << c.name;
    EXPECT_FALSE(fs::exists(root / "x")) << c.name;
  }
}

TEST_F(Extraction, ArchivesThatCannotBeReadFailCleanly) {
  const auto good = archive({zipFile("a.txt", std::string(4096, 'a')), zipFile("b.txt", "b")});
  const std::string bytes = readFile(good);
  std::string corrupt = bytes;
  // The first match is the name in the entry's local header, because the central directory, which
  // repeats the names, comes after the entries.
  corrupt[corrupt.find("b.txt") + 5] ^= 0x55;  // first byte of b.txt's deflated data

  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: the file does not exist
    std::string expected;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "failed to open zip: "},
      {"not a zip", std::string("just text, no archive"), "failed to open zip: "},
      {"empty file", std::string(), "failed to open zip: "},
      {"truncated", bytes.substr(0, bytes.size() / 2), "failed to open zip: "},
      {"damaged entry", corrupt, "failed to extract b.txt: "},
  };
  for (const Case& c : cases) {
    const fs::path path = root / "broken.zip";
    // The file of the previous case has to go first, or the missing case would find it.
    fs::remove(path);
    if (c.content) writeFile(path, *c.content);
    auto dir = ExtractToTemp(path);
    ASSERT_FALSE(dir) << c.name;
    EXPECT_TRUE(dir.error().text().starts_with(c.expected)) << c.name << ": " << dir.error().text();
    EXPECT_TRUE(tempContents().empty()) << c.name;
  }
}

// Entries are unpacked on several threads at once; a failure stops the rest, and the one reported
// is the first in archive order, whichever thread met its own first.
TEST_F(Extraction, OnSeveralThreadsTheFirstFailureInArchiveOrderIsReported) {
  std::vector<ZipEntrySpec> entries;
  for (int i = 0; i < 48; ++i) {
    std::string content(256 * 1024, '\0');
    for (std::size_t j = 0; j < content.size(); ++j) {
      // The factor runs from 7 to 54 and 251 is prime, so the bytes of an entry repeat after 251
      // steps and each entry has its own pattern. Entry 0 begins 0, 7, 14.
      content[j] = static_cast<char>((j * (static_cast<std::size_t>(i) + 7)) % 251);
    }
    entries.push_back(zipFile(fmt::format("data/entry-{:02}.pak", i), content));
    // Even entries are deflated and odd ones stored, so the damaged set below holds both kinds.
    entries.back().deflate = i % 2 == 0;
  }
  std::string bytes = *test::zipBytes(entries);
  // The first byte of an entry's data follows its name in the local header (no extra field).
  const auto damage = [&bytes](int i) {
    const std::string name = fmt::format("data/entry-{:02}.pak", i);
    bytes[bytes.find(name) + name.size()] ^= 0x55;
  };
  damage(5);   // stored: only its CRC-32 tells
  damage(12);  // deflated
  damage(40);
  const fs::path path = root / "damaged.zip";
  writeFile(path, bytes);

  // The checksum of entry 5 can be judged only after all its 256 KiB are read, so with several
  // workers entry 12 may well fail before it. The message must name entry 5 all the same, and with
  // one worker too.
  for (const unsigned workers : {1U, 2U, 4U}) {
    SCOPED_TRACE(workers);
    // A directory for each worker count, so that no run starts among the files of the one before.
    const fs::path out = root / fmt::format("out-{}", workers);
    zip::Options options;
    options.workers = workers;
    auto extracted = zip::extract(path, out, options);
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().text(),
              "failed to extract data/entry-05.pak: data does not match the entry's CRC-32");
  }
  auto dir = ExtractToTemp(path);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().text().starts_with("failed to extract data/entry-05.pak: "));
  EXPECT_TRUE(tempContents().empty());
}

TEST_F(Extraction, DigestsAreOfTheBytesWrittenAndARefusedOneStopsTheExtraction) {
  // An empty file must be reported with the digest of no bytes, while the directory entry must not
  // be reported at all.
  const std::vector<ZipEntrySpec> entries = {zipFile("a.txt", "alpha"),
                                             zipFile("dir/b.bin", std::string(300 * 1024, 'b')),
                                             zipDirectory("empty/"), zipFile("dir/c.txt", "")};
  const fs::path path = archive(entries);
  const fs::path out = root / "out";
  // The callback is given absolute paths, so the expected keys are built from an absolute base.
  const std::string base = fs::absolute(out).string();

  std::mutex toldMutex;
  std::map<std::string, std::string> told;
  zip::Options telling;
  telling.fileWritten = [&](const std::string& file, const std::string& sha256) -> Result<> {
    // The callback can run on several extraction threads at once, and the map they share needs the
    // lock.
    const std::lock_guard lock(toldMutex);
    told.emplace(file, sha256);
    return {};
  };
  auto written = zip::extract(path, out, telling);
  ASSERT_TRUE(written) << written.error().text();
  const std::map<std::string, std::string> expected = {
      {base + "/a.txt", test::sha256Hex("alpha")},
      {base + "/dir/b.bin", test::sha256Hex(std::string(300 * 1024, 'b'))},
      {base + "/dir/c.txt", test::sha256Hex("")}};
  // Comparing whole maps also catches a path that should not have been reported, such as the
  // directory empty.
  EXPECT_EQ(told, expected);

  zip::Options refusing;
  // The second run unpacks over the files of the first. This callback only reads the constant map,
  // so it takes no lock; at() throws on a path that was not expected.
  refusing.fileWritten = [&](const std::string& file, const std::string& sha256) -> Result<> {
    EXPECT_EQ(expected.at(file), sha256);
    if (file == base + "/dir/b.bin") return fail("refused b");
    return {};
  };
  auto refused = zip::extract(path, out, refusing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "refused b");  // as the check said it, unwrapped
}

TEST_F(Extraction, EmptyArchiveGivesEmptyDirectory) {
  auto dir = ExtractToTemp(archive({}));
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_TRUE(fs::is_empty(*dir));
  removeAllQuietly(*dir);
}

// Adds an installed game next to the temporary directory. Its old-only.txt and version.txt have no
// counterpart in the release, so they show that a swap leaves other files alone.
class Install : public Extraction {
 protected:
  void SetUp() override {
    // The base has to run first, because install is built from the root it makes.
    Extraction::SetUp();
    install = root / "game";
    writeFile(install / "old-only.txt", "kept");
    writeFile(install / "bin" / "game", "old game");
    writeFile(install / "version.txt", "1.0.0");
  }

  // One entry for each kind of change: a file that is replaced, a file in directories that do not
  // exist yet, an empty directory with its own mode, and a read-only file.
  std::vector<ZipEntrySpec> release() const {
    return {zipFile("bin/game", "new game", 0755), zipFile("data/levels/a.pak", "level"),
            zipDirectory("saves/", 0700), zipFile("readme.txt", "new readme", 0444)};
  }

  // Also checks that the unpacked copy is gone from the temporary directory, wherever
  // useTempRoot() last pointed.
  void expectNewRelease() {
    EXPECT_EQ(readFile(install / "bin" / "game"), "new game");
    EXPECT_EQ(modeOf(install / "bin" / "game") & 07777, 0755u);
    EXPECT_EQ(readFile(install / "data" / "levels" / "a.pak"), "level");
    EXPECT_EQ(modeOf(install / "saves") & 07777, 0700u);
    EXPECT_EQ(modeOf(install / "readme.txt") & 07777, 0444u);
    EXPECT_EQ(readFile(install / "old-only.txt"), "kept");
    EXPECT_EQ(readFile(install / "version.txt"), "1.0.0");
    EXPECT_TRUE(tempContents().empty());
  }

  fs::path install;
};

TEST_F(Install, MovesTheReleaseIntoPlace) {
  ASSERT_TRUE(AtomicFileSwap(archive(release()), install));
  expectNewRelease();
  ASSERT_TRUE(AtomicFileSwap(archive({}), install));  // an empty release changes nothing
  expectNewRelease();
}

TEST_F(Install, CopiesAcrossFileSystems) {
  const fs::path shm = "/dev/shm";
  if (!fs::is_directory(shm)) GTEST_SKIP() << "no /dev/shm here";
  auto shmRoot = makeTempDir("vaelmoor-test-shm-");  // still under the per-test TMPDIR
  // Only the unique name of the directory just made is wanted; it is removed and the name used
  // again under /dev/shm.
  fs::path crossRoot = shm / shmRoot->filename();
  removeAllQuietly(*shmRoot);
  fs::create_directories(crossRoot);
  struct stat installInfo {};
  struct stat tempInfo {};
  ::stat(install.c_str(), &installInfo);
  ::stat(crossRoot.c_str(), &tempInfo);
  // On a single device a rename would do and the copy would not be tried. The directory is removed
  // before the skip, because GTEST_SKIP leaves the function.
  if (installInfo.st_dev == tempInfo.st_dev) {
    removeAllQuietly(crossRoot);
    GTEST_SKIP() << "/dev/shm and " << install << " are on the same file system here";
  }
  // From here on archives unpack in /dev/shm, so each file has to cross to another device to reach
  // the install. A rename cannot do that, so the contents must be copied, modes included.
  useTempRoot(crossRoot);
  const auto installed = AtomicFileSwap(archive(release()), install);
  ASSERT_TRUE(installed) << installed.error().text();
  expectNewRelease();
  // This directory lies outside root, so TearDown() would not remove it.
  removeAllQuietly(crossRoot);
}

TEST_F(Install, StopsAtTheFirstFileThatCannotBePlaced) {
  // A directory that is not empty stands where the release has a file, so the file cannot be
  // renamed over it.
  fs::create_directories(install / "readme.txt" / "in-the-way");
  auto installed = AtomicFileSwap(archive(release()), install);
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().text().find("readme.txt"), std::string::npos)
      << installed.error().text();
  // Walk order is bin, data, readme.txt, saves: the first two moved, the last never reached.
  EXPECT_EQ(readFile(install / "bin" / "game"), "new game");
  EXPECT_EQ(readFile(install / "data" / "levels" / "a.pak"), "level");
  EXPECT_FALSE(fs::exists(install / "saves"));
  EXPECT_TRUE(tempContents().empty());
}

// Archives that would write more than they or the release declare are refused; nothing of them
// stays in the temporary directory or reaches the install.
TEST_F(Install, ArchivesPastTheirBoundsAreRefused) {
  // The entry holds 1 MiB but declares 1000 bytes, so its excess shows only while it is being
  // unpacked, after ok.txt has passed.
  ZipEntrySpec lying = zipFile("data/big.pak", std::string(1024 * 1024, '\0'));
  lying.declaredSize = 1000;
  const std::string same(64 * 1024, 'x');
  struct Case {
    const char* name;
    std::string archive;
    zip::Limits limits;
    std::string refusal;
  };
  // The declared sizes add up to 2000 + 1001 = 3001, one over the limit; the directory adds
  // nothing. Empty braces leave the limits at their defaults.
  const Case cases[] = {
      {"an entry larger than it declares",
       *test::zipBytes({zipFile("ok.txt", "fine"), lying}),
       {},
       "failed to extract data/big.pak: data runs past the declared size of 1000 bytes"},
      {"files that declare more than allowed",
       *test::zipBytes({zipFile("a", std::string(2000, 'a')), zipFile("b", std::string(1001, 'b')),
                        zipDirectory("d/")}),
       {.totalBytes = 3000},
       "archive refused: its files declare 3001 bytes in all, more than the 3000 allowed"},
      {"entries that share their data",
       *test::overlappingEntries(*test::zipBytes(
           {zipFile("a.pak", same), zipFile("b.pak", same), zipFile("c.pak", same)})),
       {},
       R"(archive refused: overlapping entries "a.pak" and "b.pak": they share bytes of the archive)"},
  };
  const auto before = readFile(install / "bin" / "game");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = root / "package.zip";
    writeFile(path, c.archive);

    auto dir = ExtractToTemp(path, c.limits);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().text(), c.refusal);
    // The swap must pass on the same words with nothing put before them, and must fail before it
    // moves a file: the valid ok.txt does not reach the install either.
    auto installed = AtomicFileSwap(path, install, c.limits);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text(), c.refusal);

    EXPECT_TRUE(tempContents().empty());
    EXPECT_EQ(readFile(install / "bin" / "game"), before);
    EXPECT_FALSE(fs::exists(install / "data"));
  }
}

TEST_F(Extraction, NeverWritesMoreThanAnEntryDeclaresNorMoreThanTheLimit) {
  ZipEntrySpec lying = zipFile("big.pak", std::string(1024 * 1024, 'z'));
  lying.declaredSize = 70000;
  const fs::path out = root / "out";
  // Calls the zip layer directly, because ExtractToTemp() removes its directory on failure and
  // there would be no partial file left to measure.
  ASSERT_FALSE(zip::extractAll(archive({lying}), out));
  EXPECT_LE(fs::file_size(out / "big.pak"), 70000u);

  // At the limit exactly, the archive unpacks whole.
  const auto exact = archive({zipFile("a", std::string(2000, 'a')), zipFile("b", "b")});
  // 2000 + 1 bytes: a total equal to the limit is allowed.
  auto dir = ExtractToTemp(exact, {.totalBytes = 2001});
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(readFile(*dir / "b"), "b");
  removeAllQuietly(*dir);
}

// A successful copyFile() removes its source, so it acts as a move. When the target cannot be
// opened, the source must still be there, as it is the only copy.
TEST_F(Install, CopyFileKeepsTheSourceUnlessTheCopyIsWhole) {
  writeFile(root / "source", "payload");
  auto refused = copyFile(root / "source", root / "no-such-dir" / "target", 0600);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("open "));
  EXPECT_EQ(readFile(root / "source"), "payload");

  ASSERT_TRUE(copyFile(root / "source", root / "target", 0600));
  EXPECT_FALSE(fs::exists(root / "source"));
  EXPECT_EQ(readFile(root / "target"), "payload");
  EXPECT_EQ(modeOf(root / "target") & 07777, 0600u);
}

}  // namespace
}  // namespace vm::updater
