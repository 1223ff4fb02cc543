#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace vm::publish {

// Creates `folder` and its missing parents; folders made here get mode 0755, so any web server
// can walk the published tree.
Result<> createPublicFolder(const std::filesystem::path& folder);

// Puts `bytes` at `path` (mode 0644) in one step: a server never sees half a manifest.
Result<> writePublicFile(const std::filesystem::path& path, std::string_view bytes);

// Moves a finished file written under a temporary name into place, mode 0644.
Result<> movePublicFile(const std::filesystem::path& from, const std::filesystem::path& to);

// A hidden name beside `path` for a file still being written.
std::filesystem::path partialNameFor(const std::filesystem::path& path);

// True when `inner` is `outer` or lies below it, symlinks resolved as far as both exist.
bool liesWithin(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace vm::publish
