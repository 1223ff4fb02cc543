/*
 * Turns byte counts into a smoothed download speed and a time left; restart must come before the
 * first report, as samples are measured against its time.
 */
#include "app/progress.h"

namespace vm {

void DownloadSpeed::restart(Clock::time_point now) {
  lastBytes = 0;
  lastUpdateTime = now;
  downloadSpeed = 0;
}

void DownloadSpeed::report(std::int64_t done, Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - lastUpdateTime).count();
  if (elapsed < 0.5) return;
  const double sample = static_cast<double>(done - lastBytes) / elapsed;
  // A speed of 1000 and a sample of 2000 give 700 + 600 = 1300.
  downloadSpeed = downloadSpeed == 0 ? sample : 0.7 * downloadSpeed + 0.3 * sample;
  lastBytes = done;
  lastUpdateTime = now;
}

double DownloadSpeed::secondsLeft(std::int64_t done, std::int64_t total) const {
  if (!(downloadSpeed > 0)) return 0;
  return static_cast<double>(total - done) / downloadSpeed;
}

}  // namespace vm
