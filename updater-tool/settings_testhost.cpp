// Linked only into the copy of the updater that the test suites run: it fetches the launcher
// manifest from their loopback host, may shorten the waits of the switch-over, of the network
// and of the new launcher's proof, and takes the release keys from the test when it names them
// (VMUPDATER_TEST_RELEASE_KEYS, separated by spaces or commas; set and empty: no keys).
// VMUPDATER_TEST_PEAK_MEMORY_FILE names a file that gets, at exit, the most memory the run held
// at once: what a parent is told of a child it started counts the parent's own memory from
// before the child's program was loaded as well.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include <vaelmoor/product.h>

#include "base/release_trust.h"
#include "settings.h"

namespace vm::updater_tool {
namespace {

void readMilliseconds(const char* name, std::chrono::milliseconds& setting) {
  if (const char* value = std::getenv(name)) {
    setting = std::chrono::milliseconds{std::strtol(value, nullptr, 10)};
  }
}

const char* peakMemoryFile = nullptr;

void writePeakMemory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) {
      std::ofstream(peakMemoryFile) << std::strtol(line.c_str() + 6, nullptr, 10) << '\n';
      return;
    }
  }
}

}  // namespace

Settings loadSettings() {
  if ((peakMemoryFile = std::getenv("VMUPDATER_TEST_PEAK_MEMORY_FILE")) != nullptr) {
    std::atexit(writePeakMemory);
  }
  Settings settings{
      std::string(product::kLauncherManifestURL), {}, {}, {}, signature::builtInReleaseKeys()};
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
  readMilliseconds("VMUPDATER_TEST_PROOF_LIMIT_MS", settings.trial.proofLimit);
  if (const char* keys = std::getenv("VMUPDATER_TEST_RELEASE_KEYS")) {
    settings.releaseKeys.clear();
    const std::string_view list = keys;
    std::size_t start = 0;
    while ((start = list.find_first_not_of(" ,", start)) != std::string_view::npos) {
      const std::size_t end = list.find_first_of(" ,", start);
      settings.releaseKeys.emplace_back(list.substr(start, end - start));
      start = end;
    }
  }
  return settings;
}

}  // namespace vm::updater_tool
