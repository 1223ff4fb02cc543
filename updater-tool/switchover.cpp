#include "switchover.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <vaelmoor/product.h>

#include "base/paths.h"
#include "console.h"
#include "files.h"
#include "process.h"
#include "version_file.h"

namespace vm::updater_tool {
namespace {

constexpr std::size_t kReleasesKept = 3;
// The installed launcher and its backups must stay runnable, whatever bits the archive gave.
constexpr mode_t kExecutableMode = 0755;

void waitForLauncherToClose(const std::filesystem::path& targetPath, const SwitchTimings& timings) {
  say("Waiting for launcher to close...");
  for (int attempt = 0; attempt < timings.closeAttempts; ++attempt) {
    if (!isProcessRunning(targetPath)) return;
    std::this_thread::sleep_for(timings.closeInterval);
  }
}

void waitForFileLock(const std::filesystem::path& targetPath, const SwitchTimings& timings) {
  say("Waiting for file lock to be released...");
  for (int attempt = 0; attempt < timings.lockAttempts; ++attempt) {
    if (canReplaceFile(targetPath)) {
      say("File is accessible");
      return;
    }
    std::this_thread::sleep_for(timings.lockInterval);
  }
}

void backUp(const std::filesystem::path& targetPath, const std::filesystem::path& backupDir) {
  makeDirsQuietly(backupDir);
  if (!pathExists(targetPath)) return;
  say("Backing up current version to {}...", backupDir.string());
  const std::filesystem::path backupPath = backupDir / product::kLauncherExeName;
  // Without a backup the install still goes on: the new launcher matters more than the old one.
  if (copyFile(targetPath, backupPath)) ::chmod(backupPath.c_str(), kExecutableMode);
}

Result<> install(const std::filesystem::path& launcherPath,
                 const std::filesystem::path& targetPath) {
  say("Installing update...");
  std::filesystem::path tempPath = targetPath;
  tempPath += ".new";
  if (Result<> copied = copyFile(launcherPath, tempPath); !copied) {
    return wrapf(copied.error(), "failed to copy new launcher");
  }
  if (::chmod(tempPath.c_str(), kExecutableMode) != 0) {
    return wrapf(systemError("chmod", tempPath.string(), errno), "failed to copy new launcher");
  }
  if (::rename(tempPath.c_str(), targetPath.c_str()) != 0) {
    const Error cause = systemError("rename", tempPath.string() + " " + targetPath.string(), errno);
    ::unlink(tempPath.c_str());
    return wrapf(cause, "failed to replace launcher");
  }
  return {};
}

void recordVersion(const StagedUpdate& staged) {
  const std::filesystem::path versionPath = staged.appDir / product::kLauncherVersionFileName;
  const std::filesystem::path extractedVersionPath =
      staged.extractDir / product::kLauncherVersionFileName;
  // A failure leaves the old record: the next check then offers the update again.
  if (pathExists(extractedVersionPath)) {
    (void)copyFile(extractedVersionPath, versionPath);
  } else {
    (void)writeWholeFile(versionPath, staged.manifest.Version, 0644);
  }
}

void cleanUp(const StagedUpdate& staged, const std::filesystem::path& signalFile) {
  std::error_code ignored;
  std::filesystem::remove(staged.zipPath, ignored);
  removeAllQuietly(staged.extractDir);
  std::filesystem::remove(signalFile, ignored);
  cleanupOldReleases(staged.releasesDir, kReleasesKept);
}

void promptBeforeLaunch() {
  say("\nPress Enter to launch the updated launcher...");
  std::string discarded;
  std::getline(std::cin, discarded);
}

Result<> relaunchLauncher(const std::filesystem::path& launcherPath, const RunLog& log) {
  say("Relaunching launcher: {}", launcherPath.string());
  if (Result<> started = startDetached(launcherPath); !started) {
    log.record(fmt::format("Failed to relaunch launcher: {}", started.error().text()));
    say("Warning: Failed to relaunch launcher: {}", started.error().text());
    return started;
  }
  say("Launcher relaunched successfully");
  return {};
}

}  // namespace

Result<> switchOver(const StagedUpdate& staged, const SwitchTimings& timings, bool silent,
                    const RunLog& log) {
  const std::filesystem::path targetPath = staged.appDir / product::kLauncherExeName;
  const std::filesystem::path signalFile = staged.appDir / product::kUpdateSignalFileName;

  if (Result<> signalled = writeWholeFile(signalFile, "update", 0644); !signalled) {
    say("Warning: Could not create signal file: {}", signalled.error().text());
  }
  waitForLauncherToClose(targetPath, timings);
  waitForFileLock(targetPath, timings);

  backUp(targetPath, staged.releasesDir / fmt::format("launcher-{}", staged.currentVersion));
  if (Result<> installed = install(staged.launcherPath, targetPath); !installed) return installed;
  recordVersion(staged);
  cleanUp(staged, signalFile);

  say("\n✓ Update complete!");
  say("Launcher updated: {} → {}", staged.currentVersion, staged.manifest.Version);
  if (!silent) promptBeforeLaunch();
  return relaunchLauncher(targetPath, log);
}

}  // namespace vm::updater_tool
