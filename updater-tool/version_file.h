#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vm::updater_tool {

// The folder that holds the running program, as the system reports it.
Result<std::filesystem::path> launcherFolder();

// The installed launcher version: launcher.version in the launcher folder, trimmed.
Result<std::string> getCurrentVersion();

}  // namespace vm::updater_tool
