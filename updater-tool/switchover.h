#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "manifest.h"
#include "run_log.h"
#include "settings.h"

namespace vm::updater_tool {

// Each run works in a folder of its own in the launcher folder's `staging` folder
// (product::kUpdaterWorkPrefix): it holds the package, the extracted release and the new
// executable on its way into place, and goes at the end of the run. A folder whose owner was
// killed is swept by the next run.
// The folder in it that holds the extracted release.
inline constexpr std::string_view kExtractFolderName = "extract";

// A verified release, extracted and holding a launcher executable, ready to be switched in.
struct StagedUpdate {
  std::filesystem::path appDir;
  std::filesystem::path workDir;
  std::string currentVersion;
  LauncherManifest manifest;
  std::filesystem::path zipPath;
  std::filesystem::path extractDir;
  std::filesystem::path launcherPath;
  std::filesystem::path releasesDir;
  // The serial of the manifest's signature, recorded once the launcher is installed; none
  // without release keys.
  std::optional<std::uint64_t> serial;
};

// Asks a running launcher to close, waits for its executable, backs it up, puts the staged one
// in its place, records the version, tidies up, starts the new launcher and watches it until it
// proves itself; one that does not is replaced by the backup again.
Result<> switchOver(const StagedUpdate& staged, const SwitchTimings& timings,
                    const TrialTimings& trialTimings, bool silent, const RunLog& log);

// Removes the working folders that killed runs left in `appDir`/staging. One that was killed in
// the middle of a switch-over, after the new executable was in place but before its version was
// recorded, records it first, so that launcher.version always names the launcher that is there.
// A trial left by a killed watch is finished as a start of the launcher would.
void sweepStaleStaging(const std::filesystem::path& appDir);

}  // namespace vm::updater_tool
