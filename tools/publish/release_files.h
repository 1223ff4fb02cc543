#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "publish/archive.h"

namespace vm::publish {

// Where the files of one release go, relative to the output folder (which a server serves at
// its root, so these are also the address paths).
struct ReleaseFiles {
  std::string package;
  std::string notes;
  std::string manifest;
  std::string chunkIndex;  // beside the package; only a game release with large files has one

  static ReleaseFiles forGame(std::string_view version);
  static ReleaseFiles forLauncher(std::string_view version);

  std::string packageURL(std::string_view webHost) const;
  std::string notesURL(std::string_view webHost) const;
  std::string chunkIndexURL(std::string_view webHost) const;
};

// Creates the folders the release's files go into.
Result<> createReleaseFolders(const std::filesystem::path& out, const ReleaseFiles& files);

// The release notes text from `file`, or `fallback` without one.
Result<std::string> readNotes(const std::optional<std::filesystem::path>& file,
                              std::string fallback);

struct WrittenPackage {
  std::string sha256;
  std::int64_t bytes = 0;
  std::vector<ArchivedFile> files;
  // The chunked entries, each with the offset of its data in the package.
  std::vector<chunks::IndexedFile> chunked;
};

// Writes the release archive under a temporary name, reads it back, and only then moves it to
// `path`.
Result<WrittenPackage> writePackage(const std::filesystem::path& path,
                                    std::span<const ArchiveEntry> entries);

}  // namespace vm::publish
