// The demo game on a virtual display: it shows its release's version and ends by itself or on a
// click, as the launcher's game monitor expects of a game.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tool_runner.h"

namespace vm::tools_test {
namespace {

// An X server of its own for the test's windows, on a display it picks itself.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const fs::path& work) {
    const auto xvfb = findProgram("Xvfb");
    if (!xvfb) return;
    const fs::path displayFile = work / "display";
    // Xvfb writes the display number it took, and a line end, to the descriptor given (its
    // standard output, which goes to a file) once it accepts clients. Its warnings go elsewhere.
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{*xvfb, "-displayfd", "1", "-screen", "0", "800x600x24",
                                 "-nolisten", "tcp"},
        displayFile, std::map<std::string, std::string>{}, work / "xvfb.log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = readFile(displayFile);
      const auto end = text.find('\n');
      if (end != std::string::npos) {
        display_ = ":" + text.substr(0, end);
        return;
      }
      if (server_->waitForExit(std::chrono::milliseconds(20))) return;
    }
  }
  ~VirtualDisplay() {
    if (server_) server_->stop(SIGTERM);
  }
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<ChildProcess> server_;
  std::string display_;
};

class DemoGameTest : public ::testing::Test {
 protected:
  // One display for the suite: starting and stopping an X server costs more than the tests.
  static void SetUpTestSuite() {
    displayFolder_ = new TempFolder;
    display_ = new VirtualDisplay(displayFolder_->path());
  }
  static void TearDownTestSuite() {
    delete display_;
    delete displayFolder_;
    display_ = nullptr;
    displayFolder_ = nullptr;
  }

  void SetUp() override {
    if (!demoGamePath()) GTEST_SKIP() << "the demo game was not built (GTK 3 missing)";
    if (display_->display().empty()) GTEST_SKIP() << "Xvfb is not available";
    // Laid out as a release installs it: the program under its game name and its data file.
    writeFile(temp_ / "install/data/release.txt", "1.2.3\n");
    fs::copy_file(*demoGamePath(), temp_ / "install/Vaelmoor");
  }

  std::map<std::string, std::string> environment(const std::string& seconds) const {
    // The virtual display has no accessibility bus to talk to.
    return {{"DISPLAY", display_->display()},
            {"VAELMOOR_DEMO_GAME_SECONDS", seconds},
            {"NO_AT_BRIDGE", "1"}};
  }

  static TempFolder* displayFolder_;
  static VirtualDisplay* display_;
  TempFolder temp_;
};

TempFolder* DemoGameTest::displayFolder_ = nullptr;
VirtualDisplay* DemoGameTest::display_ = nullptr;

TEST_F(DemoGameTest, ShowsItsReleaseVersionAndEndsByItself) {
  const RunResult run = runTool({temp_ / "install/Vaelmoor"}, environment("1"));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("Vaelmoor demo game 1.2.3 started"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Vaelmoor demo game 1.2.3 ended"), std::string::npos) << run.out;
}

TEST_F(DemoGameTest, AClickEndsIt) {
  const auto xdotool = findProgram("xdotool");
  if (!xdotool) GTEST_SKIP() << "xdotool is not installed";
  ChildProcess game({temp_ / "install/Vaelmoor"}, temp_ / "game.log", environment("120"));
  // The window's title names the version it shows.
  const RunResult found = runTool(
      {*xdotool, "search", "--sync", "--onlyvisible", "--name", "^Vaelmoor Demo 1\\.2\\.3$"},
      {{"DISPLAY", display_->display()}});
  ASSERT_EQ(found.exitCode, 0) << found.err;
  const std::string window = found.out.substr(0, found.out.find('\n'));
  const RunResult clicked =
      runTool({*xdotool, "mousemove", "--window", window, "200", "120", "click", "1"},
              {{"DISPLAY", display_->display()}});
  ASSERT_EQ(clicked.exitCode, 0) << clicked.err;
  EXPECT_EQ(game.waitForExit(std::chrono::seconds(20)), std::optional<int>(0))
      << readFile(temp_ / "game.log");
}

TEST_F(DemoGameTest, WithoutItsDataFileItSaysSoAndABadLifetimeIsRefused) {
  const RunResult bare = runTool({*demoGamePath(), "--seconds", "0"}, environment(""));
  EXPECT_EQ(bare.exitCode, 0) << bare.err;
  EXPECT_NE(bare.out.find("Vaelmoor demo game unknown started"), std::string::npos) << bare.out;

  const RunResult bad = runTool({temp_ / "install/Vaelmoor"}, environment("soon"));
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("invalid number of seconds \"soon\""), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace vm::tools_test
