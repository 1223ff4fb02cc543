#include "publish/source_tree.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <vaelmoor/product.h>

#include "base/paths.h"
#include "publish/release_names.h"

namespace vm::publish {
namespace fs = std::filesystem;
namespace {

// What lives beside the game in the install folder, which by default is the launcher folder:
// the launcher's version record and log folder, its settings, the two programs and the
// updater's files. A game file of the same name would replace them, or (for the version record)
// would never verify once the launcher has written its own.
bool isReservedTopLevelName(std::string_view first) {
  using namespace vm::product;
  constexpr std::array kReserved = {
      kGameVersionFileName,    kGameVersionHashFileName, kLogFolderName,
      kLauncherConfigFileName, kLauncherVersionFileName, kUpdateSignalFileName,
      kStagingFolderName,      kReleasesFolderName,      kUpdaterLogFileName,
      kLauncherExeName,        kUpdaterExeName};
  return std::ranges::find(kReserved, first) != kReserved.end();
}

std::string_view firstPart(std::string_view name) {
  return name.substr(0, name.find('/'));
}

Result<SourceFile> describeEntry(const fs::path& root, const fs::directory_entry& entry,
                                 std::string name) {
  std::error_code ec;
  const fs::file_status own = entry.symlink_status(ec);
  if (ec) return std::unexpected(systemError("lstat", entry.path().string(), ec.value()));

  fs::path source = entry.path();
  fs::file_status status = own;
  if (fs::is_symlink(own)) {
    const fs::path target = fs::canonical(entry.path(), ec);
    if (ec) return failf("symlink leads to no file: {}", name);
    if (!isStrictlyWithin(root.string(), target.string()))
      return failf("symlink leads outside the game folder: {}", name);
    status = fs::status(target, ec);
    if (ec || !fs::is_regular_file(status))
      return failf("symlink does not lead to a regular file: {}", name);
    source = target;
  } else if (!fs::is_regular_file(own)) {
    return failf("not a regular file or folder: {}", name);
  }
  const auto mode = static_cast<unsigned>(status.permissions() & fs::perms::mask) & 0777u;
  return SourceFile{std::move(name), std::move(source), mode};
}

}  // namespace

Result<std::vector<SourceFile>> listGameFiles(const fs::path& folder) {
  std::error_code ec;
  const fs::file_status folderStatus = fs::status(folder, ec);
  if (!fs::exists(folderStatus)) return failf("game folder not found: {}", folder.string());
  if (!fs::is_directory(folderStatus)) return failf("not a folder: {}", folder.string());
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return std::unexpected(systemError("realpath", folder.string(), ec.value()));

  std::vector<SourceFile> files;
  fs::recursive_directory_iterator it(root, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    // Symlinked folders are not descended into (the iterator's default), so a symlink is
    // always judged here as one entry.
    std::error_code statusError;
    if (fs::is_directory(entry.symlink_status(statusError))) continue;
    std::string name = entry.path().lexically_relative(root).generic_string();
    if (!isValidUtf8(name)) return failf("file name is not UTF-8 text: {:?}", name);
    if (name.find('\\') != std::string::npos)
      return failf("file name holds a backslash, which the launcher reads as a separator: {}",
                   name);
    if (isReservedTopLevelName(firstPart(name)))
      return failf("{:?} is a name the launcher keeps for itself in the install folder",
                   std::string(firstPart(name)));
    auto file = describeEntry(root, entry, std::move(name));
    if (!file) return std::unexpected(file.error());
    files.push_back(std::move(*file));
  }
  if (ec) return std::unexpected(systemError("read folder", root.string(), ec.value()));
  if (files.empty()) return failf("game folder holds no files: {}", folder.string());

  std::ranges::sort(files, {}, &SourceFile::name);
  return files;
}

}  // namespace vm::publish
