// The launcher's part in the trial of a new launcher: its start counts (or puts the older one
// back) before the window, its page's first call is its proof, and the player is told of a
// refused update. The executable on trial is this test program itself.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/entry.h"
#include "base/files.h"
#include "base/launcher_trial.h"
#include "base/paths.h"
#include "support/test_files.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
namespace trial = launcher_trial;
using nlohmann::json;
using test::readFile;
using test::writeFile;

// Stages an install folder as it stands just after a launcher update, with this test program
// posing as the newer release, so the calls under test can compare a real digest of the running
// file.
class LauncherTrialTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, so no test runs on a half-built folder.
  void SetUp() override {
    auto dir = makeTempDir("vaelmoor-trial-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    folder_ = *dir;
    Result<fs::path> self = executablePath();
    ASSERT_TRUE(self);
    // The trial record must carry the digest of the file that is running. With a digest of another
    // file the start counts as normal, as a later test shows.
    Result<std::string> digest = sha256OfFile(*self);
    ASSERT_TRUE(digest);
    ownDigest_ = *digest;
    writeFile(folder_ / "VaelmoorLauncher", "the older launcher", fs::perms{0755});
    fs::create_directories(folder_ / "releases" / "launcher-0.7.0");
    // This kept copy is what a rollback puts back, so its text is what the rollback test looks
    // for.
    writeFile(folder_ / "releases" / "launcher-0.7.0" / "VaelmoorLauncher", "the older launcher");
    // The release on trial is what is installed: this very program.
    fs::copy_file(*self, folder_ / "VaelmoorLauncher", fs::copy_options::overwrite_existing);
    writeFile(folder_ / "launcher.version", "0.8.0");
  }
  void TearDown() override { removeAllQuietly(folder_); }

  // The ASSERT ends only this helper. A test that calls it goes on even if the record could not be
  // written.
  void putOnTrial(int starts) {
    ASSERT_TRUE(trial::writeTrial(folder_, {"0.8.0", "0.7.0", "ab12", ownDigest_, starts}));
  }

  // Gives -1 when there is no readable record, which keeps that apart from a trial with 0 starts.
  int startsSoFar() {
    const auto read = trial::readTrial(folder_);
    return read && *read ? (*read)->starts : -1;
  }

  fs::path folder_;
  std::string ownDigest_;
};

TEST_F(LauncherTrialTest, StartsCountUntilTheThirdPutsTheOlderLauncherBack) {
  EXPECT_EQ(checkLauncherTrial(folder_).verdict, trial::StartVerdict::normal);

  // Traced: the record begins at 0, the first check makes it 1, the second 2, and the third rolls
  // back instead of counting on.
  putOnTrial(0);
  const trial::AtStart first = checkLauncherTrial(folder_);
  EXPECT_EQ(first.verdict, trial::StartVerdict::onTrial);
  EXPECT_EQ(first.version, "0.8.0");
  EXPECT_EQ(startsSoFar(), 1);
  EXPECT_EQ(checkLauncherTrial(folder_).verdict, trial::StartVerdict::onTrial);
  EXPECT_EQ(startsSoFar(), 2);

  const trial::AtStart third = checkLauncherTrial(folder_);
  EXPECT_EQ(third.verdict, trial::StartVerdict::rolledBack);
  EXPECT_EQ(third.version, "0.7.0");
  EXPECT_EQ(readFile(folder_ / "VaelmoorLauncher"), "the older launcher");
  EXPECT_EQ(readFile(folder_ / "launcher.version"), "0.7.0");
  EXPECT_FALSE(fs::exists(folder_ / "launcher.pending"));
  // The refusal holds for the version together with the package digest.
  EXPECT_TRUE(trial::isRefused(folder_, "0.8.0", "ab12"));
  // The kept release must survive the rollback, so it is copied back and not moved.
  EXPECT_EQ(readFile(folder_ / "releases" / "launcher-0.7.0" / "VaelmoorLauncher"),
            "the older launcher");
}

TEST_F(LauncherTrialTest, ALauncherThatIsNotTheReleaseOnTrialIsNotCounted) {
  ASSERT_TRUE(trial::writeTrial(folder_, {"0.8.0", "0.7.0", "ab12", std::string(64, '0'), 0}));
  EXPECT_EQ(checkLauncherTrial(folder_).verdict, trial::StartVerdict::normal);
  // The release on trial is not installed either: the trial is over, the older one recorded.
  EXPECT_FALSE(fs::exists(folder_ / "launcher.pending"));
}

TEST_F(LauncherTrialTest, ThePagesFirstCallIsTheProofAndEndsTheTrial) {
  putOnTrial(1);
  // A refusal left by another release, 0.7.5, shows that the proof clears old refusals too.
  writeFile(folder_ / "launcher.refused",
            R"({"version":"0.7.5","release_sha256":"cd34","previous":"0.7.0","reason":"r"})");
  // Counts the calls that reach the wrapped handler, since the wrapper must pass each one on.
  int calls = 0;
  shell::Operations operations{
      {"GetStatus", [&](const json&) -> Result<json> { return json(++calls); }}};
  operations = provingOperations(std::move(operations), folder_, "0.8.0");

  ASSERT_TRUE(operations.at("GetStatus")(json::array()));
  EXPECT_EQ(readFile(folder_ / "launcher.proof"), "0.8.0");
  EXPECT_FALSE(fs::exists(folder_ / "launcher.pending"));
  EXPECT_FALSE(fs::exists(folder_ / "launcher.refused"));

  // With the file gone, a second recording would show as a new file.
  fs::remove(folder_ / "launcher.proof");
  ASSERT_TRUE(operations.at("GetStatus")(json::array()));
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(fs::exists(folder_ / "launcher.proof")) << "the proof is recorded once";
}

TEST_F(LauncherTrialTest, TheStatusTellsOfARefusedUpdate) {
  AppOptions options;
  options.backgroundTasks = false;
  const auto app = NewApp(folder_, options);
  EXPECT_FALSE(app->GetStatus().contains("launcherUpdateFailure"));

  ASSERT_TRUE(trial::writeRefusal(folder_, {"0.8.0", "ab12", "0.7.0", "it crashed (signal 11)"}));
  EXPECT_EQ(
      app->GetStatus()["launcherUpdateFailure"],
      (json{{"version", "0.8.0"}, {"previous", "0.7.0"}, {"reason", "it crashed (signal 11)"}}));
}

}  // namespace
}  // namespace vm
