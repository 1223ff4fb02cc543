/*
 * Turns the sizes a manifest states into two upper limits, one for the unpacked files and one for
 * the package download. Both draw on the stated total and the sum of the file list, but the first
 * takes the smaller and the second the larger.
 */
#include "updater/bounds.h"

#include <algorithm>
#include <limits>

namespace vm::updater {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  // Tested by subtraction, since a + b would already have wrapped before it could be compared.
  return b > kMax - a ? kMax : a + b;
}

std::uint64_t saturatingMultiply(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > kMax / a ? kMax : a * b;
}

std::optional<std::uint64_t> statedTotal(const Manifest& manifest) {
  if (manifest.TotalSizeBytes <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(manifest.TotalSizeBytes);
}

std::optional<std::uint64_t> listedTotal(const Manifest& manifest) {
  if (manifest.Files.empty()) return std::nullopt;
  std::uint64_t sum = 0;
  for (const FileEntry& file : manifest.Files) {
    // One file without a usable size voids the whole sum, as a partial sum would set the bound too
    // low.
    if (!file.BytesGiven || file.Bytes < 0) return std::nullopt;
    sum = saturatingAdd(sum, static_cast<std::uint64_t>(file.Bytes));
  }
  return sum;
}

}  // namespace

std::optional<std::uint64_t> DeclaredReleaseBytes(const Manifest& manifest) {
  const auto stated = statedTotal(manifest);
  const auto listed = listedTotal(manifest);
  if (stated && listed) return std::min(*stated, *listed);
  return stated ? stated : listed;
}

std::int64_t PackageByteLimit(const Manifest& manifest) {
  if (manifest.PackageSizeBytes > 0) return manifest.PackageSizeBytes;
  const std::uint64_t declared =
      std::max(statedTotal(manifest).value_or(0), listedTotal(manifest).value_or(0));
  const std::uint64_t limit =
      saturatingAdd(saturatingMultiply(declared, kPackageSizeFactor), kPackageSizeMargin);
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace vm::updater
