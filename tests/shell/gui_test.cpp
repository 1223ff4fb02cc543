// The real desktop shell and the launcher's entry point on a private X server (Xvfb, no window
// manager): the page bridge end to end, the window's form, dragging, closing, local storage and
// the second start. Each test starts its programs afresh.
#include <sched.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <vaelmoor/product.h>
#include <nlohmann/json.hpp>

#include "base/paths.h"
#include "shell/x_display.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/private_network.h"
#include "support/test_files.h"
#include "support/virtual_display.h"

namespace vm::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ChildOptions;
using test::ChildProcess;
using test::Environment;
using test::eventually;
using test::readFile;
using test::VirtualDisplay;
namespace fs = std::filesystem;

// Generous: a loaded machine takes seconds to bring up a web view.
constexpr auto kStartLimit = 90s;
constexpr auto kStepLimit = 20s;
constexpr std::string_view kTitle = "Vaelmoor Launcher";

// One X server for the whole test program.
class XServer : public ::testing::Environment {
 public:
  static std::string display;

  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    (void)vm::test::enterPrivateNetwork();
    server_ = std::make_unique<VirtualDisplay>();
    ASSERT_FALSE(server_->name().empty()) << server_->error();
    display = server_->name();
  }

  void TearDown() override { server_.reset(); }

 private:
  std::unique_ptr<VirtualDisplay> server_;
};

std::string XServer::display;
[[maybe_unused]] const auto* const kServer = ::testing::AddGlobalTestEnvironment(new XServer);

// The log's messages, without their timestamps.
std::vector<std::string> logMessages(const fs::path& log) {
  static const std::regex line(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[[A-Z]+\] (.*)$)");
  std::vector<std::string> messages;
  std::istringstream in(readFile(log));
  for (std::string text; std::getline(in, text);) {
    std::smatch match;
    messages.push_back(std::regex_match(text, match, line) ? match[1].str() : "MALFORMED " + text);
  }
  return messages;
}

bool isStampedLine(const std::string& output, const std::string& text) {
  return std::regex_match(output,
                          std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + text + "\n"));
}

class ShellWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(XServer::display.empty());
    auto dir = makeTempDir("vaelmoor-shell-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    fs::create_directories(dir_ / "runtime");
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);
    x_ = std::make_unique<XDisplay>(XServer::display);
    ASSERT_TRUE(x_->connected());
  }
  void TearDown() override { removeAllQuietly(dir_); }

  // The desktop environment of the programs under test, all of it inside the test's directory,
  // and an input the test writes commands to.
  ChildOptions options() const { return {.environment = environment(), .input = std::nullopt}; }
  Environment environment() const {
    return {{"DISPLAY", XServer::display},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "1"},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"XDG_CACHE_HOME", (dir_ / "cache").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()}};
  }

  // `page` "launcher-page" shows the launcher's real page with its policy probe.
  std::unique_ptr<ChildProcess> startHost(const std::string& instanceName,
                                          const std::string& page = {}) const {
    std::vector<std::string> argv{SHELL_TEST_HOST, instanceName, (dir_ / "webdata").string()};
    if (!page.empty()) argv.push_back(page);
    return std::make_unique<ChildProcess>(argv, options());
  }

  // The page's reports, by key, up to its "ready".
  static std::map<std::string, json> pageReports(ChildProcess& host) {
    std::map<std::string, json> reports;
    while (auto line = host.lineStartingWith("REPORT ", kStartLimit)) {
      const json report = json::parse(line->substr(7));
      reports[report["key"]] = report["value"];
      if (report["key"] == "ready" || report["key"] == "crashed") break;
    }
    return reports;
  }

  // A launcher folder holding the launcher (around the small test page); its log lands in
  // `launcherLog()`.
  fs::path installLauncher() const {
    fs::create_directories(dir_ / "launcher");
    const fs::path program = dir_ / "launcher" / "VaelmoorLauncher";
    fs::copy_file(LAUNCHER_WITH_TEST_PAGE, program);
    return program;
  }
  fs::path launcherLog() const { return dir_ / "launcher" / "logs" / "launcher.log"; }

  // The one window titled like the launcher's, once it is on the screen.
  XDisplay::WindowId theWindow() const {
    std::vector<XDisplay::WindowId> windows;
    const bool shown = eventually(
        [&] {
          windows = x_->windowsTitled(kTitle);
          if (windows.size() != 1) return false;
          const auto placed = x_->placement(windows.front());
          return placed && placed->viewable;
        },
        kStartLimit);
    EXPECT_TRUE(shown) << windows.size() << " windows titled " << kTitle;
    return shown ? windows.front() : 0;
  }

  static void xdotool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "xdotool");
    ChildProcess tool(arguments, {.environment = {{"DISPLAY", XServer::display}}});
    EXPECT_EQ(tool.waitForExit(kStepLimit), 0) << tool.errorOutput();
  }

  fs::path dir_;
  std::unique_ptr<XDisplay> x_;
};

