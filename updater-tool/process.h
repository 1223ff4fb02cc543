#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/error.h"

namespace vm::updater_tool {

// Whether the launcher at `exePath` still runs. Yes while a live process runs that very file, or
// while the file can't be given a second name `exePath`.check in its folder (a missing file
// included; the same folder rights rule a rename); no only when neither holds. The launcher's own
// name never goes away meanwhile, so a probe cut short leaves the launcher in place. The name
// test alone would not do: this system lets a running executable be renamed.
bool isProcessRunning(const std::filesystem::path& exePath);

// Takes away what a probe that was cut short left beside `exePath`.
void undoInterruptedProbe(const std::filesystem::path& exePath);

// Whether `path` can be opened for reading and writing without creating it. A running executable
// refuses, and so does a missing file.
bool canReplaceFile(const std::filesystem::path& path);

// Starts `program` with no arguments, detached: in a new session, in the program's own folder,
// with standard input, output and error on the null device. Does not wait for it and leaves no
// child behind to reap. Fails when the program could not be started.
Result<> startDetached(const std::filesystem::path& program);

// Which file an executable is, whatever name it has by now.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};
std::optional<FileIdentity> identityOf(const std::filesystem::path& path);

// Whether a live process other than this one runs the file `file` (also after it was renamed
// over or deleted).
bool someProcessRuns(const FileIdentity& file);

// How a watched program ended.
struct ProgramEnd {
  int exitStatus = 0;
  int signal = 0;  // nonzero: the signal that ended it
};

// A launcher started to be watched: started like startDetached (own session, own folder, null
// streams), but as a child of this process, so that its end is seen. If this process ends first
// the program keeps running.
class WatchedProgram {
 public:
  // Fails when the program could not be started (it is no executable, or exec refused it).
  static Result<WatchedProgram> start(const std::filesystem::path& program);

  WatchedProgram(WatchedProgram&& other) noexcept;
  WatchedProgram& operator=(WatchedProgram&&) = delete;
  WatchedProgram(const WatchedProgram&) = delete;
  WatchedProgram& operator=(const WatchedProgram&) = delete;
  ~WatchedProgram();

  // How it ended, once it has; never waits.
  std::optional<ProgramEnd> ended();
  // Ends it and everything it started in its session, and waits for it.
  void stop();

 private:
  explicit WatchedProgram(int pid) : pid_(pid) {}
  int pid_ = -1;
  std::optional<ProgramEnd> end_;
};

}  // namespace vm::updater_tool
