#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/refusing_port.h"
#include "updater_process.h"

namespace vm::updater_tool::test {
namespace {

// A loopback address where nothing listens.
std::string deadAddress() {
  return "http://127.0.0.1:" + std::to_string(vm::test::freeLoopbackPort()) + kManifestPath;
}

using CheckTest = LauncherFolderTest;

TEST_F(CheckTest, ReportsVersionsOrTheFailure) {
  const std::string head = "Checking for launcher updates...\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> versionFile;  // nullopt: no launcher.version
    vm::test::Route manifest;
    bool serverDown;
    int status;
    std::string out;  // for failures, the start of standard output
  };
  const auto manifest = [](const std::string& body, int status = 200) {
    vm::test::Route route;
    route.status = status;
    route.body = body;
    return route;
  };
  const std::string v080 = manifestJson("0.8.0", "http://127.0.0.1:1/p.zip", "", 10);
  const Case cases[] = {
      {"up to date with a CRLF record",
       {"--check"},
       "0.8.0\r\n",
       manifest(v080),
       false,
       0,
       head + "Current version: 0.8.0\nLatest version:  0.8.0\nLauncher is up to date!\n"},
      {"update available",
       {"--check"},
       "0.7.0",
       manifest(v080),
       false,
       0,
       head +
           "Current version: 0.7.0\nLatest version:  0.8.0\n\nUpdate available: 0.7.0 → 0.8.0\n"},
      {"an older release counts as an update",
       {"--check"},
       "0.9.0",
       manifest(v080),
       false,
       0,
       head +
           "Current version: 0.9.0\nLatest version:  0.8.0\n\nUpdate available: 0.9.0 → 0.8.0\n"},
      {"no launcher.version",
       {"--check"},
       std::nullopt,
       manifest(v080),
       false,
       1,
       head + "Error checking for updates: failed to get current version: launcher.version not "
              "found - launcher may not be properly installed\n"},
      {"server down",
       {"--check"},
       "0.7.0",
       manifest(v080),
       true,
       1,
       head + "Error checking for updates: failed to fetch manifest: GET "},
      {"404, and the install never starts",
       {"--check", "--apply"},
       "0.7.0",
       manifest("gone", 404),
       false,
       1,
       head + "Error checking for updates: failed to fetch manifest: server returned status 404\n"},
      {"quoted size",
       {"--check"},
       "0.7.0",
       manifest(R"({"version":"0.8.0","size":"1234"})"),
       false,
       1,
       head + "Error checking for updates: failed to fetch manifest: member \"size\" must be an "
              "integer, got string\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(app / "launcher.version");
    if (c.versionFile) writeFile(app / "launcher.version", *c.versionFile);
    host.set(kManifestPath, c.manifest);
    std::vector<std::string> env;
    if (c.serverDown) env.push_back("VMUPDATER_TEST_MANIFEST_URL=" + deadAddress());

    const ProcessResult run = runUpdater(c.args, env);
    EXPECT_EQ(run.exitCode, c.status);
    if (c.status == 0) {
      EXPECT_EQ(run.out, c.out);
      EXPECT_EQ(logRecords().back(), "VMUpdater finished");
    } else {
      EXPECT_TRUE(run.out.starts_with(c.out)) << run.out;
      EXPECT_EQ(std::ranges::count(run.out, '\n'), 2) << run.out;
      // The failure is logged with the same words and the run ends without "finished".
      const std::vector<std::string> log = logRecords();
      ASSERT_EQ(log.size(), 2u);
      EXPECT_EQ(log[1] + "\n", run.out.substr(head.size()));
    }
    std::vector<std::string> expectedEntries{"VMUpdater", "VaelmoorLauncher", "updater.log"};
    if (c.versionFile) expectedEntries.insert(expectedEntries.begin() + 2, "launcher.version");
    EXPECT_EQ(entriesOf(app), expectedEntries) << "a check writes nothing but its log";
  }
}

// `VMUpdater --check | head -1`: once the reader has gone, every line to the console fails. The
// run goes on as if the console were there: same exit status, the whole log, the install done.
TEST_F(CheckTest, AConsoleClosedEarlyCostsOnlyItsLines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int manifestStatus;
    int status;
    std::vector<std::string> log;  // for the last record, its start
    std::string installedLauncher;
  };
  const Case cases[] = {
      {"a check",
       {"--check"},
       200,
       0,
       {"VMUpdater started with flags: check=true apply=false silent=false", "VMUpdater finished"},
       originalLauncher},
      {"a failed check",
       {"--check"},
       503,
       1,
       {"VMUpdater started with flags: check=true apply=false silent=false",
        "Error checking for updates: failed to fetch manifest: server returned status 503"},
       originalLauncher},
      {"an install",
       {"--check", "--apply", "--silent"},
       200,
       0,
       {"VMUpdater started with flags: check=true apply=true silent=true",
        "Launcher 0.8.0 started and showed its page", "VMUpdater finished"},
       standinRelease("0.8.0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish("0.8.0", releasePackage("0.8.0"));
    if (c.manifestStatus != 200) {
      vm::test::Route refused;
      refused.status = c.manifestStatus;
      host.set(kManifestPath, refused);
    }

    EXPECT_EQ(runUpdaterIntoClosedPipe(c.args), c.status);

    const std::vector<std::string> log = logRecords();
    ASSERT_EQ(log.size(), c.log.size());
    EXPECT_EQ(log[0], c.log[0]);
    for (std::size_t i = 1; i < log.size(); ++i) {
      EXPECT_TRUE(log[i].starts_with(c.log[i])) << log[i];
    }
    EXPECT_EQ(readFile(launcher), c.installedLauncher);
  }
}

}  // namespace
}  // namespace vm::updater_tool::test
