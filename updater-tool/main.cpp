/*
 * Runs one pass of the updater and turns its outcome into the exit status: 0 for success or help,
 * 1 for a failed check or update, 2 for a refused command line. Flags are parsed first, then the
 * log is opened, the settings are loaded and leftovers of an earlier run are swept. Only then do
 * the check and the update run, in that order and each only when asked for.
 */
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <vaelmoor/product.h>

#include "base/broken_pipe.h"
#include "base/curl_support.h"
#include "base/time_zone.h"
#include "check.h"
#include "console.h"
#include "flags.h"
#include "run_log.h"
#include "settings.h"
#include "staging.h"
#include "switchover.h"
#include "version_file.h"

namespace vm::updater_tool {
namespace {

void printUsage() {
  const std::string_view exe = product::kUpdaterExeName;
  say("Vaelmoor Launcher Updater");
  say("Usage:");
  // The flag column is 17 wide: "--apply --silent" has 16 characters, which leaves one space
  // before its text.
  say("  {} {:<17}Check for updates", exe, "--check");
  say("  {} {:<17}Check and apply updates", exe, "--check --apply");
  say("  {} {:<17}Apply updates silently", exe, "--apply --silent");
}

int run(int argc, char** argv) {
  // With argc 0 both ends are argv, so the list is empty instead of starting past its end.
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ParseOutcome outcome = parseFlags(args);
  if (const auto* refused = std::get_if<Refused>(&outcome)) {
    const std::string text = fmt::format("{}\n{}", refused->message, flagList());
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 2;
  }
  if (std::holds_alternative<HelpRequested>(outcome)) {
    const std::string text = flagList();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  const Flags flags = std::get<Flags>(outcome);

  // Opening empties the log, so it waits until help and refused command lines have returned; those
  // leave the last run's records alone.
  RunLog log = RunLog::open(argc > 0 ? argv[0] : "");
  if (log.isOpen()) {
    log.record(fmt::format("{} started with flags: check={} apply={} silent={}",
                           product::kUpdaterExeName, flags.check, flags.apply, flags.silent));
  }
  const Settings settings = loadSettings();
  // What a killed earlier run left in the launcher folder goes first, before anything new.
  if (Result<std::filesystem::path> appDir = launcherFolder()) sweepStaleStaging(*appDir);

  // A failed check returns here, so with --check --apply nothing is installed after it.
  if (flags.check) {
    if (Result<> checked = checkForUpdate(settings); !checked) {
      const std::string line =
          fmt::format("Error checking for updates: {}", checked.error().text());
      log.record(line);
      say("{}", line);
      return 1;
    }
  }
  if (flags.apply) {
    http::RateLimit rateLimit;
    rateLimit.set(flags.limitRate);
    if (Result<> applied = applyUpdate(settings, flags.silent, log, &rateLimit); !applied) {
      const std::string line = fmt::format("Error applying update: {}", applied.error().text());
      log.record(line);
      say("{}", line);
      return 1;
    }
  }
  // Also reached with only --silent or -limit-rate given; the run still ends with 0.
  if (!flags.check && !flags.apply) printUsage();

  log.record(fmt::format("{} finished", product::kUpdaterExeName));
  log.close();
  return 0;
}

}  // namespace
}  // namespace vm::updater_tool

int main(int argc, char** argv) {
  // A closed console pipe must not end the process in the middle of a switch-over.
  vm::ignoreBrokenPipeSignal();
  vm::pinTimeZone();
  vm::http::ensureCurlInitialised();
  const int status = vm::updater_tool::run(argc, argv);
  std::fflush(stdout);
  return status;
}
