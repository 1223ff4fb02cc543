/*
 * Checks what is shown of a running download and how an update's end is sorted. The speed tests
 * replay timed reports through one DownloadSpeed, whose state carries over from report to report,
 * so restart comes first and the order of the reports matters. Times are offsets from a single
 * start point handed in by the test, so nothing sleeps. The outcome test builds chains of wrapped
 * errors and expects sortUpdateOutcome to go by their tags, not their text.
 */
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/outcome.h"
#include "app/progress.h"
#include "updater/download.h"
#include "updater/manager.h"

namespace vm {
namespace {

using namespace std::chrono_literals;

// One progress report of a download that started at time 0.
struct Report {
  std::chrono::milliseconds at;
  std::int64_t done;
  std::int64_t total;
  double speed;  // expected after the report
  double eta;    // expected after the report
};

TEST(DownloadSpeed, SamplesBlendAndTheTimeLeftFollowsEveryReport) {
  struct Case {
    const char* name;
    std::vector<Report> reports;
  };
  // Speeds are per second: 500 bytes in the first 500 ms give 1000, and the 10'000 bytes left then
  // take 10 s. The next 1000 bytes in 500 ms are a sample of 2000, blended as 0.7 * 1000 + 0.3 *
  // 2000 = 1300. A stall counts as a sample of 0, hence 0.7 * 1000 = 700.
  const std::vector<Case> cases = {
      {"first sample is taken over, the next blended 30 %",
       {{500ms, 500, 10'500, 1000, 10}, {1000ms, 1500, 10'500, 1300, 9000.0 / 1300}}},
      {"a report within half a second keeps the speed but not the time left",
       {{500ms, 500, 10'500, 1000, 10}, {700ms, 900, 10'500, 1000, 9.6}}},
      {"a stall lowers the speed to 70 %, the next sample blends with that",
       {{500ms, 500, 10'500, 1000, 10},
        {1000ms, 500, 10'500, 700, 10'000.0 / 700},
        {1500ms, 1000, 10'500, 0.7 * 700 + 0.3 * 1000, 9500 / (0.7 * 700 + 0.3 * 1000)}}},
      {"no speed yet gives no time left", {{100ms, 100, 10'500, 0, 0}, {400ms, 400, 10'500, 0, 0}}},
      {"an unknown total gives a time left that is not above 0",
       {{500ms, 500, 0, 1000, -0.5}, {1000ms, 1000, -1, 1000, -1.001}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object per case, or the speed and byte count of one case would leak into the next.
    DownloadSpeed speed;
    const auto start = DownloadSpeed::Clock::now();
    speed.restart(start);
    for (const Report& report : c.reports) {
      speed.report(report.done, start + report.at);
      EXPECT_DOUBLE_EQ(speed.downloadSpeed, report.speed) << report.at.count();
      // A total of 0 or -1 is subtracted from like a real one: (-1 - 1000) / 1000 = -1.001.
      // Whoever shows the time left has to treat a value not above 0 as unknown.
      EXPECT_DOUBLE_EQ(speed.secondsLeft(report.done, report.total), report.eta)
          << report.at.count();
    }
  }
}

TEST(DownloadSpeed, RestartForgetsTheLastDownload) {
  DownloadSpeed speed;
  const auto start = DownloadSpeed::Clock::now();
  speed.restart(start);
  speed.report(4000, start + 1s);
  ASSERT_DOUBLE_EQ(speed.downloadSpeed, 4000);
  speed.restart(start + 2s);
  EXPECT_EQ(speed.lastBytes, 0);
  EXPECT_EQ(speed.downloadSpeed, 0);
  // Blending with the old speed would give 0.7 * 4000 + 0.3 * 1000 = 3100, and counting from the
  // old 4000 bytes would make the sample negative.
  speed.report(1000, start + 3s);
  EXPECT_DOUBLE_EQ(speed.downloadSpeed, 1000) << "the first sample of a new download is whole";
}

TEST(ShownPercent, NeverGoesDownDuringADownload) {
  double shown = 0;
  const std::vector<std::pair<double, double>> reportedThenShown = {
      {10, 10}, {35, 35}, {5, 35}, {0, 35}, {36.5, 36.5}, {100, 100}};
  for (const auto& [reported, expected] : reportedThenShown) {
    // The result goes back in as the next floor, so a report of 5 after 35 still shows 35.
    shown = raisedPercent(shown, reported);
    EXPECT_EQ(shown, expected) << reported;
  }
}

TEST(UpdateOutcome, SortsByTheEnginesTagsAnywhereInTheChainNeverByWords) {
  const Error cancelled("download cancelled by user", &updater::kDownloadCancelled);
  const Error lost = Error::wrap("network connection lost", Error("read: connection reset by peer"),
                                 &updater::kNetworkLost);
  struct Case {
    const char* name;
    Result<> outcome;
    UpdateOutcome expected;
  };
  // Tags are looked for through the whole chain, and a cancel beats a network loss even when the
  // loss is the outer tag. The rows that repeat an engine text without its tag must end as Failed.
  const std::vector<Case> cases = {
      {"success", {}, UpdateOutcome::Completed},
      {"cancel wrapped twice",
       std::unexpected(Error::wrap("download failed",
                                   Error::wrap("download failed after 4 attempts", cancelled))),
       UpdateOutcome::Cancelled},
      {"network loss wrapped twice",
       std::unexpected(
           Error::wrap("download failed", Error::wrap("download failed after 4 attempts", lost))),
       UpdateOutcome::NetworkLost},
      {"cancel inside a network loss: cancel wins",
       std::unexpected(Error::wrap("network connection lost", cancelled, &updater::kNetworkLost)),
       UpdateOutcome::Cancelled},
      {"the cancel text without the engine's tag",
       std::unexpected(Error("download cancelled by user")), UpdateOutcome::Failed},
      {"disk space, tagged by the engine",
       std::unexpected(Error::wrap(
           "download failed", Error("insufficient disk space: need 3.0 GB, have 1.0 GB available",
                                    &updater::kDiskFull))),
       UpdateOutcome::DiskSpace},
      {"the disk space words without the engine's tag",
       std::unexpected(Error("insufficient disk space: need 3.0 GB, have 1.0 GB available")),
       UpdateOutcome::Failed},
      {"any other error", std::unexpected(Error("no update available")), UpdateOutcome::Failed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sortUpdateOutcome(c.outcome), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vm
