#pragma once

#include <cstddef>
#include <filesystem>

namespace vm::updater_tool {

// Keeps the last `keepCount` entries of `releasesDir` in byte order of their names and deletes
// the others with all their contents. Name order is not version order: launcher-0.10.0 goes
// before launcher-0.9.0. Every failure is ignored.
void cleanupOldReleases(const std::filesystem::path& releasesDir, std::size_t keepCount);

// Creates `dir` and any missing parents with bits 0755, ignoring failure: the step that needs
// the folder reports it instead.
void makeDirsQuietly(const std::filesystem::path& dir) noexcept;

}  // namespace vm::updater_tool
