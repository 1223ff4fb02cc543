// The App's flows end to end: a recording shell in place of the window, the loopback test host
// in place of the product's web host, real packages, real install directories and real child
// processes standing in for the game and the launcher's updater.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/paths.h"
#include "support/eventually.h"
#include "support/recording_shell.h"
#include "support/test_files.h"
#include "support/test_signing.h"
#include "support/test_web_host.h"
#include "support/zip_writer.h"

namespace vm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::readFile;
using test::RecordingShell;
using test::Route;
using test::sha256Hex;
using test::TestWebHost;
using test::writeFile;

constexpr const char* kManifestPath = "/downloads/version.json";
constexpr const char* kPackagePath = "/downloads/game-1.4.0.zip";
constexpr const char* kLauncherManifestPath = "/downloads/launcher-manifest.json";
constexpr const char* kGameRunningText =
    "Cannot update while game is running. Please close Vaelmoor and try again.";

// Bytes that do not compress, so that the package's size is what a throttled answer paces.
std::string noise(std::size_t size) {
  // The fixed seed gives the same bytes for the same size in each run, so digests and transfer
  // sizes do not change from run to run.
  std::mt19937 random(42);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
  return bytes;
}

// The package and the manifest are both derived from this one map, so a test that changes the
// files and publishes again gets a pair that agrees. No entry has the name of the test's game
// executable, so launching works only after a test has copied the fake game in.
struct Release {
  std::map<std::string, std::string> files = {
      {"bin/game", "game executable"},
      {"data/a.pak", noise(256 * 1024)},
      {"data/b.pak", "level b"},
  };

  std::string package() const {
    std::vector<test::ZipEntrySpec> entries;
    for (const auto& [path, content] : files) entries.push_back(test::zipFile(path, content));
    return *test::zipBytes(entries);
  }

  // Takes the package as bytes instead of building it here, because the digest must be of the very
  // bytes the host serves and a second build could differ.
  json manifest(const std::string& packageUrl, const std::string& package) const {
    json listed = json::array();
    // The total is of the unpacked files, not of the zip. For the default release it is 15 +
    // 262144 + 7 = 262166 bytes.
    std::size_t total = 0;
    for (const auto& [path, content] : files) {
      listed.push_back({{"path", path}, {"sha256", sha256Hex(content)}, {"bytes", content.size()}});
      total += content.size();
    }
    return {{"version", "1.4.0"},         {"build_number", 140},
            {"download_url", packageUrl}, {"sha256", sha256Hex(package)},
            {"total_size_bytes", total},  {"files", listed}};
  }
};

// An event as a line: its name, then its payload when it is a text.
std::string describe(const RecordingShell::Event& event) {
  // A payload that is not a text, such as a progress report's object, is left out of the line. So
  // "updateAvailable" with the text "1.4.0" becomes "updateAvailable 1.4.0", while a progress
  // report is just "downloadProgress".
  if (event.payload && event.payload->is_string()) {
    return event.name + " " + event.payload->get<std::string>();
  }
  return event.name;
}

// The events as lines, each run of progress reports ("downloadProgress" with its
// "statusUpdate") folded into one "progress...".
std::vector<std::string> story(const std::vector<RecordingShell::Event>& events) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].name == "downloadProgress") {
      // The next event is swallowed only when it is the status that goes with a report. The same
      // status at the start of an update has no report before it and so stays a line of its own.
      // The bound matters because the events may have been copied between a report and its status.
      if (i + 1 < events.size() &&
          describe(events[i + 1]) == "statusUpdate Downloading update...") {
        ++i;
      }
      // How many reports come depends on timing, so a run of them counts as one line. For example
      // status, report, status, report, status, "updateComplete" gives "statusUpdate Downloading
      // update...", "progress...", "updateComplete".
      if (lines.empty() || lines.back() != "progress...") lines.push_back("progress...");
      continue;
    }
    lines.push_back(describe(events[i]));
  }
  return lines;
}

std::vector<std::string> withoutProgress(std::vector<std::string> lines) {
  std::erase(lines, "progress...");
  return lines;
}

// Lines match exactly, or by their beginning when the expected line ends in '*'.
bool lineMatches(const std::string& line, const std::string& expected) {
  // The star is cut off before comparing, so "insufficient disk space: need 1.0 EB, have *"
  // accepts whatever amount the machine has free. A star anywhere else is an ordinary character.
  if (expected.ends_with('*')) return line.starts_with(expected.substr(0, expected.size() - 1));
  return line == expected;
}

void expectLines(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
  // The ASSERT leaves this function when the counts differ, which keeps the loop from reading past
  // the shorter list. It does not end the calling test, which continues with its own checks.
  ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_TRUE(lineMatches(actual[i], expected[i])) << actual[i] << " vs " << expected[i];
  }
}

// True when `expected` occur in `lines` in this order (others may come between).
bool containsInOrder(const std::vector<std::string>& lines,
                     const std::vector<std::string>& expected) {
  // Counts the expected lines found so far. Each actual line can satisfy one expected line at
  // most, so a text expected twice must occur twice. With A, B expected and A, x, B given, the
  // count goes 1, 1, 2 and the answer is true. An empty expectation is true at once.
  std::size_t next = 0;
  for (const std::string& line : lines) {
    if (next < expected.size() && lineMatches(line, expected[next])) ++next;
  }
  return next == expected.size();
}

// A loopback address that refuses connections.
std::string refusedUrl(std::string_view path) {
  return fmt::format("http://127.0.0.1:9{}", path);
}

// Holds one install folder, a host that publishes one release, a recording shell and the App under
// test. A test changes the host or the fields first, then calls start(), then acts and reads
// events(), logged() and the files. The members are public because the case tables reach them
// through a FlowsTest reference, from lambdas that protected access would shut out.
class FlowsTest : public ::testing::Test {
 public:
  void SetUp() override {
    folder_ = *makeTempDir("vaelmoor-flows-test-");
    // The install lies inside the launcher's own folder, so removing that folder clears both. It
    // starts empty, which is why the published 1.4.0 counts as an update.
    install_ = folder_ / "game";
    fs::create_directories(install_);
    publish();
  }

  void TearDown() override {
    // Tests that loop over cases shut their App down and reset it, which leaves null here. After
    // an ASSERT that left a test early the App is still there, and it has to be stopped before its
    // folder is removed.
    if (app_) app_->shutdown(shell_);
    removeAllQuietly(folder_);
  }

  // Serves the release; `change` may alter the manifest first.
  void publish(const std::function<void(json&)>& change = {}) {
    // The order matters: the manifest is made from the stored package, so its digest fits what is
    // served. The change touches only the manifest, so a test can make it claim something the
    // package does not bear out. Publishing again also replaces failing or throttled answers set
    // earlier, which the loops over cases rely on.
    package_ = release_.package();
    host_.serve(kPackagePath, package_);
    json manifest = release_.manifest(host_.httpUrl(kPackagePath), package_);
    if (change) change(manifest);
    host_.serve(kManifestPath, manifest.dump());
  }

  // Makes the package arrive slowly enough for a call to come while it downloads.
  void throttlePackage() {
    // The package is a little over 256 KiB, nearly all of it noise, so at 16 KiB each 25 ms it
    // takes about 16 steps, or 400 ms. Call this after the last publish(), which would put the
    // unthrottled answer back.
    host_.set(kPackagePath,
              Route{.body = package_, .throttleBytes = 16 * 1024, .throttleInterval = 25ms});
  }

  // Reads the release keys and the backoff unit at the moment of the call, so a test must set them
  // before start(). Tests that wait for a timer, or for its absence, read the duration from here
  // too, so that their waits grow with it.
  AppOptions options(bool backgroundTasks = false) const {
    AppOptions shortened;
    shortened.launcherManifestURL = host_.httpUrl(kLauncherManifestPath);
    // Unsigned unless a test names keys, whatever keys the build was made with.
    shortened.releaseKeys = releaseKeys_;
    shortened.engineTimings = {.tick = 10ms, .stallLimit = 2s, .backoffUnit = backoffUnit_};
    shortened.durations = {.gameFirstWait = 300ms,
                           .gamePoll = 50ms,
                           .onTopPeriod = 10ms,
                           .verifyReset = 150ms,
                           .signalPoll = 20ms,
                           .launcherCheckLimit = 500ms};
    shortened.backgroundTasks = backgroundTasks;
    return shortened;
  }

  // Writes the configuration anew, so settings changed through an earlier App are gone. The App is
  // given the shell that is current now, and replacing the field later has no effect on it. A
  // caller that starts a second App shuts the first one down before this call.
  std::shared_ptr<App>& start(bool backgroundTasks = false) {
    const json settings = {{"install_dir", install_.string()},
                           {"version_url", host_.httpUrl(kManifestPath)},
                           {"game_exe", gameExe_},
                           {"auto_update", true},
                           {"minimize_to_tray", true},
                           {"launcher_version", "0.1.0"}};
    writeFile(folder_ / "launcher_config.json", settings.dump(2));
    app_ = NewApp(folder_, options(backgroundTasks));
    app_->startup(shell_);
    return app_;
  }

  // A folded copy of what has been recorded up to now. Its size is in lines, which is not the
  // number of raw events as soon as progress was reported, so the two counts must not be mixed.
  std::vector<std::string> events() const { return story(shell_->events()); }

