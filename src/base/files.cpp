#include "base/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vm {

Result<> makeDirectories(const std::filesystem::path& path, mode_t mode) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return std::unexpected(systemError("mkdir", path.string(), ENOTDIR));
  }
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto made = makeDirectories(parent, mode); !made) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Another process may have made it meanwhile; only a directory counts.
    if (err == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return std::unexpected(systemError("mkdir", path.string(), err));
  }
  return {};
}

Result<> writeAllTo(int fd, const char* data, std::size_t size, std::string_view path) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("write", path, errno));
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

}  // namespace vm
