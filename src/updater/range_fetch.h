#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/zip_directory.h"
#include "updater/download.h"
#include "updater/timings.h"

namespace vm::updater {

// How the parts of one package are fetched: its address and size, a scratch folder of the
// install directory for what arrives, and the rules of every download (retries, stall limit,
// pause, cancel). Progress counts the bytes of entries fetched, against all of them.
struct RangeSource {
  std::string url;
  std::uint64_t packageSize = 0;
  std::filesystem::path scratch;
  int retries = 0;
  Timings timings;
  ProgressCallback progress;
  PauseCheckCallback pauseCheck;
  CancelCheckCallback cancelCheck;
  // The speed limit every request keeps; none: no limit.
  http::RateLimit* rateLimit = nullptr;
};

// The package's central directory, read from the web host.
struct RemoteDirectory {
  zip::DirectoryPlace place;
  std::vector<zip::CentralRecord> records;
  std::uint64_t fetchedBytes = 0;  // what reading it took
  int requests = 0;
};

// Reads the end of the package first (end record, zip64 records, and the directory itself when it
// fits there), then the rest of the directory when it does not. A server that does not answer the
// ranges fails with kRangeRefused; a package that can't be read so fails with kUnreadablePackage.
Result<RemoteDirectory> FetchCentralDirectory(const RangeSource& source);

// One stretch of the package to fetch, and the entries whose local header and data it holds.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
  std::vector<const zip::CentralRecord*> entries;
};

// The stretches that hold `wanted` (local header, data and data descriptor of each), where an
// entry ends at the next entry's local header or at the directory. Neighbours closer than a small
// gap share one stretch, and the nearest are merged further until few stretches remain.
Result<std::vector<ByteRange>> RangesFor(const RemoteDirectory& directory,
                                         const std::vector<const zip::CentralRecord*>& wanted);

// Fetches `ranges` into `archive`, laid end to end in their order, several pieces at once (see
// FetchPartsAtOnce), then gives it a central directory of their entries (offsets moved to where
// they now lie), so that it is a zip archive of only those entries that the ordinary extraction
// reads. Returns the number of requests made, one per piece.
Result<int> FetchIntoArchive(const RangeSource& source, const std::vector<ByteRange>& ranges,
                             const std::filesystem::path& archive);

// Tags an archive the range reading cannot use (damaged, or laid out unlike a plain zip).
inline const ErrorKind kUnreadablePackage{"unreadable package"};

}  // namespace vm::updater