  // The log's messages as "LEVEL message".
  std::vector<std::string> logged() const {
    // Skips the two leading fields, which differ in each run, and keeps the level and the message.
    // A line of another form is left out. The log lies in the install directory, so a case that
    // empties that directory also starts with an empty log.
    static const std::regex line(R"(^\S+ \S+ \[(INFO|WARN|ERROR)\] (.*)$)");
    std::vector<std::string> lines;
    std::istringstream in(readFile(install_ / "logs" / "launcher.log"));
    for (std::string text; std::getline(in, text);) {
      std::smatch match;
      if (std::regex_match(text, match, line))
        lines.push_back(match[1].str() + " " + match[2].str());
    }
    return lines;
  }

  // Compares whole lines without the star rule. It works on the folded story, so "progress..." is
  // the text to ask for once a download has reported.
  bool sawEvent(const std::string& described) const {
    const auto all = events();
    return std::ranges::find(all, described) != all.end();
  }

  // Compares with the release as the fixture holds it now, so a test that edits the files must
  // also have published and installed them. Extra files in the install are not looked at.
  void expectInstalled() const {
    for (const auto& [path, content] : release_.files) {
      EXPECT_EQ(readFile(install_ / path), content) << path;
    }
  }

  // Members are destroyed in reverse order, so the App, declared last, goes first, while the host
  // and the shell it uses still exist.
  TestWebHost host_;
  signature::ReleaseKeys releaseKeys_;
  std::chrono::milliseconds backoffUnit_ = 10ms;
  Release release_;
  // The published package; built once, since each build carries its own time stamps.
  std::string package_;
  fs::path folder_;
  fs::path install_;
  // The image name is this test process's own, so no other test's game is mistaken for it.
  std::string gameExe_ = fmt::format("flows-game-{}", ::getpid());
  // Shared with the App, so a test can put a fresh recorder in this field without taking the old
  // one away from an App that still holds it.
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
  std::shared_ptr<App> app_;
};

// --- the update check -------------------------------------------------------------------------

TEST_F(FlowsTest, CheckForUpdatesAnnouncesReportsCurrentAndFails) {
  struct Case {
    const char* name;
    std::function<void(FlowsTest&)> arrange;
    // Empty means that the call must succeed; otherwise this is the exact text of the error.
    std::optional<std::string> error;
    std::vector<std::string> events;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"update available",
       [](FlowsTest&) {},
       std::nullopt,
       {"statusUpdate Checking for updates...", "statusUpdate Update available: 1.4.0",
        "updateAvailable 1.4.0"},
       {"INFO Checking for game updates", "INFO Update available: 1.4.0"}},
      {"up to date",
       [](FlowsTest& fixture) {
         // Together these two files record the installed release: the version as text, and the
         // digest of that same text. With both naming 1.4.0 the check finds nothing newer.
         writeFile(fixture.install_ / "version.txt", "1.4.0");
         writeFile(fixture.install_ / ".vmversion", sha256Hex("1.4.0"));
       },
       std::nullopt,
       {"statusUpdate Checking for updates...", "statusUpdate Up to date!"},
       {"INFO Checking for game updates", "INFO Game is up to date"}},
      {"manifest unreachable",
       [](FlowsTest& fixture) { fixture.host_.set(kManifestPath, Route{.status = 500}); },
       "failed to fetch manifest: manifest fetch returned status 500",
       {"statusUpdate Checking for updates...", "statusUpdate Update check failed"},
       {"INFO Checking for game updates",
        "ERROR Update check failed: failed to fetch manifest: manifest fetch returned status 500"}},
      {"maintenance",
       [](FlowsTest& fixture) {
         fixture.publish([](json& m) {
           m["maintenance_mode"] = true;
           m["maintenance_message"] = "Back at noon";
         });
       },
       "server is in maintenance mode: Back at noon",
       {"statusUpdate Checking for updates...", "statusUpdate Update check failed"},
       {"INFO Checking for game updates",
        "ERROR Update check failed: server is in maintenance mode: Back at noon"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log goes with the install directory, so the lines checked below can only come from this
    // case. The release is published before the case is arranged, which lets the case override a
    // route or the manifest and undoes what the previous case set.
    removeAllQuietly(install_);
    fs::create_directories(install_);
    publish();
    c.arrange(*this);
    shell_ = std::make_shared<RecordingShell>();
    start();

    const Result<> result = app_->CheckForUpdates();

    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), *c.error);
    } else {
      EXPECT_TRUE(result) << result.error().text();
    }
    expectLines(events(), c.events);
    EXPECT_TRUE(containsInOrder(logged(), c.log)) << ::testing::PrintToString(logged());
    // The App is stopped before the next round deletes the directory it works in.
    app_->shutdown(shell_);
    app_.reset();
  }
}

// --- the update and how it ends ---------------------------------------------------------------

struct UpdateCase {
  const char* name;
  std::function<void(FlowsTest&)> arrange;
  std::optional<std::string> error;  // '*' at the end: the beginning only
  std::vector<std::string> events;
  std::vector<std::string> log;
  // The progress in the status after the call has returned. It is 0 in each case here, after a
  // success too, although the last report of a successful update says 100.
  double progressAfter;
};

// GoogleTest finds this by argument type and names a failing case with it. Without it the
// parameter would be printed as raw bytes.
void PrintTo(const UpdateCase& c, std::ostream* out) {
  *out << c.name;
}

class UpdateOutcomes : public FlowsTest, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(UpdateOutcomes, EventsStatusLogAndResultFollowTheOutcome) {
  const UpdateCase& c = GetParam();
  // Arranged before the start, so the App meets the prepared install and host from its first step.
  c.arrange(*this);
  start();

  ::testing::internal::CaptureStdout();  // the engine's retry lines
  const Result<> result = app_->DownloadUpdate();
  ::testing::internal::GetCapturedStdout();

  if (c.error) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(lineMatches(result.error().text(), *c.error)) << result.error().text();
  } else {
    EXPECT_TRUE(result) << result.error().text();
  }
  std::vector<std::string> told = events();
  // A transfer that fails may still have reported its first tick; only a success must report.
  if (std::ranges::find(c.events, "progress...") == c.events.end()) std::erase(told, "progress...");
  expectLines(told, c.events);
  EXPECT_TRUE(containsInOrder(logged(), c.log)) << ::testing::PrintToString(logged());
  // Read after the call has ended, which shows that the bar is back at its resting value whatever
  // the outcome was.
  EXPECT_EQ(app_->GetStatus()["progress"], c.progressAfter);
}

