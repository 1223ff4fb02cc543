/*
 * Checks the life of work folders: who owns one, when it is deleted and which leftovers a sweep
 * may take. A created folder goes with its owner object, while a claimed one stays, with its
 * content, for the next claim. The sweep must spare whatever is still owned or was never a work
 * folder.
 */
#include "base/work_folder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "support/folder_owner.h"
#include "support/test_files.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "vaelmoor-download-";

// Each test gets a fresh parent folder, so a sweep meets only what that test put there.
class WorkFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { parent_ = *makeTempDir("vaelmoor-test-"); }
  void TearDown() override { fs::remove_all(parent_); }
  fs::path parent_;
};

TEST_F(WorkFolderTest, SweepRemovesOnlyFoldersWhoseOwnerHasGone) {
  test::FolderOwner live(parent_, kPrefix);
  test::FolderOwner killed(parent_, kPrefix);
  test::writeFile(live.path() / "update.zip", "partial");
  // Owned by this test itself and kept alive to the end, as the sweep must also pass over folders
  // of the program that runs it.
  auto mine = WorkFolder::create(parent_, kPrefix);
  ASSERT_TRUE(mine.has_value()) << mine.error().text();
  ASSERT_FALSE(live.path().empty());
  ASSERT_FALSE(killed.path().empty());
  killed.kill();

  // What this program did not make: another prefix, a file and a link that carry ours, and a
  // folder of our prefix that an older program, which takes no lock, may still be using.
  fs::create_directory(parent_ / "vaelmoor-other-keep");
  fs::create_directory(parent_ / "vaelmoor-download-unlocked");
  // The same, unchanged for two hours: a leftover.
  const fs::path leftover = parent_ / "vaelmoor-download-leftover";
  fs::create_directory(leftover);
  // Sets access and modification time back by 7200 seconds. Nothing may be added to the folder
  // afterwards, because that would renew its modification time and it would no longer look
  // abandoned.
  const timespec twoHoursAgo[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ::utimensat(AT_FDCWD, leftover.c_str(), twoHoursAgo, 0);
  test::writeFile(parent_ / "vaelmoor-download-file", "not a folder");
  const fs::path elsewhere = parent_ / "elsewhere";
  test::writeFile(elsewhere / "precious", "kept");
  // A sweep that followed this link would delete "precious", which lies outside the swept names.
  fs::create_directory_symlink(elsewhere, parent_ / "vaelmoor-download-link");

  auto removed = WorkFolder::sweepStale(parent_, kPrefix);

  std::vector<fs::path> expected{killed.path(), leftover};
  // Folder listings come in no fixed order, so both lists are sorted before they are compared.
  std::ranges::sort(removed);
  std::ranges::sort(expected);
  EXPECT_EQ(removed, expected);
  EXPECT_FALSE(fs::exists(killed.path()));
  EXPECT_EQ(test::readFile(live.path() / "update.zip"), "partial");
  EXPECT_TRUE(fs::is_directory(mine->path()));
  EXPECT_TRUE(fs::is_directory(parent_ / "vaelmoor-other-keep"));
  EXPECT_TRUE(fs::is_directory(parent_ / "vaelmoor-download-unlocked"));
  EXPECT_TRUE(fs::is_regular_file(parent_ / "vaelmoor-download-file"));
  EXPECT_EQ(test::readFile(elsewhere / "precious"), "kept");

  // Once its owner has gone, the other one is stale too.
  live.kill();
  EXPECT_EQ(WorkFolder::sweepStale(parent_, kPrefix), std::vector<fs::path>{live.path()});
}

TEST_F(WorkFolderTest, CreatedFolderIsPrivateAndGoesWithItsOwner) {
  fs::path made;
  {
    auto folder = WorkFolder::create(parent_, kPrefix);
    ASSERT_TRUE(folder.has_value()) << folder.error().text();
    made = folder->path();
    EXPECT_EQ(made.parent_path(), parent_);
    EXPECT_TRUE(made.filename().string().starts_with(kPrefix));
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
    // Content the release made read-only does not keep the folder alive.
    fs::create_directories(made / "data" / "locked");
    // Written before the modes drop to 0500, after which the folder takes no new entries. Deleting
    // a file needs write permission on its folder, so the clean-up has to cope with that.
    test::writeFile(made / "data" / "locked" / "file", "x");
    ::chmod((made / "data" / "locked").c_str(), 0500);
    ::chmod((made / "data").c_str(), 0500);
  }
  EXPECT_FALSE(fs::exists(made));
}

TEST_F(WorkFolderTest, ClaimedFolderOutlivesItsOwnerAndHasOneOwnerAtATime) {
  // The "install" folder does not exist yet, so claim has to create the missing parent as well.
  const fs::path fixed = parent_ / "install" / ".vaelmoor-download";
  {
    auto first = WorkFolder::claim(fixed);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    test::writeFile(fixed / "update.zip", "partial");
    // The second claim comes from the same process and must still be refused while `first` lives.
    auto second = WorkFolder::claim(fixed);
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().text().find("in use"), std::string::npos) << second.error().text();
  }
  EXPECT_EQ(test::readFile(fixed / "update.zip"), "partial");
  auto again = WorkFolder::claim(fixed);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  // Going out of scope would leave a claimed folder in place, so deleting it takes this explicit
  // call.
  again->remove();
  EXPECT_FALSE(fs::exists(fixed));
}

}  // namespace
}  // namespace vm
