#pragma once

#include <sys/types.h>

#include <filesystem>

#include "base/error.h"

namespace vm {

// Creates `path` and every missing parent, each with `mode` (the process umask applies, as for
// any mkdir); a directory that already exists is fine. Errors read "mkdir <path>: <reason>".
Result<> makeDirectories(const std::filesystem::path& path, mode_t mode);

// Writes all `size` bytes to `fd`, retrying short writes. Errors read "write <path>: <reason>".
Result<> writeAllTo(int fd, const char* data, std::size_t size, std::string_view path);

}  // namespace vm
