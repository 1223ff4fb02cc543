#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "base/error.h"
#include "updater/manifest.h"

namespace vm::updater {

// The record of the installed files (path, size, modification time, digest) that the install
// directory keeps beside the version record, written after every install and repair. It lets an
// update tell which files changed without reading them all: a file whose size and time are those
// recorded is taken to hold the recorded digest. It is a cache and nothing more: a missing or
// damaged record only means that every file is read again.

// How far the record is trusted when finding the files a release still needs.
enum class IndexUse {
  sizeAndTime,     // a file whose size and time match the record counts as its recorded digest
  readEverything,  // every file is read and digested (the player asked for a verification)
};

// The manifest's files (as positions in `manifest.Files`) that the install directory lacks or
// holds with another digest, in manifest order. A file that cannot be read counts as needed.
// Error: "invalid file path: <path>" for a listed path that leaves the install directory.
Result<std::vector<std::size_t>> FilesNeeded(const std::filesystem::path& installDir,
                                             const Manifest& manifest, IndexUse use);

// Records every listed file as it now lies in `installDir`, with its manifest digest: call it only
// once the files are known to match the manifest. Replaces the record in one step; a listed file
// that is missing is left out.
Result<> RecordInstalledFiles(const std::filesystem::path& installDir, const Manifest& manifest);

}  // namespace vm::updater
