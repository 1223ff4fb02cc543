/*
 * Turns the text of a Range header and a file size into the one stretch of bytes to send, the
 * whole file, or a refusal, using unsigned arithmetic that is guarded against wrapping below zero.
 */
#include "host/byte_range.h"

#include <charconv>
#include <optional>

namespace vm::host {
namespace {

// Takes plain digits only: a sign, trailing text or a value beyond 64 bits gives nothing, which
// makes `answerRange` fall back to the whole file.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

RangeAnswer answerRange(std::string_view header, std::uint64_t size) {
  using Kind = RangeAnswer::Kind;
  const RangeAnswer whole{Kind::whole, 0, size};
  const RangeAnswer unsatisfiable{Kind::unsatisfiable, 0, 0};
  header = trim(header);
  if (!header.starts_with("bytes=")) return whole;
  const std::string_view rangeSet = trim(header.substr(6));
  const auto dash = rangeSet.find('-');
  if (dash == std::string_view::npos || rangeSet.find(',') != std::string_view::npos) return whole;
  const std::string_view firstText = trim(rangeSet.substr(0, dash));
  const std::string_view lastText = trim(rangeSet.substr(dash + 1));

  if (firstText.empty()) {  // the last N bytes
    const auto suffix = number(lastText);
    if (!suffix) return whole;
    if (*suffix == 0 || size == 0) return unsatisfiable;
    // For size 1000, "bytes=-300" gives start 700 and length 300; a suffix of 5000 is cut to 1000
    // and starts at 0.
    const std::uint64_t length = std::min(*suffix, size);
    return {Kind::partial, size - length, length};
  }
  const auto first = number(firstText);
  if (!first) return whole;
  // An empty file would make size - 1 wrap around; with 0 here, the check against `size` below
  // still refuses it.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!lastText.empty()) {
    const auto asked = number(lastText);
    // A reversed range counts as malformed, and this comes before the size check:
    // "bytes=2000-1500" on 1000 bytes gives the whole file, not a refusal.
    if (!asked || *asked < *first) return whole;
    last = std::min(*asked, last);
  }
  if (*first >= size) return unsatisfiable;
  // Both ends are inclusive, hence the + 1: "bytes=900-5000" on 1000 bytes has its end cut to 999
  // and yields 100 bytes from 900.
  return {Kind::partial, *first, last - *first + 1};
}

}  // namespace vm::host
