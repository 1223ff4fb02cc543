#include "base/rate_limit.h"

#include <algorithm>
#include <cmath>

namespace vm::http {

std::int64_t bytesPerSecondOf(double megabytesPerSecond) {
  // Also refuses NaN; a limit above an exabyte per second is no limit.
  if (!(megabytesPerSecond > 0) || megabytesPerSecond > 1e12) return 0;
  return std::llround(megabytesPerSecond * 1e6);
}

void RateLimit::set(std::int64_t bytesPerSecond) {
  std::lock_guard lock(mutex_);
  bytesPerSecond_ = std::max<std::int64_t>(bytesPerSecond, 0);
  // A new limit starts from an empty bucket: what was owed under the old one is forgiven and
  // nothing is saved up either.
  allowance_ = 0;
  refilled_ = Clock::now();
}

std::int64_t RateLimit::bytesPerSecond() const {
  std::lock_guard lock(mutex_);
  return bytesPerSecond_;
}

std::chrono::nanoseconds RateLimit::reserve(std::int64_t bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (bytesPerSecond_ <= 0) return std::chrono::nanoseconds{0};
  const double rate = static_cast<double>(bytesPerSecond_);
  if (now > refilled_) {
    const double elapsed = std::chrono::duration<double>(now - refilled_).count();
    allowance_ = std::min(allowance_ + elapsed * rate, rate);
    refilled_ = now;
  }
  allowance_ -= static_cast<double>(bytes);
  if (allowance_ >= 0) return std::chrono::nanoseconds{0};
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(-allowance_ / rate));
}

}  // namespace vm::http
