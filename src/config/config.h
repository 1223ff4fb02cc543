#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vm::config {

inline constexpr std::string_view kDefaultGameExe = "Vaelmoor.exe";

// The launcher's settings, loaded once at start-up and only read afterwards; the App and the
// update manager share one instance. Fields are in the order they take in the file.
struct Config {
  std::string InstallDir;
  std::string VersionURL;
  std::string GameExe;
  bool AutoUpdate = false;
  bool MinimizeToTray = false;
  std::string LauncherVersion;
  // "Limit download speed": megabytes (2^20 bytes, as the screen counts them) per second for every download of both
  // programs; 0: no limit. Optional in the file; a missing or unusable value means no limit.
  double DownloadSpeedLimitMBps = 0;
  // A further address of the game package, tried beside the ones its manifest names; optional.
  std::string DownloadMirror{};

  // InstallDir joined with "UserData".
  std::string GetUserDataDir() const;
  // InstallDir joined with "Logs" (the log itself lives in "logs"; see the logger).
  std::string GetLogsDir() const;
  // InstallDir joined with GameExe.
  std::string GetGamePath() const;
  // InstallDir joined with "version.txt".
  std::string GetVersionFilePath() const;

  bool operator==(const Config&) const = default;
};

// The folder the launcher keeps its own files in: the folder of the running executable, or
// nothing when the system cannot tell. Without a folder the settings file is looked for in the
// working directory and the default install directory falls back to LOCALAPPDATA.
using LauncherFolder = std::optional<std::filesystem::path>;

// The folder of the running executable.
LauncherFolder runningLauncherFolder();

// The settings in force when no file can be read: install beside the launcher, the product's
// game manifest, "Vaelmoor.exe", both flags on, the first release's version as settings version.
Config Default();
Config Default(const LauncherFolder& folder);

// Settings values the file gives in a form the launcher cannot use, one sentence each: the
// setting keeps its default and the load goes on. Meant for launcher.log, which can only be
// opened once the settings have named the install directory.
using IgnoredValues = std::vector<std::string>;

// Reads launcher_config.json in the launcher folder. When the file does not exist it is created
// with the defaults (a failed write is ignored: the next start tries again) and the defaults are
// returned. An unreadable or malformed file is an error and stays untouched. Empty texts for the
// install directory, manifest address and game file are filled in memory only, and so is a
// relative install directory made absolute: it lies in the launcher folder (the working
// directory when that is unknown).
// The optional download settings never fail a load: an unusable value is ignored and named in
// `ignored` (a missing or null one silently means no limit and no further address).
Result<Config> Load();
Result<Config> Load(const LauncherFolder& folder);
Result<Config> Load(const LauncherFolder& folder, IgnoredValues& ignored);

// Writes `config` to launcher_config.json in the launcher folder, replacing what is there.
Result<> Save(const Config& config);
Result<> Save(const Config& config, const LauncherFolder& folder);

// Sets "Limit download speed" in launcher_config.json and leaves every other member as the
// player wrote it (a missing file is created with the defaults). The file is replaced in one
// step, so a launcher killed meanwhile never leaves it half written; a file that is malformed,
// not an object or not writable is refused and stays as it is.
Result<> SaveDownloadSpeedLimit(double megabytesPerSecond, const LauncherFolder& folder);

// Whether `megabytesPerSecond` is a speed limit a player may set: a finite number, 0 (no
// limit) or more.
bool isSpeedLimit(double megabytesPerSecond);

// Whether `address` can name a further host of the game package: an absolute http or https
// address with a host, without white space or control characters.
bool isAbsoluteWebAddress(std::string_view address);

}  // namespace vm::config
