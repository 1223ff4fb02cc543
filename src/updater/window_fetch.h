#pragma once

// Stretches of one package fetched over several connections at once. Each piece goes into a part
// file of its own, so that every piece keeps the rules of a single window (its retries continue
// where it stopped) and no two connections write into the same file.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/error.h"
#include "updater/range_fetch.h"

namespace vm::updater {

// One piece of a stretch and the file it is fetched into.
struct WindowPart {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
  std::filesystem::path file;
};

// The size pieces are cut to when `total` bytes are wanted: large enough that a request's own
// cost (its connection and the wait for the first byte) stays small beside its bytes, small
// enough that each connection gets several, so that the last ones do not leave one connection
// working alone for long.
std::uint64_t PieceBytesFor(std::uint64_t total);

// `ranges` in order, a long one cut into pieces of about equal size (see PieceBytesFor), each
// with a part file of its own in `scratch`.
std::vector<WindowPart> CutIntoParts(const std::vector<ByteRange>& ranges,
                                     const std::filesystem::path& scratch);

// Fetches every part into its file (an earlier run's file is not continued), starting with one
// connection and opening more while the total rate still grows (see ConnectionRamp), up to
// kMostConnectionsPerHost. The player's pause, cancel and progress are seen from the calling
// thread only; progress counts the parts' bytes against all of them. The first part to fail for
// good stops the others, and its error is returned; on any failure no part file is left.
Result<> FetchPartsAtOnce(const RangeSource& source, const std::vector<WindowPart>& parts);

// Removes the parts' files, whichever of them exist.
void RemovePartFiles(const std::vector<WindowPart>& parts);

}  // namespace vm::updater
