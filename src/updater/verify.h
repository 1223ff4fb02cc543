#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "updater/manifest.h"

namespace vm::updater {

// The file's SHA-256 as 64 lower-case hexadecimal digits, read in fixed blocks.
// Errors: "failed to open file: %w", "failed to read file: %w".
Result<std::string> ComputeFileSHA256(const std::filesystem::path& path);

// Succeeds when the file's digest equals `expected` byte for byte (so upper-case digits never
// match). Error on a difference: "SHA256 mismatch: expected %s, got %s".
Result<> VerifyFileSHA256(const std::filesystem::path& path, std::string_view expected);

// Checks every listed file under `baseDir`, in manifest order, stopping at the first failure:
// "file missing: %s", or "verification failed for %s: %w" (with the path as the manifest wrote
// it). A listed path whose ".." parts lead outside `baseDir` (or onto it) is refused with
// "verification failed for %s: invalid file path: %s"; it is never checked elsewhere.
Result<> VerifyManifestFiles(const std::filesystem::path& baseDir, const Manifest& manifest);

}  // namespace vm::updater
