#pragma once

#include "base/error.h"
#include "settings.h"

namespace vm::updater_tool {

// Prints the installed and the published launcher version and whether they differ. Whether an
// update exists is not an error: only a version that can't be learnt is.
Result<> checkForUpdate(const Settings& settings);

}  // namespace vm::updater_tool
