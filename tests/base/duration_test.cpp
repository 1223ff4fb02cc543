/*
 * Checks the text form of durations, from nanoseconds to hours.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace vm {
namespace {

TEST(Duration, FormsLikeTheMessagesUseThem) {
  using namespace std::chrono;
  struct Case {
    nanoseconds duration;
    const char* text;
  };
  // From a minute up, smaller units are written even when zero: 60 s is "1m0s", and 3661 s is 3600
  // + 60 + 1. Below a second the unit shrinks instead.
  const Case cases[] = {
      {seconds(60), "1m0s"},   {seconds(4), "4s"},       {seconds(1), "1s"},
      {seconds(2), "2s"},      {milliseconds(1500), "1.5s"}, {milliseconds(500), "500ms"},
      {hours(1), "1h0m0s"},    {seconds(3661), "1h1m1s"}, {nanoseconds(0), "0s"},
      {microseconds(2), "2µs"}, {nanoseconds(7), "7ns"},   {seconds(-4), "-4s"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDuration(c.duration), c.text);
}

}  // namespace
}  // namespace vm
