// A newly installed launcher is on trial until it proves itself. Broken ones are put back by the
// updater's watch, or, when no watch is left, by the next start; healthy ones stay.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/paths.h"
#include "base/text.h"
#include "support/eventually.h"
#include "support/zip_writer.h"
#include "updater_process.h"

namespace vm::updater_tool::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kProofLimit = 3s;
const std::string kShortWatch = "VMUPDATER_TEST_PROOF_LIMIT_MS=" +
                                std::to_string(std::chrono::milliseconds(kProofLimit).count());

class LauncherTrialTest : public LauncherFolderTest {
 protected:
  nlohmann::json refusal() {
    return nlohmann::json::parse(readFile(app / "launcher.refused"), nullptr, false);
  }

  std::string recordedVersion() {
    return std::string(trimSpace(readFile(app / "launcher.version")));
  }
};

struct BrokenLauncher {
  const char* how;
  std::string bytes;
  std::string reason;
};

TEST_F(LauncherTrialTest, ABrokenNewLauncherIsPutBackAndItsReleaseNotOfferedAgain) {
  const std::string notAProgram = "not a program\n";
  const BrokenLauncher cases[] = {
      {"exits with status 1", brokenStandin("0.8.0", "exit1"),
       "it ended with status 1 before showing its page"},
      {"crashes", brokenStandin("0.8.0", "segv"), "it crashed (signal 11) before showing its page"},
      {"hangs without proof", brokenStandin("0.8.0", "hang"), "it did not show its page within 3s"},
      {"is not an executable", notAProgram,
       "it could not be started: start " + launcher.string() + ": exec format error"},
  };
  for (const BrokenLauncher& broken : cases) {
    SCOPED_TRACE(broken.how);
    writeFile(launcher, originalLauncher, fs::perms{0755});
    writeFile(app / "launcher.version", "0.7.0\n");
    removeAllQuietly(app / "releases");
    fs::remove(app / "launcher.refused");
    fs::remove(app / "standin-starts.txt");
    publish("0.8.0", packageOf(broken.bytes));

    // As the launcher starts it.
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult run = runUpdater({"--check", "--apply", "--silent"}, {kShortWatch});
    const auto took = std::chrono::steady_clock::now() - start;

    const std::string line =
        "launcher update to 0.8.0 failed: " + broken.reason + "; launcher 0.7.0 was put back";
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_TRUE(run.out.ends_with("Error applying update: " + line + "\n")) << run.out;
    ASSERT_FALSE(logRecords().empty());
    EXPECT_EQ(logRecords().back(), "Error applying update: " + line);
    // The previous launcher runs again within the limit and 5 s.
    EXPECT_LT(took, kProofLimit + 5s);
    EXPECT_TRUE(vm::test::eventually([&] { return startsOf("original") == 1; }, 5s));
    EXPECT_EQ(readFile(launcher), originalLauncher);
    EXPECT_EQ(recordedVersion(), "0.7.0");
    EXPECT_EQ(readFile(app / "releases" / "launcher-0.7.0" / "VaelmoorLauncher"), originalLauncher);
    EXPECT_FALSE(fs::exists(app / "launcher.pending"));
    EXPECT_FALSE(fs::exists(app / "launcher.proof"));
    EXPECT_EQ(refusal().value("version", ""), "0.8.0");
    EXPECT_EQ(refusal().value("previous", ""), "0.7.0");
    EXPECT_EQ(refusal().value("reason", ""), broken.reason);

    // The same release is not offered again, nor installed.
    const ProcessResult check = runUpdater({"--check"});
    EXPECT_EQ(check.exitCode, 0);
    EXPECT_NE(check.out.find("Launcher 0.8.0 failed here before (" + broken.reason +
                             "); it is not offered again\n"),
              std::string::npos)
        << check.out;
    EXPECT_EQ(check.out.find("Update available"), std::string::npos) << check.out;
    const ProcessResult again = runUpdater({"--check", "--apply", "--silent"}, {kShortWatch});
    EXPECT_EQ(again.exitCode, 0) << again.out;
    EXPECT_EQ(readFile(launcher), originalLauncher);
    EXPECT_EQ(startsOf("original"), 1U);
  }

  // A later release is offered and installed, and its proof ends the refusal.
  publish("0.8.1", releasePackage("0.8.1"));
  const ProcessResult check = runUpdater({"--check"});
  EXPECT_NE(check.out.find("Update available: 0.7.0 → 0.8.1\n"), std::string::npos) << check.out;
  const ProcessResult later = runUpdater({"--check", "--apply", "--silent"}, {kShortWatch});
  EXPECT_EQ(later.exitCode, 0) << later.out;
  EXPECT_EQ(readFile(launcher), standinRelease("0.8.1"));
  EXPECT_EQ(readFile(app / "launcher.proof"), "0.8.1");
  EXPECT_FALSE(fs::exists(app / "launcher.refused"));
  EXPECT_FALSE(fs::exists(app / "launcher.pending"));
}

