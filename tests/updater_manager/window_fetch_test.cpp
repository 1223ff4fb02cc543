// Stretches of a real zip package fetched several at once into an archive of their entries,
// against the loopback test host.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/paths.h"
#include "support/log_capture.h"
#include "support/test_files.h"
#include "support/test_web_host.h"
#include "support/zip_writer.h"
#include "updater/extract.h"
#include "updater/range_fetch.h"
#include "updater/window_fetch.h"
#include "updater_manager/range_requests.h"

namespace vm::updater {
namespace {

namespace fs = std::filesystem;
using test::rangeStart;
using namespace std::chrono_literals;
using test::readFile;
using test::Route;
using test::TestWebHost;
using ::testing::HasSubstr;

// A held answer is never ended by the stall limit while a test runs: only the client, or the
// test releasing it, ends it.
constexpr Timings kPatient{.tick = 10ms, .stallLimit = 20s, .backoffUnit = 10ms};
constexpr const char* kPath = "/downloads/game.zip";
constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kSmallFileBytes = 96 * 1024;
// What a held answer sends before it waits.
constexpr std::size_t kHeldAfter = 1000;

const auto* const kLogEnvironment = ::testing::AddGlobalTestEnvironment(new test::LogDirectory);

// Small files with a large one among them, in the package in this (name) order.
std::map<std::string, std::string> gameFiles() {
  std::map<std::string, std::string> files;
  files["bin/vaelmoor"] = "game executable";
  files["data/big.pak"] = test::randomBytes(9 * kMiB + 4321, 1);
  for (unsigned i = 0; i < 8; ++i) {
    files[fmt::format("data/part{}.pak", i)] = test::randomBytes(kSmallFileBytes, 10 + i);
  }
  return files;
}

class WindowFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *makeTempDir("vaelmoor-test-");
    scratch_ = dir_ / "scratch";
    fs::create_directories(scratch_);
    files_ = gameFiles();
    std::vector<test::ZipEntrySpec> entries;
    for (const auto& [name, content] : files_) entries.push_back(test::zipFile(name, content));
    package_ = *test::zipBytes(entries);
    host_.set(kPath, quick());
    auto directory = FetchCentralDirectory(source());
    ASSERT_TRUE(directory) << directory.error().text();
    directory_ = std::move(*directory);
    host_.clearRequests();
  }
  void TearDown() override { removeAllQuietly(dir_); }

  // Sent in pieces (so that the host counts it among the answers at once), at loopback speed.
  Route quick() const {
    return Route{.body = package_, .throttleBytes = 256 * 1024, .throttleInterval = 1ms};
  }
  // Sends a little, then waits until the client goes or the test releases it.
  Route held() const {
    Route route = quick();
    route.stallAfter = kHeldAfter;
    return route;
  }

  RangeSource source(ProgressCallback progress = {}, CancelCheckCallback cancel = {}) const {
    return RangeSource{.url = host_.httpUrl(kPath),
                       .packageSize = package_.size(),
                       .scratch = scratch_,
                       .retries = 1,
                       .timings = kPatient,
                       .progress = std::move(progress),
                       .pauseCheck = {},
                       .cancelCheck = std::move(cancel)};
  }

  std::vector<ByteRange> rangesOf(const std::set<std::string>& names) const {
    std::vector<const zip::CentralRecord*> wanted;
    for (const zip::CentralRecord& record : directory_.records) {
      if (names.contains(record.name)) wanted.push_back(&record);
    }
    return *RangesFor(directory_, wanted);
  }
  // The bytes of the package that `ranges` name, end to end: the archive before its directory.
  std::string rangeBytes(const std::vector<ByteRange>& ranges) const {
    std::string bytes;
    for (const ByteRange& range : ranges) bytes += package_.substr(range.first, range.length);
    return bytes;
  }

  fs::path archive() const { return scratch_ / "parts.zip"; }

  TestWebHost host_;
  fs::path dir_;
  fs::path scratch_;
  std::map<std::string, std::string> files_;
  std::string package_;
  RemoteDirectory directory_;
};

