#pragma once

#include <sys/types.h>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/work_folder.h"
#include "base/zip.h"
#include "updater/manifest.h"

namespace vm::updater {

// Unpacks every entry of the archive below `destination`. The guarded, streaming extraction
// itself (`zip::extractAll`, and `zip::extract` with each file's digest) lies in base/zip.h,
// shared with the updater program.
// Errors: "failed to open zip: %w", "failed to extract %s: %w" around "invalid file path: %s"
// or the file system's or archive reader's own failure; "archive refused: %s" for overlapping
// entries or files that declare more than `limits` allow, before anything is written.
Result<> ExtractZip(const std::filesystem::path& archive, const std::filesystem::path& destination,
                    const zip::Limits& limits = {});

// Unpacks the archive into a new temporary extraction directory owned by the returned folder,
// which removes it when it goes. On failure (a bound of `limits` included) no directory is left
// behind.
Result<WorkFolder> ExtractToWorkFolder(const std::filesystem::path& archive,
                                       const zip::Limits& limits = {});

// The same, but the directory is handed over: the caller removes it.
Result<std::filesystem::path> ExtractToTemp(const std::filesystem::path& archive,
                                            const zip::Limits& limits = {});

// Unpacks the archive into an owned hidden folder inside `installDir`, on the install
// directory's own volume: the move into place is then renames only, and a disk that fills up
// does so here, before any file of the install directory has changed.
Result<WorkFolder> StageInstall(const std::filesystem::path& archive,
                                const std::filesystem::path& installDir,
                                const zip::Limits& limits = {});

// Tags the failure of StageVerifiedRelease whose cause is the release's contents: a file the
// manifest lists is missing or differs.
inline const ErrorKind kReleaseContentsWrong{"release contents wrong"};

// Unpacks the archive once, into an owned hidden folder inside `installDir` (as StageInstall),
// checking every file the manifest lists against the digest computed while it was written: the
// folder returned holds exactly the verified release, ready for MoveIntoPlace. On any failure no
// folder is left. A listed file that is missing or differs fails with "extracted files
// verification failed: %w" around VerifyManifestFiles's words (tagged kReleaseContentsWrong), as
// soon as it is written; the unpacking fails as StageInstall does. `cancelled`, when given, can
// end the unpacking between any two buffers ("unpacking cancelled", tagged http::kCancelled).
Result<WorkFolder> StageVerifiedRelease(const std::filesystem::path& archive,
                                        const std::filesystem::path& installDir,
                                        const Manifest& manifest, const zip::Limits& limits = {},
                                        std::function<bool()> cancelled = {});

// Moves every file of the staged tree into `installDir`, directories first, in byte order of
// names (rename, or copy and delete where a rename cannot do it); a directory the install does
// not have yet moves whole. Nothing is backed up and
// nothing undone: a failure leaves the install directory mixed. Failures come back in the file
// system's words.
Result<> MoveIntoPlace(const WorkFolder& staged, const std::filesystem::path& installDir);

// StageInstall, then MoveIntoPlace; the staged folder goes either way. An archive that `limits`
// refuse fails before the install directory is touched.
Result<> AtomicFileSwap(const std::filesystem::path& archive,
                        const std::filesystem::path& installDir, const zip::Limits& limits = {});

// Moves one file by copying it to `target` (created or emptied, with `permissions`) and then
// deleting `source`; the source stays when the copy fails.
Result<> copyFile(const std::filesystem::path& source, const std::filesystem::path& target,
                  mode_t permissions);

}  // namespace vm::updater
