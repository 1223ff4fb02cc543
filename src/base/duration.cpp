/*
 * Formats a duration by choosing the unit from its size and then working in whole numbers only, so
 * no digit suffers from floating-point rounding.
 */
#include "base/duration.h"

#include <cstdint>
#include <string>

namespace vm {
namespace {

// Appends `value / 10^digits` with the fraction's trailing zeros dropped ("1.5", "4").
void appendScaled(std::string& out, std::uint64_t value, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  out += std::to_string(value / scale);
  std::uint64_t fraction = value % scale;
  if (fraction == 0) return;
  std::string fractionText = std::to_string(fraction);
  // Puts back the leading zeros that to_string loses: 1050 with 3 digits has the fraction 50,
  // padded to "050" and trimmed to "05", giving "1.05".
  fractionText.insert(0, static_cast<std::size_t>(digits) - fractionText.size(), '0');
  while (fractionText.back() == '0') fractionText.pop_back();
  out += '.';
  out += fractionText;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds duration) {
  const std::int64_t signedNanos = duration.count();
  if (signedNanos == 0) return "0s";
  std::string out = signedNanos < 0 ? "-" : "";
  // Negated as unsigned, because the smallest signed value has no positive counterpart.
  const std::uint64_t nanos =
      signedNanos < 0 ? ~static_cast<std::uint64_t>(signedNanos) + 1 : static_cast<std::uint64_t>(signedNanos);

  if (nanos < 1'000) {
    out += std::to_string(nanos) + "ns";
  } else if (nanos < 1'000'000) {
    appendScaled(out, nanos, 3);
    out += "µs";
  } else if (nanos < 1'000'000'000) {
    appendScaled(out, nanos, 6);
    out += "ms";
  } else {
    const std::uint64_t hours = nanos / 3'600'000'000'000ULL;
    const std::uint64_t minutes = nanos / 60'000'000'000ULL % 60;
    const std::uint64_t secondNanos = nanos % 60'000'000'000ULL;
    if (hours > 0) out += std::to_string(hours) + "h";
    // Zero minutes are still written after hours, so 3600 seconds read "1h0m0s", while 90.5
    // seconds read "1m30.5s".
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    appendScaled(out, secondNanos, 9);
    out += "s";
  }
  return out;
}

}  // namespace vm
