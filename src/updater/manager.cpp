/*
 * Drives an update or a repair of the install directory from a checked manifest to a recorded
 * version. Both flows first try to fetch only the files that differ, and fall back to the whole
 * package when installChangedFiles answers false. Either way verified files are staged first, then
 * installStaged sets the marker, moves them into place and has the version recorded. The accepted
 * serial is kept only after that. The download folder is shared by both ways of fetching and
 * outlives a failed attempt where its content can still be used.
 */
#include "updater/manager.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include <vaelmoor/product.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/trusted_manifest.h"
#include "logger/logger.h"
#include "updater/bounds.h"
#include "updater/diskspace.h"
#include "updater/extract.h"
#include "updater/partial_update.h"
#include "updater/transfer_journal.h"
#include "updater/verify.h"

namespace vm::updater {

namespace {

namespace fs = std::filesystem;

// The package download lives here, in the install directory, until an install from it succeeds,
// so that a download cut short by anything, a killed launcher included, continues next time.
constexpr std::string_view kDownloadFolderName = product::kGameDownloadFolderName;
constexpr std::string_view kPackageName = product::kGamePackageFileName;
constexpr std::string_view kJournalName = product::kGamePackageJournalFileName;
constexpr int kDownloadRetries = 3;
constexpr std::string_view kRepairDownloading = "Repairing game files: downloading fresh copy...";
constexpr std::string_view kRepairApplying = "Repairing game files: applying files...";

// Runs `cleanUp` when the scope ends, however it ends.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F cleanUp) : cleanUp_(std::move(cleanUp)) {}
  // A destructor is noexcept by default, so a `cleanUp_` that throws would end the program.
  // Copying is deleted because a copy would run the clean-up a second time.
  ~ScopeExit() { cleanUp_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F cleanUp_;
};

void sendStatus(const StatusCallback& status, std::string_view text) {
  // Calling an empty std::function throws, so a caller without a status display is served by this
  // test.
  if (status) status(std::string(text));
}

// A failure of a step that wrote below `where`: a full disk is named to the player as such,
// anything else gets the step's own words.
Error stepError(const Error& cause, const fs::path& where, std::string_view words) {
  // Flows nest their calls to this function, so an error may pass through several times. Once it
  // is tagged kDiskFull it is returned unchanged, which keeps the "insufficient disk space: " text
  // at the front instead of burying it under each outer step's words.
  if (cause.is(kDiskFull)) return cause;
  // Turns the low-level kind into the one that callers test. applyFetched, for one, looks for
  // kDiskFull to decide whether the package must go.
  if (cause.is(kNoSpaceLeft)) {
    return Error::wrap(
        fmt::format("insufficient disk space: the disk mounted at {} (which holds {}) "
                    "is full",
                    MountPointOf(where).string(), where.string()),
        cause, &kDiskFull);
  }
  return Error::wrap(std::string(words), cause);
}

// The player's cancel, in the words of a cancelled download, whatever step it ended.
std::unexpected<Error> cancelledByPlayer() {
  return fail(kDownloadCancelled, "download cancelled by user");
}

fs::path systemTempDir() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  // temp_directory_path reports an error when the directory named by the environment does not
  // exist or is not a directory; the sweep then looks in /tmp.
  return ec ? fs::path("/tmp") : temp;
}

}  // namespace

Manager::Manager(std::shared_ptr<const config::Config> config, Timings timings,
                 signature::ReleaseKeys releaseKeys, FreeSpaceQuery freeSpace)
    : config_(std::move(config)),
      timings_(timings),
      releaseKeys_(std::move(releaseKeys)),
      freeSpace_(std::move(freeSpace)) {}

std::shared_ptr<Manager> NewManager(std::shared_ptr<const config::Config> config, Timings timings,
                                    signature::ReleaseKeys releaseKeys) {
  return std::make_shared<Manager>(std::move(config), timings, std::move(releaseKeys));
}

fs::path Manager::installDir() const {
  return fs::path(config_->InstallDir);
}

