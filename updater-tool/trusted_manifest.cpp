#include "trusted_manifest.h"

#include <utility>

#include <vaelmoor/product.h>

#include "base/release_trust.h"
#include "version_file.h"

namespace vm::updater_tool {

Result<TrustedManifest> fetchTrustedManifest(const Settings& settings) {
  const std::string& url = settings.launcherManifestURL;
  if (settings.releaseKeys.empty()) {
    Result<LauncherManifest> manifest = fetchManifest(url, settings.network);
    if (!manifest) return std::unexpected(manifest.error());
    return TrustedManifest{std::move(*manifest), std::nullopt};
  }
  Result<std::filesystem::path> folder = launcherFolder();
  if (!folder) return wrapf(folder.error(), "failed to get executable path");
  Result<std::string> document = fetchManifestDocument(url, settings.network);
  if (!document) return std::unexpected(document.error());
  const signature::TrustPolicy policy{.kind = signature::DocumentKind::LauncherManifest,
                                      .keys = settings.releaseKeys,
                                      .serialRecord = *folder / product::kLauncherSerialFileName};
  Result<signature::ReleaseComment> comment = signature::checkPublishedSignature(
      *document, url, policy, manifestRequestOptions(settings.network));
  if (!comment) return wrapf(comment.error(), "manifest signature refused");
  Result<LauncherManifest> manifest = readLauncherManifest(*document);
  if (!manifest) return std::unexpected(manifest.error());
  return TrustedManifest{std::move(*manifest), comment->serial};
}

}  // namespace vm::updater_tool
