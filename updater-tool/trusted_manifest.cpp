/*
 * Turns the settings into a trust policy, has the shared signature code fetch the launcher
 * manifest under it, and parses the bytes that come back.
 */
#include "trusted_manifest.h"

#include <utility>

#include <vaelmoor/product.h>

#include "base/trusted_manifest.h"
#include "version_file.h"

namespace vm::updater_tool {

Result<TrustedManifest> fetchTrustedManifest(const Settings& settings) {
  std::filesystem::path serialRecord;
  // Without release keys the record path stays empty and the program's folder is not looked up, so
  // failing to find that folder stops the fetch only when keys are set.
  if (!settings.releaseKeys.empty()) {
    Result<std::filesystem::path> folder = launcherFolder();
    if (!folder) return wrapf(folder.error(), "failed to get executable path");
    serialRecord = *folder / product::kLauncherSerialFileName;
  }
  const signature::TrustPolicy policy{.kind = signature::DocumentKind::LauncherManifest,
                                      .keys = settings.releaseKeys,
                                      .serialRecord = std::move(serialRecord)};
  Result<signature::TrustedDocument> document = signature::fetchTrustedManifest(
      launcherManifestSource(settings.launcherManifestURL, settings.network), policy);
  if (!document) return std::unexpected(document.error());
  Result<LauncherManifest> manifest = readLauncherManifest(document->bytes);
  if (!manifest) return std::unexpected(manifest.error());
  return TrustedManifest{std::move(*manifest), document->serial};
}

}  // namespace vm::updater_tool
