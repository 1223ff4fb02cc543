#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vm::test {

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// The whole file, or "" when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Creates or empties `path` (and its missing parents) and writes `bytes` to it; gives it `mode`
// when one is given.
void writeFile(const std::filesystem::path& path, std::string_view bytes,
               std::optional<std::filesystem::perms> mode = std::nullopt);

}  // namespace vm::test
