#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "manifest.h"

namespace vm::updater_tool {

// The folder that holds the running program, as the system reports it.
Result<std::filesystem::path> launcherFolder();

// The installed launcher version: launcher.version in the launcher folder, trimmed.
Result<std::string> getCurrentVersion();

// When the published release is the one that failed its trial in `appDir` (or in the running
// program's folder): the line that says it is not offered again.
std::optional<std::string> refusalOf(const std::filesystem::path& appDir,
                                     const LauncherManifest& manifest);
std::optional<std::string> refusalOf(const LauncherManifest& manifest);

}  // namespace vm::updater_tool
