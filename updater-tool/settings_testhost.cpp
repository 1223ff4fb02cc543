// Linked only into the copy of the updater that the test suites run: it fetches the launcher
// manifest from their loopback host and may shorten the waits of the switch-over and of the
// network.
#include <chrono>
#include <cstdlib>
#include <string>

#include <vaelmoor/product.h>

#include "settings.h"

namespace vm::updater_tool {
namespace {

void readMilliseconds(const char* name, std::chrono::milliseconds& setting) {
  if (const char* value = std::getenv(name)) {
    setting = std::chrono::milliseconds{std::strtol(value, nullptr, 10)};
  }
}

}  // namespace

Settings loadSettings() {
  Settings settings{std::string(product::kLauncherManifestURL), {}, {}};
  if (const char* url = std::getenv("VMUPDATER_TEST_MANIFEST_URL")) {
    settings.launcherManifestURL = url;
  }
  if (const char* interval = std::getenv("VMUPDATER_TEST_PROBE_INTERVAL_MS")) {
    const std::chrono::milliseconds pause{std::strtol(interval, nullptr, 10)};
    settings.timings.closeInterval = pause;
    settings.timings.lockInterval = pause;
  }
  readMilliseconds("VMUPDATER_TEST_CONNECT_LIMIT_MS", settings.network.connectLimit);
  readMilliseconds("VMUPDATER_TEST_STALL_LIMIT_MS", settings.network.stallLimit);
  return settings;
}

}  // namespace vm::updater_tool
