#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vm::launcher {

// Starts `executable` with no arguments in `workingDir`, in a new session (it keeps running when
// the launcher ends), with standard streams on the null device and the launcher's environment.
// The child is reaped in the background so it never lingers as a zombie.
Result<> startDetached(const std::string& executable, const std::string& workingDir);
// The same with `arguments` after the program's name; without `workingDir` the child starts in
// the launcher's own working directory.
Result<> startDetached(const std::string& executable, const std::vector<std::string>& arguments,
                       const std::optional<std::string>& workingDir);

// How a program ended: its exit status, or the signal that ended it (then `exitStatus` is -1).
struct ProgramEnd {
  int exitStatus = -1;
  int signal = 0;
};

// Starts the program as startDetached does, then waits for it to end.
Result<ProgramEnd> runDetachedToEnd(const std::string& executable,
                                    const std::vector<std::string>& arguments,
                                    const std::optional<std::string>& workingDir);

// Runs `executable` with no arguments in place of this process (same process, same streams).
// Returns only when it could not be run.
Result<> replaceProcess(const std::string& executable);

// Whether a live process (not a zombie) runs an executable whose file name is exactly `imageName`.
bool isImageRunning(std::string_view imageName);

}  // namespace vm::launcher