INSTANTIATE_TEST_SUITE_P(
    DownloadUpdate, UpdateOutcomes,
    ::testing::Values(
        UpdateCase{
            "Success",
            [](FlowsTest&) {},
            std::nullopt,
            {"statusUpdate Downloading update...", "progress...", "statusUpdate Update complete!",
             "updateComplete"},
            {"INFO Starting game update download", "INFO Game update completed successfully"},
            0},
        UpdateCase{"DiskSpace",
                   [](FlowsTest& fixture) {
                     // 2 to the power of 60 bytes is what the error text shows as 1.0 EB, more
                     // than the disk of a test machine has free. Only the manifest's claim grows;
                     // the served package stays small, and the update ends before a report of
                     // progress.
                     fixture.publish([](json& m) { m["total_size_bytes"] = 1LL << 60; });
                   },
                   "insufficient disk space: need 1.0 EB, have *",
                   {"statusUpdate Downloading update...", "statusUpdate Insufficient disk space",
                    "diskSpaceError insufficient disk space: need 1.0 EB, have *",
                    "downloadFailed insufficient disk space: need 1.0 EB, have *"},
                   {"INFO Starting game update download",
                    "ERROR Download failed: insufficient disk space: need 1.0 EB, have *"},
                   0},
        UpdateCase{
            "OtherFailure",
            [](FlowsTest& fixture) { fixture.host_.set(kPackagePath, Route{.status = 404}); },
            "download failed: download failed after 4 attempts: download failed: server "
            "returned status 404",
            {"statusUpdate Downloading update...", "statusUpdate Update failed",
             "downloadFailed download failed: download failed after 4 attempts: download "
             "failed: server returned status 404"},
            {"INFO Starting game update download",
             "ERROR Update failed: download failed: download failed after 4 attempts: "
             "download failed: server returned status 404"},
            0},
        UpdateCase{"NothingToUpdate",
                   [](FlowsTest& fixture) {
                     // The same record that makes a check answer "Up to date!" makes an update
                     // fail, because here the caller asked for an installation and there is none
                     // to do.
                     writeFile(fixture.install_ / "version.txt", "1.4.0");
                     writeFile(fixture.install_ / ".vmversion", sha256Hex("1.4.0"));
                   },
                   "no update available",
                   {"statusUpdate Downloading update...", "statusUpdate Update failed",
                    "downloadFailed no update available"},
                   {"ERROR Update failed: no update available"},
                   0},
        UpdateCase{"Maintenance",
                   [](FlowsTest& fixture) {
                     fixture.publish([](json& m) {
                       m["maintenance_mode"] = true;
                       m["maintenance_message"] = "Back at noon";
                     });
                   },
                   "server is in maintenance mode: Back at noon",
                   {"statusUpdate Downloading update...", "statusUpdate Update failed",
                    "downloadFailed server is in maintenance mode: Back at noon"},
                   {"ERROR Update failed: server is in maintenance mode: Back at noon"},
                   0}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(FlowsTest, SuccessfulUpdateInstallsAndReportsRisingProgress) {
  start();
  ASSERT_TRUE(app_->DownloadUpdate());
  expectInstalled();
  EXPECT_EQ(readFile(install_ / "version.txt"), "1.4.0");

  double last = 0;
  // Makes sure that the loop saw a report at all, as its checks would pass on an empty list.
  int reports = 0;
  for (const auto& event : shell_->events()) {
    if (event.name != "downloadProgress") continue;
    ++reports;
    const json& payload = *event.payload;
    ASSERT_TRUE(payload["percent"].is_number()) << payload;
    ASSERT_TRUE(payload["speedBytes"].is_number()) << payload;
    ASSERT_TRUE(payload["etaSeconds"].is_number()) << payload;
    // Equal values are allowed, since two reports may come without a change in the percentage, but
    // the bar must not go back.
    EXPECT_GE(payload["percent"].get<double>(), last);
    last = payload["percent"].get<double>();
  }
  EXPECT_GE(reports, 1);
  // The final report must reach exactly 100, not merely come near it.
  EXPECT_EQ(last, 100.0);
  EXPECT_EQ(app_->GetStatus()["status"], "Update complete!");
}

TEST_F(FlowsTest, ALimitSetDuringTheDownloadShowsInItsProgressFromThenOn) {
  throttlePackage();
  start();
  // Set from the download's own thread right after its first report has gone, so the reports
  // before and after the change are known exactly.
  std::atomic<bool> changed = false;
  // Events arrive by their described name, and the exchange lets only the first report set the
  // limit. The call is made from inside the shell's callback, so it also shows that setting a
  // limit there does not block the download.
  shell_->onEmit = [&](const std::string& described) {
    if (described == "downloadProgress" && !changed.exchange(true)) {
      ASSERT_TRUE(app_->SetDownloadSpeedLimit(250));
    }
  };
  ASSERT_TRUE(app_->DownloadUpdate());
  expectInstalled();

  std::vector<double> limits;
  for (const auto& event : shell_->events()) {
    if (event.name == "downloadProgress") limits.push_back((*event.payload)["limitMBps"]);
  }
  // At least one report on each side of the change is needed. This also makes the begin() + 1
  // below valid.
  ASSERT_GE(limits.size(), 2u);
  EXPECT_EQ(limits.front(), 0);
  EXPECT_TRUE(std::all_of(limits.begin() + 1, limits.end(), [](double l) { return l == 250; }))
      << ::testing::PrintToString(limits);
  // The setting is in units of 1048576 bytes: 250 * 1048576 = 262144000 bytes a second.
  EXPECT_EQ(app_->downloadRateLimit(), 262'144'000);
  // The limit is written to the configuration as well, in the unit the player entered.
  EXPECT_EQ(json::parse(readFile(folder_ / "launcher_config.json"))["download_speed_limit_mbps"],
            250);
}

TEST_F(FlowsTest, SignedBuildShowsTheRefusalOfAnUnsignedReleaseAndInstallsASignedOne) {
  const test::TestSigningKey studio;
  // Must come before start(), which hands the keys to the App. With a key present the manifest
  // needs a signature, and none is served yet, so the host answers 404.
  releaseKeys_ = {studio.publicKey()};
  start();
  const std::string signaturePath = std::string(kManifestPath) + ".minisig";
  const std::string refusal =
      "failed to fetch manifest: manifest signature refused: signature is missing: " +
      host_.httpUrl(signaturePath) + " answered with status 404";

  // All three flows fetch the same manifest, so each one must end with the same refusal and then
  // tell it in its own events and its own log line.
  const Result<> check = app_->CheckForUpdates();
  const Result<> update = app_->DownloadUpdate();
  const Result<bool> verified = app_->VerifyGameFiles();

  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().text(), refusal);
  ASSERT_FALSE(update);
  ASSERT_FALSE(verified);
  expectLines(events(),
              {"statusUpdate Checking for updates...", "statusUpdate Update check failed",
               "statusUpdate Downloading update...", "statusUpdate Update failed",
               "downloadFailed " + refusal, "statusUpdate Verifying game files...", "verifyStarted",
               "statusUpdate Verification failed", "verifyFailed " + refusal});
  EXPECT_TRUE(containsInOrder(
      logged(), {"ERROR Update check failed: " + refusal, "ERROR Update failed: " + refusal,
                 "ERROR Game files verification failed: " + refusal}));
  // The refusal comes before the package is requested, and nothing is recorded as installed.
  EXPECT_TRUE(host_.requestsFor(kPackagePath).empty());
  EXPECT_FALSE(fs::exists(install_ / "version.txt"));

  // The signature has to cover the exact bytes served. Rebuilding the manifest gives them again,
  // because it is made from the same stored package and the JSON library writes object keys in
  // sorted order.
  host_.serve(signaturePath,
              studio.sign(release_.manifest(host_.httpUrl(kPackagePath), package_).dump(),
                          signature::DocumentKind::GameManifest));
  ASSERT_TRUE(app_->DownloadUpdate());
  expectInstalled();
}

TEST_F(FlowsTest, NetworkLossPausesAndResumeStartsTheUpdateAgain) {
  // The manifest can still be fetched and only the package's address refuses the connection. That
  // is treated as a lost network, unlike a server that answers with an error status, which fails
  // the update.
  publish([](json& m) { m["download_url"] = refusedUrl("/game.zip"); });
  start();
  ::testing::internal::CaptureStdout();
  const Result<> lost = app_->DownloadUpdate();
  ::testing::internal::GetCapturedStdout();

  // A lost connection is not a failure for the caller: the call succeeds and the state is left as
  // paused.
  ASSERT_TRUE(lost) << lost.error().text();
  // A refused connection may still have reported its first tick; the resumed update must report.
  expectLines(withoutProgress(events()),
              {"statusUpdate Downloading update...",
               "statusUpdate Connection lost - Download paused", "networkLost"});
  EXPECT_TRUE(app_->downloadPaused());
  EXPECT_TRUE(containsInOrder(logged(), {"WARN Network connection lost, auto-pausing download"}));

  // The connection is back; the page's play button asks to resume.
  publish();
  app_->ResumeDownload();
  EXPECT_FALSE(app_->downloadPaused());
  // ResumeDownload() returns while the update is still running, so its end has to be waited for.
  ASSERT_TRUE(eventually([&] { return sawEvent("updateComplete"); }));
  const std::vector<std::string> told = events();
  // Counted from the end, the last three lines are the progress, "Update complete!" and
  // "updateComplete", so this is the resumed run's own report and not one from the lost attempt.
  EXPECT_EQ(told.end()[-3], "progress...");
  expectLines(withoutProgress(told), {"statusUpdate Downloading update...",
                                      "statusUpdate Connection lost - Download paused",
                                      "networkLost", "statusUpdate Downloading update...",
                                      "statusUpdate Update complete!", "updateComplete"});
  expectInstalled();

  // Resuming again, or resuming with no lost update, starts nothing.
  app_->ResumeDownload();
  // That nothing happens cannot be waited for, so the test allows time for a wrongly started
  // update to reach the host.
  std::this_thread::sleep_for(100ms);
  // One fetch by the lost update and one by the resumed one. A third would mean that the second
  // resume started something.
  EXPECT_EQ(host_.requestsFor(kManifestPath).size(), 2u);
}

TEST_F(FlowsTest, CancelEndsTheRunningDownloadWithoutAFailure) {
  throttlePackage();
  start();
  // DownloadUpdate() returns only when the update has ended, so it needs a thread of its own for a
  // cancel to come in between.
  auto update = std::async(std::launch::async, [&] { return app_->DownloadUpdate(); });
  ASSERT_TRUE(eventually([&] { return sawEvent("progress..."); }));
  app_->CancelDownload();

  ::testing::internal::CaptureStdout();
  const Result<> result = update.get();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(result) << result.error().text();
  // Reports already under way may still arrive after the cancel (also between a report's two
  // events); nothing else may.
  std::vector<std::string> told = events();
  ASSERT_GE(told.size(), 2u);
  EXPECT_EQ(told[1], "progress...");
  std::erase(told, "progress...");
  // Folding drops a report's status only when it directly follows the report. If
  // "downloadCancelled" slips between them, that status remains as a line. The first line of this
  // text belongs to the start of the update and is kept; later ones are removed.
  std::erase_if(told, [first = true](const std::string& line) mutable {
    const bool laterReport = !first && line == "statusUpdate Downloading update...";
    first = false;
    return laterReport;
  });
  expectLines(told, {"statusUpdate Downloading update...", "downloadCancelled",
                     "statusUpdate Download cancelled"});
  // The cancel is used up when the update ends, so it cannot reach over to the next one.
  EXPECT_FALSE(app_->downloadCancelled());
  EXPECT_EQ(app_->GetStatus()["progress"], 0.0);
  EXPECT_FALSE(fs::exists(install_ / "version.txt"));
}

TEST_F(FlowsTest, CancelBeforeTheDownloadBeginsIsNotLost) {
  // The cancel comes while the update looks for a running game, before a byte is fetched.
  std::atomic<bool> cancelled = false;
  // Runs on the update's own thread, inside the first status it sends. The same status returns
  // with later progress reports, and the exchange keeps it from cancelling again. What is tested
  // is that the update's beginning does not wipe out a cancel already made.
  shell_->onEmit = [&](const std::string& described) {
    if (described == "statusUpdate Downloading update..." && !cancelled.exchange(true)) {
      app_->CancelDownload();
    }
  };
  start();
  ::testing::internal::CaptureStdout();
  const Result<> result = app_->DownloadUpdate();
  ::testing::internal::GetCapturedStdout();
  // A cancel by the player counts as an ordinary end, so the result carries no error.
  EXPECT_TRUE(result) << result.error().text();
  EXPECT_EQ(app_->GetStatus()["status"], "Download cancelled");
  EXPECT_FALSE(sawEvent("updateComplete"));
  EXPECT_FALSE(fs::exists(install_ / "version.txt"));
}

// Every point of an update where the screen offers its cancel button (from the first progress
// report until the update has ended): the cancel ends the update as cancelled, leaves the install
// as it was with nothing of the update but a download to continue, and the next click installs.
TEST_F(FlowsTest, CancelAtEveryPointTheScreenOffersItLeavesTheInstallAsItWas) {
  // A case names its moment in one of two ways: by an event, or by a condition that is polled when
  // no event marks the point. The other function stays empty, and the loop tests each before using
  // it.
  struct Case {
    const char* name;
    // Brings the host (and the install) to the point; the update starts after it.
    std::function<void(FlowsTest&)> arrange;
    // On the update's own thread: true at the event where the player's cancel comes. Empty: the
    // cancel comes once `ready` holds.
    std::function<bool(FlowsTest&, const std::string& described)> cancelAt;
    std::function<bool(FlowsTest&)> ready;
  };
  // The hook receives only an event's described name, not its payload, so the percentage is taken
  // from the status.
  const auto progressShown = [](FlowsTest& fixture) {
    return fixture.app_->GetStatus()["progress"].get<double>();
  };
  const std::vector<Case> cases = {
      {"connecting to the package's host",
       [](FlowsTest& fixture) {
         // The delay is far longer than the 30 s the loop allows, so the update can end in time
         // only if the cancel breaks off the waiting request.
         fixture.host_.set(kPackagePath, Route{.body = fixture.package_, .delay = 10min});
       },
       [](FlowsTest&, const std::string& described) { return described == "downloadProgress"; },
       {}},
      {"downloading",
       [](FlowsTest& fixture) { fixture.throttlePackage(); },
       [&](FlowsTest& fixture, const std::string& described) {
         // Other events count as 0. Only a report strictly between 0 and 100 cancels, which leaves
         // out both the connecting and the unpacking that other cases cover.
         const double shown = described == "downloadProgress" ? progressShown(fixture) : 0;
         return shown > 0 && shown < 100;
       },
       {}},
      {"continuing a download cut short",
       [&](FlowsTest& fixture) {
         // An earlier run's download, cancelled half way, left its bytes and their journal.
         fixture.throttlePackage();
         fixture.shell_->onEmit = [&fixture, &progressShown,
                                   done = false](const std::string& described) mutable {
           // Cancels once, at the first report that shows half or more, so that real bytes are
           // left for the next run to continue from.
           if (!done && described == "downloadProgress" && progressShown(fixture) >= 50) {
             done = true;
             fixture.app_->CancelDownload();
           }
         };
         fixture.start();
         ::testing::internal::CaptureStdout();
         ASSERT_TRUE(fixture.app_->DownloadUpdate());
         ::testing::internal::GetCapturedStdout();
         // Without the journal the case would silently test an ordinary download from the
         // beginning.
         ASSERT_TRUE(fs::exists(fixture.install_ / ".vaelmoor-download/update.journal"));
         fixture.app_->shutdown(fixture.shell_);
         fixture.app_.reset();
         // The new recorder has no hook, and it keeps this first run's events out of the checks
         // made on the second.
         fixture.shell_ = std::make_shared<RecordingShell>();
       },
       [](FlowsTest&, const std::string& described) { return described == "downloadProgress"; },
       {}},
      {"the pause before a retry",
       [](FlowsTest& fixture) {
         // Read when the App is started, so it has to be set in this step. With a pause built from
         // hours, an update that slept through the cancel would miss the 30 s bound.
         fixture.backoffUnit_ = 1h;
         fixture.host_.setSequence(kPackagePath,
                                   {Route{.status = 503}, Route{.body = fixture.package_}});
       },
       {},
       [](FlowsTest& fixture) {
         // No event marks the pause, so the log line written when it begins is looked for instead.
         return std::ranges::any_of(fixture.logged(), [](const std::string& line) {
           return line.starts_with("WARN Download failed, retrying in ");
         });
       }},
      {"fetching a partial update's entries",
       [](FlowsTest& fixture) {
         // 1.4.0 installed; 1.5.0 changes one file of three, so only its entry is fetched.
         fixture.release_.files["data/c.pak"] = noise(512 * 1024);
         fixture.publish();
         fixture.start();
         ASSERT_TRUE(fixture.app_->DownloadUpdate());
         fixture.app_->shutdown(fixture.shell_);
         fixture.app_.reset();
         fixture.shell_ = std::make_shared<RecordingShell>();
         // The changed entry is about 200 KiB of noise. At 8 KiB each 25 ms it takes around 25
         // steps, or 625 ms, which leaves time for the cancel to meet it under way.
         fixture.release_.files["data/a.pak"] = noise(200 * 1024) + "changed";
         fixture.publish([&](json& manifest) {
           manifest["version"] = "1.5.0";
           manifest["package_size_bytes"] = fixture.package_.size();
         });
         fixture.host_.set(
             kPackagePath,
             Route{.body = fixture.package_, .throttleBytes = 8 * 1024, .throttleInterval = 25ms});
       },
       [](FlowsTest& fixture, const std::string& described) {
         // A request with a range shows that the update really fetches parts of the package, so
         // the cancel does not come during a full download.
         return described == "downloadProgress" &&
                std::ranges::any_of(fixture.host_.requestsFor(kPackagePath),
                                    [](const auto& request) { return !request.range.empty(); });
       },
       {}},
      {"unpacking the downloaded package",
       {},
       [&](FlowsTest& fixture, const std::string& described) {
         // At 100 the bytes are all there and only the installing remains.
         return described == "downloadProgress" && progressShown(fixture) >= 100;
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    removeAllQuietly(install_);
    fs::create_directories(install_);
    // Earlier cases change the backoff, the shell and the release's files. Each is put back before
    // publishing, so the cases do not depend on their order.
    backoffUnit_ = 10ms;
    shell_ = std::make_shared<RecordingShell>();
    app_.reset();
    release_ = Release{};
    publish();
    if (c.arrange) c.arrange(*this);
    // Taken after the case is arranged, because two of them leave something on purpose: one a
    // half-finished download, the other a complete 1.4.0.
    const auto installedBefore = test::snapshotTree(install_);
    std::atomic<bool> cancelled = false;
    if (c.cancelAt) {
      // Set before the start, so that no report is missed. The flag is tested first, so the case
      // is not asked again once the cancel has been made.
      shell_->onEmit = [&](const std::string& described) {
        if (!cancelled && c.cancelAt(*this, described)) {
          cancelled = true;
          app_->CancelDownload();
        }
      };
    }
    start();

    ::testing::internal::CaptureStdout();
    auto update = std::async(std::launch::async, [&] { return app_->DownloadUpdate(); });
    if (c.ready) {
      // This branch cancels from the test's thread, as there is no event to hang the cancel on.
      ASSERT_TRUE(eventually([&] { return c.ready(*this); }, 20s));
      cancelled = true;
      app_->CancelDownload();
    }
    // Bounded: an update that ignored the cancel would otherwise hold the test for good.
    const bool ended = update.wait_for(30s) == std::future_status::ready;
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended) << "the update went on after the cancel";
    const Result<> result = update.get();
    // An update that ended before the case's moment was not cancelled at all, and the checks below
    // would then say nothing about that moment.
    ASSERT_TRUE(cancelled.load()) << "the update never reached the point";
    EXPECT_TRUE(result) << result.error().text();
    EXPECT_EQ(app_->GetStatus()["status"], "Download cancelled");
    EXPECT_TRUE(sawEvent("downloadCancelled"));
    EXPECT_FALSE(sawEvent("updateComplete"));
    EXPECT_FALSE(sawEvent("downloadFailed"));

    // The install as it was; beside it only the launcher's log and a download to continue.
    auto installedAfter = test::snapshotTree(install_);
    // Takes out what may be new: the log, and the partial package with its journal. The step after
    // it takes out files whose content is as before. Whatever is left was added or altered by the
    // cancelled update, and each such file is reported by name.
    std::erase_if(installedAfter, [&](const auto& file) {
      const std::string& path = file.first;
      return path.starts_with("logs/") || path == ".vaelmoor-download/update.zip" ||
             path == ".vaelmoor-download/update.journal";
    });
    std::erase_if(installedAfter, [&](const auto& file) {
      return installedBefore.contains(file.first) && installedBefore.at(file.first) == file.second;
    });
    for (const auto& [path, bytes] : installedAfter) ADD_FAILURE() << "changed or left: " << path;
    for (const std::string& name : test::entryNames(install_)) {
      EXPECT_FALSE(name.starts_with(".vaelmoor-install-")) << name;
    }

    // The next click starts a download of its own, which installs the release.
    host_.serve(kPackagePath, package_);
    // Without this the hook of the finished case would still be called during the next download.
    // The package is served plainly again for the same reason: delays and error answers belonged
    // to the case.
    shell_->onEmit = nullptr;
    auto next = std::async(std::launch::async, [&] { return app_->DownloadUpdate(); });
    // Bounded as well, so a cancelled update that still held something would fail the test here
    // and not hang it.
    ASSERT_EQ(next.wait_for(30s), std::future_status::ready);
    const Result<> installed = next.get();
    ASSERT_TRUE(installed) << installed.error().text();
    EXPECT_TRUE(sawEvent("updateComplete"));
    expectInstalled();
    app_->shutdown(shell_);
    app_.reset();
  }
}

TEST_F(FlowsTest, APauseEndsWithACancelAndNeverHoldsUpTheNextDownload) {
  struct Case {
    const char* name;
    std::function<void(FlowsTest&)> arrange;
  };
  const std::vector<Case> cases = {
      {"paused, then cancelled, during a download",
       [](FlowsTest& fixture) {
         // The update is awaited inside the case, so the next download begins after this one has
         // ended and does not join it.
         auto first =
             std::async(std::launch::async, [&] { return fixture.app_->DownloadUpdate(); });
         ASSERT_TRUE(eventually([&] { return fixture.sawEvent("progress..."); }));
         fixture.app_->PauseDownload();
         fixture.app_->CancelDownload();
         // The cancel clears the pause itself, before the update's thread has ended.
         EXPECT_FALSE(fixture.app_->downloadPaused());
         ::testing::internal::CaptureStdout();
         const Result<> cancelled = first.get();
         ::testing::internal::GetCapturedStdout();
         ASSERT_TRUE(cancelled) << cancelled.error().text();
         ASSERT_EQ(fixture.app_->GetStatus()["status"], "Download cancelled");
       }},
      {"paused with no download running",
       [](FlowsTest& fixture) { fixture.app_->PauseDownload(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    removeAllQuietly(install_);
    fs::create_directories(install_);
    // Slows the package, so that the first case can pause and cancel while it is still arriving.
    throttlePackage();
    shell_ = std::make_shared<RecordingShell>();
    start();
    c.arrange(*this);

    auto next = std::async(std::launch::async, [&] { return app_->DownloadUpdate(); });
    // Waits for the event and not for the future, because waiting on the future of a paused
    // download would not return.
    const bool completed = eventually([&] { return sawEvent("updateComplete"); });
    // A download left paused would never end: let it go, so that the test can.
    if (!completed) app_->ResumeDownload();
    EXPECT_TRUE(completed) << ::testing::PrintToString(events());
    ASSERT_TRUE(next.get());
    expectInstalled();
    app_->shutdown(shell_);
    app_.reset();
  }
}

TEST_F(FlowsTest, SecondUpdateJoinsTheRunningOneAndSharesItsResult) {
  throttlePackage();
  start();
  auto first = std::async(std::launch::async, [&] { return app_->DownloadUpdate(); });
  // The second call must meet an update that is already running, or it would start one of its own.
  ASSERT_TRUE(eventually([&] { return sawEvent("progress..."); }));
  auto second = std::async(std::launch::async, [&] { return app_->DownloadUpdate(); });

  const Result<> one = first.get();
  const Result<> two = second.get();
  ASSERT_TRUE(one) << one.error().text();
  ASSERT_TRUE(two) << two.error().text();
  expectLines(events(), {"statusUpdate Downloading update...", "progress...",
                         "statusUpdate Update complete!", "updateComplete"});
  // One request each for the manifest and the package shows that the second caller waited for the
  // first update's result. Two updates one after the other could also both have succeeded.
  EXPECT_EQ(host_.requestsFor(kManifestPath).size(), 1u);
  EXPECT_EQ(host_.requestsFor(kPackagePath).size(), 1u);
  expectInstalled();
}

TEST_F(FlowsTest, LateSecondUpdateCannotUndoTheCancelOfTheRunningOne) {
  throttlePackage();
  // The running update is held inside a progress report, so that it is still running when the
  // second call comes, however quickly it would end after the cancel.
  std::promise<void> release;
  // The hook is kept in a std::function, which needs a copyable callable. A shared_future can be
  // copied and a plain future cannot.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding = false;
  shell_->onEmit = [&, released](const std::string& described) {
    // Only the first report waits; the exchange lets later ones through. The flag is raised just
    // before the wait, which tells the test that the update is being held.
    if (described.starts_with("downloadProgress") && !holding.exchange(true)) released.wait();
  };
  start();
  auto first = std::async(std::launch::async, [&] { return app_->DownloadUpdate(); });
  ASSERT_TRUE(eventually([&] { return holding.load(); }));
  // The order is the point of the test: the cancel is made while the update is held, and the
  // second call comes after it. If that call cleared the cancel on joining, the released update
  // would go on and install.
  app_->CancelDownload();
  auto second = std::async(std::launch::async, [&] { return app_->DownloadUpdate(); });
  // Time for the second call to meet the running one; it cannot end before the release.
  std::this_thread::sleep_for(1s);
  release.set_value();

  ::testing::internal::CaptureStdout();
  const Result<> one = first.get();
  const Result<> two = second.get();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(one) << one.error().text();
  EXPECT_TRUE(two) << two.error().text();
  EXPECT_EQ(app_->GetStatus()["status"], "Download cancelled");
  EXPECT_FALSE(sawEvent("updateComplete"));
  // A second fetch of the manifest would mean that the late call ran an update of its own.
  EXPECT_EQ(host_.requestsFor(kManifestPath).size(), 1u);
  EXPECT_FALSE(fs::exists(install_ / "version.txt"));
}

TEST_F(FlowsTest, VerificationIsRefusedDuringAnUpdateAndAnUpdateDuringARepair) {
  throttlePackage();
  start();
  auto update = std::async(std::launch::async, [&] { return app_->DownloadUpdate(); });
  ASSERT_TRUE(eventually([&] { return sawEvent("progress..."); }));
  // The refusal comes at once, without waiting for the update, and no verification event is sent,
  // as the check after the update shows.
  const Result<bool> refusedVerify = app_->VerifyGameFiles();
  ASSERT_FALSE(refusedVerify);
  EXPECT_EQ(refusedVerify.error().text(),
            "cannot verify game files while an update or a verification is running");
  ASSERT_TRUE(update.get());
  EXPECT_FALSE(sawEvent("verifyStarted"));

  // Damages a file after the update, so that verification has to repair it. The package is still
  // throttled, which keeps the repair running long enough for the next call.
  writeFile(install_ / "data/b.pak", "damaged");
  auto repair = std::async(std::launch::async, [&] { return app_->VerifyGameFiles(); });
  ASSERT_TRUE(eventually(
      [&] { return sawEvent("statusUpdate Repairing game files: downloading fresh copy..."); }));
  // Counts raw events, so it can serve as an index into the list read after the refused call.
  const auto before = shell_->events().size();
  const Result<> refusedUpdate = app_->DownloadUpdate();
  ASSERT_FALSE(refusedUpdate);
  EXPECT_EQ(refusedUpdate.error().text(), "cannot update while the game files are being verified");
  const auto during = shell_->events();
  // From here on only the repair may speak. The refused update must not send its own "Downloading
  // update..." or "downloadFailed", which would replace the repair's texts on the screen.
  for (std::size_t i = before; i < during.size(); ++i) {
    EXPECT_TRUE(during[i].name == "statusUpdate" &&
                during[i].payload->get<std::string>().starts_with("Repairing"))
        << describe(during[i]);
  }
  const Result<bool> repaired = repair.get();
  ASSERT_TRUE(repaired) << repaired.error().text();
  EXPECT_TRUE(*repaired);
  expectInstalled();
}

// --- verification and repair ------------------------------------------------------------------

TEST_F(FlowsTest, VerificationOfAnIntactInstallResetsTheStatusAfterwards) {
  start();
  ASSERT_TRUE(app_->DownloadUpdate());
  // A raw count, because waitForEvents() below counts raw events as well.
  const auto before = shell_->events().size();

  const Result<bool> verified = app_->VerifyGameFiles();
  ASSERT_TRUE(verified) << verified.error().text();
  // False means that there was nothing to repair; the repair test expects true.
  EXPECT_FALSE(*verified);
  // Four events belong to the call itself. The fifth is the status reset, which comes 150 ms later
  // from another thread.
  ASSERT_TRUE(shell_->waitForEvents(before + 5));
  auto all = events();
  // The update's four folded lines are "Downloading update...", "progress...", "Update complete!"
  // and "updateComplete".
  all.erase(all.begin(), all.begin() + 4);  // the update's own
  expectLines(all,
              {"statusUpdate Verifying game files...", "verifyStarted",
               "statusUpdate All files verified", "verifyComplete", "statusUpdate Ready to play"});
  EXPECT_TRUE(containsInOrder(logged(), {"INFO Starting game files verification",
                                         "INFO Game files verification completed successfully"}));
}

TEST_F(FlowsTest, DamagedInstallIsRepairedWithTheEnginesTextsShownAndLogged) {
  start();
  ASSERT_TRUE(app_->DownloadUpdate());
  // Another content under the same path no longer fits the manifest's digest, which is what makes
  // verification fetch the file again.
  writeFile(install_ / "data/b.pak", "damaged");
  shell_ = std::make_shared<RecordingShell>();
  // The App keeps the shell it started with; record from here on through a fresh App.
  app_->shutdown(nullptr);
  start();

  const Result<bool> repaired = app_->VerifyGameFiles();
  ASSERT_TRUE(repaired) << repaired.error().text();
  EXPECT_TRUE(*repaired);
  expectInstalled();
  // The call accounts for seven events and the delayed "Ready to play" is the eighth, so the list
  // is complete only after this wait.
  ASSERT_TRUE(shell_->waitForEvents(8));
  expectLines(events(),
              {"statusUpdate Verifying game files...", "verifyStarted",
               "statusUpdate Repairing game files: downloading fresh copy...",
               "statusUpdate Repairing game files: downloading fresh copy...",
               "statusUpdate Repairing game files: applying files...",
               "statusUpdate Game files repaired", "verifyComplete", "statusUpdate Ready to play"});
  EXPECT_TRUE(containsInOrder(logged(), {"INFO Starting game files verification",
                                         "INFO Repairing game files: downloading fresh copy...",
                                         "INFO Repairing game files: downloading fresh copy...",
                                         "INFO Repairing game files: applying files...",
                                         "INFO Game files verification completed successfully"}));
}

TEST_F(FlowsTest, VerificationWithoutTheManifestFailsAndKeepsItsStatus) {
  host_.set(kManifestPath, Route{.status = 503});
  start();
  const Result<bool> result = app_->VerifyGameFiles();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "failed to fetch manifest: manifest fetch returned status 503");
  // Waits 300 ms, twice the reset time, to show that a failed verification starts no reset and
  // that its message stays on the screen.
  std::this_thread::sleep_for(options().durations.verifyReset * 2);
  expectLines(
      events(),
      {"statusUpdate Verifying game files...", "verifyStarted", "statusUpdate Verification failed",
       "verifyFailed failed to fetch manifest: manifest fetch returned status 503"});
  EXPECT_EQ(app_->GetStatus()["status"], "Verification failed");
  EXPECT_TRUE(containsInOrder(
      logged(), {"ERROR Game files verification failed: failed to fetch manifest: manifest fetch "
                 "returned status 503"}));
}

TEST_F(FlowsTest, StatusResetAfterVerificationKeepsAStatusSetSinceThen) {
  start();
  ASSERT_TRUE(app_->DownloadUpdate());
  fs::copy_file(FAKE_GAME_PATH, install_ / gameExe_);
  // The game has to outlast the waiting below, or "Ready to play" could come from its end and not
  // from the reset.
  writeFile(install_ / "run_ms", "3000");

  // The verification arms a reset for 150 ms later, and the launch follows at once, so the status
  // has changed by the time the reset is due. The test then waits 3 * 150 = 450 ms and expects the
  // game's status to be untouched.
  ASSERT_TRUE(app_->VerifyGameFiles());
  ASSERT_TRUE(app_->LaunchGame());
  ASSERT_TRUE(eventually([&] { return app_->GetStatus()["status"] == "Game running..."; }));
  std::this_thread::sleep_for(options().durations.verifyReset * 3);
  EXPECT_EQ(app_->GetStatus()["status"], "Game running...")
      << "the reset after a verification must not hide a game that runs";
}

// --- the game --------------------------------------------------------------------------------

TEST_F(FlowsTest, GameRunsFromTheInstallDirectoryWhileTheWindowIsHidden) {
  fs::copy_file(FAKE_GAME_PATH, install_ / gameExe_);
  writeFile(install_ / "run_ms", "1500");
  start();

  ASSERT_TRUE(app_->LaunchGame());
  // The window is already hidden when the call returns, so this needs no waiting.
  EXPECT_EQ(shell_->requests(), std::vector<std::string>{"Hide"});
  // The file comes from the fake game itself, so from here on a real process is running for the
  // update check to find.
  ASSERT_TRUE(eventually([&] { return fs::exists(install_ / "started.txt"); }));

  // While it runs an update is refused.
  const Result<> blocked = app_->DownloadUpdate();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), kGameRunningText);
  EXPECT_TRUE(containsInOrder(logged(), {"WARN Download blocked: Game is currently running"}));

  ASSERT_TRUE(eventually([&] { return sawEvent("statusUpdate Ready to play"); }));
  expectLines(events(),
              {"statusUpdate Launching game...", "statusUpdate Game running...",
               "statusUpdate Update blocked: Game is running",
               std::string("gameRunningError ") + kGameRunningText, "statusUpdate Ready to play"});
  // After the game ends the window is shown, unminimised and placed on top for a short time. The
  // "off" must follow, or the launcher would stay above other windows.
  EXPECT_EQ(shell_->requests(), (std::vector<std::string>{"Hide", "Show", "Unminimise",
                                                          "AlwaysOnTop on", "AlwaysOnTop off"}));
  // The monitor logs last, after the status it sets.
  EXPECT_TRUE(eventually([&] {
    return containsInOrder(logged(), {"INFO Launching game", "INFO Game started successfully",
                                      "INFO Game closed, launcher restored"});
  }));

  std::istringstream started(readFile(install_ / "started.txt"));
  std::string workingDir;
  int argc = 0;
  pid_t session = 0;
  // Extraction stops at white space, so this reads the three values in the order the fake game
  // wrote them and relies on a folder path without spaces.
  started >> workingDir >> argc >> session;
  EXPECT_EQ(fs::path(workingDir), install_);
  // The count includes the program's own name.
  EXPECT_EQ(argc, 1) << "started without arguments";
  // getsid(0) is the session of this test, and so of the launcher. A game in another session is
  // not tied to the launcher's terminal.
  EXPECT_NE(session, ::getsid(0)) << "the game has a session of its own";
}

TEST_F(FlowsTest, MissingGameIsReportedAndTheWindowStays) {
  start();
  const Result<> result = app_->LaunchGame();
  ASSERT_FALSE(result);
  const std::string path = (install_ / gameExe_).string();
  EXPECT_EQ(result.error().text(), "game executable not found: " + path);
  expectLines(events(), {"statusUpdate Launching game...", "statusUpdate Launch failed"});
  // The executable is looked for before the window is hidden, so a failed launch leaves the player
  // with a visible launcher.
  EXPECT_TRUE(shell_->requests().empty());
  EXPECT_TRUE(containsInOrder(logged(),
                              {"ERROR Failed to launch game: game executable not found: " + path}));
}

// --- exceptions that escape a step -----------------------------------------------------------

// What a step may throw that no flow expects: a file system error, a failed allocation, a JSON
// error. The shell is the one step a test can make throw; the guards must not care which step.
std::exception_ptr filesystemError() {
  // An exception_ptr keeps the exception's real type, so the same case table can carry file
  // system, allocation and JSON errors.
  return std::make_exception_ptr(fs::filesystem_error("cannot read", fs::path("/games/data.pak"),
                                                      std::make_error_code(std::errc::io_error)));
}

std::string internalError(const std::exception_ptr& exception) {
  // Rethrowing is the only standard way to reach the text inside an exception_ptr. It needs a
  // non-null pointer to something derived from std::exception.
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return std::string("internal error: ") + e.what();
  }
}

TEST_F(FlowsTest, AThrowingStepEndsItsFlowAsAFailureAndFreesTheInstallDirectory) {
  struct Case {
    const char* name;
    // The shell call that throws. It is missing from the expected events, because a call that
    // throws is not recorded.
    std::string throwingCall;
    std::exception_ptr exception;
    std::function<Result<>(App&)> act;
    std::vector<std::string> events;  // "%e": the error's text
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"update",
       "downloadProgress",
       filesystemError(),
       [](App& app) { return app.DownloadUpdate(); },
       {"statusUpdate Downloading update...", "statusUpdate Update failed", "downloadFailed %e"},
       "ERROR Update failed: %e"},
      {"verification",
       "verifyStarted",
       std::make_exception_ptr(std::bad_alloc()),
       [](App& app) -> Result<> {
         // The table needs one result type for its three flows, so the answer is dropped and only
         // success or the error is passed on.
         const Result<bool> verified = app.VerifyGameFiles();
         if (!verified) return std::unexpected(verified.error());
         return {};
       },
       {"statusUpdate Verifying game files...", "statusUpdate Verification failed",
        "verifyFailed %e"},
       "ERROR Game files verification failed: %e"},
      {"update check",
       "updateAvailable",
       std::make_exception_ptr(json::parse_error::create(101, 1, "unexpected end", nullptr)),
       [](App& app) { return app.CheckForUpdates(); },
       {"statusUpdate Checking for updates...", "statusUpdate Update available: 1.4.0",
        "statusUpdate Update check failed"},
       "ERROR Update check failed: %e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    removeAllQuietly(install_);
    fs::create_directories(install_);
    shell_ = std::make_shared<RecordingShell>();
    start();
    const std::string error = internalError(c.exception);
    const auto filled = [&](std::string line) {
      // Puts the error's text in place of the first "%e"; a line without one is returned
      // unchanged. "downloadFailed %e" becomes "downloadFailed internal error: " followed by the
      // exception's own text.
      if (const auto at = line.find("%e"); at != std::string::npos) line.replace(at, 2, error);
      return line;
    };
    // Armed after the start and for one call only, so start-up cannot use it up and the update at
    // the end of the case meets a working shell.
    shell_->throwOnce(c.throwingCall, c.exception);

    const Result<> result = c.act(*app_);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), error);
    std::vector<std::string> expected;
    for (const std::string& line : c.events) expected.push_back(filled(line));
    expectLines(events(), expected);
    EXPECT_TRUE(containsInOrder(logged(), {filled(c.logged)}))
        << ::testing::PrintToString(logged());

    // Nothing holds the install directory any more: the next update runs.
    const Result<> next = app_->DownloadUpdate();
    EXPECT_TRUE(next) << next.error().text();
    // Looking at the last line, not just at the result, shows that the new update ran through to
    // its own end.
    EXPECT_EQ(events().back(), "updateComplete");
    app_->shutdown(shell_);
    app_.reset();
  }
}

