#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vm::updater_tool {

// The whole content of a file. Errors read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> readWholeFile(const std::filesystem::path& path);

// Creates `path` or empties it, with `mode` for a new file, and writes `content`.
Result<> writeWholeFile(const std::filesystem::path& path, std::string_view content, mode_t mode);

// Copies every byte of `src` into `dst`, which is created (bits 0666) or emptied. The first
// failure is returned as it is; a partly written `dst` stays behind.
Result<> copyFile(const std::filesystem::path& src, const std::filesystem::path& dst);

// Keeps the last `keepCount` entries of `releasesDir` in byte order of their names and deletes
// the others with all their contents. Name order is not version order: launcher-0.10.0 goes
// before launcher-0.9.0. Every failure is ignored.
void cleanupOldReleases(const std::filesystem::path& releasesDir, std::size_t keepCount);

// Whether the system can look at `path` (it exists and is reachable).
bool pathExists(const std::filesystem::path& path) noexcept;

// Creates `dir` and any missing parents with bits 0755, ignoring failure: the step that needs
// the folder reports it instead.
void makeDirsQuietly(const std::filesystem::path& dir) noexcept;

}  // namespace vm::updater_tool
