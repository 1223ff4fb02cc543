#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/rate_limit.h"
#include "settings.h"

namespace vm::updater_tool {

// One GET of `url` streamed into `path`, which is created (bits 0666) or emptied once the final
// response has status 200. Redirects are followed; there is no overall time limit, no resume and
// no retry. Any other final status fails with "server returned status <code>" and writes nothing.
// The transfer fails when connecting takes longer than `network.connectLimit`, when no byte
// arrives for `network.stallLimit` ("download timeout: no progress for <limit>") and when the
// package would grow past `maxBytes` ("package exceeds its size limit of <n> bytes"); the file
// then holds what came before. With `rateLimit`, the transfer keeps to it (see
// http::ReceivePacer).
Result<> downloadFile(const std::filesystem::path& path, std::string_view url,
                      std::optional<std::int64_t> maxBytes, const NetworkTimings& network,
                      http::RateLimit* rateLimit = nullptr);

}  // namespace vm::updater_tool
