#pragma once

// When a download opens more connections: it starts with a few, and while the last step raised
// the total rate, it doubles them, up to its most. Far from the host one TCP stream carries a
// fraction of the line, and many hosts cap each connection, so more connections help until the
// line (or the host) is full; past that they only cost. Doubling reaches eight in three steps,
// so a download is not mostly over before its connections are up.

#include <chrono>
#include <cstdint>

namespace vm::updater {

class ConnectionRamp {
 public:
  using Clock = std::chrono::steady_clock;

  // The total rate is measured over `window` before each step; a step must raise it by
  // `growth` (1.1: 10 %) for the next one to be taken.
  explicit ConnectionRamp(int most, std::chrono::milliseconds window = kWindow,
                          double growth = kGrowth);

  // The bytes received since the last call, at `now`, with `running` connections open. Answers
  // how many connections to open now.
  int observe(Clock::time_point now, std::int64_t bytes, int running);
  // Nothing counts until `now` (paused, or not yet able to open more): the next window starts
  // here.
  void restart(Clock::time_point now);
  // The line may have changed (a speed limit lifted or set): the ramp starts again from the
  // connections open, as if none of its steps had been taken.
  void reopen(Clock::time_point now);
  // The ramp has stopped: the last step did not pay.
  bool settled() const { return settled_; }

  static constexpr std::chrono::milliseconds kWindow{500};
  static constexpr double kGrowth = 1.1;

 private:
  int most_;
  std::chrono::milliseconds window_;
  double growth_;
  bool started_ = false;
  bool settled_ = false;
  Clock::time_point windowStart_{};
  std::int64_t windowBytes_ = 0;
  double rateBefore_ = 0;
};

}  // namespace vm::updater
