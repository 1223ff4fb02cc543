#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/events.h"
#include "shell/shell.h"

namespace vm::test {

// A shell that keeps, in order, every event and every window request it receives. An event the
// page does not know (app/events.h) fails the test that caused it. It can also fail the way no
// real shell should: throw from one call, for the App's guards against exceptions.
class RecordingShell final : public shell::Shell {
 public:
  struct Event {
    std::string name;
    std::optional<nlohmann::json> payload;
    bool operator==(const Event&) const = default;
  };

  void Emit(std::string_view name, std::optional<nlohmann::json> payload) override {
    EXPECT_TRUE(std::ranges::find(page_event::kAll, name) != page_event::kAll.end())
        << "an event the page does not know: " << name;
    std::string described(name);
    if (payload && payload->is_string()) described += " " + payload->get<std::string>();
    throwIfArmed(std::string(name), described);
    if (onEmit) onEmit(described);
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), std::move(payload)});
    changed_.notify_all();
  }
  void Quit() override { record("Quit"); }
  void Minimise() override { record("Minimise"); }
  void Hide() override { record("Hide"); }
  void Show() override { record("Show"); }
  void Unminimise() override { record("Unminimise"); }
  void SetAlwaysOnTop(bool onTop) override { record(onTop ? "AlwaysOnTop on" : "AlwaysOnTop off"); }
  Result<> OpenURL(std::string_view url) override {
    record("OpenURL " + std::string(url));
    if (refuseURLsWith) return fail(*refuseURLsWith);
    return {};
  }

  // Called on the emitting thread with each event as "name text payload", before it is recorded:
  // for a test that acts at an exact point of a flow. Set it before the flow starts.
  std::function<void(const std::string&)> onEmit;

  // When set, OpenURL fails with this text.
  std::optional<std::string> refuseURLsWith;

  // The next call that matches `call` throws `exception` instead of being recorded: a window
  // request by its name ("Show"), an event by its name ("downloadProgress") or by its name and
  // text payload ("statusUpdate Ready to play").
  void throwOnce(std::string call, std::exception_ptr exception) {
    std::lock_guard lock(mutex_);
    armedCall_ = std::move(call);
    armedException_ = std::move(exception);
  }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Waits until at least `count` events have arrived; false after `limit`.
  bool waitForEvents(std::size_t count,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
  }

 private:
  void throwIfArmed(const std::string& name, const std::string& described) {
    std::exception_ptr exception;
    {
      std::lock_guard lock(mutex_);
      if (!armedException_ || (armedCall_ != name && armedCall_ != described)) return;
      exception = std::exchange(armedException_, nullptr);
    }
    std::rethrow_exception(exception);
  }

  void record(std::string request) {
    throwIfArmed(request, request);
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<std::string> requests_;
  std::string armedCall_;
  std::exception_ptr armedException_;
};

}  // namespace vm::test
