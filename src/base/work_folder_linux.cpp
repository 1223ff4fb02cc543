#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/paths.h"
#include "base/work_folder.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

// A fresh name can lose its folder to a sweeper that took the lock first; the next name won't.
constexpr int kCreateAttempts = 8;
// A folder this type made carries the sticky bit, set once its lock is held: a free folder of our
// prefix without it may belong to a live program that takes no lock (an older launcher), so it is
// taken only once it has not changed for this long.
constexpr mode_t kOwnedMode = S_ISVTX | 0700;
constexpr std::chrono::hours kUnmarkedGrace{1};

int openFolder(const fs::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool takeLock(int fd) {
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// True while `path` still names the folder open at `fd`: a sweeper may have removed the folder
// between its making and its locking.
bool markedOrLongUnchanged(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  if ((info.st_mode & S_ISVTX) != 0) return true;
  const auto changed = std::chrono::system_clock::from_time_t(info.st_mtime);
  return std::chrono::system_clock::now() - changed > kUnmarkedGrace;
}

bool stillNamesFolder(int fd, const fs::path& path) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Removes `path` with everything in it. A folder that the release made read-only would refuse
// to give up its entries, so on a failure every folder below gets its owner's write and search
// bits back and the removal runs once more.
void removeTree(const fs::path& path) noexcept {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (!ec) return;
  ::chmod(path.c_str(), 0700);
  for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(path, ec);
}

}  // namespace

Result<WorkFolder> WorkFolder::create(const fs::path& parent, std::string_view prefix) {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    std::string pattern = (parent / std::string(prefix)).string() + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected(systemError("mkdtemp", pattern, errno));
    }
    const int fd = openFolder(pattern);
    if (fd < 0) continue;  // already swept away
    if (takeLock(fd) && stillNamesFolder(fd, pattern) && ::fchmod(fd, kOwnedMode) == 0) {
      return WorkFolder(pattern, fd, true);
    }
    ::close(fd);
  }
  return failf("could not make a working folder {}XXXXXX in {}", prefix, parent.string());
}

Result<WorkFolder> WorkFolder::createTemp(std::string_view prefix) {
  std::error_code ec;
  const fs::path root = fs::temp_directory_path(ec);
  if (ec) return fail(ec.message());
  return create(root, prefix);
}

Result<WorkFolder> WorkFolder::claim(const fs::path& path) {
  if (auto made = makeDirectories(path, 0700); !made) return std::unexpected(made.error());
  const int fd = openFolder(path);
  if (fd < 0) return std::unexpected(systemError("open", path.string(), errno));
  if (!takeLock(fd)) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return failf("{} is in use by another running program", path.string());
    return std::unexpected(systemError("lock", path.string(), err));
  }
  return WorkFolder(path, fd, false);
}

WorkFolder::WorkFolder(WorkFolder&& other) noexcept
    : path_(std::move(other.path_)),
      lockFd_(std::exchange(other.lockFd_, -1)),
      removeWhenReleased_(other.removeWhenReleased_) {
  other.path_.clear();
}

WorkFolder& WorkFolder::operator=(WorkFolder&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    other.path_.clear();
    lockFd_ = std::exchange(other.lockFd_, -1);
    removeWhenReleased_ = other.removeWhenReleased_;
  }
  return *this;
}

WorkFolder::~WorkFolder() {
  release();
}

void WorkFolder::release() noexcept {
  if (removeWhenReleased_ && !path_.empty()) removeTree(path_);
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
  path_.clear();
}

void WorkFolder::remove() noexcept {
  removeWhenReleased_ = true;
  release();
}

fs::path WorkFolder::handOver() && noexcept {
  fs::path path = path_;
  if (lockFd_ >= 0) ::fchmod(lockFd_, 0700);  // no longer one of ours to sweep
  removeWhenReleased_ = false;
  release();
  return path;
}

std::vector<fs::path> WorkFolder::sweepStale(const fs::path& parent, std::string_view prefix,
                                             const StaleFolderHook& beforeRemove) {
  std::vector<fs::path> removed;
  DIR* listing = ::opendir(parent.c_str());
  if (listing == nullptr) return removed;
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.size() > prefix.size() && name.starts_with(prefix)) candidates.emplace_back(name);
  }
  ::closedir(listing);

  for (const std::string& name : candidates) {
    const fs::path path = parent / name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
      continue;
    }
    const int fd = openFolder(path);
    if (fd < 0) continue;
    if (takeLock(fd) && stillNamesFolder(fd, path) && markedOrLongUnchanged(fd)) {
      if (beforeRemove) beforeRemove(path);
      removeTree(path);
      removed.push_back(path);
    }
    ::close(fd);
  }
  return removed;
}

}  // namespace vm
