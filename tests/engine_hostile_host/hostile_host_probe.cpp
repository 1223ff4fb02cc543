// Runs one game update against a host the test has made hostile and prints what it answered and
// what it left, as one JSON object, so that the test can weigh this process's memory alone.
//
//   hostile_host_probe <install dir> <manifest URL> [release key]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/transport.h"
#include "config/config.h"
#include "updater/manager.h"

using namespace std::chrono_literals;

namespace {

// The most memory this program has held at once since it started (VmHWM), in KiB. Its own count,
// not the one the parent reads when it reaps the child: that one also counts the memory of the
// forked parent the child was before it became this program.
long peakResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  auto config = std::make_shared<vm::config::Config>();
  config->InstallDir = argv[1];
  config->VersionURL = argv[2];
  vm::signature::ReleaseKeys keys;
  if (argc == 4) keys.emplace_back(argv[3]);
  const vm::updater::Manager manager(config, {.tick = 10ms, .stallLimit = 2s, .backoffUnit = 10ms},
                                     std::move(keys));

  const auto outcome = manager.PerformUpdate(nullptr, nullptr, nullptr);
  nlohmann::json report;
  report["error"] = outcome ? "" : outcome.error().text();
  report["capPassed"] = !outcome && outcome.error().is(vm::http::kCapPassed);
  report["version"] = manager.GetCurrentVersion();
  report["incomplete"] = manager.InstallIncomplete();
  report["peakResidentKiB"] = peakResidentKiB();
  std::puts(report.dump().c_str());
  return 0;
}
