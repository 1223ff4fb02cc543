#include "updater/extract.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/paths.h"
#include "base/zip.h"

namespace vm::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyBlock = 64 * 1024;
constexpr mode_t kPermissionBits = 0777;

struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  // Closes now and reports the outcome (a late write error shows up here).
  int closeNow() {
    const int rc = ::close(fd);
    fd = -1;
    return rc;
  }
};

Result<std::vector<std::string>> sortedNames(const fs::path& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return std::unexpected(systemError("open", dir.string(), errno));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int readError = errno;
  ::closedir(stream);
  if (readError != 0) return std::unexpected(systemError("readdirent", dir.string(), readError));
  std::sort(names.begin(), names.end());  // byte order
  return names;
}

// Moves the unpacked tree below `dir` into `installDir`, each directory before its contents.
Result<> moveTree(const fs::path& dir, const std::string& relative, const fs::path& installDir) {
  auto names = sortedNames(dir);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    const fs::path path = dir / name;
    const std::string childRelative = relative.empty() ? name : relative + "/" + name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      return std::unexpected(systemError("lstat", path.string(), errno));
    }
    const fs::path installPath = joinLexical(installDir.string(), childRelative);
    if (S_ISDIR(info.st_mode)) {
      if (auto made = makeDirectories(installPath, info.st_mode & kPermissionBits); !made) {
        return made;
      }
      if (auto moved = moveTree(path, childRelative, installDir); !moved) return moved;
      continue;
    }
    if (::rename(path.c_str(), installPath.c_str()) != 0) {
      if (auto copied = copyFile(path, installPath, info.st_mode & kPermissionBits); !copied) {
        return copied;
      }
    }
  }
  return {};
}

}  // namespace

Result<> ExtractZip(const fs::path& archive, const fs::path& destination,
                    const zip::Limits& limits) {
  return zip::extractAll(archive, destination, limits);
}

Result<fs::path> ExtractToTemp(const fs::path& archive, const zip::Limits& limits) {
  auto dir = makeTempDir(kUpdateTempPrefix);
  if (!dir) return wrapf(dir.error(), "failed to create temp directory");
  if (auto extracted = ExtractZip(archive, *dir, limits); !extracted) {
    removeAllQuietly(*dir);
    return std::unexpected(extracted.error());
  }
  return *dir;
}

Result<> AtomicFileSwap(const fs::path& archive, const fs::path& installDir,
                        const zip::Limits& limits) {
  auto tree = ExtractToTemp(archive, limits);
  if (!tree) return std::unexpected(tree.error());
  auto outcome = moveTree(*tree, "", installDir);
  removeAllQuietly(*tree);
  return outcome;
}

Result<> copyFile(const fs::path& source, const fs::path& target, mode_t permissions) {
  FdCloser in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(systemError("open", source.string(), errno));
  FdCloser out{::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, permissions)};
  if (out.fd < 0) return std::unexpected(systemError("open", target.string(), errno));
  // A target that already existed keeps its old bits through open(); the file being moved
  // must arrive with its own, as it would by rename.
  if (::fchmod(out.fd, permissions) != 0) {
    return std::unexpected(systemError("chmod", target.string(), errno));
  }

  std::array<char, kCopyBlock> block{};
  for (;;) {
    const ssize_t got = ::read(in.fd, block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError("read", source.string(), errno));
    }
    if (got == 0) break;
    if (auto written =
            writeAllTo(out.fd, block.data(), static_cast<std::size_t>(got), target.string());
        !written) {
      return written;
    }
  }
  in.closeNow();
  // The source goes only once the copy is known to be whole.
  if (out.closeNow() != 0) return std::unexpected(systemError("close", target.string(), errno));
  if (::unlink(source.c_str()) != 0) {
    return std::unexpected(systemError("remove", source.string(), errno));
  }
  return {};
}

}  // namespace vm::updater
