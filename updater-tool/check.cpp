#include "check.h"

#include "console.h"
#include "manifest.h"
#include "version_file.h"

namespace vm::updater_tool {

Result<> checkForUpdate(const Settings& settings) {
  say("Checking for launcher updates...");
  Result<std::string> current = getCurrentVersion();
  if (!current) return wrapf(current.error(), "failed to get current version");
  Result<LauncherManifest> manifest = fetchManifest(settings.launcherManifestURL, settings.network);
  if (!manifest) return wrapf(manifest.error(), "failed to fetch manifest");

  say("Current version: {}", *current);
  say("Latest version:  {}", manifest->Version);
  // Versions have no order: any difference, a lower published one included, is an update.
  if (*current == manifest->Version) {
    say("Launcher is up to date!");
  } else {
    say("");
    say("Update available: {} → {}", *current, manifest->Version);
  }
  return {};
}

}  // namespace vm::updater_tool
