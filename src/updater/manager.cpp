#include "updater/manager.h"

#include <cstdint>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include <vaelmoor/product.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/release_trust.h"
#include "base/text.h"
#include "logger/logger.h"
#include "updater/bounds.h"
#include "updater/diskspace.h"
#include "updater/extract.h"
#include "updater/verify.h"

namespace vm::updater {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoVersion = "0.0.0";
constexpr std::string_view kVersionFile = product::kGameVersionFileName;
constexpr std::string_view kVersionHashFile = product::kGameVersionHashFileName;
// Bits of a new version record; the process umask applies, as for every file the launcher makes.
constexpr mode_t kVersionFileMode = 0644;
// The highest signature serial this install directory has accepted, beside the version record.
constexpr std::string_view kSerialRecordFile = product::kGameSerialFileName;
constexpr std::string_view kDownloadDirPrefix = "vaelmoor-download-";
constexpr std::string_view kPackageName = "update.zip";
constexpr int kDownloadRetries = 3;
constexpr std::string_view kRepairDownloading = "Repairing game files: downloading fresh copy...";
constexpr std::string_view kRepairApplying = "Repairing game files: applying files...";

// Runs `cleanUp` when the scope ends, however it ends.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F cleanUp) : cleanUp_(std::move(cleanUp)) {}
  ~ScopeExit() { cleanUp_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F cleanUp_;
};

void sendStatus(const StatusCallback& status, std::string_view text) {
  if (status) status(std::string(text));
}

void printLine(std::string_view line) {
  std::fputs(fmt::format("{}\n", line).c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

Manager::Manager(std::shared_ptr<const config::Config> config, Timings timings,
                 signature::ReleaseKeys releaseKeys)
    : config_(std::move(config)), timings_(timings), releaseKeys_(std::move(releaseKeys)) {}

std::shared_ptr<Manager> NewManager(std::shared_ptr<const config::Config> config, Timings timings,
                                    signature::ReleaseKeys releaseKeys) {
  return std::make_shared<Manager>(std::move(config), timings, std::move(releaseKeys));
}

fs::path Manager::installDir() const {
  return fs::path(config_->InstallDir);
}

std::string Manager::GetCurrentVersion() const {
  const fs::path versionFile = installDir() / kVersionFile;
  auto version = readWholeFile(versionFile);
  if (!version) return std::string(kNoVersion);
  std::string candidate(trimSpace(*version));

  auto recorded = readWholeFile(installDir() / kVersionHashFile);
  if (!recorded) {
    printLine("Warning: version integrity file missing, forcing update...");
    return std::string(kNoVersion);
  }
  auto actual = ComputeFileSHA256(versionFile);
  if (!actual) {
    printLine("Warning: failed to verify version integrity, forcing update...");
    return std::string(kNoVersion);
  }
  if (*recorded != *actual) {
    printLine(fmt::format("Warning: {} has been tampered with, forcing update...", kVersionFile));
    return std::string(kNoVersion);
  }
  return candidate;
}

Result<> Manager::SaveVersion(std::string_view version) const {
  const fs::path versionFile = installDir() / kVersionFile;
  if (auto written = writeWholeFile(versionFile, version, kVersionFileMode); !written) {
    return written;
  }
  auto digest = ComputeFileSHA256(versionFile);
  if (!digest) return wrapf(digest.error(), "failed to compute version hash");
  return writeWholeFile(installDir() / kVersionHashFile, *digest, kVersionFileMode);
}

Result<Manager::TrustedManifest> Manager::fetchTrustedManifest() const {
  const std::string& url = config_->VersionURL;
  if (releaseKeys_.empty()) {
    auto manifest = FetchManifest(url);
    if (!manifest) return std::unexpected(manifest.error());
    return TrustedManifest{std::move(*manifest), std::nullopt};
  }
  auto document = FetchManifestDocument(url);
  if (!document) return std::unexpected(document.error());
  const signature::TrustPolicy policy{.kind = signature::DocumentKind::GameManifest,
                                      .keys = releaseKeys_,
                                      .serialRecord = installDir() / kSerialRecordFile};
  auto comment = signature::checkPublishedSignature(
      *document, url, policy, {.timeout = kManifestFetchTimeout, .userAgent = {}});
  if (!comment) return wrapf(comment.error(), "manifest signature refused");
  auto manifest = ParseManifest(*document);
  if (!manifest) return wrapf(manifest.error(), "failed to parse manifest");
  return TrustedManifest{std::move(*manifest), comment->serial};
}

void Manager::recordAcceptedSerial(std::optional<std::uint64_t> serial) const {
  if (!serial) return;
  // The release is installed either way; only the protection against replays stays behind.
  if (auto recorded = signature::recordAcceptedSerial(installDir() / kSerialRecordFile, *serial);
      !recorded) {
    logger::Warn("Could not record the accepted release serial: {}", recorded.error().text());
  }
}

Manager::CheckResult Manager::CheckForUpdate() const {
  std::optional<std::uint64_t> serial;
  return checkForUpdate(serial);
}

Manager::CheckResult Manager::checkForUpdate(std::optional<std::uint64_t>& serial) const {
  auto trusted = fetchTrustedManifest();
  if (!trusted) {
    return {std::nullopt, false, Error::wrap("failed to fetch manifest", trusted.error())};
  }
  serial = trusted->serial;
  Manifest& manifest = trusted->manifest;
  if (manifest.MaintenanceMode) {
    Error maintenance(
        fmt::format("server is in maintenance mode: {}", manifest.MaintenanceMessage));
    return {std::move(manifest), false, std::move(maintenance)};
  }
  const bool newer = manifest.IsNewerThan(GetCurrentVersion());
  return {std::move(manifest), newer, std::nullopt};
}

Result<fs::path> Manager::DownloadUpdate(const Manifest& manifest, ProgressCallback progress,
                                         PauseCheckCallback pauseCheck,
                                         CancelCheckCallback cancelCheck) const {
  auto dir = makeTempDir(kDownloadDirPrefix);
  if (!dir) return wrapf(dir.error(), "failed to create temp directory");
  const fs::path package = *dir / kPackageName;

  auto downloaded =
      DownloadWithRetry(manifest.DownloadURL, package, kDownloadRetries, progress, pauseCheck,
                        cancelCheck, timings_, PackageByteLimit(manifest));
  if (!downloaded) {
    logger::Info("Download failed, cleaning up temp directory: {}", dir->string());
    removeAllQuietly(*dir);
    return std::unexpected(downloaded.error());
  }
  if (auto verified = VerifyFileSHA256(package, manifest.SHA256); !verified) {
    logger::Warn("Verification failed, cleaning up temp directory: {}", dir->string());
    removeAllQuietly(*dir);
    return wrapf(verified.error(), "download verification failed");
  }
  return package;
}

Result<> Manager::ApplyUpdate(const fs::path& package, const Manifest& manifest) const {
  const zip::Limits limits{DeclaredReleaseBytes(manifest)};
  auto extracted = ExtractToTemp(package, limits);
  if (!extracted) return wrapf(extracted.error(), "extraction failed");
  const ScopeExit cleanUp([dir = *extracted] {
    logger::Info("Cleaning up extraction temp directory: {}", dir.string());
    removeAllQuietly(dir);
  });

  if (auto verified = VerifyManifestFiles(*extracted, manifest); !verified) {
    return wrapf(verified.error(), "extracted files verification failed");
  }
  if (auto installed = AtomicFileSwap(package, installDir(), limits); !installed) {
    return wrapf(installed.error(), "failed to apply update");
  }
  if (auto saved = SaveVersion(manifest.Version); !saved) {
    return wrapf(saved.error(), "failed to save version");
  }
  return {};
}

Result<> Manager::checkDiskSpace(const Manifest& manifest) const {
  auto space = CheckDiskSpace(static_cast<std::uint64_t>(manifest.TotalSizeBytes), installDir());
  if (!space) return wrapf(space.error(), "disk space check failed");
  if (!space->enough) {
    return failf("insufficient disk space: need {}, have {} available",
                 FormatBytes(space->required), FormatBytes(space->available));
  }
  return {};
}

Result<> Manager::PerformUpdate(ProgressCallback progress, PauseCheckCallback pauseCheck,
                                CancelCheckCallback cancelCheck) const {
  std::optional<std::uint64_t> serial;
  auto check = checkForUpdate(serial);
  if (check.error) return std::unexpected(std::move(*check.error));
  if (!check.updateAvailable) return fail("no update available");
  const Manifest& manifest = *check.manifest;

  if (auto space = checkDiskSpace(manifest); !space) return space;

  auto package =
      DownloadUpdate(manifest, std::move(progress), std::move(pauseCheck), std::move(cancelCheck));
  if (!package) return wrapf(package.error(), "download failed");
  const ScopeExit cleanUp([dir = package->parent_path()] {
    logger::Info("Cleaning up download temp directory: {}", dir.string());
    removeAllQuietly(dir);
  });

  if (auto applied = ApplyUpdate(*package, manifest); !applied) {
    return wrapf(applied.error(), "failed to apply update");
  }
  recordAcceptedSerial(serial);
  return {};
}

Result<bool> Manager::RepairInstallation(StatusCallback status) const {
  auto trusted = fetchTrustedManifest();
  if (!trusted) return wrapf(trusted.error(), "failed to fetch manifest");
  const Manifest& manifest = trusted->manifest;

  auto verified = VerifyManifestFiles(installDir(), manifest);
  if (verified) return false;

  logger::Warn("Local files failed verification: {}. Attempting repair download.",
               verified.error().text());
  sendStatus(status, kRepairDownloading);
  if (auto repaired = redownloadAndApply(manifest, status); !repaired) {
    return std::unexpected(repaired.error());
  }
  recordAcceptedSerial(trusted->serial);
  return true;
}

Result<> Manager::redownloadAndApply(const Manifest& manifest, StatusCallback status) const {
  if (auto space = checkDiskSpace(manifest); !space) return space;
  // Sent once more after the space check, so the player sees the same text twice in a row.
  sendStatus(status, kRepairDownloading);

  auto package = DownloadUpdate(manifest, nullptr, nullptr, nullptr);
  if (!package) return wrapf(package.error(), "repair download failed");
  const ScopeExit cleanUp([dir = package->parent_path()] {
    logger::Info("Cleaning up repair temp directory: {}", dir.string());
    removeAllQuietly(dir);
  });

  sendStatus(status, kRepairApplying);
  if (auto applied = ApplyUpdate(*package, manifest); !applied) {
    return wrapf(applied.error(), "repair apply failed");
  }
  return {};
}

}  // namespace vm::updater
