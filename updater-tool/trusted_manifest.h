#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "manifest.h"
#include "settings.h"

namespace vm::updater_tool {

// A launcher manifest read from the very bytes whose signature was checked, and the serial that
// signature carries (none without release keys).
struct TrustedManifest {
  LauncherManifest manifest;
  std::optional<std::uint64_t> serial;
};

// Fetches the launcher manifest. With release keys, its signature (published beside it) must be
// a good one by one of them, of the launcher-manifest kind, unexpired, with a serial not lower
// than the one recorded in the launcher folder; otherwise the fetch fails with
// "manifest signature refused: %w" and nothing else happens. Without keys it is fetchManifest.
Result<TrustedManifest> fetchTrustedManifest(const Settings& settings);

}  // namespace vm::updater_tool