TEST_F(FlowsTest, AThrowingStepOnABackgroundThreadIsLoggedAndTheLauncherRunsOn) {
  // Copied in once for all cases, as only the log is cleared between them. The order of the cases
  // therefore matters: the status reset case needs an update to install and installs it, so the
  // cases that also need one come before it.
  fs::copy_file(FAKE_GAME_PATH, install_ / gameExe_);
  writeFile(install_ / "run_ms", "0");
  struct Case {
    const char* name;
    // A name followed by a text picks out one status, as in "statusUpdate Ready to play", so the
    // earlier statuses of the same run pass undisturbed.
    std::string throwingCall;  // empty: the case arms the shell itself
    bool backgroundTasks;
    std::function<void(FlowsTest&)> act;
    std::string logged;  // "%e": the error's text
  };
  const std::vector<Case> cases = {
      {"start-up update check", "updateAvailable", true, [](FlowsTest&) {},
       "ERROR Update check failed: %e"},
      {"resumed update", "", false,
       [](FlowsTest& fixture) {
         fixture.publish([](json& m) { m["download_url"] = refusedUrl("/game.zip"); });
         // The retry lines go to standard output; capture them whatever the result, so that a
         // failure here still shows.
         ::testing::internal::CaptureStdout();
         const auto started = fixture.app_->DownloadUpdate();
         ::testing::internal::GetCapturedStdout();
         ASSERT_TRUE(started) << started.error().text();
         // Armed only now: the first attempt may report progress before its connection fails.
         fixture.shell_->throwOnce("downloadProgress", filesystemError());
         fixture.publish();
         fixture.app_->ResumeDownload();
       },
       "ERROR Update failed: %e"},
      {"game watch", "Show", false,
       [](FlowsTest& fixture) { ASSERT_TRUE(fixture.app_->LaunchGame()); },
       "ERROR Game watch stopped: %e"},
      {"status reset", "statusUpdate Ready to play", false,
       [](FlowsTest& fixture) {
         ASSERT_TRUE(fixture.app_->DownloadUpdate());
         ASSERT_TRUE(fixture.app_->VerifyGameFiles());
       },
       "ERROR Status reset stopped: %e"},
      {"signal watch", "Quit", true,
       [](FlowsTest& fixture) { writeFile(fixture.folder_ / ".update-signal", ""); },
       "ERROR Update signal watch stopped: %e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::exception_ptr exception = filesystemError();
    std::string expected = c.logged;
    // Each entry's log line must contain "%e", since the position found is used without a check.
    expected.replace(expected.find("%e"), 2, internalError(exception));
    shell_ = std::make_shared<RecordingShell>();
    // Armed before the start, because with background tasks on the first check may reach the shell
    // as soon as the App has started.
    if (!c.throwingCall.empty()) shell_->throwOnce(c.throwingCall, exception);
    start(c.backgroundTasks);

    c.act(*this);

    // The exception is thrown on another thread after the call has returned, so the line has to be
    // waited for.
    EXPECT_TRUE(eventually([&] { return containsInOrder(logged(), {expected}); }))
        << ::testing::PrintToString(logged());
    // The launcher is still there and still answers.
    EXPECT_TRUE(app_->GetStatus().contains("status"));
    app_->shutdown(shell_);
    app_.reset();
    // Clears only the log, so an error line from this case cannot satisfy the next one.
    removeAllQuietly(install_ / "logs");
  }
}

TEST_F(FlowsTest, AnInterruptedInstallIsFinishedBeforeTheGameCanStart) {
  // Killed while the files were moving: the marker is there, and the record already names the
  // published release.
  writeFile(install_ / ".vminstalling", "1.4.0");
  writeFile(install_ / "version.txt", "1.4.0");
  writeFile(install_ / ".vmversion", sha256Hex("1.4.0"));
  // The first check must fail, to show that the game stays locked while the install cannot be
  // finished.
  host_.set(kManifestPath, Route{.status = 500});
  start();
  // The App finds the marker while starting, before any check has run.
  EXPECT_EQ(app_->GetStatus()["status"], "Finishing interrupted install...");

  const Result<> refused = app_->LaunchGame();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kIncompleteInstallText);
  // The failed check has a status of its own here, one that still says the install is incomplete;
  // elsewhere it is "Update check failed".
  EXPECT_FALSE(app_->CheckForUpdates());
  expectLines(events(), {"statusUpdate Install incomplete - finish the update to play",
                         "statusUpdate Checking for updates...",
                         "statusUpdate Install incomplete - update check failed"});
  EXPECT_TRUE(containsInOrder(
      logged(),
      {"WARN The last game install did not finish; finishing it before the game can start",
       "WARN Launch refused: the game install is incomplete"}));

  publish();
  // Taken as a signed type for the iterator arithmetic below. It cuts off the lines of the failed
  // attempt, so only the new check is compared.
  const auto seen = static_cast<std::ptrdiff_t>(events().size());
  // The version record already names 1.4.0, which would otherwise mean "Up to date!". The marker
  // outranks it, and the same release is offered again.
  ASSERT_TRUE(app_->CheckForUpdates());
  const std::vector<std::string> all = events();
  expectLines({all.begin() + seen, all.end()},
              {"statusUpdate Checking for updates...",
               "statusUpdate Finishing interrupted install: 1.4.0", "updateAvailable 1.4.0"});
  ASSERT_TRUE(app_->DownloadUpdate());
  expectInstalled();
  // The marker goes with the completed update. Launching then fails for another reason, the
  // missing executable, which shows that the lock itself has been lifted.
  EXPECT_FALSE(fs::exists(install_ / ".vminstalling"));
  const Result<> launched = app_->LaunchGame();
  ASSERT_FALSE(launched) << "no game in this release";
  EXPECT_EQ(launched.error().text(),
            "game executable not found: " + (install_ / gameExe_).string());
}

