// A whole download over several connections, from several hosts, under a speed limit.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/rate_limit.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/test_files.h"
#include "support/test_web_host.h"
#include "updater/download.h"
#include "updater/parallel_download.h"
#include "updater/transfer_journal.h"

namespace vm::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::randomBytes;
using test::readFile;
using test::Route;
using test::sha256Hex;
using test::TestWebHost;
using ::testing::HasSubstr;

constexpr Timings kQuick{.tick = 10ms, .stallLimit = 5s, .backoffUnit = 10ms};
constexpr Timings kStallsSoon{.tick = 10ms, .stallLimit = 300ms, .backoffUnit = 10ms};
constexpr std::int64_t kMiB = 1024 * 1024;

const auto* const kLogEnvironment = ::testing::AddGlobalTestEnvironment(new test::LogDirectory);

// Sends each answer at about 6.5 MB/s, as a host that caps every connection does: several
// connections are then several times faster, and a download lasts long enough to watch.
Route cappedPerConnection(std::string body) {
  return Route{.body = std::move(body),
               .etag = "\"v1\"",
               .throttleBytes = 64 * 1024,
               .throttleInterval = 10ms};
}

class ParallelDownload : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *makeTempDir("vaelmoor-test-"); }
  void TearDown() override { removeAllQuietly(dir_); }

  fs::path destination() const { return dir_ / "update.zip"; }
  Resumable resumable(const std::string& body) const {
    return {dir_ / "update.journal", sha256Hex(body)};
  }
  Result<std::string> download(const std::string& body, const NetworkUse& network,
                               const Timings& timings = kQuick) {
    return DownloadFile(host_.httpUrl("/pkg.zip"), destination(), {}, {}, {}, timings, std::nullopt,
                        resumable(body), network);
  }

  TestWebHost host_;
  fs::path dir_;
};

TEST_F(ParallelDownload, StretchesOfSeveralConnectionsAreJoinedInOrderAndDigested) {
  // Not a whole number of stretches, so that the last one is short.
  const std::string body = randomBytes(12 * kMiB + 12345, 3);
  host_.set("/pkg.zip", cappedPerConnection(body));

  auto result = download(body, {.firstConnections = 4, .mostConnections = 4});

  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, sha256Hex(body));
  EXPECT_EQ(readFile(destination()), body);
  const auto requests = host_.requestsFor("/pkg.zip");
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests.front().range, "");
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_THAT(requests[i].range, ::testing::StartsWith("bytes=")) << i;
    EXPECT_EQ(requests[i].ifRange, "\"v1\"") << i;
  }
  EXPECT_GE(host_.mostConcurrentAnswers("/pkg.zip"), 2);
  EXPECT_LE(host_.mostConcurrentAnswers("/pkg.zip"), 4);
  // Nothing was fetched twice, but for what a connection's host had sent past the point where its
  // stretch was cut in two for another connection.
  EXPECT_LE(host_.bodyBytesSent("/pkg.zip"), body.size() + kStretchStepBytes);
  const auto journal = TransferJournal::load(dir_ / "update.journal");
  ASSERT_TRUE(journal);
  EXPECT_TRUE(journal->isComplete());
  EXPECT_TRUE(journal->pieces.empty());
}

TEST_F(ParallelDownload, HostWithoutRangesGetsOneConnection) {
  const std::string body = randomBytes(4 * kMiB, 4);
  Route route = cappedPerConnection(body);
  route.honourRanges = false;
  host_.set("/pkg.zip", route);

  auto result = download(body, {.firstConnections = 4, .mostConnections = 8});

  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, sha256Hex(body));
  const auto requests = host_.requestsFor("/pkg.zip");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].range, "");
}

// A host whose ranges hold other bytes than its file (under a Content-Range that names what was
// asked for) can't be caught by what it says; the digest of the whole file refuses it.
TEST_F(ParallelDownload, StretchesThatLieAreRefusedByTheDigest) {
  const std::string body = randomBytes(8 * kMiB, 5);
  std::string shifted = body.substr(kMiB / 2) + body.substr(0, kMiB / 2);
  std::string garbled = body;
  garbled[6 * kMiB + 77] ^= 0x20;
  for (const std::string& lie : {shifted, garbled}) {
    fs::remove(destination());
    fs::remove(dir_ / "update.journal");
    Route route = cappedPerConnection(body);
    route.rangeBody = lie;
    host_.set("/pkg.zip", route);

    auto result = download(body, {.firstConnections = 4, .mostConnections = 4});

    ASSERT_TRUE(result) << result.error().text();
    EXPECT_NE(*result, sha256Hex(body));
    EXPECT_NE(readFile(destination()), body);
  }
}

