#pragma once

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"

namespace vm::logger {

// The launcher's one log: every line goes to standard output and then to
// <install dir>/logs/launcher.log as "YYYY-MM-DD hh:mm:ss [LEVEL] message" in local time.
// Until Init succeeds (and for good after a failed Init) every line is dropped; after Close
// lines still reach the console but no longer the file. Safe to call from any thread once Init
// has returned: a line is written whole, never interleaved with another.

// Opens the log below `installDir`, rotating launcher.log first when it has reached 10 MiB.
Result<> Init(const std::filesystem::path& installDir);
// As above with another stream in place of standard output.
Result<> Init(const std::filesystem::path& installDir, std::FILE* console);

// Writes the last line and closes the file.
Result<> Close();

// A message without arguments is written as it stands.
void Info(std::string_view message);
void Warn(std::string_view message);
void Error(std::string_view message);

template <class... Args>
requires(sizeof...(Args) > 0) void Info(fmt::format_string<Args...> format, Args&&... args) {
  Info(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

template <class... Args>
requires(sizeof...(Args) > 0) void Warn(fmt::format_string<Args...> format, Args&&... args) {
  Warn(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

template <class... Args>
requires(sizeof...(Args) > 0) void Error(fmt::format_string<Args...> format, Args&&... args) {
  Error(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace vm::logger