// --- the launcher's own update ----------------------------------------------------------------

TEST_F(FlowsTest, LauncherUpdateIsAvailableWhenThePublishedVersionDiffers) {
  struct Case {
    const char* name;
    Route route;
    bool available;
  };
  // The expected answers follow from a plain comparison with 0.7.0: any other text counts as an
  // update, so an older version and one with a trailing space do too. An answer without a text
  // under "version" offers nothing. The 0.1.0 in the configuration plays no part.
  const std::vector<Case> cases = {
      {"same", {.body = R"({"version": "0.7.0"})"}, false},
      {"newer", {.body = R"({"version": "0.7.1"})"}, true},
      {"older", {.body = R"({"version": "0.6.9"})"}, true},
      {"trailing space", {.body = R"({"version": "0.7.0 "})"}, true},
      {"capital key", {.body = R"({"Version": "0.7.1"})"}, false},
      {"null", {.body = R"({"version": null})"}, false},
      {"number", {.body = R"({"version": 7})"}, false},
      {"array", {.body = R"(["0.7.1"])"}, false},
      {"not json", {.body = "<html>0.7.1</html>"}, false},
      {"not found", {.status = 404, .body = R"({"version": "0.7.1"})"}, false},
      {"slower than the limit", {.body = R"({"version": "0.7.1"})", .delay = 1500ms}, false},
      {"endless",
       {.body = R"({"version": ")", .framing = Route::Framing::Chunked, .endless = true},
       false},
      {"larger than any", {.body = std::string((1 << 20) + 1, ' ')}, false},
  };
  start();
  for (const Case& c : cases) {
    host_.set(kLauncherManifestPath, c.route);
    const Result<bool> available = app_->CheckLauncherUpdateAvailable();
    // An answer that is unusable, late or too large gives false and not an error, so the page
    // needs no failure handling for this check. The delayed case takes 1500 ms against a limit of
    // 500 ms.
    ASSERT_TRUE(available) << c.name;
    EXPECT_EQ(*available, c.available) << c.name;
  }
  // The check is silent: whatever the host answers, nothing is shown to the player.
  EXPECT_TRUE(shell_->events().empty());
  // Only the answers past the cap are logged, each with the cap named.
  const auto capPassed = [](const std::string& line) {
    return line.starts_with("WARN Launcher update check: GET ") &&
           line.contains(": launcher manifest exceeds its size limit of 1048576 bytes");
  };
  // The two are the endless answer and the body of (1 << 20) + 1 = 1048577 bytes, one byte over
  // the cap.
  EXPECT_EQ(std::ranges::count_if(logged(), capPassed), 2) << ::testing::PrintToString(logged());
}

