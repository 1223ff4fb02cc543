/*
 * Answers questions about the launcher installed beside the running program: which version is
 * recorded, and whether a published release has already failed there. The folder comes from the
 * running executable's path, worked out again on each call, so no state is kept here.
 */
#include "version_file.h"

#include <fmt/format.h>

#include <vaelmoor/product.h>

#include "base/files.h"
#include "base/launcher_trial.h"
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
  // Content of "1.4.2" plus a newline gives "1.4.2"; an empty file gives an empty string and still
  // counts as success.
  return std::string(trimSpace(*content));
}

std::optional<std::string> refusalOf(const std::filesystem::path& appDir,
                                     const LauncherManifest& manifest) {
  if (!launcher_trial::isRefused(appDir, manifest.Version, manifest.SHA256)) return std::nullopt;
  // Read only for the reason; if nothing comes back, the line is still returned, with empty
  // parentheses.
  const std::optional<launcher_trial::Refusal> refusal = launcher_trial::readRefusal(appDir);
  return fmt::format("Launcher {} failed here before ({}); it is not offered again",
                     manifest.Version, refusal ? refusal->reason : std::string());
}

std::optional<std::string> refusalOf(const LauncherManifest& manifest) {
  Result<std::filesystem::path> folder = launcherFolder();
  // An unknown folder counts as no refusal.
  if (!folder) return std::nullopt;
  return refusalOf(*folder, manifest);
}

}  // namespace vm::updater_tool
