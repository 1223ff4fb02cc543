#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace vm::http {

// The screen counts a megabyte as 2^20 bytes ("1.5 MB/s"), and so does a limit the player sets,
// so that a download held at "5 MB/s" shows 5.0 MB/s.
inline constexpr double kBytesPerMegabyte = 1024.0 * 1024.0;

// A limit given in megabytes per second, in bytes per second as the transfers take it: zero, negative or not a number is no limit (0); any positive limit is at least one byte per
// second, and one too large to count in bytes never binds.
std::int64_t bytesPerSecondOf(double megabytesPerSecond);

// A download speed limit shared by every connection of a download, changed at any time from any
// thread: a change applies to transfers already running. A token bucket that holds at most one
// second of bytes, so that a pause or a slow start never earns a burst above the limit.
class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // Bytes per second; zero or less: no limit.
  void set(std::int64_t bytesPerSecond);
  std::int64_t bytesPerSecond() const;
  bool active() const { return bytesPerSecond() > 0; }

  // Counts `bytes` just received against the limit and answers how long the receiver should take
  // nothing more so that the average stays at the limit; zero without a limit or while within it.
  std::chrono::nanoseconds reserve(std::int64_t bytes, Clock::time_point now = Clock::now());

 private:
  mutable std::mutex mutex_;
  std::int64_t bytesPerSecond_ = 0;
  // Bytes that may still pass without waiting at `refilled_`; negative once the limit is passed.
  double allowance_ = 0;
  Clock::time_point refilled_{};
};

}  // namespace vm::http
