// The updater killed (SIGKILL) at points spread over its download, its staging and its
// switch-over. After every kill the launcher folder holds a launcher that starts, and once the
// updater has run again launcher.version names the launcher that is there; the run after the
// kill installs the release and leaves nothing of the killed run behind.
#include <signal.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/text.h"
#include "support/eventually.h"
#include "support/zip_writer.h"
#include "updater_process.h"

namespace vm::updater_tool::test {
namespace {

using namespace std::chrono_literals;

// Where to kill: once this line of the updater's output has appeared, and `after` later.
struct KillPoint {
  const char* phase;
  const char* line;
  std::chrono::microseconds after;
};

std::string noise(std::size_t size) {
  std::mt19937 random(3);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

class UpdaterKillTest : public LauncherFolderTest {
 protected:
  // The launcher release: the stand-in launcher marked 0.8.0 with enough beside it that the
  // download and the extraction take a while.
  void publishLargeRelease() {
    const std::string package = *vm::test::zipBytes({
        vm::test::zipFile("VaelmoorLauncher", standinRelease("0.8.0"), 0755),
        vm::test::zipFile("assets.bin", noise(24 * 1024 * 1024)),
    });
    publish("0.8.0", package);
    host.set(
        "/downloads/launcher-0.8.0.zip",
        vm::test::Route{.body = package, .throttleBytes = 128 * 1024, .throttleInterval = 10ms});
  }

  // Renamed into place: the launcher an earlier run relaunched may still be running from the old
  // file, which can then not be written.
  void restoreOldLauncher() {
    const fs::path restored = fs::path(launcher) += ".restored";
    writeFile(restored, originalLauncher, fs::perms{0755});
    fs::rename(restored, launcher);
    writeFile(app / "launcher.version", "0.7.0\n");
  }

  // Runs the updater and kills it at `point`; false when the run ended before the point came.
  bool killAt(const KillPoint& point, const std::vector<std::string>& env = {}) {
    const auto updater = startUpdater({"--apply", "--silent"}, env);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (readFile(updaterOutput()).find(point.line) == std::string::npos) {
      if (!updater->running()) return false;
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(200us);
    }
    std::this_thread::sleep_for(point.after);
    if (!updater->running()) return false;
    return updater->stop(SIGKILL) == -1;
  }

  // The launcher in the folder runs, and says which release it is. Its own line is found by its
  // process id: a launcher that an earlier run relaunched may still be writing one.
  std::string startedLauncherId() {
    std::error_code ec;
    fs::remove(app / "standin-mode", ec);
    fs::remove(app / ".update-signal", ec);
    vm::test::ChildProcess started({launcher.string()},
                                   {.output = "/dev/null", .error = "/dev/null"});
    if (!started.started() || started.waitForExit(10s) != 0) return "did not start";
    const std::string ownPid = " pid=" + std::to_string(started.pid()) + " ";
    std::string line;
    vm::test::eventually([&] {
      for (const std::string& candidate : standinLines()) {
        if (candidate.starts_with("id=") && candidate.find(ownPid) != std::string::npos) {
          line = candidate;
          return true;
        }
      }
      return false;
    });
    if (line.empty()) return "did not start";
    return line.substr(3, line.find(' ') - 3);
  }

  std::vector<std::string> leftovers() {
    std::vector<std::string> found;
    for (const std::string& name : entriesOf(app / "staging")) found.push_back("staging/" + name);
    for (const std::string& name : entriesOf(app)) {
      if (name.ends_with(".check") || name.ends_with(".new") || name.ends_with(".partial") ||
          name == "launcher.pending") {
        found.push_back(name);
      }
    }
    for (const std::string& release : entriesOf(app / "releases")) {
      for (const std::string& name : entriesOf(app / "releases" / release)) {
        if (name.ends_with(".restoring")) found.push_back("releases/" + release + "/" + name);
      }
    }
    return found;
  }
};

TEST_F(UpdaterKillTest, EveryKillLeavesAStartableLauncherThatItsVersionFileNames) {
  publishLargeRelease();
  const KillPoint points[] = {
      {"download", "Downloading ", 50ms},
      {"download", "Downloading ", 400ms},
      {"download", "Downloading ", 1200ms},
      {"staging", "Verifying download...", 0us},
      {"staging", "Extracting...", 0us},
      {"staging", "Extracting...", 20ms},
      {"switch-over", "Waiting for launcher to close...", 0us},
      {"switch-over", "Backing up current version", 0us},
      {"switch-over", "Installing update...", 0us},
      {"switch-over", "Installing update...", 200us},
      {"switch-over", "Installing update...", 1ms},
      {"switch-over", "Installing update...", 3ms},
  };
  for (const KillPoint& point : points) {
    SCOPED_TRACE(std::string(point.phase) + " after \"" + point.line + "\" + " +
                 std::to_string(point.after.count()) + "us");
    restoreOldLauncher();
    removeAllQuietly(app / "releases");

    if (!killAt(point)) {
      ADD_FAILURE() << "the run ended before the kill point:\n" << readFile(updaterOutput());
      continue;
    }
    const std::string id = startedLauncherId();
    EXPECT_TRUE(id == "original" || id == "0.8.0") << id;

    // The next start of the updater finishes what the killed one left, before anything else.
    const ProcessResult check = runUpdater({"--check"});
    EXPECT_EQ(check.exitCode, 0) << check.out;
    const std::string recorded = readFile(app / "launcher.version");
    EXPECT_EQ(recorded, id == "original" ? "0.7.0\n" : "0.8.0") << "the launcher is " << id;
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    const ProcessResult again = runUpdater({"--apply", "--silent"});
    EXPECT_EQ(again.exitCode, 0) << again.out;
    EXPECT_EQ(startedLauncherId(), "0.8.0");
    EXPECT_EQ(readFile(app / "launcher.version"), "0.8.0");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(app / ".update-signal"));
  }
}

// The updater killed while it watches the new launcher for its proof, or while it puts the older
// one back. Whoever starts next finishes the trial: after at most three starts the folder runs a
// launcher that proved itself (the new one) or the older one put back, and nothing of ours is
// left.
struct WatchKillPoint {
  const char* launcher;  // how the new launcher behaves (see standin_launcher.cpp)
  KillPoint point;
};

TEST_F(UpdaterKillTest, EveryKillDuringTheWatchEndsOnALauncherThatProvesItself) {
  const WatchKillPoint points[] = {
      {"slow", {"watch", "Waiting for the new launcher to show its page", 0us}},
      {"slow", {"watch", "Waiting for the new launcher to show its page", 700ms}},
      {"hang", {"watch", "Waiting for the new launcher to show its page", 1s}},
      {"hang", {"put back", "Putting launcher 0.7.0 back...", 0us}},
      {"exit1", {"put back", "Putting launcher 0.7.0 back...", 300us}},
  };
  for (const WatchKillPoint& kill : points) {
    const KillPoint& point = kill.point;
    SCOPED_TRACE(std::string(kill.launcher) + " launcher, " + point.phase + " after \"" +
                 point.line + "\" + " + std::to_string(point.after.count()) + "us");
    stopStrayStandins();
    restoreOldLauncher();
    removeAllQuietly(app / "releases");
    for (const char* record :
         {"launcher.pending", "launcher.proof", "launcher.refused", "standin-starts.txt"}) {
      fs::remove(app / record);
    }
    const std::string newLauncher = brokenStandin("0.8.0", kill.launcher);
    publish("0.8.0", packageOf(newLauncher));

    if (!killAt(point, {"VMUPDATER_TEST_PROOF_LIMIT_MS=3000"})) {
      ADD_FAILURE() << "the run ended before the kill point:\n" << readFile(updaterOutput());
      continue;
    }
    // A launcher the killed watch had started goes on by itself and proves itself (the kill may
    // also have come before the start); one that hangs is the player's to close. Its proof ends
    // the trial first and shows after, so the wait is for both.
    if (std::string(kill.launcher) == "slow") {
      EXPECT_TRUE(vm::test::eventually(
          [&] {
            return (!fs::exists(app / "launcher.pending") && fs::exists(app / "launcher.proof")) ||
                   startsOf("0.8.0") == 0;
          },
          10s));
    }
    stopStrayStandins();

    for (int start = 0; start < 3 && fs::exists(app / "launcher.pending"); ++start) {
      ASSERT_TRUE(startAsPlayer());
      stopStrayStandins();
    }
    EXPECT_FALSE(fs::exists(app / "launcher.pending"));
    const std::string installed = readFile(launcher);
    if (installed == newLauncher) {
      EXPECT_EQ(readFile(app / "launcher.proof"), "0.8.0");
      EXPECT_EQ(readFile(app / "launcher.version"), "0.8.0");
    } else {
      EXPECT_EQ(installed, originalLauncher);
      EXPECT_EQ(std::string(trimSpace(readFile(app / "launcher.version"))), "0.7.0");
      EXPECT_NE(readFile(app / "launcher.refused").find("\"version\":\"0.8.0\""),
                std::string::npos);
      EXPECT_EQ(readFile(app / "releases" / "launcher-0.7.0" / "VaelmoorLauncher"),
                originalLauncher);
    }
    // The launcher there starts, and the updater's next start finds nothing to finish.
    EXPECT_EQ(startedLauncherId(), installed == newLauncher ? "0.8.0" : "original");
    const ProcessResult check = runUpdater({"--check"});
    EXPECT_EQ(check.exitCode, 0) << check.out;
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace vm::updater_tool::test