TEST_F(ShellWindowTest, PageCallsOperationsAndHearsEventsThroughTheBridge) {
  auto host = startHost("vaelmoor-shell-test-bridge");
  ASSERT_TRUE(host->lineStartingWith("STARTUP", kStartLimit)) << host->errorOutput();
  auto reports = pageReports(*host);
  ASSERT_EQ(reports.count("ready"), 1u)
      << "the page stopped early: " << json(reports).dump() << host->errorOutput();

  EXPECT_EQ(reports["bridgeAtStart"], "object") << "the bridge must exist before page scripts run";
  EXPECT_EQ(reports["barHeight"], "60px") << "the page's style sheet did not load";
  EXPECT_EQ(
      reports["echo"],
      (json{{"ok", true},
            {"value", {{"list", {1, "zwölf", nullptr}}, {"text", "a \"quoted\" \u2028 line"}}}}));
  EXPECT_EQ(reports["fail"],
            (json{{"ok", false},
                  {"isError", true},
                  {"message", "insufficient disk space: need 3 GiB, have 1 GiB available"}}));
  EXPECT_EQ(
      reports["unknown"],
      (json{{"ok", false}, {"isError", true}, {"message", "unknown operation: NoSuchOperation"}}));
  EXPECT_EQ(reports["nothing"], (json{{"ok", true}, {"value", "undefined"}}));
  // Only the listeners registered when each event arrived, each once; a bare event carries
  // undefined.
  EXPECT_EQ(reports["events"], json::parse(R"([
    ["first", {"percent": 12.5, "text": "</script> \"quotes\""}],
    ["bare", true],
    ["twice", 2]
  ])"));
  EXPECT_EQ(reports["order"], json::parse(R"(["quick", "slow"])"));
  EXPECT_EQ(reports["location"], "vaelmoor://app/index.html") << "navigation away was not refused";
  EXPECT_EQ(reports["storage"], nullptr);

  host->writeLine("quit");
  EXPECT_TRUE(host->lineStartingWith("SHUTDOWN", kStepLimit));
  EXPECT_EQ(host->waitForExit(kStepLimit), 0);

  // Local storage outlives the run.
  auto again = startHost("vaelmoor-shell-test-bridge");
  reports = pageReports(*again);
  EXPECT_EQ(reports["storage"], "kept") << again->errorOutput();
  again->writeLine("quit");
  EXPECT_EQ(again->waitForExit(kStepLimit), 0);
}

// Whether some process on the machine has `file` mapped.
bool mappedBySomeProcess(const fs::path& file) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream maps(readFile(entry.path() / "maps"));
    for (std::string line; std::getline(maps, line);) {
      if (line.ends_with(" " + file.string())) return true;
    }
  }
  return false;
}

