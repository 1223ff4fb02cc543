#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "updater/manifest.h"

namespace vm::updater {

// What an install directory says about itself: the installed version (version.txt and its hash
// file .vmversion, which reveals a hand-edited version), the highest signature serial it has
// accepted, the record of its installed files (.vmindex, see updater/install_index.h) and the
// marker of an install that has not finished. Holds no state of its own but the directory.
class InstallRecord {
 public:
  explicit InstallRecord(std::filesystem::path installDir) : dir_(std::move(installDir)) {}

  // The installed version, or "0.0.0" when the record is missing or does not match its hash.
  std::string version() const;

  // Writes version.txt and its hash file .vmversion.
  Result<> saveVersion(std::string_view version) const;

  // The file that keeps the highest serial accepted here (base/trusted_manifest.h).
  std::filesystem::path serialRecord() const;

  // After an install or repair: later manifests with a lower serial are refused. A failure is
  // logged; the release stands without it.
  void keepAcceptedSerial(std::optional<std::uint64_t> serial) const;

  // True while the directory holds the marker of an install that has not finished.
  bool installIncomplete() const;

  // Puts the marker in place before the first file of `version` moves into the directory; it is
  // written in `stagingFolder` first, so that it appears whole.
  Result<> markInstallStarted(std::string_view version,
                              const std::filesystem::path& stagingFolder) const;

  // Once every file of `manifest` is in place: the version recorded, the marker gone, and the
  // installed files recorded (a failure of that last one is only logged: it saves work later).
  Result<> recordFinishedInstall(const Manifest& manifest) const;

  // Records the installed files of `manifest` as they now lie; a failure is logged.
  void recordInstalledFiles(const Manifest& manifest) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace vm::updater
