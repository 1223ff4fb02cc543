#pragma once

#include <filesystem>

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

}  // namespace vm::updater_tool
