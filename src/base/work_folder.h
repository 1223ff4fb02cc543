#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vm {

// A working folder that one running program owns. Its name begins with a recognisable prefix,
// and its owner holds a lock on it for as long as it uses it. The system drops the lock when the
// owner ends, however it ends, so a folder whose owner was killed is known to be stale by anyone
// who can take the lock; a folder whose lock is held belongs to a live program and is never
// touched by another.
class WorkFolder {
 public:
  // A new private folder `parent`/`prefix`<random suffix>, owned by the returned object and
  // removed with everything in it when the object goes.
  static Result<WorkFolder> create(const std::filesystem::path& parent, std::string_view prefix);
  // The same in the system's temporary directory (TMPDIR is honoured).
  static Result<WorkFolder> createTemp(std::string_view prefix);
  // The fixed folder `path`, made (with missing parents) when absent. Fails while another owner
  // holds it. What it holds is meant to outlive its owner, so it stays when the object goes;
  // `remove` takes it away.
  static Result<WorkFolder> claim(const std::filesystem::path& path);

  WorkFolder(WorkFolder&& other) noexcept;
  WorkFolder& operator=(WorkFolder&& other) noexcept;
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder();

  const std::filesystem::path& path() const { return path_; }

  // Removes the folder with everything in it, then gives up the lock. Failures are ignored.
  void remove() noexcept;

  // Gives up the lock but keeps the folder, for a caller that takes over its removal. A sweep may
  // then take it as stale: only for callers outside the programs that sweep.
  std::filesystem::path handOver() && noexcept;

  // What a sweep may do with a stale folder before it goes, while it still holds the folder's
  // lock (the updater finishes an interrupted switch-over from what its folder kept).
  using StaleFolderHook = std::function<void(const std::filesystem::path&)>;

  // Removes every folder directly in `parent` whose name begins with `prefix` and whose owner
  // has gone: a real folder (never a link) of this user, made by this type, whose lock can be
  // taken. Folders a live owner holds, and anything else in `parent`, stay. A folder of the
  // prefix that this type did not make (an older program's, which took no lock) is taken only
  // once it has not changed for an hour. Returns the folders removed.
  static std::vector<std::filesystem::path> sweepStale(const std::filesystem::path& parent,
                                                       std::string_view prefix,
                                                       const StaleFolderHook& beforeRemove = {});

 private:
  WorkFolder(std::filesystem::path path, int lockFd, bool removeWhenReleased)
      : path_(std::move(path)), lockFd_(lockFd), removeWhenReleased_(removeWhenReleased) {}
  void release() noexcept;

  std::filesystem::path path_;
  int lockFd_ = -1;
  bool removeWhenReleased_ = true;
};

}  // namespace vm
