#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"
#include "manifest.h"
#include "run_log.h"
#include "settings.h"

namespace vm::updater_tool {

// A verified release, extracted and holding a launcher executable, ready to be switched in.
struct StagedUpdate {
  std::filesystem::path appDir;
  std::string currentVersion;
  LauncherManifest manifest;
  std::filesystem::path zipPath;
  std::filesystem::path extractDir;
  std::filesystem::path launcherPath;
  std::filesystem::path releasesDir;
};

// Asks a running launcher to close, waits for its executable, backs it up, puts the staged one
// in its place, records the version, tidies up and starts the new launcher.
Result<> switchOver(const StagedUpdate& staged, const SwitchTimings& timings, bool silent,
                    const RunLog& log);

}  // namespace vm::updater_tool
