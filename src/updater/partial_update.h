#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/work_folder.h"
#include "updater/manifest.h"
#include "updater/range_fetch.h"

namespace vm::updater {

// The files a release needs, fetched from its package by range requests, unpacked under the
// rules of every extraction into a staging folder of the install directory and each checked
// against its manifest digest. Nothing has moved into place yet.
struct StagedFiles {
  WorkFolder folder;
  std::size_t files = 0;
  // The directory, the chunk index, the entries and chunks, as they came over the network.
  std::uint64_t fetchedBytes = 0;
  int requests = 0;
  std::size_t patchedFiles = 0;  // of `files`, rebuilt from the installed copy and fetched chunks
};

// Why the changed files are not fetched on their own: the whole package is to be fetched instead.
struct WholePackageNeeded {
  std::string reason;
};

// Every file the release lists is in place and the package holds nothing else: only the version
// is left to record.
struct NothingToFetch {
  std::uint64_t fetchedBytes = 0;  // the directory, as it came over the network
  int requests = 0;
};

using PartialOutcome = std::variant<StagedFiles, WholePackageNeeded, NothingToFetch>;

// Fetches the manifest's files at positions `needed` from the package that `source` names
// (`source.scratch` holds the parts while they arrive and nothing after). The whole package is
// needed when the manifest does not give the package's size, when every file is needed (a
// manifest that lists none included), when the server does not answer ranges, when the package
// can't be read by parts, when its directory disagrees with the manifest or holds a file the
// manifest does not list (only the whole package's digest vouches for that one), when the needed
// entries take more than half of the package, or when a fetched file does not unpack or does not
// match its manifest digest. A large file the chunk index lists is rebuilt from its installed copy
// and the chunks it lacks (see chunk_patch.h), or fetched whole when that can't be. With nothing
// needed, the package's directory is still read: a file
// it holds beyond the manifest's is to be installed. Errors are what
// would stop a whole download too: a cancel, a lost connection, a full disk.
Result<PartialOutcome> FetchChangedFiles(const std::filesystem::path& installDir,
                                         const Manifest& manifest,
                                         const std::vector<std::size_t>& needed,
                                         const RangeSource& source);

}  // namespace vm::updater
