#include "base/launcher_trial.h"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <vaelmoor/product.h>

#include "base/files.h"
#include "base/text.h"

namespace vm::launcher_trial {
namespace {

using nlohmann::json;

constexpr std::string_view kPartialSuffix = ".partial";
// Beside the backup while it is copied for the roll-back's rename.
constexpr std::string_view kRestoringSuffix = ".restoring";
// The put-back launcher, like every installed one, must run whatever bits its copy had.
constexpr mode_t kExecutableMode = 0755;

std::filesystem::path recordPath(const std::filesystem::path& folder, std::string_view name) {
  return folder / name;
}

std::filesystem::path partialPath(const std::filesystem::path& folder, std::string_view name) {
  return folder / (std::string(name) + std::string(kPartialSuffix));
}

// Replaced whole: a reader sees the old record or the new one, never half of one.
Result<> replaceRecord(const std::filesystem::path& folder, std::string_view name,
                       std::string_view bytes) {
  return replaceWholeFile(recordPath(folder, name), bytes, 0644, partialPath(folder, name),
                          Durability::onDisk);
}

void removeQuietly(const std::filesystem::path& path) noexcept {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

std::string textOf(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::filesystem::path installedLauncher(const std::filesystem::path& folder) {
  return folder / product::kLauncherExeName;
}

std::optional<std::string> digestOf(const std::filesystem::path& path) {
  Result<std::string> digest = sha256OfFile(path);
  if (!digest) return std::nullopt;
  return *digest;
}

std::string installedVersion(const std::filesystem::path& folder) {
  Result<std::string> text = readWholeFile(folder / product::kLauncherVersionFileName);
  return text ? std::string(trimSpace(*text)) : std::string();
}

void recordVersion(const std::filesystem::path& folder, std::string_view version) {
  (void)replaceRecord(folder, product::kLauncherVersionFileName, version);
}

}  // namespace

Result<std::optional<Trial>> readTrial(const std::filesystem::path& folder) {
  const std::filesystem::path path = recordPath(folder, product::kLauncherTrialFileName);
  if (isMissing(path)) return std::optional<Trial>();
  Result<std::string> text = readWholeFile(path);
  if (!text) return std::unexpected(text.error());
  const json record = json::parse(*text, nullptr, false);
  if (!record.is_object()) return failf("{} is not a trial record", path.string());
  Trial trial{textOf(record, "version"), textOf(record, "previous"),
              textOf(record, "release_sha256"), textOf(record, "executable_sha256"), 0};
  if (const auto starts = record.find("starts");
      starts != record.end() && starts->is_number_integer()) {
    trial.starts = starts->get<int>();
  }
  return std::optional<Trial>(std::move(trial));
}

Result<> writeTrial(const std::filesystem::path& folder, const Trial& trial) {
  const json record{{"version", trial.version},
                    {"previous", trial.previous},
                    {"release_sha256", trial.releaseSha256},
                    {"executable_sha256", trial.executableSha256},
                    {"starts", trial.starts}};
  return replaceRecord(folder, product::kLauncherTrialFileName, record.dump());
}

void removeTrial(const std::filesystem::path& folder) noexcept {
  removeQuietly(recordPath(folder, product::kLauncherTrialFileName));
}

std::optional<std::string> readProof(const std::filesystem::path& folder) {
  Result<std::string> text = readWholeFile(recordPath(folder, product::kLauncherProofFileName));
  if (!text) return std::nullopt;
  return std::string(trimSpace(*text));
}

void removeProof(const std::filesystem::path& folder) noexcept {
  removeQuietly(recordPath(folder, product::kLauncherProofFileName));
}

std::optional<Refusal> readRefusal(const std::filesystem::path& folder) {
  Result<std::string> text = readWholeFile(recordPath(folder, product::kLauncherRefusalFileName));
  if (!text) return std::nullopt;
  const json record = json::parse(*text, nullptr, false);
  if (!record.is_object()) return std::nullopt;
  return Refusal{textOf(record, "version"), textOf(record, "release_sha256"),
                 textOf(record, "previous"), textOf(record, "reason")};
}

Result<> writeRefusal(const std::filesystem::path& folder, const Refusal& refusal) {
  const json record{{"version", refusal.version},
                    {"release_sha256", refusal.releaseSha256},
                    {"previous", refusal.previous},
                    {"reason", refusal.reason}};
  return replaceRecord(folder, product::kLauncherRefusalFileName, record.dump());
}

bool isRefused(const std::filesystem::path& folder, std::string_view version,
               std::string_view releaseSha256) {
  const std::optional<Refusal> refusal = readRefusal(folder);
  return refusal && refusal->version == version && refusal->releaseSha256 == releaseSha256;
}

std::filesystem::path backupOf(const std::filesystem::path& folder, std::string_view version) {
  return folder / product::kReleasesFolderName / fmt::format("launcher-{}", version) /
         product::kLauncherExeName;
}

Result<> rollBack(const std::filesystem::path& folder, const Trial& trial,
                  std::string_view reason) {
  const std::filesystem::path backup = backupOf(folder, trial.previous);
  if (isMissing(backup)) {
    return failf("no backup of launcher {} to put back ({})", trial.previous, backup.string());
  }
  if (Result<> refused = writeRefusal(
          folder, {trial.version, trial.releaseSha256, trial.previous, std::string(reason)});
      !refused) {
    return wrapf(refused.error(), "failed to record the refused release");
  }
  // Copied next to the backup, on the launcher folder's volume, and renamed into place from
  // there: the launcher's name never shows a half-copied file, and the backup stays.
  const std::filesystem::path restoring = std::filesystem::path(backup) += kRestoringSuffix;
  if (Result<> copied = copyWholeFile(backup, restoring, FileMode::exactly(kExecutableMode));
      !copied) {
    removeQuietly(restoring);
    return wrapf(copied.error(), "failed to copy the backup");
  }
  if (Result<> renamed = renameReplacing(restoring, installedLauncher(folder)); !renamed) {
    removeQuietly(restoring);
    return wrapf(renamed.error(), "failed to put the backup back");
  }
  recordVersion(folder, trial.previous);
  removeTrial(folder);
  return {};
}

void settle(const std::filesystem::path& folder) {
  for (std::string_view name :
       {product::kLauncherTrialFileName, product::kLauncherProofFileName,
        product::kLauncherRefusalFileName, product::kLauncherVersionFileName}) {
    removeQuietly(partialPath(folder, name));
  }
  Result<std::optional<Trial>> trial = readTrial(folder);
  if (!trial) {
    // Only a hand edit or a damaged disk makes one; nothing can be done with it.
    removeTrial(folder);
    return;
  }
  if (!*trial) return;
  const Trial& onTrial = **trial;
  const std::filesystem::path backup = backupOf(folder, onTrial.previous);
  removeQuietly(std::filesystem::path(backup) += kRestoringSuffix);

  const std::optional<std::string> installed = digestOf(installedLauncher(folder));
  if (!installed || *installed == onTrial.executableSha256) return;
  // The release on trial is not what is installed: the switch never happened, or a roll-back
  // was cut short after its rename. Either way the older launcher is there.
  if (digestOf(backup) == installed && installedVersion(folder) != onTrial.previous) {
    recordVersion(folder, onTrial.previous);
  }
  removeTrial(folder);
}

AtStart checkAtStart(const std::filesystem::path& folder, const std::filesystem::path& ownExe) {
  settle(folder);
  Result<std::optional<Trial>> read = readTrial(folder);
  if (!read || !*read) return {};
  Trial trial = std::move(**read);
  // A copy of the launcher run from elsewhere, or one the player put there, is not on trial.
  if (digestOf(ownExe) != trial.executableSha256) return {};

  if (trial.starts >= kStartsWithoutProof) {
    const std::string reason = unprovenStartsReason();
    if (Result<> back = rollBack(folder, trial, reason); back) {
      return {StartVerdict::rolledBack, trial.previous, reason};
    }
    // Without a backup to put back, the release keeps its chance at every start.
    return {StartVerdict::onTrial, trial.version, {}};
  }
  ++trial.starts;
  if (Result<> counted = writeTrial(folder, trial); !counted) return {};
  return {StartVerdict::onTrial, trial.version, {}};
}

Result<> recordProof(const std::filesystem::path& folder, std::string_view version) {
  // The trial ends before the proof shows: the updater's watch ends at the proof, and whoever
  // looks after it must find the trial over.
  removeTrial(folder);
  if (Result<> proved = replaceRecord(folder, product::kLauncherProofFileName, version); !proved) {
    return proved;
  }
  if (const std::optional<Refusal> refusal = readRefusal(folder);
      refusal && refusal->version != version) {
    removeQuietly(recordPath(folder, product::kLauncherRefusalFileName));
  }
  return {};
}

std::string unprovenStartsReason() {
  return fmt::format("it did not show its page in {} starts", kStartsWithoutProof);
}

}  // namespace vm::launcher_trial
