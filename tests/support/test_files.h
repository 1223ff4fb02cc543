#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vm::test {

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// The whole file, or "" when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Creates or empties `path` (and its missing parents) and writes `bytes` to it.
void writeFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace vm::test
