// When a download opens more connections, on lines of known shape, in simulated time.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updater/connection_ramp.h"

namespace vm::updater {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionRamp::Clock;

// The connections open at the end of each half second of a download of `seconds`, where
// `rateOf(n)` bytes a second arrive over n connections, looked at every 100 ms.
std::vector<int> runningEachStep(int most, const std::function<double(int)>& rateOf,
                                 int seconds = 4) {
  ConnectionRamp ramp(most);
  int running = 1;
  std::vector<int> seen;
  Clock::time_point now{};
  ramp.restart(now);
  for (int tick = 1; tick <= seconds * 10; ++tick) {
    now += 100ms;
    const auto bytes = static_cast<std::int64_t>(rateOf(running) / 10);
    running += ramp.observe(now, bytes, running);
    if (tick % 5 == 0) seen.push_back(running);
  }
  return seen;
}

struct Line {
  std::string name;
  int most;
  std::function<double(int)> rateOf;
  std::vector<int> expected;
};

class RampOnLine : public ::testing::TestWithParam<Line> {};

TEST_P(RampOnLine, DoublesWhileTheRateGrowsAndStopsWhenItDoesNot) {
  EXPECT_EQ(runningEachStep(GetParam().most, GetParam().rateOf), GetParam().expected);
}

constexpr double kMiB = 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    ConnectionRamp, RampOnLine,
    ::testing::Values(
        // Each connection capped by the host: eight are eight times one, reached in three steps.
        Line{"HostCapsEachConnection",
             8,
             [](int n) { return 4 * kMiB * n; },
             {2, 4, 8, 8, 8, 8, 8, 8}},
        // The line is full with two: four bring nothing, and no more are opened.
        Line{"LineFullAtTwo",
             8,
             [](int n) { return std::min(n, 2) * 3 * kMiB; },
             {2, 4, 4, 4, 4, 4, 4, 4}},
        // A gain under a tenth is no gain.
        Line{"GainTooSmall",
             8,
             [](int n) { return (n == 1 ? 1.0 : 1.05) * kMiB; },
             {2, 2, 2, 2, 2, 2, 2, 2}},
        // The last step opens only what is left under the most.
        Line{"MostNotAPowerOfTwo", 6, [](int n) { return kMiB * n; }, {2, 4, 6, 6, 6, 6, 6, 6}},
        Line{"OneAtMost", 1, [](int n) { return kMiB * n; }, {1, 1, 1, 1, 1, 1, 1, 1}}),
    [](const auto& param) { return param.param.name; });

TEST(ConnectionRamp, DecidesOnlyOnAFullWindowAndARestartDropsWhatWasCounted) {
  ConnectionRamp ramp(8);
  Clock::time_point now{};
  EXPECT_EQ(ramp.observe(now, 0, 1), 0);
  EXPECT_EQ(ramp.observe(now + 400ms, 4'000'000, 1), 0);
  // A pause: the window starts again, without the 4 MB before it.
  ramp.restart(now + 450ms);
  EXPECT_EQ(ramp.observe(now + 900ms, 0, 1), 0);
  EXPECT_EQ(ramp.observe(now + 950ms, 1'000'000, 1), 1);
  // 4.8 MB/s over two connections is more than twice the 2 MB/s of one; with the bytes before
  // the pause counted, one would have seemed to bring 10 MB/s, and the ramp would stop here.
  EXPECT_EQ(ramp.observe(now + 1450ms, 2'400'000, 2), 2);
  EXPECT_FALSE(ramp.settled());
}

// Under a speed limit a second connection brings nothing and the ramp stops; once the limit is
// lifted, it must try again, or the download keeps two connections for good.
TEST(ConnectionRamp, AReopenedRampStepsAgainAfterItSettled) {
  ConnectionRamp ramp(8);
  Clock::time_point now{};
  ramp.restart(now);
  EXPECT_EQ(ramp.observe(now + 500ms, 1'000'000, 1), 1);
  EXPECT_EQ(ramp.observe(now + 1s, 1'000'000, 2), 0);
  EXPECT_TRUE(ramp.settled());
  EXPECT_EQ(ramp.observe(now + 2s, 4'000'000, 2), 0);

  ramp.reopen(now + 2s);
  EXPECT_FALSE(ramp.settled());
  EXPECT_EQ(ramp.observe(now + 2500ms, 3'000'000, 2), 2);
}

}  // namespace
}  // namespace vm::updater