InstallRecord Manager::record() const {
  // Built anew for each use. An InstallRecord holds only the directory path, so a version or
  // marker written through one instance is seen by the next.
  return InstallRecord(installDir());
}

std::string Manager::GetCurrentVersion() const {
  return record().version();
}

Result<> Manager::SaveVersion(std::string_view version) const {
  return record().saveVersion(version);
}

Result<Manager::TrustedManifest> Manager::fetchTrustedManifest(
    const CancelCheckCallback& cancelled) const {
  // The serial record belongs to this install directory, so the lowest acceptable serial is set by
  // what was installed here. Reading the manifest does not raise it; the flows do that through
  // keepAcceptedSerial once the release is in place.
  const signature::TrustPolicy policy{.kind = signature::DocumentKind::GameManifest,
                                      .keys = releaseKeys_,
                                      .serialRecord = record().serialRecord()};
  auto document = signature::fetchTrustedManifest(
      GameManifestSource(config_->VersionURL, kManifestFetchTimeout, cancelled), policy);
  if (!document) return std::unexpected(document.error());
  auto manifest = ParseManifest(document->bytes);
  if (!manifest) return wrapf(manifest.error(), "failed to parse manifest");
  return TrustedManifest{std::move(*manifest), document->serial};
}

Manager::CheckResult Manager::CheckForUpdate() const {
  // A plain check installs nothing, so the serial is dropped here and not recorded as accepted.
  std::optional<std::uint64_t> serial;
  return checkForUpdate(serial);
}

Manager::CheckResult Manager::checkForUpdate(std::optional<std::uint64_t>& serial,
                                             const CancelCheckCallback& cancelled) const {
  auto trusted = fetchTrustedManifest(cancelled);
  if (!trusted) {
    return {std::nullopt, false, Error::wrap("failed to fetch manifest", trusted.error())};
  }
  serial = trusted->serial;
  Manifest& manifest = trusted->manifest;
  if (manifest.MaintenanceMode) {
    // The message is copied into the error before the manifest is moved into the result below;
    // swapping the two would read a moved-from manifest. The manifest is still returned, with
    // updateAvailable false, so that the caller can use it next to the error.
    Error maintenance(
        fmt::format("server is in maintenance mode: {}", manifest.MaintenanceMessage));
    return {std::move(manifest), false, std::move(maintenance)};
  }
  // The marker overrides the comparison. If an install stopped halfway while the recorded version
  // already equals the manifest's, IsNewerThan alone would offer nothing and the directory would
  // stay mixed.
  const bool newer = manifest.IsNewerThan(GetCurrentVersion()) || InstallIncomplete();
  // Must not run when an update is due: the folder may hold the partial download that fetchPackage
  // is about to continue.
  if (!newer) dropKeptDownload();
  return {std::move(manifest), newer, std::nullopt};
}

void Manager::dropKeptDownload() const {
  // A launcher ended between the version record and the removal of its download leaves the
  // package behind with nothing left to install from it.
  const fs::path folderPath = installDir() / kDownloadFolderName;
  if (!pathExists(folderPath)) return;
  auto folder = WorkFolder::claim(folderPath);
  if (!folder) return;  // a download of this install is running
  logger::Info("Removing a download kept for a release that is installed already: {}",
               folderPath.string());
  folder->remove();
}

bool Manager::InstallIncomplete() const {
  return record().installIncomplete();
}

void Manager::SweepStaleWorkFolders() const {
  const auto sweep = [](const fs::path& parent, std::string_view prefix) {
    for (const fs::path& removed : WorkFolder::sweepStale(parent, prefix)) {
      logger::Info("Removed a working folder left by an earlier run: {}", removed.string());
    }
  };
  // Downloads and extractions are looked for in the system's temporary directory, install staging
  // folders in the install directory itself, because a release is staged on the volume it will be
  // moved within.
  const fs::path temp = systemTempDir();
  sweep(temp, product::kOldDownloadTempPrefix);
  sweep(temp, product::kUpdateTempPrefix);
  sweep(installDir(), product::kGameInstallStagingPrefix);
}

