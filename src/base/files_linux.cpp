// The file unit's system calls on Linux.
//
// Every descriptor is opened with O_CLOEXEC: the launcher starts the game and the updater, and a
// child that inherited a log or a half-written package could keep it open or locked for good.
// Reads and writes are retried when a signal interrupts them. A file made here asks open() for
// its bits, so the umask applies as for any program; an exact mode is given afterwards with
// fchmod on the open descriptor, never by path, so a name swapped meanwhile is not touched.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/files.h"

namespace vm {
namespace {

constexpr mode_t kPermissionBits = 0777;

// A system error, tagged when its cause is a missing path.
Error fileError(std::string_view op, std::string_view path, int errnum) {
  Error error = systemError(op, path, errnum);
  if (errnum == ENOENT) return Error(error.text(), &kNoSuchFile);
  return error;
}

int linkFlag(Links links) {
  return links == Links::refuse ? O_NOFOLLOW : 0;
}

Result<UniqueFd> openForWriting(const std::filesystem::path& path, int flags, FileMode mode) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode.bits));
  if (!file.valid()) return std::unexpected(fileError("open", path.string(), errno));
  if (mode.exact && ::fchmod(file.get(), mode.bits) != 0) {
    return std::unexpected(fileError("chmod", path.string(), errno));
  }
  return file;
}

FileStatus describe(const struct stat& info) {
  return {.regular = S_ISREG(info.st_mode),
          .directory = S_ISDIR(info.st_mode),
          .permissions = info.st_mode & kPermissionBits,
          .size = static_cast<std::uint64_t>(info.st_size),
          .modifiedSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec),
          .modifiedNanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
}

}  // namespace

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<> UniqueFd::close(std::string_view path) noexcept {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(fileError("close", path, errno));
  return {};
}

Result<UniqueFd> openForReading(const std::filesystem::path& path, Links links) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | linkFlag(links)));
  if (!file.valid()) return std::unexpected(fileError("open", path.string(), errno));
  return file;
}

Result<UniqueFd> createOrEmpty(const std::filesystem::path& path, FileMode mode, Links links) {
  return openForWriting(path, O_TRUNC | linkFlag(links), mode);
}

Result<UniqueFd> openForAppending(const std::filesystem::path& path, FileMode mode) {
  return openForWriting(path, O_APPEND, mode);
}

Result<std::size_t> readSome(const UniqueFd& file, std::span<char> buffer, std::string_view path) {
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(fileError("read", path, errno));
  }
}

Result<std::size_t> readSomeAt(const UniqueFd& file, std::uint64_t offset, std::span<char> buffer,
                               std::string_view path) {
  for (;;) {
    const ssize_t got =
        ::pread(file.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(fileError("read", path, errno));
  }
}

Result<> writeAllTo(int fd, const char* data, std::size_t size, std::string_view path) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fileError("write", path, errno));
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

Result<> flushToDisk(const UniqueFd& file, std::string_view path) {
  if (::fsync(file.get()) != 0) return std::unexpected(fileError("sync", path, errno));
  return {};
}

Result<> truncateStream(std::FILE* file, std::uint64_t size, std::string_view path) {
  if (std::fflush(file) != 0 || ::ftruncate(::fileno(file), static_cast<off_t>(size)) != 0 ||
      std::fseek(file, 0, SEEK_END) != 0) {
    return std::unexpected(fileError("truncate", path, errno));
  }
  return {};
}

Result<FileStatus> statusOf(const UniqueFd& file, std::string_view path) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return std::unexpected(fileError("stat", path, errno));
  return describe(info);
}

Result<FileStatus> statusOf(const std::filesystem::path& path, Links links) {
  struct stat info {};
  if (links == Links::refuse) {
    if (::lstat(path.c_str(), &info) != 0) {
      return std::unexpected(fileError("lstat", path.string(), errno));
    }
  } else if (::stat(path.c_str(), &info) != 0) {
    return std::unexpected(fileError("stat", path.string(), errno));
  }
  return describe(info);
}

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
    return std::unexpected(fileError("mkdir", path.string(), err));
  }
  return {};
}

Result<> renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(fileError("rename", from.string() + " " + to.string(), errno));
  }
  return {};
}

void syncDirectory(const std::filesystem::path& dir) noexcept {
  const UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.valid()) ::fsync(folder.get());
}

}  // namespace vm