// The page's process gives back the memory the page's motion freed once the launcher rests,
// through the shell's extension there: the engine loads it from a private folder, where it is
// written afresh over whatever an earlier version of the program left.
TEST_F(ShellWindowTest, PageProcessLoadsTheShellsExtensionWrittenOverAnEarlierOne) {
  const fs::path folder = dir_ / "webdata" / "page-extension";
  const fs::path extension = folder / "vaelmoor-page-rest.so";
  test::writeFile(extension, "an earlier version");
  fs::permissions(folder, fs::perms::owner_all);

  auto host = startHost("vaelmoor-shell-test-extension");
  ASSERT_EQ(pageReports(*host).count("ready"), 1u) << host->errorOutput();
  EXPECT_TRUE(eventually([&] { return mappedBySomeProcess(extension); }, kStepLimit))
      << "no process loaded " << extension << host->errorOutput();
  EXPECT_EQ(test::entryNames(folder), std::vector<std::string>{"vaelmoor-page-rest.so"});

  host->writeLine("quit");
  EXPECT_EQ(host->waitForExit(kStepLimit), 0);
}

// The launcher's page carries a content security policy. In the real web view it must leave
// the page and the injected bridge working, and refuse whatever markup the release-notes
// cleaning might ever let through.
TEST_F(ShellWindowTest, LauncherPageWorksUnderItsPolicyWhichRefusesInjectedScript) {
  auto host = startHost("vaelmoor-shell-test-policy", "launcher-page");
  auto reports = pageReports(*host);
  ASSERT_EQ(reports.count("ready"), 1u)
      << "the page stopped early: " << json(reports).dump() << host->errorOutput();

  // Calls, answers and events cross the bridge; style sheet, icon font and logo load.
  EXPECT_EQ(reports["page"], json::parse(R"({
    "version": "Launcher v0.7.0",
    "status": "Heard through the bridge",
    "playWidth": "200px",
    "settingsShown": "none",
    "iconFont": true,
    "logoWidth": 694
  })"));
  EXPECT_EQ(reports["pageRefused"], json::array()) << "the page's own work was refused";

  EXPECT_EQ(reports["notes"], json::parse(R"({
    "ran": [],
    "elsewhere": "failed",
    "refused": ["connect-src", "script-src", "script-src-attr", "script-src-elem",
                "style-src-attr", "style-src-elem"],
    "playVisibility": "visible",
    "cover": "static"
  })"));

  host->writeLine("quit");
  EXPECT_EQ(host->waitForExit(kStepLimit), 0);
}

