/*
 * Compares the free space a caller-supplied query reports with the bytes needed plus a margin, and
 * formats byte counts for people; a failed query comes back as an error, not as too little space.
 */
#include "updater/diskspace.h"

#include <fmt/format.h>

namespace vm::updater {

Result<DiskSpaceCheck> CheckDiskSpace(std::uint64_t requiredBytes,
                                      const std::filesystem::path& path,
                                      const FreeSpaceQuery& query) {
  auto available = query(path);
  if (!available) return wrapf(available.error(), "failed to check disk space");
  DiskSpaceCheck check;
  check.available = *available;
  check.required = requiredBytes + kDiskSpaceSafetyMargin;  // unsigned: wraps like the count it is
  check.enough = check.available >= check.required;
  return check;
}

std::string FormatBytes(std::uint64_t bytes) {
  constexpr std::uint64_t kUnit = 1024;
  if (bytes < kUnit) return fmt::format("{} B", bytes);
  static constexpr char kUnits[] = "KMGTPE";
  std::uint64_t divisor = kUnit;
  std::size_t unit = 0;
  // 1536 stops at once as "1.5 KB"; 1048576 still holds 1024 KB, so it moves on to "1.0 MB". The
  // sizeof bound leaves out the terminating null and ends at E.
  while (bytes / divisor >= kUnit && unit + 1 < sizeof(kUnits) - 1) {
    divisor *= kUnit;
    ++unit;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(bytes) / static_cast<double>(divisor),
                     kUnits[unit]);
}

std::string FormatBytesInt64(std::int64_t bytes) {
  return FormatBytes(static_cast<std::uint64_t>(bytes));
}

}  // namespace vm::updater
