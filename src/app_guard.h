#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace vm {

// The error value for the exception being handled: "internal error: " and its text.
Error escapedException();

namespace detail {
template <class T>
struct AsResult {
  using type = Result<T>;
};
template <class T>
struct AsResult<Result<T>> {
  using type = Result<T>;
};
}  // namespace detail

// Runs `step` and passes on what it returns as a Result (nothing becomes Result<>). An exception
// that escapes it (a failed allocation, a file system or JSON error) becomes an error value, so
// that its flow ends through its ordinary failure path instead of leaving its state behind.
template <std::invocable Step>
auto guarded(Step&& step) -> typename detail::AsResult<std::invoke_result_t<Step>>::type {
  using Returned = std::invoke_result_t<Step>;
  try {
    if constexpr (std::is_void_v<Returned>) {
      std::invoke(std::forward<Step>(step));
      return {};
    } else {
      return std::invoke(std::forward<Step>(step));
    }
  } catch (...) {
    return std::unexpected(escapedException());
  }
}

// Starts `task` on a thread of its own that nobody joins. An exception that escapes the task
// ends that thread only, with the log line "<name> stopped: <error>"; the launcher runs on.
// A thread that can't be started is logged ("<name> not started: <error>") and returned as the
// error.
Result<> startTask(std::string name, std::function<void()> task);

}  // namespace vm