TEST_F(ShellWindowTest, WindowIsFramelessFixedCentredDraggableAndClosable) {
  auto host = startHost("vaelmoor-shell-test-window");
  ASSERT_EQ(pageReports(*host).count("ready"), 1u) << host->errorOutput();
  const XDisplay::WindowId window = theWindow();
  ASSERT_NE(window, 0u);

  const XDisplay::Size screen = x_->screenSize();
  auto placed = x_->placement(window);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->width, 1280);
  EXPECT_EQ(placed->height, 720);
  EXPECT_TRUE(placed->viewable);
  EXPECT_EQ(placed->x, (screen.width - 1280) / 2);
  EXPECT_EQ(placed->y, (screen.height - 720) / 2);
  EXPECT_TRUE(x_->asksForNoDecorations(window));
  const auto limits = x_->sizeLimits(window);
  ASSERT_TRUE(limits) << "a fixed size tells the window manager its limits";
  EXPECT_EQ(limits->first, (XDisplay::Size{1280, 720}));
  EXPECT_EQ(limits->second, (XDisplay::Size{1280, 720}));
  // Below the page's bar the page paints nothing: the window's own colour shows.
  EXPECT_TRUE(eventually(
      [&] {
        return x_->pixel(window, 640, 400) == XDisplay::Colour{13, 17, 20};
      },
      kStepLimit))
      << "background is not #0D1114";

  // A press on the bar, away from its controls, moves the window with the pointer.
  const int startX = placed->x;
  const int startY = placed->y;
  xdotool({"mousemove", "--sync", std::to_string(startX + 900), std::to_string(startY + 30),
           "mousedown", "1"});
  std::this_thread::sleep_for(1500ms);  // the page's request to move reaches the shell
  xdotool({"mousemove", std::to_string(startX + 930), std::to_string(startY + 50), "sleep", "0.2",
           "mousemove", std::to_string(startX + 960), std::to_string(startY + 70), "sleep", "0.2",
           "mouseup", "1"});
  EXPECT_TRUE(eventually(
      [&] {
        placed = x_->placement(window);
        return placed && placed->x == startX + 60 && placed->y == startY + 40;
      },
      kStepLimit))
      << "window at " << placed->x << "," << placed->y;

  // A press on a control in the bar is a click, not a move.
  const int movedX = placed->x;
  const int movedY = placed->y;
  xdotool({"mousemove", "--sync", std::to_string(movedX + 60), std::to_string(movedY + 30), "click",
           "1"});
  const auto clicked = host->lineStartingWith("REPORT ", kStepLimit);
  ASSERT_TRUE(clicked);
  EXPECT_EQ(json::parse(clicked->substr(7)), (json{{"key", "clicked"}, {"value", "close"}}));
  placed = x_->placement(window);
  EXPECT_EQ(placed->x, movedX);
  EXPECT_EQ(placed->y, movedY);

  // Closing the window the way a window manager does quits: shutdown hook, then the run ends.
  x_->requestClose(window);
  EXPECT_TRUE(host->lineStartingWith("SHUTDOWN", kStepLimit));
  EXPECT_TRUE(host->lineStartingWith("EXIT", kStepLimit));
  EXPECT_EQ(host->waitForExit(kStepLimit), 0);
}

// A call that the page started is settled when the window closes, and one whose answer comes
// later keeps nothing of the shell; with no window open, a second start's request finds none.
TEST_F(ShellWindowTest, CallsOutlivingTheWindowAreSettledAndKeepNothing) {
  auto host = startHost("vaelmoor-shell-test-outlive");
  const auto early = host->lineStartingWith("FRONT BEFORE RUN ", kStartLimit);
  ASSERT_TRUE(early) << host->errorOutput();
  EXPECT_EQ(*early, "FRONT BEFORE RUN false");
  ASSERT_EQ(pageReports(*host).count("ready"), 1u) << host->errorOutput();

  host->writeLine("outlive 2500");
  ASSERT_TRUE(host->lineStartingWith("SLEEPING 2500", kStepLimit)) << host->errorOutput();
  host->writeLine("quit");
  ASSERT_TRUE(host->lineStartingWith("SHUTDOWN", kStepLimit));
  const auto late = host->lineStartingWith("FRONT AFTER RUN ", kStepLimit);
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, "FRONT AFTER RUN false");
  const auto released = host->lineStartingWith("SHELL ", 40s);
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, "SHELL RELEASED");
  EXPECT_EQ(host->waitForExit(kStepLimit), 0);
}

TEST_F(ShellWindowTest, SecondStartBringsTheHiddenWindowBackAndEnds) {
  auto first = startHost("vaelmoor-shell-test-instance");
  ASSERT_EQ(pageReports(*first).count("ready"), 1u) << first->errorOutput();
  const XDisplay::WindowId window = theWindow();
  ASSERT_NE(window, 0u);

  first->writeLine("hide");
  ASSERT_TRUE(eventually([&] { return !x_->placement(window)->viewable; }, kStepLimit));

  ChildProcess second({SHELL_TEST_HOST, "vaelmoor-shell-test-instance", (dir_ / "other").string()},
                      options());
  EXPECT_EQ(second.waitForExit(kStepLimit), 0);
  EXPECT_TRUE(isStampedLine(second.errorOutput(),
                            "Another instance is already running. Bringing it to front..."))
      << second.errorOutput();
  EXPECT_FALSE(second.nextLine(0ms)) << "the second start must not open a window";

  EXPECT_TRUE(eventually([&] { return x_->placement(window)->viewable; }, kStepLimit))
      << "the first window did not come back";
  EXPECT_EQ(x_->windowsTitled(kTitle).size(), 1u);

  first->writeLine("hide");
  EXPECT_TRUE(eventually([&] { return !x_->placement(window)->viewable; }, kStepLimit));
  first->writeLine("show");
  EXPECT_TRUE(eventually([&] { return x_->placement(window)->viewable; }, kStepLimit));

  first->writeLine("quit");
  EXPECT_EQ(first->waitForExit(kStepLimit), 0);
}

