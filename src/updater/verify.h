#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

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

// Checks a release while extraction writes it below `baseDir`. The hook (for
// zip::Options::fileWritten) fails as soon as a file the manifest lists is written with another
// digest, with the text VerifyManifestFiles gives for it ("verification failed for %s: SHA256
// mismatch: expected %s, got %s"), and notes each listed file it saw agree. Once the extraction
// has ended, `checkRest` looks at the disk only for the listed files the hook did not see, in
// manifest order, with the errors of VerifyManifestFiles. The manifest must outlive the check,
// and the check the extraction.
class WrittenReleaseCheck {
 public:
  WrittenReleaseCheck(const std::filesystem::path& baseDir, const Manifest& manifest);

  zip::FileWritten hook();
  Result<> checkRest() const;

 private:
  std::string base_;
  const Manifest& manifest_;
  // Each listed file's place below the base, for the ones that stay below it.
  std::unordered_multimap<std::string, std::size_t> listed_;
  std::unique_ptr<std::atomic<bool>[]> seen_;
};

}  // namespace vm::updater
