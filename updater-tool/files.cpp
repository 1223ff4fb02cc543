/*
 * Tidies and prepares the updater's folders without reporting failure to the caller.
 */
#include "files.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/paths.h"

namespace vm::updater_tool {

void cleanupOldReleases(const std::filesystem::path& releasesDir, std::size_t keepCount) {
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(releasesDir, ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // An incomplete listing deletes nothing, since it could misjudge which entries are last. The
  // size test also keeps the unsigned subtraction below from wrapping; with 5 names and 2 to keep,
  // indices 0 to 2 go.
  if (ec || names.size() <= keepCount) return;
  std::ranges::sort(names);  // byte order: std::string compares as unsigned char
  for (std::size_t i = 0; i < names.size() - keepCount; ++i) {
    removeAllQuietly(releasesDir / names[i]);
  }
}

void makeDirsQuietly(const std::filesystem::path& dir) noexcept {
  (void)makeDirectories(dir, 0755);
}

}  // namespace vm::updater_tool
