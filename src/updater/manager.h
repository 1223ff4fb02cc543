#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/rate_limit.h"
#include "base/signature.h"
#include "base/work_folder.h"
#include "config/config.h"
#include "updater/diskspace.h"
#include "updater/download.h"
#include "updater/install_index.h"
#include "updater/install_record.h"
#include "updater/manifest.h"
#include "updater/timings.h"

namespace vm::updater {

// One status text for the player.
using StatusCallback = std::function<void(const std::string&)>;

// The game update engine's face to the launcher: update check, whole update, repair and the
// record of the installed version. Keeps no state between calls and owns no thread; every
// operation runs on its caller's thread. The caller keeps two operations that write the install
// directory from running at the same time.
//
// With release keys, every manifest must carry a good signature by one of them (published beside
// it), of the game-manifest kind, unexpired, with a serial not lower than the highest one this
// install directory has accepted; anything else stops the operation before a byte of the release
// is downloaded. Without keys, manifests are taken as they come.
class Manager {
 public:
  // `freeSpace` answers the space check before a download; the product asks the system.
  explicit Manager(std::shared_ptr<const config::Config> config, Timings timings = {},
                   signature::ReleaseKeys releaseKeys = {},
                   FreeSpaceQuery freeSpace = GetDiskFreeSpace);

  struct CheckResult {
    std::optional<Manifest> manifest;  // absent only when the manifest could not be fetched
    bool updateAvailable = false;
    std::optional<Error> error;
  };

  // Fetches the manifest and compares its version with the installed one. An install that was
  // interrupted counts as an available update whatever the versions say.
  CheckResult CheckForUpdate() const;

  // True while the install directory holds the marker of an install that has not finished: some
  // files may be the new release's and some the old one's, so the game must not be started.
  bool InstallIncomplete() const;

  // Removes the working folders that an earlier run of the launcher left behind when it ended
  // before it could (temporary download and extraction folders, install staging folders), and
  // only those whose owner has gone.
  void SweepStaleWorkFolders() const;

  // The speed limit of every download this manager makes; the launcher sets it from the settings
  // and may change it while a download runs.
  http::RateLimit& rateLimit() const { return *rateLimit_; }

  // The installed version, or "0.0.0" when the record is missing or does not match its hash.
  std::string GetCurrentVersion() const;

  // Writes version.txt and its hash file .vmversion.
  Result<> SaveVersion(std::string_view version) const;

  // Downloads and verifies the release package into the hidden download folder of the install
  // directory, continuing a partial download of the same package that an earlier run left
  // there. The folder stays until an install from it succeeds. Every callback may be empty.
  Result<std::filesystem::path> DownloadUpdate(const Manifest& manifest, ProgressCallback progress,
                                               PauseCheckCallback pauseCheck,
                                               CancelCheckCallback cancelCheck) const;

  // Unpacks the package once, into a hidden folder of the install directory, checking each listed
  // file's digest as it is written; then moves that verified copy into place and records the
  // version. While files are being moved into place, the install directory holds the
  // in-progress marker; it goes only once the version record is written. `cancelCheck` can end
  // the unpacking, never the moves into place.
  Result<> ApplyUpdate(const std::filesystem::path& package, const Manifest& manifest,
                       const CancelCheckCallback& cancelCheck = {}) const;

  // The whole update, from the manifest check to the recorded version. Only the files that
  // changed are fetched, by range requests, when the package and the server allow it (see
  // updater/partial_update.h); otherwise the whole package is.
  Result<> PerformUpdate(ProgressCallback progress, PauseCheckCallback pauseCheck,
                         CancelCheckCallback cancelCheck) const;

  // Verifies the installed files (every one is read) and, when any fails, installs those that
  // failed, fetched alone when the package and the server allow it, else the whole release
  // again. True when files were repaired.
  Result<bool> RepairInstallation(StatusCallback status) const;

 private:
  // A manifest read from the very bytes whose signature was checked, and the serial that
  // signature carries (none without release keys).
  struct TrustedManifest {
    Manifest manifest;
    std::optional<std::uint64_t> serial;
  };

  // `cancelled` may end the requests at any time (the player's cancel during an update).
  Result<TrustedManifest> fetchTrustedManifest(const CancelCheckCallback& cancelled = {}) const;
  CheckResult checkForUpdate(std::optional<std::uint64_t>& serial,
                             const CancelCheckCallback& cancelled = {}) const;
  // A downloaded and verified package, and the folder that holds it (locked while in use).
  struct FetchedPackage {
    WorkFolder folder;
    std::filesystem::path package;
  };
  Result<FetchedPackage> fetchPackage(const Manifest& manifest, ProgressCallback progress,
                                      PauseCheckCallback pauseCheck,
                                      CancelCheckCallback cancelCheck) const;
  // Installs a fetched package; on success (or a full disk) its folder goes, otherwise it is kept
  // so that the next attempt needs no download.
  Result<> applyFetched(FetchedPackage& fetched, const Manifest& manifest,
                        std::string_view cleanUpLog,
                        const CancelCheckCallback& cancelCheck = {}) const;
  Result<> redownloadAndApply(const Manifest& manifest, StatusCallback status) const;
  // How a flow names its failed steps, and what it tells the player before files move.
  struct FlowSteps {
    std::string_view downloadFailed;
    std::string_view applyFailed;
    std::function<void()> applying;
  };
  // Fetches only the files the install directory lacks or holds otherwise (ranges of the package)
  // and installs them. False, with the reason logged, when the whole package is to be fetched
  // instead.
  Result<bool> installChangedFiles(const Manifest& manifest, IndexUse use,
                                   const ProgressCallback& progress,
                                   const PauseCheckCallback& pauseCheck,
                                   const CancelCheckCallback& cancelCheck,
                                   const FlowSteps& steps) const;
  // Moves verified staged files into place under the in-progress marker and records the version.
  Result<> installStaged(const WorkFolder& staged, const Manifest& manifest) const;
  Result<> checkDiskSpace(const Manifest& manifest) const;
  Result<> finishInstall(const Manifest& manifest) const;
  // Removes a kept package download that no running download holds; for an install that is
  // current, so that nothing of a finished update stays.
  void dropKeptDownload() const;
  std::filesystem::path installDir() const;
  InstallRecord record() const;

  std::shared_ptr<const config::Config> config_;
  Timings timings_;
  signature::ReleaseKeys releaseKeys_;
  FreeSpaceQuery freeSpace_;
  std::shared_ptr<http::RateLimit> rateLimit_ = std::make_shared<http::RateLimit>();
};

std::shared_ptr<Manager> NewManager(std::shared_ptr<const config::Config> config,
                                    Timings timings = {}, signature::ReleaseKeys releaseKeys = {});

// Tags the error a flow returns when the disk lacks the room for the release, found before the
// download or when it filled up under a step; its text begins with "insufficient disk space: ".
inline const ErrorKind kDiskFull{"disk full"};

}  // namespace vm::updater
