#include "staging.h"

#include <cstdint>
#include <initializer_list>
#include <system_error>
#include <utility>

#include <vaelmoor/product.h>

#include "base/files.h"
#include "base/launcher_trial.h"
#include "base/paths.h"
#include "base/work_folder.h"
#include "base/zip.h"
#include "console.h"
#include "digest.h"
#include "download.h"
#include "files.h"
#include "switchover.h"
#include "trusted_manifest.h"
#include "version_file.h"

namespace vm::updater_tool {
namespace {

// A launcher package holds one executable and a version file. Whatever its manifest says, the
// updater never unpacks more than this, nor downloads more when the manifest states no `size`.
constexpr std::int64_t kLauncherReleaseLimit = 512LL * 1024 * 1024;

// Both versions become parts of file and folder names; one that could name another folder, or
// that the system would cut short, must stop the install before anything is written.
Result<> checkUsableAsName(std::string_view which, std::string_view version) {
  if (version.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return failf("{} version {:?} cannot be used in a file name", which, version);
  }
  return {};
}

Result<> extractZip(const std::filesystem::path& zipPath, const std::filesystem::path& destDir) {
  return zip::extractAll(zipPath, destDir,
                         {.totalBytes = static_cast<std::uint64_t>(kLauncherReleaseLimit)});
}

std::int64_t packageLimit(const LauncherManifest& manifest) {
  return manifest.Size > 0 ? manifest.Size : kLauncherReleaseLimit;
}

// Removes the folders of this run that are still empty; folders that were there before stay.
void removeNewEmptyFolders(std::initializer_list<std::pair<std::filesystem::path, bool>> folders) {
  for (const auto& [folder, existedBefore] : folders) {
    std::error_code ignored;
    if (!existedBefore) std::filesystem::remove(folder, ignored);  // only an empty one goes
  }
}

}  // namespace

Result<> applyUpdate(const Settings& settings, bool silent, const RunLog& log,
                     http::RateLimit* rateLimit) {
  say("Applying launcher update...");
  Result<std::string> currentVersion = getCurrentVersion();
  if (!currentVersion) return wrapf(currentVersion.error(), "failed to get current version");
  Result<TrustedManifest> trusted = fetchTrustedManifest(settings);
  if (!trusted) return wrapf(trusted.error(), "failed to fetch manifest");
  const LauncherManifest& manifest = trusted->manifest;

  if (*currentVersion == manifest.Version) {
    say("Launcher is already up to date!");
    return {};
  }
  if (Result<> usable = checkUsableAsName("published", manifest.Version); !usable) return usable;
  if (Result<> usable = checkUsableAsName("installed", *currentVersion); !usable) return usable;

  Result<std::filesystem::path> appDir = launcherFolder();
  if (!appDir) return wrapf(appDir.error(), "failed to get executable path");
  if (const std::optional<std::string> refused = refusalOf(*appDir, manifest)) {
    say("{}", *refused);
    return {};
  }

  const std::filesystem::path stagingDir = *appDir / product::kStagingFolderName;
  const std::filesystem::path releasesDir = *appDir / product::kReleasesFolderName;
  const bool hadStaging = pathExists(stagingDir);
  const bool hadReleases = pathExists(releasesDir);
  makeDirsQuietly(stagingDir);
  makeDirsQuietly(releasesDir);

  // Everything of this run goes into a folder of its own, which goes with the run however it ends.
  Result<WorkFolder> work = WorkFolder::create(stagingDir, product::kUpdaterWorkPrefix);
  if (!work) return wrapf(work.error(), "failed to create staging folder");
  const std::filesystem::path zipPath =
      work->path() / fmt::format("launcher-{}.zip", manifest.Version);
  say("Downloading {}...", manifest.URL);
  // A package that stalled, grew too large, does not match its digest or is refused while
  // unpacking is no use to the next run: nothing of this run stays. The run's own folder goes
  // first, so that a staging folder this run made is empty.
  const auto abandon = [&](Error error) -> Result<> {
    work->remove();
    removeNewEmptyFolders({{stagingDir, hadStaging}, {releasesDir, hadReleases}});
    return std::unexpected(std::move(error));
  };
  if (Result<> downloaded =
          downloadFile(zipPath, manifest.URL, packageLimit(manifest), settings.network, rateLimit);
      !downloaded) {
    return abandon(Error::wrap("failed to download", downloaded.error()));
  }

  say("Verifying download...");
  if (Result<> verified = verifySHA256(zipPath, manifest.SHA256); !verified) {
    return abandon(Error::wrap("verification failed", verified.error()));
  }

  const std::filesystem::path extractDir = work->path() / kExtractFolderName;
  makeDirsQuietly(extractDir);
  say("Extracting...");
  if (Result<> extracted = extractZip(zipPath, extractDir); !extracted) {
    return abandon(Error::wrap("failed to extract", extracted.error()));
  }

  const std::filesystem::path launcherPath = extractDir / product::kLauncherExeName;
  if (isMissing(launcherPath)) {
    return abandon(Error("launcher executable not found in update package"));
  }

  const StagedUpdate staged{*appDir,    work->path(), *currentVersion, manifest,       zipPath,
                            extractDir, launcherPath, releasesDir,     trusted->serial};
  return switchOver(staged, settings.timings, settings.trial, silent, log);
}

}  // namespace vm::updater_tool
