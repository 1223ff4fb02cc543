// The demo game on a virtual display: it shows its release's version and ends by itself or on a
// click, as the launcher's game monitor expects of a game.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/virtual_display.h"
#include "tool_runner.h"

namespace vm::tools_test {
namespace {

class DemoGameTest : public ::testing::Test {
 protected:
  // One display for the suite: starting and stopping an X server costs more than the tests.
  static void SetUpTestSuite() { display_ = new test::VirtualDisplay("800x600x24"); }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    if (!demoGamePath()) GTEST_SKIP() << "the demo game was not built (GTK 3 missing)";
    if (display_->name().empty()) GTEST_SKIP() << display_->error();
    // Laid out as a release installs it: the program under its game name and its data file.
    writeFile(temp_ / "install/data/release.txt", "1.2.3\n");
    fs::copy_file(*demoGamePath(), temp_ / "install/Vaelmoor");
  }

  ChildOptions gameOptions(const std::string& seconds) const {
    // The virtual display has no accessibility bus to talk to.
    return {.environment = {{"DISPLAY", display_->name()},
                            {"VAELMOOR_DEMO_GAME_SECONDS", seconds},
                            {"NO_AT_BRIDGE", "1"}}};
  }

  static test::VirtualDisplay* display_;
  TempFolder temp_;
};

test::VirtualDisplay* DemoGameTest::display_ = nullptr;

TEST_F(DemoGameTest, ShowsItsReleaseVersionAndEndsByItself) {
  const RunResult run = test::run({temp_ / "install/Vaelmoor"}, gameOptions("1"));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("Vaelmoor demo game 1.2.3 started"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Vaelmoor demo game 1.2.3 ended"), std::string::npos) << run.out;
}

TEST_F(DemoGameTest, AClickEndsIt) {
  const auto xdotool = findProgram("xdotool");
  if (!xdotool) GTEST_SKIP() << "xdotool is not installed";
  ChildOptions options = gameOptions("120");
  options.output = options.error = temp_ / "game.log";
  ChildProcess game({temp_ / "install/Vaelmoor"}, options);
  // The window's title names the version it shows.
  const RunResult found = test::run(
      {*xdotool, "search", "--sync", "--onlyvisible", "--name", "^Vaelmoor Demo 1\\.2\\.3$"},
      {.environment = {{"DISPLAY", display_->name()}}});
  ASSERT_EQ(found.exitCode, 0) << found.err;
  const std::string window = found.out.substr(0, found.out.find('\n'));
  const RunResult clicked =
      test::run({*xdotool, "mousemove", "--window", window, "200", "120", "click", "1"},
                {.environment = {{"DISPLAY", display_->name()}}});
  ASSERT_EQ(clicked.exitCode, 0) << clicked.err;
  EXPECT_EQ(game.waitForExit(std::chrono::seconds(20)), std::optional<int>(0))
      << readFile(temp_ / "game.log");
}

TEST_F(DemoGameTest, WithoutItsDataFileItSaysSoAndABadLifetimeIsRefused) {
  const RunResult bare = test::run({*demoGamePath(), "--seconds", "0"}, gameOptions(""));
  EXPECT_EQ(bare.exitCode, 0) << bare.err;
  EXPECT_NE(bare.out.find("Vaelmoor demo game unknown started"), std::string::npos) << bare.out;

  const RunResult bad = test::run({temp_ / "install/Vaelmoor"}, gameOptions("soon"));
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_NE(bad.err.find("invalid number of seconds \"soon\""), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace vm::tools_test
