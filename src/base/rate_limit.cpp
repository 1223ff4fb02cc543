#include "base/rate_limit.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vm::http {

std::int64_t bytesPerSecondOf(double megabytesPerSecond) {
  // Also refuses NaN.
  if (!(megabytesPerSecond > 0)) return 0;
  const double bytes = std::round(megabytesPerSecond * kBytesPerMegabyte);
  // 2^62 bytes a second: beyond any line, and well inside what the count can hold.
  constexpr double kUnbounded = 4611686018427387904.0;
  if (!(bytes < kUnbounded)) return std::numeric_limits<std::int64_t>::max() / 2;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(bytes));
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
