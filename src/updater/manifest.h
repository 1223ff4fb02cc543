#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"

namespace vm::updater {

// The whole-exchange limit of one manifest fetch, from connecting to the last byte.
inline constexpr std::chrono::milliseconds kManifestFetchTimeout{std::chrono::seconds(30)};

// One file that the release installs.
struct FileEntry {
  std::string Path;         // relative to the install directory, "/" or "\" between parts
  std::string SHA256;       // 64 lower-case hexadecimal digits
  std::int64_t Bytes = 0;   // bounds what the release may unpack to (see updater/bounds.h)
  bool BytesGiven = false;  // the member was there: a size of 0 is a size, a missing one is not
};

// The published game release. Every member of the JSON document is optional; a missing or
// null one leaves its field empty.
struct Manifest {
  std::string Version;
  std::int64_t BuildNumber = 0;
  std::string RequiredMinVersion;
  std::string RequiredMinLauncher;
  std::string ReleaseDate;
  std::int64_t TotalSizeBytes = 0;
  std::string DownloadURL;
  // Further addresses of the same package (`mirror_urls`), asked for what DownloadURL's host
  // fails to serve; trusted for nothing, since the package's digest checks every byte.
  std::vector<std::string> MirrorURLs;
  std::string SHA256;
  std::string ChangelogURL;
  bool MaintenanceMode = false;
  std::string MaintenanceMessage;
  std::vector<FileEntry> Files;
  // Size of the release package (`package_size_bytes`); 0 when the manifest leaves it out. A
  // download never takes more (see updater/bounds.h).
  std::int64_t PackageSizeBytes = 0;
  // The chunk index beside the package (`chunk_index_url`, `chunk_index_size_bytes`,
  // `chunk_index_sha256`): where each large file's chunks lie in its entry, so that an update
  // fetches only the chunks the installed copy lacks. Empty: the release has none.
  std::string ChunkIndexURL;
  std::int64_t ChunkIndexSizeBytes = 0;
  std::string ChunkIndexSHA256;

  // True when the published version differs from `installed` in any byte. There is no ordering:
  // an older or differently written version counts as newer.
  bool IsNewerThan(std::string_view installed) const;

  // ReleaseDate ("YYYY-MM-DD", a day that exists) as midnight UTC of that day.
  Result<std::chrono::sys_seconds> ParseReleaseDate() const;
};

// Reads a manifest document. Keys match their field exactly or, failing that, in any letter
// case; unknown members are ignored; a member of the wrong JSON type (a quoted number for an
// integer, a number with a fraction for an integer, a number for a text) fails the whole read.
Result<Manifest> ParseManifest(std::string_view document);

// GETs `url` once, with `timeout` for the whole exchange and at most http::kGameManifestCap
// bytes, and reads the manifest. `cancelled`, when given, can end the request at any time.
// Errors: "failed to fetch manifest: %w" (no answer, or one past the cap), "manifest fetch
// returned status %d", "failed to read manifest: %w", "failed to parse manifest: %w".
Result<Manifest> FetchManifest(std::string_view url,
                               std::chrono::milliseconds timeout = kManifestFetchTimeout,
                               const std::function<bool()>& cancelled = {});

// Where the game manifest is published and how its fetch is worded (the errors of FetchManifest
// above), for the trusted-manifest source (base/trusted_manifest.h).
http::DocumentSource GameManifestSource(std::string_view url,
                                        std::chrono::milliseconds timeout = kManifestFetchTimeout,
                                        const std::function<bool()>& cancelled = {});

}  // namespace vm::updater
