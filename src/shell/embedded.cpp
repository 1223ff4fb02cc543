/*
 * Finds an embedded file by linear, case-sensitive path comparison.
 */
#include "shell/embedded.h"

namespace vm::shell {

const EmbeddedFile* EmbeddedFiles::find(std::string_view path) const {
  while (path.starts_with('/')) path.remove_prefix(1);
  for (const EmbeddedFile& file : files_) {
    // Points into the viewed array, not a copy; first duplicate wins.
    if (file.path == path) return &file;
  }
  return nullptr;
}

}  // namespace vm::shell
