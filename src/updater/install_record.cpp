/*
 * Reads and writes the small files by which an install directory describes itself, each call going
 * straight to disk. The version is written first and its digest second, and reading accepts the
 * version only when both agree; otherwise it falls back to a placeholder that makes the install
 * look out of date. An install runs between markInstallStarted and recordFinishedInstall, which
 * removes the marker only after the version is saved.
 */
#include "updater/install_record.h"

#include <system_error>
#include <utility>

#include <vaelmoor/product.h>

#include "base/files.h"
#include "base/text.h"
#include "base/trusted_manifest.h"
#include "logger/logger.h"
#include "updater/install_index.h"
#include "updater/verify.h"

namespace vm::updater {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoVersion = "0.0.0";
constexpr std::string_view kVersionFile = product::kGameVersionFileName;
// Bits of a new record; the process umask applies, as for every file the launcher makes.
constexpr mode_t kRecordFileMode = 0644;

}  // namespace

std::string InstallRecord::version() const {
  const fs::path versionFile = dir_ / kVersionFile;
  auto version = readWholeFile(versionFile);
  // No warning here: a directory without a version file may simply have no install yet.
  if (!version) return std::string(kNoVersion);
  std::string candidate(trimSpace(*version));

  auto recorded = readWholeFile(dir_ / product::kGameVersionHashFileName);
  if (!recorded) {
    logger::Warn("Version integrity file missing, forcing update...");
    return std::string(kNoVersion);
  }
  // The digest covers the raw bytes, not the trimmed text. If "1.2.0" was saved and an editor adds
  // a newline, the candidate is still "1.2.0" but the digest differs, so "0.0.0" is returned.
  auto actual = ComputeFileSHA256(versionFile);
  if (!actual) {
    logger::Warn("Failed to verify version integrity, forcing update...");
    return std::string(kNoVersion);
  }
  if (*recorded != *actual) {
    logger::Warn("{} has been tampered with, forcing update...", kVersionFile);
    return std::string(kNoVersion);
  }
  return candidate;
}

Result<> InstallRecord::saveVersion(std::string_view version) const {
  const fs::path versionFile = dir_ / kVersionFile;
  if (auto written = writeWholeFile(versionFile, version, kRecordFileMode); !written) {
    return written;
  }
  // Hashes the file as it lies on disk. A stop between the two writes leaves a missing or older
  // digest, which version() answers with "0.0.0".
  auto digest = ComputeFileSHA256(versionFile);
  if (!digest) return wrapf(digest.error(), "failed to compute version hash");
  return writeWholeFile(dir_ / product::kGameVersionHashFileName, *digest, kRecordFileMode);
}

fs::path InstallRecord::serialRecord() const {
  return dir_ / product::kGameSerialFileName;
}

void InstallRecord::keepAcceptedSerial(std::optional<std::uint64_t> serial) const {
  // The release is installed either way; only the protection against replays stays behind.
  if (auto recorded = signature::keepAcceptedSerial(serialRecord(), serial); !recorded) {
    logger::Warn("Could not record the accepted release serial: {}", recorded.error().text());
  }
}

bool InstallRecord::installIncomplete() const {
  // Only the marker's existence counts, not the version in it; the error_code overload does not
  // throw.
  std::error_code ec;
  return fs::exists(dir_ / product::kGameInstallMarkerFileName, ec);
}

Result<> InstallRecord::markInstallStarted(std::string_view version,
                                           const fs::path& stagingFolder) const {
  constexpr std::string_view kMarker = product::kGameInstallMarkerFileName;
  return replaceWholeFile(dir_ / kMarker, version, kRecordFileMode,
                          stagingFolder / (std::string(kMarker) + ".new"), Durability::onDisk);
}

Result<> InstallRecord::recordFinishedInstall(const Manifest& manifest) const {
  // On failure the marker must stay, so this returns before removing it.
  if (auto saved = saveVersion(manifest.Version); !saved) return saved;
  std::error_code ec;
  fs::remove(dir_ / product::kGameInstallMarkerFileName, ec);
  syncDirectory(dir_);
  recordInstalledFiles(manifest);
  return {};
}

void InstallRecord::recordInstalledFiles(const Manifest& manifest) const {
  // The record of installed files only saves work later; an install stands without it.
  if (auto recorded = RecordInstalledFiles(dir_, manifest); !recorded) {
    logger::Warn("Could not record the installed files: {}", recorded.error().text());
  }
}

}  // namespace vm::updater
