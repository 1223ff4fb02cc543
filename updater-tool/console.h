#pragma once

#include <cstdio>

#include <fmt/format.h>

namespace vm::updater_tool {

// Prints one line of progress on standard output and lets it out at once, so that a console or
// a pipe sees each step as it happens.
template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  fmt::print(stdout, format, std::forward<Args>(args)...);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace vm::updater_tool
