#pragma once

#include <filesystem>
#include <optional>

#include "base/error.h"
#include "base/launcher_trial.h"
#include "process.h"
#include "run_log.h"
#include "settings.h"

namespace vm::updater_tool {

// Starts the newly installed launcher in `appDir` and waits for its proof. When it ends, crashes,
// cannot be started or does not prove itself within the limit, the older launcher is put back
// and started, and the refusal recorded; the result is then an error that says so. A launcher
// that ends at once because the launcher that ran before (`previousLauncher`, the file it runs)
// still runs is left to its next start.
Result<> watchNewLauncher(const std::filesystem::path& appDir, const launcher_trial::Trial& trial,
                          const std::optional<FileIdentity>& previousLauncher,
                          const TrialTimings& timings, const RunLog& log);

// Starts `launcherPath` without watching it; logs and reports a failure to start.
Result<> relaunchLauncher(const std::filesystem::path& launcherPath, const RunLog& log);

}  // namespace vm::updater_tool
