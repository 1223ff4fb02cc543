#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updater_process.h"

namespace vm::updater_tool::test {
namespace {

using namespace std::chrono_literals;
using SwitchOverTest = LauncherFolderTest;

TEST_F(SwitchOverTest, ALauncherThatObeysTheSignalIsWaitedForReplacedAndRelaunched) {
  publish("0.8.0", releasePackage("0.8.0"));
  ChildProcess& running = startInstalledLauncher("obey");

  // As the launcher starts it.
  const ProcessResult run = runUpdater({"--check", "--apply", "--silent"});

  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("Waiting for launcher to close...\n"
                         "Waiting for file lock to be released...\n"
                         "File is accessible\n"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(running.waitForExit(90s)) << "the launcher did not close on the signal";
  // Three lines: the original's start, its closing, and the start of the new release.
  ASSERT_TRUE(waitForStandinLines(3));
  const std::vector<std::string> lines = standinLines();
  EXPECT_TRUE(lines[0].starts_with("id=original "));
  EXPECT_EQ(lines[1], "closed id=original");
  EXPECT_TRUE(lines[2].starts_with("id=0.8.0 "));
  EXPECT_EQ(readFile(launcher), standinRelease("0.8.0"));
  EXPECT_EQ(readFile(app / "launcher.version"), "0.8.0");
  EXPECT_FALSE(fs::exists(app / ".update-signal"));
}

// This system lets the rename put the new file in place under a launcher that never closes; that
// launcher keeps running its old copy. Real waits: the probes must see it running to their ends.
TEST_F(SwitchOverTest, ALauncherThatNeverClosesHoldsBothWaitsThenTheNewOneIsInstalledBesideIt) {
  publish("0.8.0", releasePackage("0.8.0"));
  ChildProcess& running = startInstalledLauncher("ignore");

  const auto start = std::chrono::steady_clock::now();
  const ProcessResult run = runUpdater({"--apply", "--silent"});
  const auto waited = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(run.exitCode, 0) << run.out;
  // 30 probes have 29 gaps and 20 probes have 19, so 48 gaps of 500 ms make 24 s the least
  // possible wait.
  EXPECT_GE(waited, 24s) << "30 close probes and 20 lock probes, 500 ms apart";
  // The lock wait is followed directly by the backup, with no "File is accessible" between them,
  // so the wait ran out.
  EXPECT_NE(run.out.find("Waiting for launcher to close...\n"
                         "Waiting for file lock to be released...\n"
                         "Backing up current version to "),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(running.running());
  const fs::path runningExe = fs::read_symlink("/proc/" + std::to_string(running.pid()) + "/exe");
  // Linux adds this suffix to the exe link once the file's name no longer leads to the running
  // copy, which shows that the old process was not switched to the new file.
  EXPECT_TRUE(runningExe.string().ends_with(" (deleted)")) << runningExe;

  EXPECT_EQ(readFile(launcher), standinRelease("0.8.0"));
  EXPECT_EQ(readFile(app / "launcher.version"), "0.8.0");
  EXPECT_EQ(readFile(app / "releases" / "launcher-0.7.0" / "VaelmoorLauncher"), originalLauncher);
  EXPECT_FALSE(fs::exists(app / ".update-signal"));
  ASSERT_TRUE(waitForStandinLines(2));
  EXPECT_TRUE(standinLines()[1].starts_with("id=0.8.0 "));
}

// With no file to probe or copy, neither message may appear, yet the backup folder is still made
// and stays empty.
TEST_F(SwitchOverTest, AMissingLauncherIsWaitedForThenInstalledWithoutBackup) {
  publish("0.8.0", releasePackage("0.8.0"));
  fs::remove(launcher);

  const ProcessResult run =
      runUpdater({"--apply", "--silent"}, {"VMUPDATER_TEST_PROBE_INTERVAL_MS=1"});

  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(run.out.find("File is accessible"), std::string::npos);
  EXPECT_EQ(run.out.find("Backing up"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(app / "releases" / "launcher-0.7.0"));
  EXPECT_EQ(entriesOf(app / "releases" / "launcher-0.7.0"), std::vector<std::string>{});
  EXPECT_EQ(readFile(launcher), standinRelease("0.8.0"));
  EXPECT_TRUE(waitForStandinLines(1));
}

// A backup is named after the version being replaced, so the four installs make 0.7.0 to 0.7.3.
// Only three are kept, and 0.7.0 is the one dropped.
TEST_F(SwitchOverTest, FourInstallsInARowKeepTheThreeBackupsFirstInNameOrder) {
  const std::vector<std::string> versions{"0.7.1", "0.7.2", "0.7.3", "0.7.4"};
  for (std::size_t i = 0; i < versions.size(); ++i) {
    SCOPED_TRACE(versions[i]);
    publish(versions[i], releasePackage(versions[i]));
    ASSERT_EQ(runUpdater({"--apply", "--silent"}).exitCode, 0);
    // Waits for this round's launcher to report before the next install replaces its file; round i
    // leaves i + 1 lines in total.
    ASSERT_TRUE(waitForStandinLines(i + 1));
  }
  EXPECT_EQ(entriesOf(app / "releases"),
            (std::vector<std::string>{"launcher-0.7.1", "launcher-0.7.2", "launcher-0.7.3"}));
  EXPECT_EQ(readFile(app / "releases" / "launcher-0.7.3" / "VaelmoorLauncher"),
            standinRelease("0.7.3"));
  EXPECT_EQ(readFile(app / "launcher.version"), "0.7.4");
}

TEST_F(SwitchOverTest, NameOrderIsNotVersionOrder) {
  // The recorded version names the backup, so this install makes launcher-0.10.0.
  writeFile(app / "launcher.version", "0.10.0");
  // These three already fill the number kept, which forces a removal when the install adds a
  // fourth.
  for (const char* old : {"launcher-0.7.0", "launcher-0.8.0", "launcher-0.9.0"}) {
    fs::create_directories(app / "releases" / old);
    writeFile(app / "releases" / old / "VaelmoorLauncher", old);
  }
  publish("0.11.0", releasePackage("0.11.0"));

  ASSERT_EQ(runUpdater({"--apply", "--silent"}).exitCode, 0);

  // launcher-0.10.0 was made, then went first: its name sorts before launcher-0.7.0.
  EXPECT_EQ(entriesOf(app / "releases"),
            (std::vector<std::string>{"launcher-0.7.0", "launcher-0.8.0", "launcher-0.9.0"}));
  EXPECT_EQ(readFile(launcher), standinRelease("0.11.0"));
}

}  // namespace
}  // namespace vm::updater_tool::test
