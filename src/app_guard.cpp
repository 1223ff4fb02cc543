#include "app_guard.h"

#include <exception>
#include <thread>

#include "logger/logger.h"

namespace vm {

Error escapedException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return Error(std::string("internal error: ") + e.what());
  } catch (...) {
    return Error("internal error: unknown exception");
  }
}

namespace {
// A log line that can't be written is dropped: nothing must escape a thread's last handler.
void logFailure(std::string_view name, std::string_view what, const Error& error) {
  (void)guarded([&] { logger::Error("{} {}: {}", name, what, error.text()); });
}
}  // namespace

Result<> startTask(std::string name, std::function<void()> task) {
  Result<> started = guarded([&] {
    std::thread([name, task = std::move(task)] {
      if (const Result<> ran = guarded(task); !ran) logFailure(name, "stopped", ran.error());
    }).detach();
  });
  if (!started) logFailure(name, "not started", started.error());
  return started;
}

}  // namespace vm