Result<Manager::FetchedPackage> Manager::fetchPackage(const Manifest& manifest,
                                                      ProgressCallback progress,
                                                      PauseCheckCallback pauseCheck,
                                                      CancelCheckCallback cancelCheck) const {
  const fs::path folderPath = installDir() / kDownloadFolderName;
  auto folder = WorkFolder::claim(folderPath);
  if (!folder) {
    return std::unexpected(
        stepError(folder.error(), folderPath, "failed to create temp directory"));
  }
  const fs::path package = folder->path() / kPackageName;

  const NetworkUse network{.rateLimit = rateLimit_.get(),
                           .mirrors = PackageMirrors(manifest, config_->DownloadMirror),
                           .firstConnections = 1,
                           .mostConnections = kMostConnectionsPerHost};
  // The journal is tied to the manifest's SHA-256, so that bytes kept from an earlier attempt are
  // continued only for the same package. On success the result is the digest of the whole package,
  // which is compared below.
  auto downloaded =
      DownloadWithRetry(manifest.DownloadURL, package, kDownloadRetries, progress, pauseCheck,
                        cancelCheck, timings_, PackageByteLimit(manifest),
                        Resumable{folder->path() / kJournalName, manifest.SHA256}, network);
  if (!downloaded) {
    // A full disk is the one download failure that drops even resumable bytes, since keeping them
    // would hold on to the room that is lacking. The empty words passed to stepError are not used:
    // for this kind it writes the disk-space message.
    if (downloaded.error().is(kNoSpaceLeft)) {
      logger::Info("Download failed, cleaning up temp directory: {}", folderPath.string());
      folder->remove();
      return std::unexpected(stepError(downloaded.error(), folderPath, ""));
    }
    // Decides by the journal, not by the size of the package file. With safeBytes at 4096 the
    // folder stays for the next attempt; with no readable journal, or safeBytes at 0, there is
    // nothing to resume from and it is removed.
    const auto journal = TransferJournal::load(folder->path() / kJournalName);
    if (journal && journal->safeBytes > 0) {
      logger::Info("Download failed, keeping what arrived for the next attempt: {}",
                   folderPath.string());
    } else {
      logger::Info("Download failed, cleaning up temp directory: {}", folderPath.string());
      folder->remove();
    }
    return std::unexpected(downloaded.error());
  }
  // Digested as it arrived: the check reads nothing again.
  if (auto verified = CompareSHA256(*downloaded, manifest.SHA256); !verified) {
    logger::Warn("Verification failed, cleaning up temp directory: {}", folderPath.string());
    // A complete package with the wrong digest cannot be mended by resuming, so the folder goes
    // and the next attempt starts from nothing.
    folder->remove();
    return wrapf(verified.error(), "download verification failed");
  }
  // The folder travels with the package path, so the claim on it lasts until the caller has
  // installed from it.
  return FetchedPackage{std::move(*folder), package};
}

Result<fs::path> Manager::DownloadUpdate(const Manifest& manifest, ProgressCallback progress,
                                         PauseCheckCallback pauseCheck,
                                         CancelCheckCallback cancelCheck) const {
  auto fetched =
      fetchPackage(manifest, std::move(progress), std::move(pauseCheck), std::move(cancelCheck));
  if (!fetched) return std::unexpected(fetched.error());
  // Only the path is handed out; the claim on the folder ends with this call. ApplyUpdate does not
  // remove the package either, as that is done by applyFetched in the combined flows.
  return fetched->package;
}