TEST_F(ParallelDownload, JournalOfOneConnectionIsContinuedOverSeveral) {
  const std::string body = randomBytes(10 * kMiB, 6);
  Route stalling = cappedPerConnection(body);
  stalling.stallAfter = 3 * kMiB + 100;
  host_.setSequence("/pkg.zip", {stalling, cappedPerConnection(body)});
  // One connection, as earlier versions fetched: the journal has no pieces.
  ASSERT_FALSE(DownloadFile(host_.httpUrl("/pkg.zip"), destination(), {}, {}, {}, kStallsSoon,
                            std::nullopt, resumable(body)));
  const auto kept = TransferJournal::load(dir_ / "update.journal");
  ASSERT_TRUE(kept);
  ASSERT_GT(kept->safeBytes, 0);
  ASSERT_TRUE(kept->pieces.empty());

  auto result = download(body, {.firstConnections = 3, .mostConnections = 3});

  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, sha256Hex(body));
  EXPECT_EQ(readFile(destination()), body);
  const auto requests = host_.requestsFor("/pkg.zip");
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[1].range, fmt::format("bytes={}-", kept->safeBytes));
  EXPECT_EQ(requests[1].ifRange, "\"v1\"");
}

// The limit is shared: however many connections, the bytes can't come faster than it allows
// (the bucket starts empty, so at most one receive buffer passes before the first rest).
TEST_F(ParallelDownload, SpeedLimitHoldsAcrossConnectionsAndAChangeAppliesToTheRunningDownload) {
  const std::string body = randomBytes(6 * kMiB, 7);
  host_.serve("/pkg.zip", body);
  http::RateLimit limit;
  limit.set(3'000'000);
  const auto started = std::chrono::steady_clock::now();

  auto limited = download(body, {.rateLimit = &limit, .firstConnections = 4, .mostConnections = 4});

  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(limited) << limited.error().text();
  EXPECT_EQ(*limited, sha256Hex(body));
  const double seconds = std::chrono::duration<double>(took).count();
  EXPECT_GE(seconds, (6.0 * kMiB - 1.0 * kMiB) / 3e6) << seconds;

  // A limit that would take 8 s, lifted once the download is under way.
  fs::remove(destination());
  fs::remove(dir_ / "update.journal");
  limit.set(1'000'000);
  std::atomic<std::int64_t> seen{0};
  std::jthread lifter([&](std::stop_token stop) {
    while (!stop.stop_requested() && seen.load() < kMiB) std::this_thread::sleep_for(5ms);
    limit.set(0);
  });
  const auto again = std::chrono::steady_clock::now();
  auto lifted = DownloadFile(host_.httpUrl("/pkg.zip"), destination(),
                             [&](std::int64_t done, std::int64_t, double) { seen.store(done); }, {},
                             {}, kQuick, std::nullopt, resumable(body),
                             {.rateLimit = &limit, .firstConnections = 4, .mostConnections = 4});
  const double liftedSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - again).count();
  ASSERT_TRUE(lifted) << lifted.error().text();
  EXPECT_EQ(*lifted, sha256Hex(body));
  EXPECT_GE(liftedSeconds, 0.5);
  EXPECT_LT(liftedSeconds, 5.0);
}

// What the journal vouches for: the first bytes, and the pieces fetched ahead.
std::int64_t recordedBytes(const TransferJournal& journal) {
  std::int64_t bytes = journal.safeBytes;
  for (const auto& piece : journal.pieces) {
    bytes += std::max<std::int64_t>(
        0, piece.first + piece.length - std::max(piece.first, journal.safeBytes));
  }
  return bytes;
}

// A kill -9 in the middle loses at most the stretches in flight: the journal records every piece
// fetched ahead of the first missing byte, and the next run keeps each one whose CRC-32 agrees.
TEST_F(ParallelDownload, KillInTheMiddleCostsAtMostTheBytesInFlight) {
  const std::string body = randomBytes(24 * kMiB, 9);
  host_.set("/pkg.zip", cappedPerConnection(body));
  const fs::path journal = dir_ / "update.journal";
  {
    test::ChildProcess child(
        std::vector<std::string>{VM_PARALLEL_DOWNLOAD_CHILD, host_.httpUrl("/pkg.zip"),
                                 destination().string(), journal.string(), sha256Hex(body), "4"});
    ASSERT_TRUE(child.started()) << child.errorOutput();
    ASSERT_TRUE(test::eventually(
        [&] {
          const auto kept = TransferJournal::load(journal);
          return kept && !kept->pieces.empty() && recordedBytes(*kept) >= 8 * kMiB;
        },
        20s));
    EXPECT_EQ(child.stop(SIGKILL), -1);
  }
  const auto kept = TransferJournal::load(journal);
  ASSERT_TRUE(kept);

  auto result = download(body, {.firstConnections = 4, .mostConnections = 4});

  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, sha256Hex(body));
  EXPECT_EQ(readFile(destination()), body);
  const std::int64_t fetchedTwice =
      static_cast<std::int64_t>(host_.bodyBytesSent("/pkg.zip")) - std::ssize(body);
  RecordProperty("fetched_twice_bytes", std::to_string(fetchedTwice));
  std::fprintf(stderr, "kept %lld of %zu bytes; fetched twice: %lld\n",
               static_cast<long long>(recordedBytes(*kept)), body.size(),
               static_cast<long long>(fetchedTwice));
  EXPECT_GE(fetchedTwice, 0);
  EXPECT_LE(fetchedTwice, 8 * kMiB);
}

