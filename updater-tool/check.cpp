/*
 * Compares the installed launcher version with the one in the published manifest and prints the
 * outcome. The installed version is read first, so a failure there ends the check before anything
 * is fetched.
 */
#include "check.h"

#include "console.h"
#include "trusted_manifest.h"
#include "version_file.h"

namespace vm::updater_tool {

Result<> checkForUpdate(const Settings& settings) {
  say("Checking for launcher updates...");
  Result<std::string> current = getCurrentVersion();
  if (!current) return wrapf(current.error(), "failed to get current version");
  Result<TrustedManifest> trusted = fetchTrustedManifest(settings);
  if (!trusted) return wrapf(trusted.error(), "failed to fetch manifest");
  const LauncherManifest& manifest = trusted->manifest;

  say("Current version: {}", *current);
  say("Latest version:  {}", manifest.Version);
  // Versions have no order: any difference, a lower published one included, is an update.
  if (*current == manifest.Version) {
    say("Launcher is up to date!");
  } else if (const std::optional<std::string> refused = refusalOf(manifest)) {
    // A manifest that is refused is reported as text in place of the update, and the check still
    // succeeds.
    say("{}", *refused);
  } else {
    say("");
    say("Update available: {} → {}", *current, manifest.Version);
  }
  return {};
}

}  // namespace vm::updater_tool
