#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vm::updater_tool {

// SHA-256 of the file's content as 64 lower-case hexadecimal digits, read in pieces.
Result<std::string> sha256OfFile(const std::filesystem::path& path);

// Succeeds when the file's digest equals `expectedHash` byte for byte (so upper-case digits
// never match); otherwise "hash mismatch: expected <expected>, got <actual>".
Result<> verifySHA256(const std::filesystem::path& path, std::string_view expectedHash);

}  // namespace vm::updater_tool
