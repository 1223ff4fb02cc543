#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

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

// Called, on any worker, for each written file once the entry that writes it last has written its
// last byte, with its path (the destination joined with the entry's name as joinLexical gives it)
// and its SHA-256 (64 lower-case hexadecimal digits), computed from the bytes as they were
// written, never read back; an error stops the extraction and comes back as it is, unwrapped.
using FileWritten = std::function<Result<>(const std::string& path, const std::string& sha256)>;

struct Options {
  Limits limits;
  FileWritten fileWritten;
  unsigned workers = 0;  // entries unpacked at once; 0: the machine's default
  // Asked by every worker between two buffers of an entry; once it answers true the unpacking
  // ends with "unpacking cancelled", tagged http::kCancelled like every cancel. Absent: never.
  std::function<bool()> cancelled;
};

// extractAll, telling each file's digest to `options.fileWritten`. Entries that do not depend on
// each other are unpacked in parallel, each streamed through fixed buffers; the outcome is the one
// of unpacking them in order (the first failure in archive order is the one reported). An archive
// where one entry's path is another's, or lies below another file's, is unpacked strictly in order.
Result<> extract(const std::filesystem::path& archive, const std::filesystem::path& destination,
                 const Options& options);

}  // namespace vm::zip
