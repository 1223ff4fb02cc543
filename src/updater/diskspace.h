#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"

namespace vm::updater {

// Added to a release's size before it is compared with the free space: 2 GiB.
inline constexpr std::uint64_t kDiskSpaceSafetyMargin = 2147483648ULL;

// Bytes available to the current (unprivileged) user on the volume that holds `path`, which
// must exist; there is no walk up to an existing parent.
Result<std::uint64_t> GetDiskFreeSpace(const std::filesystem::path& path);

// Where the volume that holds `path` is mounted: the highest folder above `path` (or `path`
// itself) that lies on the same volume. For naming a full disk to the player.
std::filesystem::path MountPointOf(const std::filesystem::path& path);

struct DiskSpaceCheck {
  std::uint64_t available = 0;
  std::uint64_t required = 0;  // the release's size plus the safety margin
  bool enough = false;         // available >= required
};

// Where the free space comes from; tests give their own figures.
using FreeSpaceQuery = std::function<Result<std::uint64_t>(const std::filesystem::path&)>;

// Compares the free space on `path`'s volume with `requiredBytes` plus the safety margin.
// A shortage is not an error. Error: "failed to check disk space: %w".
Result<DiskSpaceCheck> CheckDiskSpace(std::uint64_t requiredBytes,
                                      const std::filesystem::path& path,
                                      const FreeSpaceQuery& query = GetDiskFreeSpace);

// "512 B" below 1024 bytes, else one decimal (ties to even) and a unit of 1024: "1.2 KB",
// "1024.0 KB", "16.0 EB".
std::string FormatBytes(std::uint64_t bytes);

// FormatBytes of the same bits read as unsigned.
std::string FormatBytesInt64(std::int64_t bytes);

}  // namespace vm::updater
