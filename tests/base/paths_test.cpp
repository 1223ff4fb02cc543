/*
 * Checks how paths are joined, resolved and cleaned as text, and how a temporary folder and the
 * running program are found. Joining reads a backslash in the relative part as a separator, while
 * resolving keeps it as part of a name. Each joined path is also put to isStrictlyWithin, which
 * decides whether it stayed below its base.
 */
#include "base/paths.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace vm {
namespace {

TEST(Paths, JoinResolvesBothSeparatorsDotsAndDotDots) {
  struct Case {
    const char* base;
    const char* relative;
    const char* joined;
    bool within;
  };
  // In "a/../../x" the first ".." cancels "a" and the second leaves /dest, giving "/x". "/dest2/x"
  // begins with the text "/dest" yet lies outside it, so a bare prefix comparison would not do.
  // The base itself is not strictly within.
  const Case cases[] = {
      {"/dest", "a/b.txt", "/dest/a/b.txt", true},
      {"/dest", "a\\b.txt", "/dest/a/b.txt", true},
      {"/dest", "./a//b/./c", "/dest/a/b/c", true},
      {"/dest", "/abs", "/dest/abs", true},
      {"/dest/", "x", "/dest/x", true},
      {"/dest", "../outside.txt", "/outside.txt", false},
      {"/dest", "..\\evil", "/evil", false},
      {"/dest", "a/../../x", "/x", false},
      {"/dest", "a/../b", "/dest/b", true},
      {"/dest", "./", "/dest", false},
      {"/dest", "", "/dest", false},
      {"/dest", "../dest2/x", "/dest2/x", false},
      {"/", "../../x", "/x", true},
      {"rel", "../../x", "../x", false},
      // A backslash in the local folder's name is part of that name.
      {"/home/p/Games\\old", "a\\b.txt", "/home/p/Games\\old/a/b.txt", true},
      {"/home/p/Games\\old/", "x", "/home/p/Games\\old/x", true},
      {"/home/p/Games\\old", "..\\x", "/home/p/x", false},
      {"/home/p/Games\\..", "x", "/home/p/Games\\../x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.relative);
    const std::string joined = joinLexical(c.base, c.relative);
    EXPECT_EQ(joined, c.joined);
    EXPECT_EQ(isStrictlyWithin(c.base, joined), c.within);
  }
}

TEST(Paths, ResolveFromTakesBothPathsAsThisMachineNamesThem) {
  struct Case {
    const char* folder;
    const char* path;
    const char* resolved;
  };
  // An absolute path comes back untouched, doubled and trailing slashes included; a relative one
  // is cleaned.
  const Case cases[] = {
      {"/opt/launcher", "Game", "/opt/launcher/Game"},
      {"/opt/launcher/", "./Game//data/", "/opt/launcher/Game/data"},
      {"/opt/launcher", "../Shared\\Game", "/opt/Shared\\Game"},
      {"/opt/launch\\er", "Game", "/opt/launch\\er/Game"},
      {"/opt/launcher", "/abs//kept/", "/abs//kept/"},
      {"/opt/launcher", "", "/opt/launcher"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveFrom(c.folder, c.path), c.resolved) << c.folder << " + " << c.path;
  }
}

TEST(Paths, CleanPathEdgeForms) {
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(cleanPath("."), ".");
  EXPECT_EQ(cleanPath("/.."), "/");
  EXPECT_EQ(cleanPath("a/.."), ".");
  EXPECT_EQ(cleanPath("\\\\a\\b\\"), "/a/b");
}

TEST(Paths, TempDirIsPrivateAndHonoursTMPDIR) {
  const std::filesystem::path root = std::filesystem::temp_directory_path() / "vm-base-test-root";
  std::filesystem::create_directories(root);
  const char* previous = std::getenv("TMPDIR");
  // Copied now because setenv may invalidate the pointer from getenv. The pointer itself still
  // tells an unset variable from an empty one.
  const std::string saved = previous ? previous : "";
  ::setenv("TMPDIR", root.c_str(), 1);
  auto dir = makeTempDir("vaelmoor-update-");
  if (previous)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");

  // TMPDIR is already restored here, since a failed ASSERT leaves the test at once and later tests
  // would inherit the changed value.
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(dir->parent_path(), root);
  EXPECT_TRUE(dir->filename().string().starts_with("vaelmoor-update-"));
  struct stat info {};
  ASSERT_EQ(::stat(dir->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  removeAllQuietly(root);
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(Paths, ExecutablePathNamesThisTestProgram) {
  auto path = executablePath();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "base_tests");
}

}  // namespace
}  // namespace vm
