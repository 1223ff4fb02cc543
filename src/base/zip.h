#pragma once

#include <filesystem>

#include "base/error.h"

namespace vm::zip {

// Unpacks every entry of the archive below `destination`, in central-directory order, each entry
// streamed straight into its file (existing files are emptied and overwritten). No entry may land
// outside `destination` or on it: such an entry fails with "invalid file path: <name>" before
// anything is written for it. Modes: permission bits only (never setuid/setgid/sticky); entries
// recorded as symlinks, devices or FIFOs are never created as such.
// Errors: "failed to open zip: <cause>", "failed to extract <name>: <cause>".
Result<> extractAll(const std::filesystem::path& archive, const std::filesystem::path& destination);

}  // namespace vm::zip
