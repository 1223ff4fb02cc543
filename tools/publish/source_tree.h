#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace vm::publish {

// One file of a game folder as it will be published.
struct SourceFile {
  std::string name;            // relative to the folder, parts joined by "/"
  std::filesystem::path path;  // where its bytes are read from (a symlink already resolved)
  unsigned mode = 0;           // permission bits, 0777 at most
};

// Every regular file below `folder`, sorted by name in byte order. A symlink counts as the file
// it leads to only when that file lies inside the folder; nothing outside is ever read. Names
// the launcher keeps for itself in the install folder are refused, since a release holding them
// would overwrite the launcher's own files.
Result<std::vector<SourceFile>> listGameFiles(const std::filesystem::path& folder);

}  // namespace vm::publish
