#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/content_chunker.h"
#include "base/error.h"
#include "publish/signing.h"

namespace vm::publish {

// The release date written when none is given: the first day a zip timestamp can hold, the same
// fixed moment every archive entry carries, so that publishing is reproducible.
inline constexpr std::string_view kDefaultReleaseDate = "1980-01-01";

// Files from this size on are cut into content-defined chunks and listed in the chunk index, so
// that a launcher fetches only the chunks its installed copy lacks.
inline constexpr std::uint64_t kDefaultChunkThreshold = 64ULL << 20;
// Chosen by measurement (bench/README.md, "Chunked large files"): smaller chunks fetch less around
// each change but cost index bytes (24 a chunk) and compression; these keep a patch of 64 scattered
// changes to a 4 GiB file under 16 MiB fetched, the index under a thousandth of the file and the
// package within 1 % of an unchunked one.
inline constexpr chunking::ChunkSizes kDefaultChunkSizes{8U << 10, 32U << 10, 128U << 10};

struct GameReleaseOptions {
  std::filesystem::path source;
  std::string version;
  std::string webHost;  // scheme and authority (and maybe a path prefix) of the product host
  std::filesystem::path out;
  std::int64_t buildNumber = 1;
  std::string releaseDate{kDefaultReleaseDate};
  std::string requiredMinVersion;
  std::string requiredMinLauncher;
  std::optional<std::string> maintenanceMessage;  // set: the release is published in maintenance
  std::optional<std::filesystem::path> notes;
  std::optional<SigningOptions> signing;  // set: the manifest is signed
  // Files of at least this many bytes are chunked; none: no file is.
  std::optional<std::uint64_t> chunkThreshold{kDefaultChunkThreshold};
  chunking::ChunkSizes chunkSizes{kDefaultChunkSizes};
  // Further addresses of the very same package, written as the manifest's mirror_urls.
  std::vector<std::string> mirrors;
};

// What a publication wrote, relative to the output folder, in the order it was written.
struct Publication {
  std::vector<std::string> written;
  std::string packageSHA256;
  std::int64_t packageBytes = 0;
  // The package's central directory, which a launcher reads first to fetch changed files alone.
  std::uint64_t directoryBytes = 0;
  std::optional<std::uint64_t> serial;  // the signature's, when signed
  std::size_t chunkedFiles = 0;         // listed in the chunk index
  std::int64_t chunkIndexBytes = 0;
  // Chunked files left out of the index, whose chunks would take more than its share of them.
  std::vector<std::string> unindexed;
};

// Publishes a game release into `out`: downloads/game/Vaelmoor-<version>.zip, beside it the chunk
// index Vaelmoor-<version>.chunks when a file was chunked, the release notes
// downloads/changelogs/game-v<version>.html, when signed downloads/version.json.minisig and,
// last, downloads/version.json, so a server never offers a manifest whose package is missing.
Result<Publication> publishGame(const GameReleaseOptions& options);

}  // namespace vm::publish
