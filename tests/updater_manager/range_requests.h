#pragma once

// What a request to the test host asked for, read from its Range header.

#include <cstdint>
#include <cstdio>

#include <gtest/gtest.h>

#include "support/test_web_host.h"

namespace vm::test {

// The bytes a request's "bytes=a-b" range asks for; `whole` without such a range.
inline std::uint64_t bytesAskedFor(const RequestRecord& request, std::uint64_t whole) {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (std::sscanf(request.range.c_str(), "bytes=%lu-%lu", &first, &last) == 2) {
    return last - first + 1;
  }
  return whole;
}

// Where a request's "bytes=a-" or "bytes=a-b" range begins.
inline std::uint64_t rangeStart(const RequestRecord& request) {
  std::uint64_t first = 0;
  EXPECT_EQ(std::sscanf(request.range.c_str(), "bytes=%lu-", &first), 1) << request.range;
  return first;
}

}  // namespace vm::test
