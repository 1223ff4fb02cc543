#pragma once

// A temporary launcher folder holding a copy of the updater and a stand-in launcher, a loopback
// web host that publishes the launcher manifest, and helpers to run the updater there as a
// separate process, exactly as a player or the launcher would.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/test_files.h"
#include "support/test_web_host.h"

namespace vm::updater_tool::test {

namespace fs = std::filesystem;
using vm::test::ChildProcess;
using vm::test::readFile;
using vm::test::sha256Hex;
using vm::test::writeFile;
using ProcessResult = vm::test::RunResult;

inline constexpr const char* kManifestPath = "/downloads/launcher-manifest.json";

// Entry names of a folder in byte order; empty when it does not exist.
std::vector<std::string> entriesOf(const fs::path& dir);
// The stand-in launcher's bytes, marked as the release `id` (see standin_launcher.cpp).
std::string standinRelease(const std::string& id);
// The stand-in marked as release `id` and broken as `how` (see standin_launcher.cpp).
std::string brokenStandin(const std::string& id, const std::string& how);
// A release package holding `launcherBytes` as its launcher.
std::string packageOf(const std::string& launcherBytes);
// A launcher manifest document.
std::string manifestJson(const std::string& version, const std::string& url,
                         const std::string& sha256, long long size);

class LauncherFolderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Publishes a release: its package at /downloads/launcher-<version>.zip and a manifest that
  // points at it with the package's true digest.
  void publish(const std::string& version, const std::string& package);
  // A package holding the stand-in launcher marked `id` at its top level, and `versionFile`
  // as launcher.version when given.
  std::string releasePackage(const std::string& id,
                             const std::optional<std::string>& versionFile = std::nullopt);

  // Runs the updater from the launcher folder by its full path, standard input from `stdinPath`.
  ProcessResult runUpdater(const std::vector<std::string>& args,
                           const std::vector<std::string>& extraEnv = {},
                           const fs::path& stdinPath = "/dev/null");

  // Starts the updater like runUpdater but returns at once; its output goes to `updaterOutput()`.
  std::unique_ptr<ChildProcess> startUpdater(const std::vector<std::string>& args,
                                             const std::vector<std::string>& extraEnv = {});
  fs::path updaterOutput() const { return root / "io" / "stdout"; }
  // Runs the updater with standard output and error both a pipe that nobody reads any more (as
  // after `VMUpdater --check | head -1` has its line). Returns the exit status, -1 when a signal
  // ended it.
  int runUpdaterIntoClosedPipe(const std::vector<std::string>& args);
  // The updater's environment: this folder's host, and no release keys.
  vm::test::Environment updaterEnvironment() const;

  // The updater.log records, each checked for its "YYYY/MM/DD HH:MM:SS " head, without it.
  std::vector<std::string> logRecords();
  // Lines the stand-in launchers wrote about their starts and closes.
  std::vector<std::string> standinLines();
  // Waits (bounded) until the stand-ins have written at least `count` lines.
  bool waitForStandinLines(std::size_t count);

  // Lines of stand-ins that started as release `id`.
  std::size_t startsOf(const std::string& id);
  // Starts the launcher in the folder as the player does and, when it has not ended by itself
  // once it has written its line, ends it. True when it ran.
  bool startAsPlayer();
  // Ends the launchers that outlived the updater that started them (a hung one whose watch was
  // killed, a real one that proved itself): every process that runs a file of this test's
  // launcher folder.
  void stopStrayStandins();

  // Starts the installed launcher in `mode` ("obey" or "ignore") as a child of the test, waits
  // until it runs, then clears the mode so that later starts end at once.
  ChildProcess& startInstalledLauncher(const std::string& mode);

  fs::path root;
  fs::path app;  // the launcher folder
  fs::path launcher;
  fs::path workingFolder;  // where the updater runs; the launcher folder unless a test says so
  std::string originalLauncher;
  vm::test::TestWebHost host;
  std::vector<std::unique_ptr<ChildProcess>> launchers;
};

}  // namespace vm::updater_tool::test