Result<> Manager::ApplyUpdate(const fs::path& package, const Manifest& manifest,
                              const CancelCheckCallback& cancelCheck) const {
  const fs::path dir = installDir();
  // Unpacked once, on the install directory's volume, each file checked as it is written: the
  // copy that moves into place is the very one that was verified.
  auto staged =
      StageVerifiedRelease(package, dir, manifest, {DeclaredReleaseBytes(manifest)}, cancelCheck);
  if (!staged) {
    // These contents are wrong whatever the step, so the error keeps its own words. A cancel is
    // likewise reworded to match a cancelled download; only the remaining failures are named as
    // extraction failures.
    if (staged.error().is(kReleaseContentsWrong)) return std::unexpected(staged.error());
    if (staged.error().is(kDownloadCancelled)) return cancelledByPlayer();
    return std::unexpected(stepError(staged.error(), dir, "extraction failed"));
  }
  // Declared after the folder, so the line is logged before the folder goes.
  const ScopeExit logCleanUp([path = staged->path()] {
    logger::Info("Cleaning up extraction temp directory: {}", path.string());
  });
  return installStaged(*staged, manifest);
}

Result<> Manager::installStaged(const WorkFolder& staged, const Manifest& manifest) const {
  const fs::path dir = installDir();
  // From the first move on, the directory may hold two releases at once until the record says
  // which one it is: the marker keeps the game from being started meanwhile.
  if (auto marked = record().markInstallStarted(manifest.Version, staged.path()); !marked) {
    return std::unexpected(stepError(marked.error(), dir, "failed to apply update"));
  }
  // If a move fails, the marker is left in place on purpose. InstallIncomplete then stays true,
  // and the next check offers the release again even if the version looks current.
  if (auto installed = MoveIntoPlace(staged, dir); !installed) {
    return std::unexpected(stepError(installed.error(), dir, "failed to apply update"));
  }
  return finishInstall(manifest);
}

Result<> Manager::finishInstall(const Manifest& manifest) const {
  const fs::path dir = installDir();
  // The marker goes only inside this call, after the version is saved. A failure to save therefore
  // leaves the install counted as unfinished, although its files are all in place.
  if (auto saved = record().recordFinishedInstall(manifest); !saved) {
    return std::unexpected(stepError(saved.error(), dir, "failed to save version"));
  }
  return {};
}

Result<bool> Manager::installChangedFiles(const Manifest& manifest, IndexUse use,
                                          const ProgressCallback& progress,
                                          const PauseCheckCallback& pauseCheck,
                                          const CancelCheckCallback& cancelCheck,
                                          const FlowSteps& steps) const {
  const fs::path dir = installDir();
  // False is not a failure but the answer "use fetchPackage instead"; true means the install is
  // finished, and an error ends the whole flow.
  const auto wholePackage = [](std::string_view reason) {
    logger::Info("Fetching the whole package: {}", reason);
    return false;
  };
  auto needed = FilesNeeded(dir, manifest, use);
  // Not being able to work out the changed files is no reason to give up: the error text becomes
  // the logged reason and the whole package is fetched.
  if (!needed) return wholePackage(needed.error().text());
  const fs::path folderPath = dir / kDownloadFolderName;
  // Resuming takes precedence over fetching single files. If a journal for this same SHA-256 has
  // even one byte kept, finishing that package is chosen, and the test comes before the folder is
  // claimed for other use.
  if (const auto journal = TransferJournal::load(folderPath / kJournalName);
      journal && journal->sha256 == manifest.SHA256 && journal->safeBytes > 0) {
    return wholePackage("part of it was downloaded already");
  }
  auto folder = WorkFolder::claim(folderPath);
  if (!folder) {
    return std::unexpected(
        stepError(folder.error(), folderPath,
                  fmt::format("{}: failed to create temp directory", steps.downloadFailed)));
  }
  const RangeSource source{
      manifest.DownloadURL,
      static_cast<std::uint64_t>(std::max<std::int64_t>(manifest.PackageSizeBytes, 0)),
      folder->path(),
      kDownloadRetries,
      timings_,
      progress,
      pauseCheck,
      cancelCheck,
      rateLimit_.get()};
  auto outcome = FetchChangedFiles(dir, manifest, *needed, source);
  if (!outcome) return std::unexpected(stepError(outcome.error(), dir, steps.downloadFailed));
  if (const auto* whole = std::get_if<WholePackageNeeded>(&*outcome)) {
    return wholePackage(whole->reason);
  }
  // No file moves in this case, so no marker is set. finishInstall still has work to do: it
  // records the version and removes a marker that an interrupted install may have left.
  if (std::holds_alternative<NothingToFetch>(*outcome)) {
    logger::Info("Every file of {} is in place already; recording the version", manifest.Version);
    folder->remove();
    if (auto finished = finishInstall(manifest); !finished) {
      return std::unexpected(stepError(finished.error(), dir, steps.applyFailed));
    }
    return true;
  }
  // The two other alternatives have returned by now, so std::get cannot throw. The reference
  // points into `outcome`, which must live until installStaged has moved the files.
  const StagedFiles& staged = std::get<StagedFiles>(*outcome);
  logger::Info("Fetched {} changed files ({} bytes in {} requests) instead of the whole package",
               staged.files, staged.fetchedBytes, staged.requests);
  if (staged.patchedFiles > 0) {
    logger::Info("Patched {} of them from their installed copies and the chunks they lacked",
                 staged.patchedFiles);
  }
  // Told only when files are about to move, not for the NothingToFetch case. PerformUpdate passes
  // nullptr here, hence the test.
  if (steps.applying) steps.applying();
  if (auto installed = installStaged(staged.folder, manifest); !installed) {
    return std::unexpected(stepError(installed.error(), dir, steps.applyFailed));
  }
  // Reached only after a successful install; the error return above leaves the download folder
  // where it is.
  folder->remove();
  return true;
}