// A release that failed its first start here is not offered again; a later one, or the same
// version with another package, is.
TEST_F(FlowsTest, TheLauncherReleaseRefusedHereIsNotOfferedAgain) {
  writeFile(folder_ / "launcher.refused",
            R"({"version":"0.7.1","release_sha256":"aa11","previous":"0.7.0","reason":"r"})");
  // The refused release must match in both parts. The second case keeps the version and changes
  // the digest, the third keeps the digest and changes the version, and both are offered.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"version": "0.7.1", "sha256": "aa11"})", false},
      {R"({"version": "0.7.1", "sha256": "bb22"})", true},
      {R"({"version": "0.7.2", "sha256": "aa11"})", true},
  };
  start();
  for (const auto& [manifest, available] : cases) {
    host_.set(kLauncherManifestPath, {.body = manifest});
    const Result<bool> answer = app_->CheckLauncherUpdateAvailable();
    ASSERT_TRUE(answer) << manifest;
    EXPECT_EQ(*answer, available) << manifest;
  }
}

TEST_F(FlowsTest, LauncherUpdaterIsStartedBesideTheLauncherWithItsThreeFlags) {
  start();
  // Nothing lies beside the launcher yet, so the first call has to report that before the script
  // is put there.
  const Result<> missing = app_->CheckForLauncherUpdates();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "VMUpdater not found. Please reinstall Vaelmoor.");

  const fs::path updater = folder_ / "VMUpdater";
  // The script writes its working directory and arguments to a temporary name and renames the file
  // when it is complete. The test waits for the final name to exist, so it cannot read a
  // half-written file.
  writeFile(
      updater,
      "#!/bin/sh\n"
      "{ pwd; for word in \"$@\"; do echo \"$word\"; done; } > \"$(dirname \"$0\")/ran.tmp\"\n"
      "mv \"$(dirname \"$0\")/ran.tmp\" \"$(dirname \"$0\")/ran.txt\"\n");
  // The script must be executable by its owner before the launcher tries to start it.
  fs::permissions(updater, fs::perms::owner_all);
  ASSERT_TRUE(app_->CheckForLauncherUpdates());
  ASSERT_TRUE(eventually([&] { return fs::exists(folder_ / "ran.txt"); }));
  // The first line shows that the updater inherits the launcher's working directory; the flags
  // follow in order, one on each line.
  EXPECT_EQ(readFile(folder_ / "ran.txt"),
            fs::current_path().string() + "\n--check\n--apply\n--silent\n");
  EXPECT_TRUE(shell_->requests().empty()) << "the launcher keeps running";
}

