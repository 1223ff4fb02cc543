#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace vm::updater_tool {

// One GET of `url` streamed into `path`, which is created (bits 0666) or emptied once the final
// response has status 200. Redirects are followed; there is no overall time limit, no resume and
// no retry. Any other final status fails with "server returned status <code>" and writes nothing.
Result<> downloadFile(const std::filesystem::path& path, std::string_view url);

}  // namespace vm::updater_tool
