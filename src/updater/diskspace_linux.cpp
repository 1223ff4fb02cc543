#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <string>

#include "updater/diskspace.h"

namespace vm::updater {

Result<std::uint64_t> GetDiskFreeSpace(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) {
    return wrapf(Error("path contains a NUL character"), "failed to convert path");
  }
  struct statvfs info {};
  if (::statvfs(text.c_str(), &info) != 0) {
    return wrapf(systemError("statvfs", text, errno), "statvfs failed");
  }
  // f_bavail: the blocks an unprivileged user may still fill (root's reserve left out).
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

std::filesystem::path MountPointOf(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path here = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return path;
  // A path that is not there yet lies on the volume of its nearest existing folder.
  struct stat info {};
  while (::stat(here.c_str(), &info) != 0) {
    if (here == here.parent_path()) return path;
    here = here.parent_path();
  }
  for (;;) {
    const std::filesystem::path parent = here.parent_path();
    struct stat parentInfo {};
    if (parent == here || ::stat(parent.c_str(), &parentInfo) != 0 ||
        parentInfo.st_dev != info.st_dev) {
      return here;
    }
    here = parent;
  }
}

}  // namespace vm::updater