// The same release rebuilt (another package under the same version) is a new release.
TEST_F(LauncherTrialTest, TheSameVersionRebuiltIsOfferedAgain) {
  publish("0.8.0", packageOf(brokenStandin("0.8.0", "exit1")));
  ASSERT_EQ(runUpdater({"--apply", "--silent"}, {kShortWatch}).exitCode, 1);

  publish("0.8.0", releasePackage("0.8.0"));
  const ProcessResult run = runUpdater({"--check", "--apply", "--silent"}, {kShortWatch});

  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(readFile(launcher), standinRelease("0.8.0"));
  EXPECT_EQ(readFile(app / "launcher.proof"), "0.8.0");
}

// A healthy launcher that takes its time is watched to its proof with the shipped limit, and
// stays; the backup too, within the three kept.
TEST_F(LauncherTrialTest, ASlowHealthyLauncherStays) {
  publish("0.8.0", packageOf(brokenStandin("0.8.0", "slow")));

  const ProcessResult run = runUpdater({"--check", "--apply", "--silent"});

  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("Launcher 0.8.0 started and showed its page\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(readFile(app / "launcher.proof"), "0.8.0");
  EXPECT_EQ(recordedVersion(), "0.8.0");
  EXPECT_FALSE(fs::exists(app / "launcher.pending"));
  EXPECT_FALSE(fs::exists(app / "launcher.refused"));
  EXPECT_EQ(entriesOf(app / "releases"), std::vector<std::string>{"launcher-0.7.0"});
}

// With its watch gone (the updater killed), a release that never proves itself has its first
// start and the player's next one; the start after those puts the older launcher back and runs
// it, and the refusal holds for the updater too.
TEST_F(LauncherTrialTest, WithoutAWatchTheThirdStartPutsTheOlderLauncherBack) {
  publish("0.8.0", packageOf(brokenStandin("0.8.0", "exit1")));
  {
    const auto updater = startUpdater({"--apply", "--silent"});
    ASSERT_TRUE(vm::test::eventually([&] { return startsOf("0.8.0") == 1; }, 30s));
    updater->stop(SIGKILL);
  }
  ASSERT_TRUE(fs::exists(app / "launcher.pending"));

  ASSERT_TRUE(startAsPlayer());
  EXPECT_EQ(startsOf("0.8.0"), 2U);
  EXPECT_EQ(readFile(launcher), brokenStandin("0.8.0", "exit1"));

  ASSERT_TRUE(startAsPlayer());
  EXPECT_TRUE(vm::test::eventually([&] { return startsOf("original") == 1; }, 5s));
  EXPECT_EQ(startsOf("0.8.0"), 2U);
  const std::vector<std::string> lines = standinLines();
  EXPECT_EQ(lines.at(lines.size() - 2), "rolled back id=0.8.0");
  EXPECT_EQ(readFile(launcher), originalLauncher);
  EXPECT_EQ(recordedVersion(), "0.7.0");
  EXPECT_FALSE(fs::exists(app / "launcher.pending"));
  EXPECT_EQ(refusal().value("reason", ""), "it did not show its page in 2 starts");

  const ProcessResult check = runUpdater({"--check"});
  EXPECT_NE(check.out.find("Launcher 0.8.0 failed here before"), std::string::npos) << check.out;
}

// Whoever starts next may be the updater: it puts the older launcher back as the launcher would.
TEST_F(LauncherTrialTest, TheUpdaterStartedNextAlsoPutsAnUnprovenReleaseBack) {
  publish("0.8.0", packageOf(brokenStandin("0.8.0", "exit1")));
  {
    const auto updater = startUpdater({"--apply", "--silent"});
    ASSERT_TRUE(vm::test::eventually([&] { return startsOf("0.8.0") == 1; }, 30s));
    updater->stop(SIGKILL);
  }
  ASSERT_TRUE(startAsPlayer());

  const ProcessResult check = runUpdater({"--check"});

  EXPECT_EQ(check.exitCode, 0) << check.out;
  EXPECT_NE(check.out.find("Launcher 0.8.0 failed: it did not show its page in 2 starts; "
                           "launcher 0.7.0 was put back\n"),
            std::string::npos)
      << check.out;
  EXPECT_EQ(readFile(launcher), originalLauncher);
  EXPECT_EQ(recordedVersion(), "0.7.0");
  EXPECT_FALSE(fs::exists(app / "launcher.pending"));
  EXPECT_NE(check.out.find("Launcher 0.8.0 failed here before"), std::string::npos) << check.out;
}

}  // namespace
}  // namespace vm::updater_tool::test
