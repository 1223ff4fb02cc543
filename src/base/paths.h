#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vm {

// Lexical path handling, without asking the file system: "." parts are dropped and ".." parts
// are resolved against the parts before them; results use "/" between parts. In names that come
// from outside (manifest paths, zip entry names) both "/" and "\\" separate parts, so a name
// written on Windows cannot hide a ".." from the checks. Paths of this machine (the install
// folder, the temporary folder) split only at "/": on Linux a backslash belongs to a name.

// The shortest lexically equal form of the outside name `path` ("" becomes ".", a rooted path
// stays rooted and ".." never climbs above the root).
std::string cleanPath(std::string_view path);

// The outside name `relative` joined below the local path `base`, and cleaned. An empty
// `relative` gives `base` cleaned; a `relative` that begins with a separator still lands below
// `base`.
std::string joinLexical(std::string_view base, std::string_view relative);

// `path` as seen from `folder`: an absolute `path` as it is, a relative one joined below `folder`
// and cleaned. Both are paths of this machine, such as a setting, so only "/" separates their
// parts: a backslash belongs to a name.
std::string resolveFrom(std::string_view folder, std::string_view path);

// True when `target` lies strictly below the local path `dir`: it begins with cleaned `dir` plus
// a separator. `dir` itself is not below itself.
bool isStrictlyWithin(std::string_view dir, std::string_view target);

// Creates a new private (0700) directory in the system's temporary directory (TMPDIR is
// honoured), named `prefix` followed by a random suffix.
Result<std::filesystem::path> makeTempDir(std::string_view prefix);

// Removes `path` with everything in it, ignoring every failure (tidy-up only).
void removeAllQuietly(const std::filesystem::path& path) noexcept;

// The absolute path of the running program's executable.
Result<std::filesystem::path> executablePath();

}  // namespace vm
