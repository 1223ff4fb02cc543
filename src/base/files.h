#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vm {

// Creates `path` and every missing parent, each with `mode` (the process umask applies, as for
// any mkdir); a directory that already exists is fine. Errors read "mkdir <path>: <reason>".
Result<> makeDirectories(const std::filesystem::path& path, mode_t mode);

// Writes all `size` bytes to `fd`, retrying short writes. Errors read "write <path>: <reason>".
Result<> writeAllTo(int fd, const char* data, std::size_t size, std::string_view path);

// The whole content of the file at `path`. Errors read "open <path>: <reason>" or
// "read <path>: <reason>".
Result<std::string> readWholeFile(const std::filesystem::path& path);

// Creates `path` with `mode` (the process umask applies, as for any new file) or empties it, and
// writes all of `bytes`. An existing file keeps its bits. Errors read "open <path>: <reason>",
// "write <path>: <reason>" or "close <path>: <reason>".
Result<> writeWholeFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

}  // namespace vm
