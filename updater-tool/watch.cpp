/*
 * Starts a newly installed launcher and polls until one of three verdicts is reached: it proved
 * itself, it gave way to the older launcher, or it failed. The first two end in success and leave
 * the new executable in place. A failure rolls the folder back, starts the restored launcher and
 * still returns an error, so the caller learns that the update did not hold. Proof is read from
 * the launcher folder, not from the process, so it can still be found after the process has ended.
 */
#include "watch.h"

#include <chrono>
#include <string>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include <vaelmoor/product.h>

#include "base/duration.h"
#include "console.h"

namespace vm::updater_tool {
namespace {

struct Proved {};
// The launcher that ran before still holds the launcher's place; the new one gave way to it.
struct GaveWay {};
struct Failed {
  std::string reason;
};
using Verdict = std::variant<Proved, GaveWay, Failed>;

// The proof has to name the version on trial; one that names another version does not count.
bool proved(const std::filesystem::path& appDir, const launcher_trial::Trial& trial) {
  return launcher_trial::readProof(appDir) == trial.version;
}

// The signal decides first; the exit status is reported only when the signal is 0.
std::string endReason(const ProgramEnd& end) {
  if (end.signal != 0)
    return fmt::format("it crashed (signal {}) before showing its page", end.signal);
  return fmt::format("it ended with status {} before showing its page", end.exitStatus);
}

Verdict watch(const std::filesystem::path& appDir, const launcher_trial::Trial& trial,
              const std::optional<FileIdentity>& previousLauncher, const TrialTimings& timings) {
  const std::filesystem::path launcherPath = appDir / product::kLauncherExeName;
  Result<WatchedProgram> program = WatchedProgram::start(launcherPath);
  if (!program) return Failed{fmt::format("it could not be started: {}", program.error().text())};

  // A steady clock keeps changes to the system time from moving the limit, which counts from after
  // the start.
  const auto deadline = std::chrono::steady_clock::now() + timings.proofLimit;
  for (;;) {
    if (proved(appDir, trial)) return Proved{};
    if (const std::optional<ProgramEnd> end = program->ended()) {
      // It may have proved itself and quit between the two looks.
      if (proved(appDir, trial)) return Proved{};
      // Giving way needs a clean exit, a known previous launcher and a process still running that
      // file. A crash or a nonzero status is a failure even while the older launcher runs.
      const bool quiet = end->signal == 0 && end->exitStatus == 0;
      if (quiet && previousLauncher && someProcessRuns(*previousLauncher)) return GaveWay{};
      return Failed{endReason(*end)};
    }
    // Checked once per pass, so the wait can overrun by about one look: with a limit of 60 s and a
    // look of 1 s, it may end near 61 s.
    if (std::chrono::steady_clock::now() >= deadline) {
      // Stopped before the verdict is returned, because a failure leads to the rollback. The proof
      // is read again afterwards, as it may have appeared since the top of this pass.
      program->stop();
      if (proved(appDir, trial)) return Proved{};
      return Failed{
          fmt::format("it did not show its page within {}", formatDuration(timings.proofLimit))};
    }
    std::this_thread::sleep_for(timings.look);
  }
}

Result<> putBack(const std::filesystem::path& appDir, const launcher_trial::Trial& trial,
                 const std::string& reason, const RunLog& log) {
  say("Launcher {} failed: {}", trial.version, reason);
  say("Putting launcher {} back...", trial.previous);
  // When the rollback fails, nothing is started, and the error carries both the rollback's cause
  // and the launcher's own failure. After a good rollback the relaunch result is dropped, since
  // the update has failed either way.
  if (Result<> back = launcher_trial::rollBack(appDir, trial, reason); !back) {
    return wrapf(back.error(),
                 "launcher update to {} failed: {}; launcher {} could not be put back",
                 trial.version, reason, trial.previous);
  }
  (void)relaunchLauncher(appDir / product::kLauncherExeName, log);
  return failf("launcher update to {} failed: {}; launcher {} was put back", trial.version, reason,
               trial.previous);
}

}  // namespace

Result<> relaunchLauncher(const std::filesystem::path& launcherPath, const RunLog& log) {
  say("Relaunching launcher: {}", launcherPath.string());
  if (Result<> started = startDetached(launcherPath); !started) {
    log.record(fmt::format("Failed to relaunch launcher: {}", started.error().text()));
    say("Warning: Failed to relaunch launcher: {}", started.error().text());
    return started;
  }
  say("Launcher relaunched successfully");
  return {};
}

Result<> watchNewLauncher(const std::filesystem::path& appDir, const launcher_trial::Trial& trial,
                          const std::optional<FileIdentity>& previousLauncher,
                          const TrialTimings& timings, const RunLog& log) {
  say("Relaunching launcher: {}", (appDir / product::kLauncherExeName).string());
  say("Waiting for the new launcher to show its page (at most {})...",
      formatDuration(timings.proofLimit));
  const Verdict verdict = watch(appDir, trial, previousLauncher, timings);
  if (std::holds_alternative<Proved>(verdict)) {
    say("Launcher {} started and showed its page", trial.version);
    log.record(fmt::format("Launcher {} started and showed its page", trial.version));
    return {};
  }
  if (std::holds_alternative<GaveWay>(verdict)) {
    const std::string line = fmt::format(
        "Launcher {} gave way to the launcher that still runs; its next start proves it",
        trial.version);
    say("{}", line);
    log.record(line);
    return {};
  }
  // Only Failed is left here. A new alternative in Verdict must be handled above, or std::get
  // throws.
  return putBack(appDir, trial, std::get<Failed>(verdict).reason, log);
}

}  // namespace vm::updater_tool
