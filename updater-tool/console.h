#pragma once

#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace vm::updater_tool {

// Prints one line of progress on standard output and lets it out at once, so that a console or
// a pipe sees each step as it happens. A console that has gone away must not stop an install
// half way, so a failed write is ignored.
template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  std::string line = fmt::format(format, std::forward<Args>(args)...);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vm::updater_tool
