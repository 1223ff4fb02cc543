#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// A launcher that VMUpdater has just installed is on trial until it proves itself: its window has
// shown the page and the page has called in. The updater watches the first start; the records
// below let whoever starts next finish the trial when that watch was cut short. Both programs
// use them, so they live here.
namespace vm::launcher_trial {

// Starts of the release on trial that may end without proof; the next start puts the older
// launcher back.
inline constexpr int kStartsWithoutProof = 2;

// launcher.pending: written by the updater just before the switch.
struct Trial {
  std::string version;           // what launcher.version records for the release on trial
  std::string previous;          // the version it replaced, whose backup is in releases/
  std::string releaseSha256;     // the package's digest: with the version, names the release
  std::string executableSha256;  // the installed executable's digest: tells it from the backup
  int starts = 0;                // starts that passed the single-instance gate, without proof
};

// launcher.refused: a release that failed its trial here.
struct Refusal {
  std::string version;
  std::string releaseSha256;
  std::string previous;
  std::string reason;
};

Result<std::optional<Trial>> readTrial(const std::filesystem::path& folder);
Result<> writeTrial(const std::filesystem::path& folder, const Trial& trial);
void removeTrial(const std::filesystem::path& folder) noexcept;

// The version named by launcher.proof; none when there is no record.
std::optional<std::string> readProof(const std::filesystem::path& folder);
void removeProof(const std::filesystem::path& folder) noexcept;

std::optional<Refusal> readRefusal(const std::filesystem::path& folder);
Result<> writeRefusal(const std::filesystem::path& folder, const Refusal& refusal);

// Whether the published release (`version` with the package digest `releaseSha256`) is the one
// that failed here. A later release, or the same version rebuilt, is offered again.
bool isRefused(const std::filesystem::path& folder, std::string_view version,
               std::string_view releaseSha256);

// The backup the switch made of the launcher `version`.
std::filesystem::path backupOf(const std::filesystem::path& folder, std::string_view version);

// Puts the backup of `trial.previous` back in place of the launcher in one rename, as the update
// switched it in, and records the refusal (first, so that even a roll-back cut short keeps the
// release from being offered again), the previous version and the end of the trial.
Result<> rollBack(const std::filesystem::path& folder, const Trial& trial, std::string_view reason);

// Brings the records in line with the launcher that is installed: takes away partial records and
// a restoring copy that a killed program left, and ends a trial whose release is no longer
// installed (a roll-back or a switch cut short), recording the version that is there.
void settle(const std::filesystem::path& folder);

// What the launcher's start makes of the trial, before it opens its window.
enum class StartVerdict {
  normal,      // nothing on trial for this executable
  onTrial,     // this start is counted; proof is due once the page calls in
  rolledBack,  // too many starts without proof: the older launcher is back, start it instead
};
struct AtStart {
  StartVerdict verdict = StartVerdict::normal;
  std::string version;  // on trial: the version its proof names
  std::string reason;   // rolled back: why
};

// For a launcher in `folder` whose executable is `ownExe`. Failures to read or write the records
// leave the start as a normal one: a launcher never refuses to start over them.
AtStart checkAtStart(const std::filesystem::path& folder, const std::filesystem::path& ownExe);

// The proof of the launcher on trial: launcher.proof names `version` and the trial ends. A refusal
// of another release is no longer the player's news and goes.
Result<> recordProof(const std::filesystem::path& folder, std::string_view version);

// The reason a roll-back by a later start gives.
std::string unprovenStartsReason();

}  // namespace vm::launcher_trial
