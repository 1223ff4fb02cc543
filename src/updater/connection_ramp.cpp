/*
 * Decides from the measured receive rate how many connections to add: observe gathers bytes over a
 * window, compares the rate with the one before the last step, and settles when it grew too
 * little.
 */
#include "updater/connection_ramp.h"

#include <algorithm>

namespace vm::updater {

ConnectionRamp::ConnectionRamp(int most, std::chrono::milliseconds window, double growth)
    : most_(std::max(most, 1)), window_(window), growth_(growth) {}

void ConnectionRamp::restart(Clock::time_point now) {
  started_ = true;
  windowStart_ = now;
  windowBytes_ = 0;
}

void ConnectionRamp::reopen(Clock::time_point now) {
  settled_ = false;
  rateBefore_ = 0;
  restart(now);
}

int ConnectionRamp::observe(Clock::time_point now, std::int64_t bytes, int running) {
  if (!started_) restart(now);
  windowBytes_ += bytes;
  if (settled_ || now - windowStart_ < window_) return 0;
  const double seconds = std::chrono::duration<double>(now - windowStart_).count();
  const double rate = static_cast<double>(windowBytes_) / seconds;
  restart(now);
  if (running >= most_) return 0;
  if (rateBefore_ > 0 && rate < rateBefore_ * growth_) {
    settled_ = true;
    return 0;
  }
  rateBefore_ = rate;
  // With most_ 8, 2 running opens 2 more, but 6 running opens only the 2 left.
  return std::min(std::max(running, 1), most_ - running);
}

}  // namespace vm::updater
