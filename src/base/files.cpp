#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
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

Result<std::string> readWholeFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("open", path.string(), errno));
  std::string content;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(systemError("read", path.string(), err));
    }
    content.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);  // read-only: a failure to close changes nothing
  return content;
}

Result<> writeWholeFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(systemError("open", path.string(), errno));
  if (auto written = writeAllTo(fd, bytes.data(), bytes.size(), path.string()); !written) {
    ::close(fd);
    return written;
  }
  // A late write error (a full disk on a network file system) shows up here.
  if (::close(fd) != 0) return std::unexpected(systemError("close", path.string(), errno));
  return {};
}

}  // namespace vm
