#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vm::updater_tool {

// The folder that holds the running program, as the system reports it.
Result<std::filesystem::path> launcherFolder();

// `text` without white space at either end: ASCII white space and the other Unicode space
// characters, read as UTF-8.
std::string_view trimSpace(std::string_view text);

// The installed launcher version: launcher.version in the launcher folder, trimmed.
Result<std::string> getCurrentVersion();

}  // namespace vm::updater_tool