TEST_F(WindowFetchTest, PiecesOfSeveralWindowsAndOfALargeOneComeAtOnceAndLieInOrder) {
  const std::set<std::string> wanted = {"data/big.pak", "data/part1.pak", "data/part4.pak",
                                        "data/part6.pak"};
  const auto ranges = rangesOf(wanted);
  ASSERT_EQ(ranges.size(), 4u);
  const auto parts = CutIntoParts(ranges, scratch_);
  // The first piece is held until a second one is being answered beside it.
  host_.setSequence(kPath, {held(), quick()});
  std::int64_t lastDone = 0;
  std::int64_t lastAll = 0;
  const auto progress = [&](std::int64_t done, std::int64_t all, double) {
    lastDone = done;
    lastAll = all;
    if (host_.mostConcurrentAnswers(kPath) >= 2) host_.releaseStalls();
  };

  auto requests = FetchIntoArchive(source(progress), ranges, archive());

  ASSERT_TRUE(requests) << requests.error().text();
  EXPECT_GE(host_.mostConcurrentAnswers(kPath), 2);
  // The second piece was asked for while the first was held, not after it.
  ASSERT_GE(host_.requestsFor(kPath).size(), 2u);
  EXPECT_EQ(rangeStart(host_.requestsFor(kPath)[1]), parts[1].first);
  EXPECT_EQ(*requests, static_cast<int>(parts.size()));
  // Each piece asked for once, and the held one again from where it stopped.
  std::multiset<std::string> asked;
  for (const auto& request : host_.requestsFor(kPath)) asked.insert(request.range);
  std::multiset<std::string> expected;
  for (const WindowPart& part : parts) {
    expected.insert(fmt::format("bytes={}-{}", part.first, part.first + part.length - 1));
  }
  expected.insert(fmt::format("bytes={}-{}", parts[0].first + kHeldAfter,
                              parts[0].first + parts[0].length - 1));
  EXPECT_EQ(asked, expected);
  // The large file alone took several requests.
  const ByteRange& big = ranges[0];
  EXPECT_GE(std::ranges::count_if(host_.requestsFor(kPath),
                                  [&](const auto& request) {
                                    const std::uint64_t first = rangeStart(request);
                                    return first >= big.first && first < big.first + big.length;
                                  }),
            3);
  EXPECT_EQ(lastDone, lastAll);
  EXPECT_EQ(static_cast<std::uint64_t>(lastAll), rangeBytes(ranges).size());

  // Laid out as one range after another, then the directory of their entries.
  const std::string bytes = readFile(archive());
  EXPECT_TRUE(bytes.starts_with(rangeBytes(ranges)));
  EXPECT_EQ(test::entryNames(scratch_), std::vector<std::string>{"parts.zip"});
  ASSERT_TRUE(ExtractZip(archive(), dir_ / "out"));
  for (const std::string& name : wanted) {
    EXPECT_TRUE(readFile(dir_ / "out" / name) == files_[name]) << name;
  }
  EXPECT_EQ(test::entryNames(dir_ / "out"), std::vector<std::string>{"data"});
}

// However many pieces there are, one host never gets more than eight connections at once, even
// while each connection it takes keeps raising the total rate.
TEST_F(WindowFetchTest, NoMoreThanEightConnectionsToOneHost) {
  const std::string body = test::randomBytes(40 * kMiB, 5);
  // About 4 MiB/s per connection, as from a host that caps each one.
  host_.set("/large.bin",
            Route{.body = body, .throttleBytes = 64 * 1024, .throttleInterval = 16ms});
  RangeSource capped = source();
  capped.url = host_.httpUrl("/large.bin");
  capped.packageSize = body.size();
  const std::vector<ByteRange> whole{{.first = 0, .length = body.size(), .entries = {}}};
  ASSERT_GT(CutIntoParts(whole, scratch_).size(), 8u);

  auto requests = FetchIntoArchive(capped, whole, archive());

  ASSERT_TRUE(requests) << requests.error().text();
  EXPECT_GE(host_.mostConcurrentAnswers("/large.bin"), 2);
  EXPECT_LE(host_.mostConcurrentAnswers("/large.bin"), 8);
  EXPECT_TRUE(readFile(archive()).starts_with(body));
}

// Whatever ends the fetch early ends every piece under way at once: the held one is never asked
// for again (it would be, once the stall limit ended it), and no part of any piece stays.
TEST_F(WindowFetchTest, PieceThatFailsForGoodOrACancelStopsEveryPiece) {
  struct Case {
    const char* name;
    Route others;
    bool cancelWhenTwoAnswer;
    std::function<void(const Error&)> check;
  };
  Route refusing = quick();
  refusing.honourRanges = false;
  Route resetting = quick();
  resetting.resetAfter = 100;
  // The cancel first: the host counts the most answers at once over its whole life.
  const std::vector<Case> cases = {
      {"player's cancel", quick(), true,
       [](const Error& error) {
         EXPECT_TRUE(error.is(kDownloadCancelled)) << error.text();
         EXPECT_EQ(error.text(), "download cancelled by user");
       }},
      {"connection reset on every attempt", resetting, false,
       [](const Error& error) {
         EXPECT_FALSE(error.is(kDownloadCancelled)) << error.text();
         EXPECT_THAT(error.text(), HasSubstr("after 2 attempts"));
       }},
      {"ranges refused", refusing, false,
       [](const Error& error) { EXPECT_TRUE(error.is(kRangeRefused)) << error.text(); }},
  };
  const auto ranges = rangesOf({"data/big.pak", "data/part3.pak"});
  const auto parts = CutIntoParts(ranges, scratch_);
  ASSERT_GE(parts.size(), 3u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_.setSequence(kPath, {held(), c.others});
    host_.clearRequests();
    std::atomic<bool> cancel{false};
    const test::LogCursor log;
    const auto progress = [&](std::int64_t, std::int64_t, double) {
      if (c.cancelWhenTwoAnswer && host_.mostConcurrentAnswers(kPath) >= 2) cancel = true;
    };

    auto requests =
        FetchIntoArchive(source(progress, [&] { return cancel.load(); }), ranges, archive());

    ASSERT_FALSE(requests);
    c.check(requests.error());
    // The stopped pieces log a cancel of their own; a failure says first why they stop.
    EXPECT_EQ(log.added().find("Stopping the other pieces of the package: " +
                               requests.error().text()) != std::string::npos,
              !c.cancelWhenTwoAnswer)
        << log.added();
    EXPECT_EQ(test::entryNames(scratch_), std::vector<std::string>{});
    const auto asked = host_.requestsFor(kPath);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(rangeStart(asked.front()), parts[0].first);
    EXPECT_EQ(std::ranges::count_if(asked,
                                    [&](const auto& request) {
                                      return rangeStart(request) > parts[0].first &&
                                             rangeStart(request) < parts[1].first;
                                    }),
              0);
  }
}

}  // namespace
}  // namespace vm::updater