Result<> Manager::applyFetched(FetchedPackage& fetched, const Manifest& manifest,
                               std::string_view cleanUpLog,
                               const CancelCheckCallback& cancelCheck) const {
  // ApplyUpdate has already passed its write failures through stepError, so a disk that filled up
  // during unpacking or moving arrives here as kDiskFull.
  auto applied = ApplyUpdate(fetched.package, manifest, cancelCheck);
  // A failed install keeps the package for the next attempt, unless the disk needs the room.
  if (applied || applied.error().is(kDiskFull)) {
    logger::Info("{}{}", cleanUpLog, fetched.folder.path().string());
    fetched.folder.remove();
  }
  return applied;
}

Result<> Manager::checkDiskSpace(const Manifest& manifest) const {
  auto space =
      CheckDiskSpace(static_cast<std::uint64_t>(manifest.TotalSizeBytes), installDir(), freeSpace_);
  if (!space) return wrapf(space.error(), "disk space check failed");
  if (!space->enough) {
    // Tagged kDiskFull so that an outer stepError returns it as it stands and the launcher sees
    // one kind for both a disk found too small beforehand and one that filled up later.
    return fail(kDiskFull,
                fmt::format("insufficient disk space: need {}, have {} available",
                            FormatBytes(space->required), FormatBytes(space->available)));
  }
  return {};
}

Result<> Manager::PerformUpdate(ProgressCallback progress, PauseCheckCallback pauseCheck,
                                CancelCheckCallback cancelCheck) const {
  std::optional<std::uint64_t> serial;
  auto check = checkForUpdate(serial, cancelCheck);
  // Covers a failed fetch as well as maintenance mode, so an update stops here while the server is
  // in maintenance.
  if (check.error) {
    // Called off before the release was known: the player's cancel, in its own words.
    if (check.error->is(kDownloadCancelled)) return cancelledByPlayer();
    return std::unexpected(std::move(*check.error));
  }
  if (!check.updateAvailable) return fail("no update available");
  const Manifest& manifest = *check.manifest;

  if (auto space = checkDiskSpace(manifest); !space) return space;

  // The callbacks are passed by reference and stay whole, because the fallback below needs them
  // again; they are moved only at their last use. cancelCheck is copied even there, since
  // unpacking can be cancelled too.
  auto changedOnly =
      installChangedFiles(manifest, IndexUse::sizeAndTime, progress, pauseCheck, cancelCheck,
                          {.downloadFailed = "download failed",
                           .applyFailed = "failed to apply update",
                           .applying = nullptr});
  if (!changedOnly) return std::unexpected(changedOnly.error());
  if (*changedOnly) {
    // Kept after the install, not after the check: recording the serial of a release that then
    // failed to install would refuse manifests with lower serials for nothing.
    record().keepAcceptedSerial(serial);
    return {};
  }
  auto fetched = fetchPackage(manifest, std::move(progress), std::move(pauseCheck), cancelCheck);
  if (!fetched) return std::unexpected(stepError(fetched.error(), installDir(), "download failed"));
  if (auto applied =
          applyFetched(*fetched, manifest, "Cleaning up download temp directory: ", cancelCheck);
      !applied) {
    return std::unexpected(stepError(applied.error(), installDir(), "failed to apply update"));
  }
  record().keepAcceptedSerial(serial);
  return {};
}

