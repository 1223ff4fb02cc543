#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/zip.h"
#include "updater/manifest.h"

namespace vm::updater {

// The file's SHA-256 as 64 lower-case hexadecimal digits, read in fixed blocks.
// Errors: "failed to open file: %w", "failed to read file: %w".
Result<std::string> ComputeFileSHA256(const std::filesystem::path& path);

// Succeeds when the digest `actual` equals `expected` byte for byte. Error on a difference:
// "SHA256 mismatch: expected %s, got %s".
Result<> CompareSHA256(std::string_view actual, std::string_view expected);

// Succeeds when the file's digest equals `expected` byte for byte (so upper-case digits never
// match). Error on a difference: "SHA256 mismatch: expected %s, got %s".
Result<> VerifyFileSHA256(const std::filesystem::path& path, std::string_view expected);

// Checks every listed file under `baseDir`, in manifest order, stopping at the first failure:
// "file missing: %s", or "verification failed for %s: %w" (with the path as the manifest wrote
// it). A listed path whose ".." parts lead outside `baseDir` (or onto it) is refused with
// "verification failed for %s: invalid file path: %s"; it is never checked elsewhere.
// The files are read on a few threads at once; the failure reported is still the first in manifest
// order.
Result<> VerifyManifestFiles(const std::filesystem::path& baseDir, const Manifest& manifest);

// The same check of a tree that extraction has just written, with the digests it computed while
// writing (`written`, see zip::extract): only a listed file it did not write is looked at on the
// disk. Same errors as VerifyManifestFiles.
Result<> VerifyWrittenFiles(const std::filesystem::path& baseDir, const Manifest& manifest,
                            const zip::WrittenDigests& written);

// For zip::Options::fileWritten while a release is unpacked below `baseDir`: fails as soon as a
// file the manifest lists is written with another digest, with the text VerifyManifestFiles
// gives for it ("verification failed for %s: SHA256 mismatch: expected %s, got %s"). The
// manifest must outlive the check.
zip::FileWritten CheckWrittenAgainstManifest(const std::filesystem::path& baseDir,
                                             const Manifest& manifest);

}  // namespace vm::updater
