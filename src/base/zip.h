#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/error.h"

namespace vm::zip {

// What an extraction may write at most. Every entry is held to the size its directory record
// declares in any case.
struct Limits {
  // The most the archive's files may hold together, by their declared sizes; none: no bound.
  std::optional<std::uint64_t> totalBytes;
};

// Unpacks every entry of the archive below `destination`, in central-directory order, each entry
// streamed straight into its file (existing files are emptied and overwritten). No entry may land
// outside `destination` or on it: such an entry fails with "invalid file path: <name>" before
// anything is written for it. Modes: permission bits only (never setuid/setgid/sticky); entries
// recorded as symlinks, devices or FIFOs are never created as such.
//
// Before anything is written the archive is refused when two entries share bytes of the file
// (overlapping entries) or when its files declare more than `limits.totalBytes` together; while
// writing, an entry whose data runs past its declared size stops the extraction at that size.
// Errors: "failed to open zip: <cause>", "archive refused: <why>",
// "failed to extract <name>: <cause>" (among the causes "data runs past the declared size of
// <n> bytes").
Result<> extractAll(const std::filesystem::path& archive, const std::filesystem::path& destination,
                    const Limits& limits = {});

}  // namespace vm::zip
