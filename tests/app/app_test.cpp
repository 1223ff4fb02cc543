/*
 * Drives the launcher's core the way its page does, by looking operations up by name in the bound
 * table, and checks what comes out: results, events, shell requests, the settings file and the
 * log. Each test gets its own temporary folder and a recording shell in place of a real window.
 * The usual path is to write settings, start the app, call operations, shut down, and then compare
 * the whole log, because the expected log ends with the shutdown lines. Other tests compare the
 * names and status texts of the core with those of the page and the written contract.
 */
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/paths.h"
#include "support/recording_shell.h"
#include "support/test_files.h"

namespace vm {
namespace {

using nlohmann::json;
using test::readFile;
using test::RecordingShell;
using test::writeFile;
using Event = RecordingShell::Event;
namespace fs = std::filesystem;

// The log's lines as "LEVEL message", the timestamp checked and dropped.
std::vector<std::string> logLines(const fs::path& installDir) {
  // Static, so the pattern is compiled once for all calls.
  static const std::regex line(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[(INFO|WARN|ERROR)\] (.*)$)");
  std::vector<std::string> lines;
  std::istringstream in(readFile(installDir / "logs" / "launcher.log"));
  for (std::string text; std::getline(in, text);) {
    std::smatch match;
    if (std::regex_match(text, match, line)) {
      lines.push_back(match[1].str() + " " + match[2].str());
    } else {
      // A line of the wrong form is kept under a mark of its own, so a comparison of the whole log
      // fails on it instead of missing it.
      lines.push_back("MALFORMED " + text);
    }
  }
  return lines;
}

// The `launcher_version` given here differs from the version in `kStartLines`, so a start that
// logged the settings' value would fail the log checks.
json settings(const fs::path& installDir) {
  // A manifest address nobody answers, so no test reaches the product's host.
  return {{"install_dir", installDir.string()},
          {"version_url", "http://127.0.0.1:9/downloads/version.json"},
          {"game_exe", "Vaelmoor.exe"},
          {"auto_update", true},
          {"minimize_to_tray", true},
          {"launcher_version", "0.1.0"}};
}

// Without the start-up check and the signal watch, what a test records is its operation's alone.
AppOptions singleOperationOptions() {
  AppOptions options;
  options.backgroundTasks = false;
  return options;
}

// Gives each test a fresh folder and shell. The app is created by the test itself, since several
// tests need to act before start-up or to prepare an unusual settings file.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new folder for each test keeps settings and logs of one test out of another's comparisons.
    auto dir = makeTempDir("vaelmoor-app-test-");
    ASSERT_TRUE(dir) << dir.error().text();
    folder_ = *dir;
  }
  // Runs after the test body, when the app held in a local variable there has already been
  // released.
  void TearDown() override { removeAllQuietly(folder_); }

  // The settings lie in the folder the app is given, wherever the install directory they name may
  // be.
  fs::path settingsPath() const { return folder_ / "launcher_config.json"; }

  // An App whose settings file names `installDir`, started with the recording shell.
  std::shared_ptr<App> startedApp(const fs::path& installDir) {
    // The file has to exist before the app starts, because start-up is when the install directory
    // is taken from it.
    writeFile(settingsPath(), settings(installDir).dump(2));
    auto app = NewApp(folder_, singleOperationOptions());
    app->startup(shell_);
    return app;
  }

  // Calls an operation through the bound table, so the argument checks of the binding are tested
  // along with the operation. A name that is not bound comes back as an error, not a crash, and
  // fails the caller's ASSERT_TRUE with a readable text.
  static Result<json> call(const std::shared_ptr<App>& app, const std::string& name,
                           const json& args = json::array()) {
    const shell::Operations operations = BoundOperations(app);
    const auto operation = operations.find(name);
    if (operation == operations.end()) return fail("not bound: " + name);
    return operation->second(args);
  }

  fs::path folder_;
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
};

// The lines each start writes before it names the install directory. The version is the launcher's
// own, not the one in the settings file.
const std::vector<std::string> kStartLines = {
    "INFO Logger initialized",
    "INFO Vaelmoor Launcher starting - version 0.7.0",
};
const std::vector<std::string> kShutdownLines = {"INFO Launcher shutting down",
                                                 "INFO Logger shutting down"};