TEST_F(FlowsTest, LauncherUpdateThatEndsWithoutTheSwitchIsReportedWhenTheUpdaterExits) {
  // The real updater, beside the launcher under the name the launcher starts.
  fs::copy_file(UPDATER_PATH, folder_ / "VMUpdater");
  // The updater is a child process and inherits the environment, so both variables have to be set
  // before it is started.
  ASSERT_EQ(
      ::setenv("VMUPDATER_TEST_MANIFEST_URL", host_.httpUrl(kLauncherManifestPath).c_str(), 1), 0);
  // What this test publishes is unsigned, whatever keys the build was made with.
  ASSERT_EQ(::setenv("VMUPDATER_TEST_RELEASE_KEYS", "", 1), 0);
  // Size and digest are taken from the package handed in, so a case fails for the reason it was
  // built for and not over a mismatch in the manifest.
  const auto launcherManifest = [&](const std::string& packagePath, const std::string& package) {
    return json{{"product", "Vaelmoor Launcher"},
                {"version", "0.7.1"},
                {"url", host_.httpUrl(packagePath)},
                {"sha256", sha256Hex(package)},
                {"size", package.size()}}
        .dump();
  };
  struct Case {
    const char* name;
    std::string installedVersion;
    std::function<void(FlowsTest&)> publish;
    std::optional<std::string> error;  // the text the page's promise is rejected with
    std::string told;                  // the status text
    std::string logged;
  };
  // A valid zip whose size and digest agree with its manifest. It can be downloaded and opened,
  // and is refused only when the launcher executable is looked for inside it.
  const std::string withoutLauncher = *test::zipBytes({test::zipFile("README.txt", "no launcher")});
  const std::vector<Case> cases = {
      {"no newer version", "0.7.1",
       [&](FlowsTest& fixture) {
         fixture.host_.serve(kLauncherManifestPath,
                             launcherManifest("/downloads/launcher-0.7.1.zip", withoutLauncher));
       },
       std::nullopt, "Launcher updater ended (status 0): VMUpdater finished",
       "INFO Launcher updater ended (status 0): VMUpdater finished"},
      {"failed download", "0.7.0",
       [&](FlowsTest& fixture) {
         fixture.host_.serve(kLauncherManifestPath,
                             launcherManifest("/downloads/missing.zip", withoutLauncher));
         fixture.host_.set("/downloads/missing.zip", Route{.status = 404});
       },
       "Launcher updater ended (status 1): Error applying update: failed to download*",
       "Launcher updater ended (status 1): Error applying update: failed to download*",
       "ERROR Launcher updater ended (status 1): Error applying update: failed to download*"},
      {"bad package", "0.7.0",
       [&](FlowsTest& fixture) {
         fixture.host_.serve("/downloads/launcher-0.7.1.zip", withoutLauncher);
         fixture.host_.serve(kLauncherManifestPath,
                             launcherManifest("/downloads/launcher-0.7.1.zip", withoutLauncher));
       },
       "Launcher updater ended (status 1): Error applying update: launcher executable not found "
       "in update package",
       "Launcher updater ended (status 1): Error applying update: launcher executable not found "
       "in update package",
       "ERROR Launcher updater ended (status 1): Error applying update: launcher executable not "
       "found in update package"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The published version is 0.7.1 in each case. With 0.7.1 recorded here the updater ends with
    // status 0 and downloads nothing; with 0.7.0 it goes on to the package.
    writeFile(folder_ / "launcher.version", c.installedVersion);
    c.publish(*this);
    shell_ = std::make_shared<RecordingShell>();
    start();

    // The call answers once the updater has ended and the launcher is still running.
    const Result<> result = app_->CheckForLauncherUpdates();

    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_TRUE(lineMatches(result.error().text(), *c.error)) << result.error().text();
    } else {
      EXPECT_TRUE(result) << result.error().text();
    }
    // One status and nothing else: the updater's last words reach the player both when it ends
    // normally and when it fails.
    expectLines(events(), {"statusUpdate " + c.told});
    EXPECT_TRUE(containsInOrder(logged(), {c.logged})) << ::testing::PrintToString(logged());
    EXPECT_TRUE(shell_->requests().empty()) << "the launcher keeps running";
    app_->shutdown(shell_);
    app_.reset();
  }
  ::unsetenv("VMUPDATER_TEST_MANIFEST_URL");
  ::unsetenv("VMUPDATER_TEST_RELEASE_KEYS");
}