TEST_F(ShellWindowTest, LauncherStartsLogsAnswersASecondStartAndQuitsWhenClosed) {
  const fs::path program = installLauncher();
  const fs::path folder = program.parent_path();
  const fs::path log = launcherLog();

  ChildProcess launcher({program.string()}, options());
  const XDisplay::WindowId window = theWindow();
  ASSERT_NE(window, 0u) << launcher.errorOutput();
  const auto placed = x_->placement(window);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->width, 1280);
  EXPECT_EQ(placed->height, 720);
  EXPECT_TRUE(x_->asksForNoDecorations(window));
  ASSERT_TRUE(eventually([&] { return logMessages(log).size() >= 4; }, kStepLimit));
  const auto started = logMessages(log);
  EXPECT_EQ(
      std::vector<std::string>(started.begin(), started.begin() + 4),
      (std::vector<std::string>{"Logger initialized", "Vaelmoor Launcher starting - version 0.7.0",
                                "Install directory: " + fs::canonical(folder).string(),
                                "Starting auto-check for game updates"}));
  EXPECT_TRUE(fs::exists(folder / "launcher_config.json"));

  ChildProcess second({program.string()}, options());
  EXPECT_EQ(second.waitForExit(kStepLimit), 0);
  EXPECT_TRUE(isStampedLine(second.errorOutput(),
                            "Another instance is already running. Bringing it to front..."))
      << second.errorOutput();
  EXPECT_EQ(x_->windowsTitled(kTitle).size(), 1u);
  // The shell's extension for the page's process lies in the user's runtime folder.
  EXPECT_TRUE(fs::is_regular_file(dir_ / "runtime" / product::kUserFolderName / "page-extension" /
                                  "vaelmoor-page-rest.so"));

  x_->requestClose(window);
  EXPECT_EQ(launcher.waitForExit(kStepLimit), 0) << launcher.errorOutput();
  const auto messages = logMessages(log);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(messages.end() - 2, messages.end()),
            (std::vector<std::string>{"Launcher shutting down", "Logger shutting down"}));
}

// Started with its output into pipes nobody reads (a desktop that closed them, `| head -1`), the
// launcher still logs to its file, answers a second start like it, and closes normally.
TEST_F(ShellWindowTest, LauncherOutlivesClosedOutputPipes) {
  const fs::path program = installLauncher();
  const fs::path log = launcherLog();
  ChildOptions closed = options();
  closed.closedOutput = true;

  ChildProcess launcher({program.string()}, closed);
  const XDisplay::WindowId window = theWindow();
  ASSERT_NE(window, 0u) << "exit status " << launcher.waitForExit(0ms).value_or(-2);
  ASSERT_TRUE(eventually([&] { return logMessages(log).size() >= 4; }));

  // The second start's only line goes to its standard error.
  ChildProcess second({program.string()}, closed);
  EXPECT_EQ(second.waitForExit(kStepLimit), 0);
  EXPECT_EQ(x_->windowsTitled(kTitle).size(), 1u);

  x_->requestClose(window);
  EXPECT_EQ(launcher.waitForExit(kStepLimit), 0);
  const auto messages = logMessages(log);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(messages.end() - 2, messages.end()),
            (std::vector<std::string>{"Launcher shutting down", "Logger shutting down"}));
}

}  // namespace
}  // namespace vm::testing
