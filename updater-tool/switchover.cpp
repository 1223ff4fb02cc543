#include "switchover.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <vaelmoor/product.h>

#include "base/files.h"
#include "base/launcher_trial.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/trusted_manifest.h"
#include "base/work_folder.h"
#include "console.h"
#include "files.h"
#include "process.h"
#include "version_file.h"
#include "watch.h"

namespace vm::updater_tool {
namespace {

// Left in the working folder from just before the new executable is renamed into place: the
// version text launcher.version is to get.
constexpr std::string_view kSwitchRecordName = "switching";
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

// True when the backup was made.
bool backUp(const std::filesystem::path& targetPath, const std::filesystem::path& backupDir) {
  makeDirsQuietly(backupDir);
  if (!pathExists(targetPath)) return false;
  say("Backing up current version to {}...", backupDir.string());
  const std::filesystem::path backupPath = backupDir / product::kLauncherExeName;
  // Without a backup the install still goes on: the new launcher matters more than the old one.
  return copyWholeFile(targetPath, backupPath, FileMode::exactly(kExecutableMode)).has_value();
}

// The trial of the release about to be switched in, recorded before the switch so that a start
// after a killed run still knows it. None without a backup: there would be nothing to put back.
std::optional<launcher_trial::Trial> openTrial(const StagedUpdate& staged, bool backedUp,
                                               std::string_view version) {
  if (!backedUp) return std::nullopt;
  Result<std::string> executable = sha256OfFile(staged.launcherPath);
  if (!executable) return std::nullopt;
  launcher_trial::Trial trial{std::string(trimSpace(version)), staged.currentVersion,
                              staged.manifest.SHA256, *executable, 0};
  // An earlier proof must not pass for this release's.
  launcher_trial::removeProof(staged.appDir);
  if (Result<> written = launcher_trial::writeTrial(staged.appDir, trial); !written) {
    say("Warning: the new launcher will not be watched: {}", written.error().text());
    return std::nullopt;
  }
  return trial;
}

std::filesystem::path newExecutablePath(const std::filesystem::path& workDir) {
  return workDir / (std::string(product::kLauncherExeName) + ".new");
}

// What launcher.version is to say: the package's own version file when it has one, else the
// manifest's version as it was received.
std::string versionToRecord(const StagedUpdate& staged) {
  const std::filesystem::path extractedVersionPath =
      staged.extractDir / product::kLauncherVersionFileName;
  if (pathExists(extractedVersionPath)) {
    if (Result<std::string> text = readWholeFile(extractedVersionPath)) return *text;
  }
  return staged.manifest.Version;
}

// The new executable is copied into this run's working folder, on the launcher folder's volume,
// and renamed into place from there: the launcher folder never holds a half-copied launcher.
Result<> install(const StagedUpdate& staged, const std::filesystem::path& targetPath,
                 std::string_view version) {
  say("Installing update...");
  const std::filesystem::path tempPath = newExecutablePath(staged.workDir);
  if (Result<> copied =
          copyWholeFile(staged.launcherPath, tempPath, FileMode::exactly(kExecutableMode));
      !copied) {
    return wrapf(copied.error(), "failed to copy new launcher");
  }
  if (Result<> noted = writeWholeFile(staged.workDir / kSwitchRecordName, version, 0644); !noted) {
    return wrapf(noted.error(), "failed to copy new launcher");
  }
  if (Result<> renamed = renameReplacing(tempPath, targetPath); !renamed) {
    std::error_code ignored;
    std::filesystem::remove(tempPath, ignored);
    return wrapf(renamed.error(), "failed to replace launcher");
  }
  return {};
}

// Replaced whole, so that no moment shows an empty or half-written record. A failure leaves the
// old record: the next check then offers the update again.
void recordVersion(const std::filesystem::path& appDir, std::string_view version,
                   const std::filesystem::path& scratchDir) {
  (void)replaceWholeFile(appDir / product::kLauncherVersionFileName, version, 0644,
                         scratchDir / product::kLauncherVersionFileName, Durability::onDisk);
}

// For a working folder whose run was killed: when its executable had reached its place, the
// record it was about to write is written now.
void finishInterruptedSwitch(const std::filesystem::path& appDir,
                             const std::filesystem::path& workDir) {
  const Result<std::string> version = readWholeFile(workDir / kSwitchRecordName);
  if (!version || pathExists(newExecutablePath(workDir))) return;
  const Result<std::string> installed = readWholeFile(appDir / product::kLauncherExeName);
  const Result<std::string> staged =
      readWholeFile(workDir / kExtractFolderName / product::kLauncherExeName);
  if (installed && staged && *installed == *staged) recordVersion(appDir, *version, workDir);
}

// A trial whose watch was cut short: a roll-back cut short is finished, and a release that has
// used up its starts without proof is refused here as the launcher's next start would.
void finishUnprovenTrial(const std::filesystem::path& appDir) {
  launcher_trial::settle(appDir);
  Result<std::optional<launcher_trial::Trial>> trial = launcher_trial::readTrial(appDir);
  if (!trial || !*trial || (*trial)->starts < launcher_trial::kStartsWithoutProof) return;
  const launcher_trial::Trial& unproven = **trial;
  const std::string reason = launcher_trial::unprovenStartsReason();
  if (launcher_trial::rollBack(appDir, unproven, reason)) {
    say("Launcher {} failed: {}; launcher {} was put back", unproven.version, reason,
        unproven.previous);
  }
}

// Later launcher manifests with a lower serial are refused from now on.
void recordSerial(const StagedUpdate& staged, const RunLog& log) {
  const std::filesystem::path record = staged.appDir / product::kLauncherSerialFileName;
  // The launcher is installed either way; only the protection against replays stays behind.
  if (Result<> recorded = signature::keepAcceptedSerial(record, staged.serial); !recorded) {
    log.record(
        fmt::format("Failed to record the accepted release serial: {}", recorded.error().text()));
    say("Warning: Failed to record the accepted release serial: {}", recorded.error().text());
  }
}

void cleanUp(const StagedUpdate& staged, const std::filesystem::path& signalFile) {
  std::error_code ignored;
  std::filesystem::remove(staged.zipPath, ignored);
  removeAllQuietly(staged.extractDir);
  std::filesystem::remove(signalFile, ignored);
}

void promptBeforeLaunch() {
  say("\nPress Enter to launch the updated launcher...");
  std::string discarded;
  std::getline(std::cin, discarded);
}

}  // namespace

Result<> switchOver(const StagedUpdate& staged, const SwitchTimings& timings,
                    const TrialTimings& trialTimings, bool silent, const RunLog& log) {
  const std::filesystem::path targetPath = staged.appDir / product::kLauncherExeName;
  const std::filesystem::path signalFile = staged.appDir / product::kUpdateSignalFileName;

  if (Result<> signalled = writeWholeFile(signalFile, "update", 0644); !signalled) {
    say("Warning: Could not create signal file: {}", signalled.error().text());
  }
  waitForLauncherToClose(targetPath, timings);
  waitForFileLock(targetPath, timings);

  // The file the launcher that ran before runs, whatever name it has after the switch.
  const std::optional<FileIdentity> previousLauncher = identityOf(targetPath);
  const bool backedUp =
      backUp(targetPath, staged.releasesDir / fmt::format("launcher-{}", staged.currentVersion));
  const std::string version = versionToRecord(staged);
  const std::optional<launcher_trial::Trial> trial = openTrial(staged, backedUp, version);
  if (Result<> installed = install(staged, targetPath, version); !installed) {
    if (trial) launcher_trial::removeTrial(staged.appDir);
    return installed;
  }
  recordVersion(staged.appDir, version, staged.workDir);
  recordSerial(staged, log);
  cleanUp(staged, signalFile);

  say("\n✓ Update complete!");
  say("Launcher updated: {} → {}", staged.currentVersion, staged.manifest.Version);
  if (!silent) promptBeforeLaunch();
  if (!trial) {
    cleanupOldReleases(staged.releasesDir, kReleasesKept);
    return relaunchLauncher(targetPath, log);
  }
  Result<> watched = watchNewLauncher(staged.appDir, *trial, previousLauncher, trialTimings, log);
  // The backup stays until the new launcher has proved itself; a refused one keeps it too.
  if (watched) cleanupOldReleases(staged.releasesDir, kReleasesKept);
  return watched;
}

void sweepStaleStaging(const std::filesystem::path& appDir) {
  undoInterruptedProbe(appDir / product::kLauncherExeName);
  WorkFolder::sweepStale(appDir / product::kStagingFolderName, product::kUpdaterWorkPrefix,
                         [&appDir](const std::filesystem::path& workDir) {
                           finishInterruptedSwitch(appDir, workDir);
                         });
  finishUnprovenTrial(appDir);
}

}  // namespace vm::updater_tool
