#pragma once

#include <chrono>
#include <cstdint>

namespace vm {

// The download speed the page is shown: sampled at most every half second from the byte count
// and smoothed, so that one slow or fast moment does not make the time left jump about.
struct DownloadSpeed {
  using Clock = std::chrono::steady_clock;

  std::int64_t lastBytes = 0;        // bytes done at the last sample
  Clock::time_point lastUpdateTime;  // when the last sample was taken
  double downloadSpeed = 0;          // bytes per second

  // Starts over for a new download at `now`.
  void restart(Clock::time_point now);

  // Takes a sample when at least half a second has passed since the last one; the first sample
  // is taken over whole, later ones are blended 30 % into the speed.
  void report(std::int64_t done, Clock::time_point now);

  // Seconds until `total` bytes are done at the current speed; 0 while the speed is not above 0.
  double secondsLeft(std::int64_t done, std::int64_t total) const;
};

// The percentage shown never goes down during a download: a retry that starts over leaves it at
// its earlier maximum.
inline double raisedPercent(double shown, double reported) {
  return reported > shown ? reported : shown;
}

}  // namespace vm