// The log of a plain start, in order. The auto-check line is expected even with background tasks
// switched off. Tests that expect more lines add them at the end or, for lines from the settings,
// just before the last one.
std::vector<std::string> startLines(const std::string& installDir) {
  auto lines = kStartLines;
  lines.push_back("INFO Install directory: " + installDir);
  lines.push_back("INFO Starting auto-check for game updates");
  return lines;
}

TEST_F(AppTest, GetStatusAnswersBeforeStartupWithTheInitialState) {
  auto app = NewApp(folder_, singleOperationOptions());
  // Called on another thread so that the wait below can notice a call that blocks; `startup` is
  // never called in this test.
  auto status = std::async(std::launch::async, [&] { return call(app, "GetStatus"); });
  ASSERT_EQ(status.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "GetStatus waited for start-up";
  const Result<json> result = status.get();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result,
            (json{{"status", "Ready to play"}, {"progress", 0.0}, {"launcherVersion", "0.7.0"}}));
  // Asking for the status must not tell the page anything by itself.
  EXPECT_TRUE(shell_->events().empty());
}

TEST_F(AppTest, OperationsThatNeedTheShellWaitForStartup) {
  auto app = NewApp(folder_, singleOperationOptions());
  writeFile(settingsPath(), settings(folder_).dump(2));
  auto cancel = std::async(std::launch::async, [&] { return call(app, "CancelDownload"); });
  // The timeout is the wanted outcome here: the call must still be waiting 200 ms later, as no
  // shell has been handed over yet.
  EXPECT_EQ(cancel.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_TRUE(shell_->events().empty());

  // Start-up brings the shell, which releases the waiting call; its event must then reach that
  // shell exactly once.
  app->startup(shell_);
  ASSERT_EQ(cancel.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(cancel.get());
  EXPECT_EQ(shell_->events(), (std::vector<Event>{{"downloadCancelled", std::nullopt}}));
  app->shutdown(shell_);
}

TEST_F(AppTest, ShutdownDuringStartupWaitsSoTheLogEndsWithItsTwoLastLines) {
  auto app = NewApp(folder_, singleOperationOptions());
  writeFile(settingsPath(), settings(folder_).dump(2));
  // Shutdown is asked for first and has to hold back until start-up is through. If it ran at once,
  // the start lines would follow the shutdown lines or the log would lack its ending.
  auto shutdown = std::async(std::launch::async, [&] { app->shutdown(shell_); });
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  app->startup(shell_);
  ASSERT_EQ(shutdown.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The whole log is compared, so a line written after the two shutdown lines fails the test as
  // well.
  auto expected = startLines(folder_.string());
  expected.insert(expected.end(), kShutdownLines.begin(), kShutdownLines.end());
  EXPECT_EQ(logLines(folder_), expected);
}

// One operation and all it may cause: events sent to the page, requests made to the shell, and log
// lines between start and shutdown. An empty list means that nothing of that kind may happen.
struct SmallOperation {
  std::string name;
  json args;
  std::vector<Event> events;
  std::vector<std::string> requests;
  std::vector<std::string> logged;
};

TEST_F(AppTest, SmallOperationsEmitRequestAndLogExactlyWhatTheyShould) {
  const std::vector<SmallOperation> cases = {
      {"CancelDownload",
       json::array(),
       {{"downloadCancelled", std::nullopt}},
       {},
       {"INFO Download cancelled by user"}},
      {"PauseDownload", json::array(), {}, {}, {"INFO Download paused by user"}},
      {"ResumeDownload", json::array(), {}, {}, {"INFO Download resumed by user"}},
      {"MinimizeWindow", json::array(), {}, {"Minimise"}, {}},
      {"CloseWindow", json::array(), {}, {"Quit"}, {}},
      {"OpenURL",
       json::array({"https://www.example.com/support?a=1&b=2"}),
       {},
       {"OpenURL https://www.example.com/support?a=1&b=2"},
       {}},
  };
  for (const SmallOperation& operation : cases) {
    SCOPED_TRACE(operation.name);
    // An install directory per case gives each case a log of its own, which can be compared from
    // the first line to the last.
    const fs::path installDir = folder_ / operation.name;
    // A new shell as well, or the events and requests of earlier cases would be counted again.
    shell_ = std::make_shared<RecordingShell>();
    auto app = startedApp(installDir);

    const Result<json> result = call(app, operation.name, operation.args);
    ASSERT_TRUE(result) << result.error().text();
    // These operations have no result to give, which the page receives as a JSON null.
    EXPECT_TRUE(result->is_null());
    EXPECT_EQ(shell_->events(), operation.events);
    EXPECT_EQ(shell_->requests(), operation.requests);
    // None of them may change the status, not even a pause or a cancel while no download runs.
    EXPECT_EQ(app->GetStatus()["status"], "Ready to play");

    // The log is read only after shutdown, as the expected lines include those that shutdown
    // writes.
    app->shutdown(shell_);
    auto expected = startLines(installDir.string());
    expected.insert(expected.end(), operation.logged.begin(), operation.logged.end());
    expected.insert(expected.end(), kShutdownLines.begin(), kShutdownLines.end());
    EXPECT_EQ(logLines(installDir), expected);
  }
}

TEST_F(AppTest, PauseResumeAndCancelSetTheFlagsTheDownloadPolls) {
  auto app = startedApp(folder_);
  EXPECT_FALSE(app->downloadPaused());
  EXPECT_FALSE(app->downloadCancelled());

  ASSERT_TRUE(call(app, "PauseDownload"));
  EXPECT_TRUE(app->downloadPaused());
  // A second pause must leave the download paused: the operation sets the flag and does not toggle
  // it.
  ASSERT_TRUE(call(app, "PauseDownload"));
  EXPECT_TRUE(app->downloadPaused());
  ASSERT_TRUE(call(app, "CancelDownload"));
  EXPECT_TRUE(app->downloadCancelled());
  EXPECT_FALSE(app->downloadPaused()) << "a cancelled download is not paused any more";
  ASSERT_TRUE(call(app, "ResumeDownload"));
  EXPECT_FALSE(app->downloadPaused());
  EXPECT_TRUE(app->downloadCancelled()) << "resuming leaves the cancel request alone";

  // Cancelling again, with no download running, still tells the page each time.
  ASSERT_TRUE(call(app, "CancelDownload"));
  EXPECT_EQ(shell_->events(), (std::vector<Event>{{"downloadCancelled", std::nullopt},
                                                  {"downloadCancelled", std::nullopt}}));
  // Cancelling with nothing under way leaves the progress at its initial value.
  EXPECT_EQ(app->GetStatus()["progress"], 0.0);
  app->shutdown(shell_);
}

TEST_F(AppTest, OpenURLRejectsWithTheShellsTextAndNeedsATextArgument) {
  auto app = startedApp(folder_);
  // From here on the shell answers each address with this error, and the text has to reach the
  // caller unchanged.
  shell_->refuseURLsWith = "refusing to open \"file:///etc/passwd\"";
  Result<json> refused = call(app, "OpenURL", json::array({"file:///etc/passwd"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "refusing to open \"file:///etc/passwd\"");

  // No argument, a number and a null all get the same error, which comes from the argument check
  // and not from the shell.
  for (const json& args : {json::array(), json::array({42}), json::array({nullptr})}) {
    Result<json> bad = call(app, "OpenURL", args);
    ASSERT_FALSE(bad) << args;
    EXPECT_EQ(bad.error().text(), "OpenURL needs one text argument");
  }
  // Only the refused address got as far as the shell; the three calls with bad arguments must
  // leave no request behind.
  EXPECT_EQ(shell_->requests(), std::vector<std::string>{"OpenURL file:///etc/passwd"});
  app->shutdown(shell_);
}

// The names the page can call, sorted so that they compare equal to the other lists whatever order
// the table keeps.
std::vector<std::string> boundNames(const std::shared_ptr<App>& app) {
  std::vector<std::string> names;
  for (const auto& entry : BoundOperations(app)) names.push_back(entry.first);
  std::ranges::sort(names);
  return names;
}

// Takes its list by value, so the caller's list keeps its order.
std::vector<std::string> sortedNames(std::vector<std::string> names) {
  std::ranges::sort(names);
  return names;
}

// What `row` captures of each row of the table under the heading `section` of the contract: the
// whole row, then each group.
std::vector<std::vector<std::string>> contractRows(const std::string& section,
                                                   const std::regex& row) {
  std::vector<std::vector<std::string>> rows;
  bool inSection = false;
  std::istringstream doc(readFile(VM_BRIDGE_CONTRACT));
  for (std::string line; std::getline(doc, line);) {
    // A second-level heading opens the section only if it matches exactly, and the next one closes
    // it. A deeper heading such as "### Notes" does not begin with "## " and leaves the section
    // open.
    if (line.starts_with("## ")) inSection = line == "## " + section;
    std::smatch match;
    // Lines that do not match, such as a table's header and rule, are passed over without an
    // error; a row written in another form therefore shows up as a missing name in the comparison.
    if (inSection && std::regex_search(line, match, row))
      rows.emplace_back(match.begin(), match.end());
  }
  return rows;
}

// The names in the first column of the table under the heading `section` of the contract.
std::vector<std::string> documentedNames(const std::string& section) {
  // Matches a row whose first cell is one name in backquotes, so "| `OpenURL` | ..." gives
  // OpenURL.
  static const std::regex row(R"(^\| `(\w+)` \|)");
  std::vector<std::string> names;
  for (const auto& groups : contractRows(section, row)) names.push_back(groups[1]);
  return sortedNames(names);
}

TEST_F(AppTest, OnlyTheAppsOperationsAreBound) {
  const std::vector<std::string> names = boundNames(NewApp(folder_, singleOperationOptions()));
  // These belong to the program around the app, and the page must not be able to call them by
  // name.
  for (const char* hook : {"startup", "shutdown", "monitorGameProcess", "startSignalWatch"}) {
    EXPECT_EQ(std::ranges::count(names, hook), 0) << hook;
  }
}

// The page names the operations and events once (frontend/src/bridgeNames.json), the core once
// (its operation table and app/events.h), and the contract documents them: all three agree.
TEST_F(AppTest, ThePageTheCoreAndTheContractNameTheSameOperationsAndEvents) {
  const json page = json::parse(readFile(VM_PAGE_BRIDGE_NAMES));
  // The app is not started here: the table of operations can be read without a shell or settings.
  const std::vector<std::string> operations = boundNames(NewApp(folder_, singleOperationOptions()));
  const std::vector<std::string> events =
      sortedNames({page_event::kAll.begin(), page_event::kAll.end()});

  // The core's list is the measure for both others, so a name added, removed or renamed in one
  // place fails until all three match. Sorted lists also show a name that is given twice.
  EXPECT_EQ(sortedNames(page.at("operations").get<std::vector<std::string>>()), operations);
  EXPECT_EQ(documentedNames("Operations"), operations);
  EXPECT_EQ(sortedNames(page.at("events").get<std::vector<std::string>>()), events);
  EXPECT_EQ(documentedNames("Events"), events);
}

// The statuses of the contract's table: the name and the quoted text of each row.
std::map<std::string, std::string> documentedStatuses() {
  // The raw string needs its own delimiter because the pattern contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  static const std::regex row(R"re(^\| `(\w+)` \| "([^"]*)" \|)re");
  std::map<std::string, std::string> statuses;
  // The first group is the name and the second the text without its quotes; if a name had two
  // rows, the later one would count.
  for (const auto& groups : contractRows("Statuses", row)) statuses[groups[1]] = groups[2];
  return statuses;
}

// The page acts on a few status texts by their words: the page, the core and the contract give
// each the same words, so a change of wording on one side cannot leave the screen behind.
TEST_F(AppTest, ThePageTheCoreAndTheContractGiveTheStatusesThePageActsOnTheSameWords) {
  using Statuses = std::map<std::string, std::string>;
  Statuses core;
  for (const page_status::Status& status : page_status::kAll) {
    core.emplace(status.name, status.text);
  }
  const json page = json::parse(readFile(VM_PAGE_BRIDGE_NAMES));
  // Whole maps are compared, so a status known to only one side fails just as a differing text
  // does.
  EXPECT_EQ(page.at("statuses").get<Statuses>(), core);
  EXPECT_EQ(documentedStatuses(), core);
}

// --- start-up with the settings file in various states ---------------------------------------

std::string stampedLinePattern(const std::string& text) {
  // The form of a warning on standard error, whose date has slashes where the log's has dashes.
  // `text` goes into the pattern as it is, so callers may use regex syntax such as ".+" and must
  // escape what is meant literally.
  return R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + text + "\n";
}

TEST_F(AppTest, FirstStartWithoutSettingsCreatesThemAndLogsTheStart) {
  auto app = NewApp(folder_, singleOperationOptions());
  ::testing::internal::CaptureStderr();
  app->startup(shell_);
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  // A missing settings file is a normal first start and must not cause a warning.
  EXPECT_EQ(warnings, "");

  const json written = json::parse(readFile(settingsPath()));
  // Read back from the disk, to show that start-up saved the defaults and did not just use them in
  // memory.
  EXPECT_EQ(written["install_dir"], config::Default(folder_).InstallDir);
  EXPECT_EQ(written["auto_update"], true);

  app->shutdown(shell_);
  auto expected = startLines(config::Default(folder_).InstallDir);
  expected.insert(expected.end(), kShutdownLines.begin(), kShutdownLines.end());
  EXPECT_EQ(logLines(config::Default(folder_).InstallDir), expected);
}

TEST_F(AppTest, UnreadableSettingsFallBackToDefaultsAndStayUntouched) {
  // Three kinds of damage: JSON that breaks off, a member of the wrong type, and valid JSON that
  // is not an object.
  const std::vector<std::string> damaged = {"{ \"install_dir\": ", "{\"auto_update\": \"yes\"}",
                                            "[1, 2, 3]"};
  for (const std::string& content : damaged) {
    SCOPED_TRACE(content);
    // All the cases log to the same folder, so the log of the case before has to go first.
    removeAllQuietly(folder_ / "logs");
    writeFile(settingsPath(), content);
    auto app = NewApp(folder_, singleOperationOptions());
    ::testing::internal::CaptureStderr();
    app->startup(shell_);
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    // The pattern has to match all of the output, and "." does not match a line break, so exactly
    // one warning line passes.
    EXPECT_TRUE(std::regex_match(
        warnings,
        std::regex(stampedLinePattern("Warning: Could not load config, using defaults: .+"))))
        << warnings;
    app->shutdown(shell_);

    // The damaged file must keep its content, so that the user can still repair it; saving the
    // defaults over it would lose the rest.
    EXPECT_EQ(readFile(settingsPath()), content);
    // The defaults install beside the launcher, so that is where the log is.
    EXPECT_EQ(logLines(folder_).front(), "INFO Logger initialized");
    EXPECT_EQ(app->GetStatus()["status"], "Ready to play");
  }
}

TEST_F(AppTest, ReadOnlySettingsAreReadAndLeftAlone) {
  const fs::path installDir = folder_ / "game";
  const std::string content = settings(installDir).dump(2);
  writeFile(settingsPath(), content);
  // Nobody may write the file now, so a start that insisted on saving it would warn or change its
  // permissions.
  fs::permissions(settingsPath(),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  auto app = NewApp(folder_, singleOperationOptions());
  ::testing::internal::CaptureStderr();
  app->startup(shell_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  app->shutdown(shell_);

  EXPECT_EQ(readFile(settingsPath()), content);
  // The content alone would not show a start that made the file writable and left it so.
  EXPECT_EQ(fs::status(settingsPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const auto lines = logLines(installDir);
  // Makes sure the index below is valid; a start writes four lines, and the third names the
  // install directory.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2], "INFO Install directory: " + installDir.string());
}

// --- the download speed limit -----------------------------------------------------------------

TEST_F(AppTest, TheSavedSpeedLimitHoldsFromStartUpAndUnusableDownloadSettingsAreLoggedOnly) {
  // Settings members added to the usual ones, with the limit and the extra log lines that must
  // follow from them.
  struct StartCase {
    const char* name;
    json members;
    std::int64_t bytesPerSecond;
    std::vector<std::string> logged;
  };
  // A limit of 2.5 MB/s is 2.5 times 1,048,576, or 2,621,440 bytes per second. Unusable values
  // each cost a warning and leave downloads unlimited, which is 0.
  const std::vector<StartCase> cases = {
      {"no limit", json::object(), 0, {}},
      {"a saved limit",
       {{"download_speed_limit_mbps", 2.5}},
       2'621'440,
       {"INFO Download speed limit: 2.5 MB/s"}},
      {"unusable values",
       {{"download_speed_limit_mbps", "fast"}, {"download_mirror", "mirror.example.net"}},
       0,
       {"WARN Ignored download_speed_limit_mbps \"fast\" in the settings: the limit must be a "
        "number of MB/s, 0 or more; downloads are not limited",
        "WARN Ignored download_mirror \"mirror.example.net\" in the settings: a further package "
        "address must be an absolute http or https address"}},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path installDir = folder_ / c.name;
    json written = settings(installDir);
    written.update(c.members);
    writeFile(settingsPath(), written.dump(2));
    auto app = NewApp(folder_, singleOperationOptions());
    app->startup(shell_);
    EXPECT_EQ(app->downloadRateLimit(), c.bytesPerSecond);
    // The page is answered in MB/s, so the bytes per second are converted back: 2,621,440 gives
    // 2.5.
    EXPECT_EQ(call(app, "GetDownloadSpeedLimit"),
              json(static_cast<double>(c.bytesPerSecond) / http::kBytesPerMegabyte));
    app->shutdown(shell_);

    // The settings' own lines come after the install directory, before the start-up check.
    auto expected = startLines(installDir.string());
    // `end() - 1` is the auto-check line, so the lines go in just before it.
    expected.insert(expected.end() - 1, c.logged.begin(), c.logged.end());
    expected.insert(expected.end(), kShutdownLines.begin(), kShutdownLines.end());
    EXPECT_EQ(logLines(installDir), expected);
  }
}

TEST_F(AppTest, SettingTheSpeedLimitAppliesItSavesItAndLogsIt) {
  struct SetCase {
    json args;
    std::optional<std::string> error;
    std::int64_t bytesPerSecond;  // in force afterwards
    double saved;                 // in the file afterwards
    std::vector<std::string> logged;
  };
  // The cases run in this order on one app and build on each other. After 0.75 has been set, the
  // three refused calls must leave both the limit in force (786,432 bytes per second) and the
  // saved value as they were; 0 then removes the limit.
  const std::vector<SetCase> cases = {
      {json::array({5}), std::nullopt, 5'242'880, 5, {"INFO Download speed limit set to 5 MB/s"}},
      {json::array({0.75}),
       std::nullopt,
       786'432,
       0.75,
       {"INFO Download speed limit set to 0.75 MB/s"}},
      {json::array({-1}),
       "download speed limit must be a number of MB/s, 0 or more, got -1",
       786'432,
       0.75,
       {}},
      {json::array({"5"}), "SetDownloadSpeedLimit needs one number argument", 786'432, 0.75, {}},
      {json::array(), "SetDownloadSpeedLimit needs one number argument", 786'432, 0.75, {}},
      {json::array({0}), std::nullopt, 0, 0, {"INFO Download speed limit removed"}},
  };
  const fs::path installDir = folder_ / "game";
  auto app = startedApp(installDir);
  std::vector<std::string> expectedLog = startLines(installDir.string());
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const Result<json> result = call(app, "SetDownloadSpeedLimit", c.args);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), *c.error);
    } else {
      ASSERT_TRUE(result) << result.error().text();
    }
    EXPECT_EQ(app->downloadRateLimit(), c.bytesPerSecond);
    // Read from the file after every call, refused ones included, because the limit in force and
    // the saved one could drift apart.
    EXPECT_EQ(json::parse(readFile(settingsPath()))["download_speed_limit_mbps"], c.saved);
    // The log is gathered over all cases and compared once at the end, so a refused call that
    // logged something would show up there.
    expectedLog.insert(expectedLog.end(), c.logged.begin(), c.logged.end());
  }
  EXPECT_TRUE(shell_->events().empty());
  app->shutdown(shell_);
  expectedLog.insert(expectedLog.end(), kShutdownLines.begin(), kShutdownLines.end());
  EXPECT_EQ(logLines(installDir), expectedLog);

  // The next start holds the limit saved last.
  writeFile(settingsPath(), [&] {
    // Only the limit is changed in the saved file; the other members stay as the launcher wrote
    // them. The new app must then hold 3 times 1,048,576, or 3,145,728 bytes per second.
    json next = json::parse(readFile(settingsPath()));
    next["download_speed_limit_mbps"] = 3;
    return next.dump();
  }());
  auto next = NewApp(folder_, singleOperationOptions());
  next->startup(shell_);
  EXPECT_EQ(next->downloadRateLimit(), 3'145'728);
  next->shutdown(shell_);
}

TEST_F(AppTest, ALimitThatCannotBeSavedStillHoldsAndTheCallSaysSo) {
  const fs::path installDir = folder_ / "game";
  auto app = startedApp(installDir);
  const std::string content = readFile(settingsPath());
  // Done after start-up, so that only the saving of the new limit meets the read-only file.
  fs::permissions(settingsPath(), fs::perms::owner_read);

  const Result<json> result = call(app, "SetDownloadSpeedLimit", json::array({4}));
  ASSERT_FALSE(result);
  const std::string reason =
      "cannot save the download speed limit: " + settingsPath().string() + " is not writable";
  EXPECT_EQ(result.error().text(),
            "the limit holds until the launcher closes but was not saved: " + reason);
  // The call failed, yet the limit is in force: 4 MB/s is 4,194,304 bytes per second. A caller
  // must not take the error to mean that the old limit still holds.
  EXPECT_EQ(app->downloadRateLimit(), 4'194'304);
  EXPECT_EQ(call(app, "GetDownloadSpeedLimit"), json(4.0));
  EXPECT_EQ(readFile(settingsPath()), content);
  app->shutdown(shell_);
  const auto lines = logLines(installDir);
  // The log gives the same reason as the returned error, but its sentence begins differently, so
  // the two texts are checked separately.
  EXPECT_NE(std::ranges::find(lines,
                              "WARN The download speed limit holds until the launcher "
                              "closes but was not saved: " +
                                  reason),
            lines.end());
}

TEST_F(AppTest, WithoutALogTheLauncherRunsOnAndWarnsOnce) {
  // A file where the install directory's parent should be: no logs directory can be made there.
  writeFile(folder_ / "blocker", "");
  // The path leads through a regular file, so creating directories below it fails whatever the
  // permissions are.
  const fs::path installDir = folder_ / "blocker" / "game";
  writeFile(settingsPath(), settings(installDir).dump(2));

  auto app = NewApp(folder_, singleOperationOptions());
  ::testing::internal::CaptureStderr();
  app->startup(shell_);
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  // As the whole output must match a one-line pattern, a second warning would fail here.
  EXPECT_TRUE(std::regex_match(
      warnings, std::regex(stampedLinePattern(
                    "Warning: Failed to initialize logger: failed to create logs directory: .+"))))
      << warnings;

  // This operation normally writes a log line; without a log it must still succeed and send its
  // event.
  ASSERT_TRUE(call(app, "CancelDownload"));
  EXPECT_EQ(shell_->events(), (std::vector<Event>{{"downloadCancelled", std::nullopt}}));
  EXPECT_EQ(app->GetStatus()["status"], "Ready to play");
  app->shutdown(shell_);
  // The launcher must not fall back to a log in its own folder.
  EXPECT_FALSE(fs::exists(folder_ / "logs"));
}

}  // namespace
}  // namespace vm
