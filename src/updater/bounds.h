#pragma once

#include <cstdint>
#include <optional>

#include "updater/manifest.h"

namespace vm::updater {

// How much a release may bring onto the player's disk, read from its manifest. The figures the
// manifest states are the bounds; where it states none, a generous limit derived from what it
// does state takes their place, so that no host can fill the disk.

// Without `package_size_bytes`, the package may take twice the release's declared size plus
// this margin: a zip archive is never much larger than the files it holds.
inline constexpr std::uint64_t kPackageSizeFactor = 2;
inline constexpr std::uint64_t kPackageSizeMargin = 256ULL * 1024 * 1024;

// The most the release's files may hold once unpacked: the smaller of `total_size_bytes` (when
// positive) and the sum of the listed files' `bytes` (when every listed file states its size).
// None when the manifest gives neither.
std::optional<std::uint64_t> DeclaredReleaseBytes(const Manifest& manifest);

// The most bytes the package download may take: `package_size_bytes` when positive; otherwise
// kPackageSizeFactor times the larger of the two declared sizes above, plus kPackageSizeMargin
// (the margin alone when the manifest declares no size at all).
std::int64_t PackageByteLimit(const Manifest& manifest);

}  // namespace vm::updater
