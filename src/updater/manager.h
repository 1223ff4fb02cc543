#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "updater/download.h"
#include "updater/manifest.h"
#include "updater/timings.h"

namespace vm::updater {

// One status text for the player.
using StatusCallback = std::function<void(const std::string&)>;

// The game update engine's face to the launcher: update check, whole update, repair and the
// record of the installed version. Keeps no state between calls and owns no thread; every
// operation runs on its caller's thread. The caller keeps two operations that write the install
// directory from running at the same time.
class Manager {
 public:
  explicit Manager(std::shared_ptr<const config::Config> config, Timings timings = {});

  struct CheckResult {
    std::optional<Manifest> manifest;  // absent only when the manifest could not be fetched
    bool updateAvailable = false;
    std::optional<Error> error;
  };

  // Fetches the manifest and compares its version with the installed one.
  CheckResult CheckForUpdate() const;

  // The installed version, or "0.0.0" when the record is missing or does not match its hash.
  std::string GetCurrentVersion() const;

  // Writes version.txt and its hash file .vmversion.
  Result<> SaveVersion(std::string_view version) const;

  // Downloads and verifies the release package into a new temporary directory; the caller owns
  // (and removes) the directory that holds the returned path. Every callback may be empty.
  Result<std::filesystem::path> DownloadUpdate(const Manifest& manifest, ProgressCallback progress,
                                               PauseCheckCallback pauseCheck,
                                               CancelCheckCallback cancelCheck) const;

  // Verifies the package's contents, installs them and records the version.
  Result<> ApplyUpdate(const std::filesystem::path& package, const Manifest& manifest) const;

  // The whole update, from the manifest check to the recorded version.
  Result<> PerformUpdate(ProgressCallback progress, PauseCheckCallback pauseCheck,
                         CancelCheckCallback cancelCheck) const;

  // Verifies the installed files and, when any fails, installs the whole release again.
  // True when files were repaired.
  Result<bool> RepairInstallation(StatusCallback status) const;

 private:
  Result<> redownloadAndApply(const Manifest& manifest, StatusCallback status) const;
  Result<> checkDiskSpace(const Manifest& manifest) const;
  std::filesystem::path installDir() const;

  std::shared_ptr<const config::Config> config_;
  Timings timings_;
};

std::shared_ptr<Manager> NewManager(std::shared_ptr<const config::Config> config,
                                    Timings timings = {});

}  // namespace vm::updater
