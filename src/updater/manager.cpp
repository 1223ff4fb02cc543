#include "updater/manager.h"

#include <cstdint>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include <vaelmoor/product.h>

#include "base/files.h"
#include "base/paths.h"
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

// Length in bytes of the Unicode white-space character that `text` begins with, or 0. Covers the
// ASCII controls and the spaces, line and paragraph separators of the Unicode tables.
std::size_t leadingSpace(std::string_view text) {
  if (text.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = byte(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (text.size() >= 2 && c == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
  if (text.size() < 3) return 0;
  const unsigned a = byte(1);
  const unsigned b = byte(2);
  if (c == 0xE1 && a == 0x9A && b == 0x80) return 3;  // U+1680
  if (c == 0xE2 && a == 0x80 && (b <= 0x8A || b == 0xA8 || b == 0xA9 || b == 0xAF)) {
    return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && a == 0x81 && b == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && a == 0x80 && b == 0x80) return 3;  // U+3000
  return 0;
}

// Length in bytes of the white-space character that `text` ends with, or 0.
std::size_t trailingSpace(std::string_view text) {
  for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length) {
    if (leadingSpace(text.substr(text.size() - length)) == length) return length;
  }
  return 0;
}

std::string trimSpace(std::string_view text) {
  while (std::size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (std::size_t n = trailingSpace(text)) text.remove_suffix(n);
  return std::string(text);
}

void sendStatus(const StatusCallback& status, std::string_view text) {
  if (status) status(std::string(text));
}

void printLine(std::string_view line) {
  std::fputs(fmt::format("{}\n", line).c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

Manager::Manager(std::shared_ptr<const config::Config> config, Timings timings)
    : config_(std::move(config)), timings_(timings) {}

std::shared_ptr<Manager> NewManager(std::shared_ptr<const config::Config> config, Timings timings) {
  return std::make_shared<Manager>(std::move(config), timings);
}

fs::path Manager::installDir() const {
  return fs::path(config_->InstallDir);
}

std::string Manager::GetCurrentVersion() const {
  const fs::path versionFile = installDir() / kVersionFile;
  auto version = readWholeFile(versionFile);
  if (!version) return std::string(kNoVersion);
  std::string candidate = trimSpace(*version);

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

Manager::CheckResult Manager::CheckForUpdate() const {
  auto manifest = FetchManifest(config_->VersionURL);
  if (!manifest) {
    return {std::nullopt, false, Error::wrap("failed to fetch manifest", manifest.error())};
  }
  if (manifest->MaintenanceMode) {
    Error maintenance(
        fmt::format("server is in maintenance mode: {}", manifest->MaintenanceMessage));
    return {std::move(*manifest), false, std::move(maintenance)};
  }
  const bool newer = manifest->IsNewerThan(GetCurrentVersion());
  return {std::move(*manifest), newer, std::nullopt};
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
  auto check = CheckForUpdate();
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
  return {};
}

Result<bool> Manager::RepairInstallation(StatusCallback status) const {
  auto manifest = FetchManifest(config_->VersionURL);
  if (!manifest) return wrapf(manifest.error(), "failed to fetch manifest");

  auto verified = VerifyManifestFiles(installDir(), *manifest);
  if (verified) return false;

  logger::Warn("Local files failed verification: {}. Attempting repair download.",
               verified.error().text());
  sendStatus(status, kRepairDownloading);
  if (auto repaired = redownloadAndApply(*manifest, status); !repaired) {
    return std::unexpected(repaired.error());
  }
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
