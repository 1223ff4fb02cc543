// Linked only into the copy of the updater that the test suites run: it fetches the launcher
// manifest from their loopback host and may shorten the waits of the switch-over.
#include <chrono>
#include <cstdlib>
#include <string>

#include <vaelmoor/product.h>

#include "settings.h"

namespace vm::updater_tool {

Settings loadSettings() {
  Settings settings{std::string(product::kLauncherManifestURL), {}};
  if (const char* url = std::getenv("VMUPDATER_TEST_MANIFEST_URL")) {
    settings.launcherManifestURL = url;
  }
  if (const char* interval = std::getenv("VMUPDATER_TEST_PROBE_INTERVAL_MS")) {
    const std::chrono::milliseconds pause{std::strtol(interval, nullptr, 10)};
    settings.timings.closeInterval = pause;
    settings.timings.lockInterval = pause;
  }
  return settings;
}

}  // namespace vm::updater_tool
