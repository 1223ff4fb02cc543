#pragma once

#include <sys/types.h>
#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/zip.h"

namespace vm::updater {

// Prefix of every temporary extraction directory (0700, in the system's temporary directory).
inline constexpr std::string_view kUpdateTempPrefix = "vaelmoor-update-";

// Unpacks every entry of the archive below `destination`; the guarded, streaming extraction of
// one entry (`extractFile`) is shared with the updater program in base/zip.h.
// Errors: "failed to open zip: %w", "failed to extract %s: %w" around "invalid file path: %s"
// or the file system's or archive reader's own failure; "archive refused: %s" for overlapping
// entries or files that declare more than `limits` allow, before anything is written.
Result<> ExtractZip(const std::filesystem::path& archive, const std::filesystem::path& destination,
                    const zip::Limits& limits = {});

// Unpacks the archive into a new temporary extraction directory and returns its path; the
// caller removes it. On failure (a bound of `limits` included) no directory is left behind.
Result<std::filesystem::path> ExtractToTemp(const std::filesystem::path& archive,
                                            const zip::Limits& limits = {});

// Unpacks the archive once more and moves every file into `installDir` (rename, or copy and
// delete across volumes), directories first, in byte order of names. Nothing is backed up and
// nothing undone: a failure leaves the install directory mixed. Failures come back in the file
// system's words. An archive that `limits` refuse fails before the install directory is touched.
Result<> AtomicFileSwap(const std::filesystem::path& archive,
                        const std::filesystem::path& installDir, const zip::Limits& limits = {});

// Moves one file by copying it to `target` (created or emptied, with `permissions`) and then
// deleting `source`; the source stays when the copy fails.
Result<> copyFile(const std::filesystem::path& source, const std::filesystem::path& target,
                  mode_t permissions);

}  // namespace vm::updater