TEST_F(FlowsTest, StartupChecksForUpdatesAndQuitsWhenTheUpdaterSignals) {
  // With background tasks on, the first update check runs by itself, and the signal file is polled
  // as well.
  start(/*backgroundTasks=*/true);
  ASSERT_TRUE(eventually([&] { return sawEvent("updateAvailable 1.4.0"); }));
  expectLines(events(), {"statusUpdate Checking for updates...",
                         "statusUpdate Update available: 1.4.0", "updateAvailable 1.4.0"});
  // Five polling periods of 20 ms pass without a signal file, and the launcher must not ask the
  // shell for anything in that time.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(shell_->requests().empty());

  writeFile(folder_ / ".update-signal", "");
  ASSERT_TRUE(eventually([&] { return !shell_->requests().empty(); }, 2s));
  EXPECT_EQ(shell_->requests(), std::vector<std::string>{"Quit"});
  // The signal is removed when it is taken up, so the launcher started after the update does not
  // find it and quit again.
  EXPECT_FALSE(fs::exists(folder_ / ".update-signal"));
  EXPECT_TRUE(
      containsInOrder(logged(), {"INFO Update signal detected, closing launcher for update"}));

  // The watch has ended: a new signal is left alone.
  writeFile(folder_ / ".update-signal", "");
  std::this_thread::sleep_for(100ms);
  // Still the one "Quit" from before. The second file also stays in place, since nobody polls for
  // it any more.
  EXPECT_EQ(shell_->requests().size(), 1u);
  EXPECT_TRUE(fs::exists(folder_ / ".update-signal"));
}

}  // namespace
}  // namespace vm
