#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "publish/game_release.h"

namespace vm::publish {

struct LauncherReleaseOptions {
  std::filesystem::path launcher;  // the launcher executable to ship
  std::string version;
  std::string webHost;
  std::filesystem::path out;
  std::optional<std::filesystem::path> notes;
  std::optional<SigningOptions> signing;  // set: the manifest is signed
};

// Publishes a launcher release into `out`: the package downloads/launcher/
// VaelmoorLauncher-<version>.zip (the executable and launcher.version at its top level), the
// release notes downloads/changelogs/launcher-v<version>.html, when signed
// downloads/launcher-manifest.json.minisig and, last, downloads/launcher-manifest.json.
Result<Publication> publishLauncher(const LauncherReleaseOptions& options);

}  // namespace vm::publish
