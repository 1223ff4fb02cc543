#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "settings.h"

namespace vm::updater_tool {

// The newest launcher release as the product's web host publishes it.
struct LauncherManifest {
  std::string Product;
  std::string Version;
  std::string URL;
  std::string SHA256;
  std::int64_t Size = 0;  // of the package; when positive, the download never takes more
};

// Reads the first JSON value of `body` and ignores whatever follows it. Keys match their field
// by the rule of json::findMember (the exact key first, else the last one in another letter
// case); unknown members are ignored; a missing or null
// member leaves its field empty; a member of the wrong JSON type fails the whole read. The
// literal null reads as an empty record.
Result<LauncherManifest> readLauncherManifest(std::string_view body);

// One GET of `url`, with no overall time limit but `network`'s limits on connecting and on
// waiting for bytes. Any final status but 200 fails with "server returned status <code>".
Result<LauncherManifest> fetchManifest(std::string_view url, const NetworkTimings& network);

// Where the launcher manifest is published, how it (and the signature beside it) is requested,
// and how its fetch is worded: the errors of fetchManifest.
http::DocumentSource launcherManifestSource(std::string_view url, const NetworkTimings& network);

}  // namespace vm::updater_tool
