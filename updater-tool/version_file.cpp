#include "version_file.h"

#include <vaelmoor/product.h>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"

namespace vm::updater_tool {

Result<std::filesystem::path> launcherFolder() {
  Result<std::filesystem::path> exe = executablePath();
  if (!exe) return std::unexpected(exe.error());
  return exe->parent_path();
}

Result<std::string> getCurrentVersion() {
  Result<std::filesystem::path> folder = launcherFolder();
  if (!folder) return std::unexpected(folder.error());

  // Whatever kept the file from being read, the installation lacks a usable record.
  Result<std::string> content = readWholeFile(*folder / product::kLauncherVersionFileName);
  if (!content)
    return failf("{} not found - launcher may not be properly installed",
                 product::kLauncherVersionFileName);
  return std::string(trimSpace(*content));
}

}  // namespace vm::updater_tool
