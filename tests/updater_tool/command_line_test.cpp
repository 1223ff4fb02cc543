#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updater_process.h"

namespace vm::updater_tool::test {
namespace {

const std::string kUsage =
    "Vaelmoor Launcher Updater\n"
    "Usage:\n"
    "  VMUpdater --check          Check for updates\n"
    "  VMUpdater --check --apply  Check and apply updates\n"
    "  VMUpdater --apply --silent Apply updates silently\n";
const std::string kFlagList =
    "Usage of VMUpdater:\n"
    "  -check   Check for updates\n"
    "  -apply   Apply available update\n"
    "  -silent  Run silently without prompts\n"
    "  -limit-rate <n>  Limit download speed (bytes per second, 0: none)\n";
const std::string kCheckUpToDate =
    "Checking for launcher updates...\n"
    "Current version: 0.7.0\n"
    "Latest version:  0.7.0\n"
    "Launcher is up to date!\n";
const std::string kApplyUpToDate =
    "Applying launcher update...\n"
    "Launcher is already up to date!\n";
const std::string kPreviousLog = "2026/01/01 00:00:00 the previous run\n";

std::vector<std::string> records(const std::string& flags) {
  return {"VMUpdater started with flags: " + flags, "VMUpdater finished"};
}

using CommandLineTest = LauncherFolderTest;

TEST_F(CommandLineTest, FlagsSelectTheWorkAndTheLogHoldsTheRun) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
    std::optional<std::vector<std::string>> log;  // nullopt: the previous log stays untouched
  };
  const Case cases[] = {
      {{}, 0, kUsage, "", records("check=false apply=false silent=false")},
      {{"--silent"}, 0, kUsage, "", records("check=false apply=false silent=true")},
      {{"--check"}, 0, kCheckUpToDate, "", records("check=true apply=false silent=false")},
      {{"--apply"}, 0, kApplyUpToDate, "", records("check=false apply=true silent=false")},
      {{"--check", "--apply", "--silent"},
       0,
       kCheckUpToDate + kApplyUpToDate,
       "",
       records("check=true apply=true silent=true")},
      {{"-check=true"}, 0, kCheckUpToDate, "", records("check=true apply=false silent=false")},
      {{"-check", "-apply=0", "--silent=f"},
       0,
       kCheckUpToDate,
       "",
       records("check=true apply=false silent=false")},
      {{"-check", "later", "--apply"},
       0,
       kCheckUpToDate,
       "",
       records("check=true apply=false silent=false")},
      {{"--", "--check"}, 0, kUsage, "", records("check=false apply=false silent=false")},
      // The speed limit takes its number after "=" or as the next argument.
      {{"--limit-rate", "5000000", "--check"},
       0,
       kCheckUpToDate,
       "",
       records("check=true apply=false silent=false")},
      {{"-limit-rate=0", "--check"},
       0,
       kCheckUpToDate,
       "",
       records("check=true apply=false silent=false")},
      {{"--check", "--limit-rate"},
       2,
       "",
       "flag needs an argument: -limit-rate\n" + kFlagList,
       std::nullopt},
      {{"--limit-rate=-5"},
       2,
       "",
       "invalid value \"-5\" for -limit-rate\n" + kFlagList,
       std::nullopt},
      {{"--limit-rate", "5MB"},
       2,
       "",
       "invalid value \"5MB\" for -limit-rate\n" + kFlagList,
       std::nullopt},
      {{"--force"}, 2, "", "flag provided but not defined: -force\n" + kFlagList, std::nullopt},
      {{"--check", "-check=maybe"},
       2,
       "",
       "invalid boolean value \"maybe\" for -check\n" + kFlagList,
       std::nullopt},
      {{"---check"}, 2, "", "bad flag syntax: ---check\n" + kFlagList, std::nullopt},
      {{"-h"}, 0, kFlagList, "", std::nullopt},
      {{"--help", "--force"}, 0, kFlagList, "", std::nullopt},
  };
  publish("0.7.0", releasePackage("0.7.0"));
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    writeFile(app / "updater.log", kPreviousLog);
    const ProcessResult run = runUpdater(c.args);
    EXPECT_EQ(run.exitCode, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    if (c.log) {
      EXPECT_EQ(logRecords(), *c.log);
    } else {
      EXPECT_EQ(readFile(app / "updater.log"), kPreviousLog);
    }
  }
}

TEST_F(CommandLineTest, LogBesideTheProgramPathAsTypedAndOnStandardErrorWhenItCantOpen) {
  publish("0.7.0", releasePackage("0.7.0"));
  // The log belongs where argument zero points, whatever the working folder.
  fs::create_directory(root / "elsewhere");
  workingFolder = root / "elsewhere";
  ProcessResult run = runUpdater({"--check"});
  ASSERT_EQ(run.exitCode, 0);
  EXPECT_EQ(entriesOf(root / "elsewhere"), std::vector<std::string>{});
  EXPECT_EQ(logRecords(), records("check=true apply=false silent=false"));

  // A folder in the way of the log: the run goes on, its records go to standard error.
  fs::remove(app / "updater.log");
  fs::create_directory(app / "updater.log");
  run = runUpdater({"--check"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, kCheckUpToDate);
  EXPECT_TRUE(run.err.ends_with(" VMUpdater finished\n")) << run.err;
  EXPECT_EQ(run.err.find("started"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace vm::updater_tool::test