Result<bool> Manager::RepairInstallation(StatusCallback status) const {
  auto trusted = fetchTrustedManifest();
  if (!trusted) return wrapf(trusted.error(), "failed to fetch manifest");
  const Manifest& manifest = trusted->manifest;

  // Verification looks at file contents only and knows nothing of the marker, so matching files
  // still leave two cases: an install that is complete, and one whose record was never finished.
  auto verified = VerifyManifestFiles(installDir(), manifest);
  if (verified) {
    if (!InstallIncomplete()) {
      // Every file has just been found to match, which is the condition for writing the index;
      // doing so spares later updates from reading files whose size and time still agree.
      record().recordInstalledFiles(manifest);
      return false;
    }
    // Every file arrived before the install was cut short; only its record is missing.
    logger::Info("Installed files match the manifest; finishing the interrupted install");
    if (auto finished = finishInstall(manifest); !finished) {
      return wrapf(finished.error(), "repair apply failed");
    }
    record().keepAcceptedSerial(trusted->serial);
    // False although something was written: the result tells whether files were repaired, and here
    // only the record was completed.
    return false;
  }

  logger::Warn("Local files failed verification: {}. Attempting repair download.",
               verified.error().text());
  sendStatus(status, kRepairDownloading);
  if (auto repaired = redownloadAndApply(manifest, status); !repaired) {
    return std::unexpected(repaired.error());
  }
  // Reached only when the repair has finished, so a failed one leaves the accepted serial as it
  // was.
  record().keepAcceptedSerial(trusted->serial);
  return true;
}

Result<> Manager::redownloadAndApply(const Manifest& manifest, StatusCallback status) const {
  if (auto space = checkDiskSpace(manifest); !space) return space;
  // Sent once more after the space check, so the player sees the same text twice in a row.
  sendStatus(status, kRepairDownloading);

  // The player asked for a verification: every file is read, whatever the record says.
  auto changedOnly =
      installChangedFiles(manifest, IndexUse::readEverything, nullptr, nullptr, nullptr,
                          {.downloadFailed = "repair download failed",
                           .applyFailed = "repair apply failed",
                           .applying = [&] { sendStatus(status, kRepairApplying); }});
  if (!changedOnly) return std::unexpected(changedOnly.error());
  // Any files this way installed were announced by the `applying` callback. The message below
  // belongs to the whole package, and the two cannot both be sent, because a false answer comes
  // before `applying` is called.
  if (*changedOnly) return {};
  auto fetched = fetchPackage(manifest, nullptr, nullptr, nullptr);
  if (!fetched) {
    return std::unexpected(stepError(fetched.error(), installDir(), "repair download failed"));
  }
  sendStatus(status, kRepairApplying);
  // No cancel check is given, so unpacking during a repair runs to its end or to a failure. On
  // failure the package is kept for the next attempt, except on a full disk.
  if (auto applied = applyFetched(*fetched, manifest, "Cleaning up repair temp directory: ");
      !applied) {
    return std::unexpected(stepError(applied.error(), installDir(), "repair apply failed"));
  }
  return {};
}

}  // namespace vm::updater
