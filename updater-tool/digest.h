#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace vm::updater_tool {

// Succeeds when the file's digest equals `expectedHash` byte for byte (so upper-case digits
// never match); otherwise "hash mismatch: expected <expected>, got <actual>".
Result<> verifySHA256(const std::filesystem::path& path, std::string_view expectedHash);

}  // namespace vm::updater_tool
