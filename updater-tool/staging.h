#pragma once

#include "base/error.h"
#include "base/rate_limit.h"
#include "run_log.h"
#include "settings.h"

namespace vm::updater_tool {

// Installs the published launcher release when it differs from the installed one: stages it
// (download, digest, extraction) without touching the installed launcher, then switches it in.
// `silent` leaves out the prompt before the new launcher is started. The download keeps to
// `rateLimit` when given.
Result<> applyUpdate(const Settings& settings, bool silent, const RunLog& log,
                     http::RateLimit* rateLimit = nullptr);

}  // namespace vm::updater_tool