// The host fails part of the way (or at once); the rest comes from the next host, and every byte
// that arrived stays.
struct FailoverCase {
  const char* name;
  std::vector<Route> host;  // in turn, the last one repeating
  int connections;
};

void PrintTo(const FailoverCase& c, std::ostream* out) {
  *out << c.name;
}

class MirrorFailover : public ParallelDownload,
                       public ::testing::WithParamInterface<FailoverCase> {};

TEST_P(MirrorFailover, TheNextHostServesWhatTheFailingOneDidNot) {
  const std::string body = randomBytes(8 * kMiB, 8);
  std::vector<Route> routes = GetParam().host;
  for (Route& route : routes) route.body = route.status == 200 ? body : "Service Unavailable";
  host_.setSequence("/pkg.zip", routes);
  Route mirror = cappedPerConnection(body);
  mirror.etag = "\"mirror's own tag\"";
  host_.set("/mirror/pkg.zip", mirror);
  const std::string mirrorUrl = host_.httpUrl("/mirror/pkg.zip");
  test::LogCursor log;

  auto result = download(body,
                         {.mirrors = {mirrorUrl},
                          .firstConnections = GetParam().connections,
                          .mostConnections = GetParam().connections},
                         kStallsSoon);

  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, sha256Hex(body));
  EXPECT_EQ(readFile(destination()), body);
  ASSERT_FALSE(host_.requestsFor("/mirror/pkg.zip").empty());
  for (const auto& request : host_.requestsFor("/mirror/pkg.zip")) {
    // The primary host's validator means nothing to another host.
    EXPECT_EQ(request.ifRange, "");
  }
  // At most the bytes on their way when the host failed were fetched twice.
  const auto sent = host_.bodyBytesSent("/pkg.zip") + host_.bodyBytesSent("/mirror/pkg.zip");
  EXPECT_LE(sent, body.size() + kStretchStepBytes);
  const std::string added = log.added();
  EXPECT_THAT(added, HasSubstr("failed from " + host_.httpUrl("/pkg.zip")));
  EXPECT_THAT(added, HasSubstr("of the download from " + mirrorUrl));
}

// Every connection to a host that goes silent moves to the mirror once it has waited the short
// switch, long before the stall limit that would end the download without a mirror.
TEST_F(ParallelDownload, ConnectionsOfASilentHostMoveToTheMirrorBeforeTheStallLimit) {
  constexpr Timings kSwitchSoon{
      .tick = 10ms, .stallLimit = 30s, .hostSwitch = 200ms, .backoffUnit = 10ms};
  const std::string body = randomBytes(10 * kMiB, 9);
  Route silent = cappedPerConnection(body);
  silent.stallAfter = kMiB + 4321;
  host_.set("/pkg.zip", silent);
  host_.set("/mirror/pkg.zip", cappedPerConnection(body));
  const std::string mirrorUrl = host_.httpUrl("/mirror/pkg.zip");
  test::LogCursor log;

  auto result = download(
      body, {.mirrors = {mirrorUrl}, .firstConnections = 4, .mostConnections = 4}, kSwitchSoon);
  host_.releaseStalls();

  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, sha256Hex(body));
  const std::string added = log.added();
  EXPECT_THAT(added, HasSubstr("failed from " + host_.httpUrl("/pkg.zip") + ": no data for"));
  EXPECT_THAT(added, ::testing::Not(HasSubstr("download timeout")));
  // Once the host has failed, no stretch, nor half of one split off, is asked of it again.
  EXPECT_LE(host_.requestsFor("/pkg.zip").size(), 4u);
  const auto sent = host_.bodyBytesSent("/pkg.zip") + host_.bodyBytesSent("/mirror/pkg.zip");
  EXPECT_LE(sent, body.size() + kStretchStepBytes);
}

INSTANTIATE_TEST_SUITE_P(
    ParallelDownload, MirrorFailover,
    ::testing::Values(FailoverCase{"ErrorStatusAtOnce", {Route{.status = 503}}, 1},
                      FailoverCase{"ResetHalfwayThenErrorStatus",
                                   {Route{.throttleBytes = 64 * 1024,
                                          .throttleInterval = 5ms,
                                          .resetAfter = 4 * 1024 * 1024},
                                    Route{.status = 503}},
                                   1},
                      FailoverCase{"StallHalfway",
                                   {Route{.throttleBytes = 64 * 1024,
                                          .throttleInterval = 5ms,
                                          .stallAfter = 4 * 1024 * 1024}},
                                   1},
                      FailoverCase{"RangesRefusedToFurtherConnections",
                                   {Route{.throttleBytes = 64 * 1024, .throttleInterval = 10ms},
                                    Route{.status = 503}},
                                   4}),
    [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace vm::updater
