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

}  // namespace vm::updater
