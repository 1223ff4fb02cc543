/*
 * Checks DownloadFile and DownloadWithRetry against a test web host that can throttle, stall,
 * reset or redirect an answer. A typical test sets routes on the host, runs a download into a
 * fresh folder, and then compares several views of it: the file and the returned digest, the
 * progress reports, the log, and the requests the host saw. The requests tell a resumed transfer
 * from one that began anew. Pause and cancel are driven by callbacks, with a second thread where
 * the test has to act during the transfer.
 */
#include "updater/download.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/paths.h"
#include "logger/logger.h"
#include "support/log_capture.h"
#include "support/refusing_port.h"
#include "support/test_files.h"
#include "support/test_web_host.h"
#include "updater/transfer_journal.h"

namespace vm::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LogCursor;
using test::LogDirectory;
using test::randomBytes;
using test::readFile;
using test::RefusingPort;
using test::Route;
using test::TestWebHost;
using test::writeFile;
using ::testing::HasSubstr;
using ::testing::Not;

// Error texts below quote the 300ms stall limit and retry notices the 10ms backoff unit, so a
// change here changes those expected strings.
constexpr Timings kFast{.tick = 10ms, .stallLimit = 300ms, .backoffUnit = 10ms};
// A TLS handshake, or tens of megabytes, on a busy machine or under a sanitizer can sit quiet for
// longer than kFast's stall limit; tests that are not about stalls and go over HTTPS or move that
// much use this one.
constexpr Timings kFastOverTls{.tick = 10ms, .stallLimit = 5s, .backoffUnit = 10ms};

const auto* const kLogEnvironment = ::testing::AddGlobalTestEnvironment(new test::LogDirectory);

struct Report {
  std::int64_t done;
  std::int64_t total;
  double percent;
};

// Collects progress reports; callable from the download's thread.
class Reports {
 public:
  // The callback keeps a pointer to this object, so a Reports has to outlive the download it is
  // passed to.
  ProgressCallback callback() {
    return [this](std::int64_t done, std::int64_t total, double percent) {
      std::lock_guard lock(mutex_);
      reports_.push_back({done, total, percent});
    };
  }
  std::vector<Report> all() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return reports_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Report> reports_;
};

class Download : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *makeTempDir("vaelmoor-test-"); }
  void TearDown() override { removeAllQuietly(dir_); }

  // The folder "nested" does not exist at first, so the plain cases also cover making the
  // destination's parent.
  fs::path destination() const { return dir_ / "nested" / "update.zip"; }

  TestWebHost host_;
  fs::path dir_;
};

TEST_F(Download, FetchesTheWholeFileWithTheLauncherUserAgentThroughARedirect) {
  TestWebHost::trustTestCa();
  const std::string body = randomBytes(3 * 1024 * 1024 + 17);
  host_.serve("/pkg.zip", body);
  host_.set("/latest.zip", Route{.redirectTo = "/pkg.zip"});
  for (const std::string& url : {host_.httpUrl("/latest.zip"), host_.httpsUrl("/latest.zip")}) {
    SCOPED_TRACE(url);
    // The second URL would otherwise find the finished file of the first and try to continue it,
    // and the check for an empty Range would fail.
    fs::remove(destination());
    host_.clearRequests();
    Reports reports;

    auto result =
        DownloadFile(url, destination(), reports.callback(), nullptr, nullptr, kFastOverTls);

    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(readFile(destination()), body);
    const auto all = reports.all();
    ASSERT_FALSE(all.empty());
    const auto size = static_cast<std::int64_t>(body.size());
    EXPECT_EQ(all.back().done, size);
    EXPECT_EQ(all.back().total, size);
    EXPECT_EQ(all.back().percent, 100.0);
    const auto requests = host_.requests();
    // One request for the redirect and one for the package; both must carry the launcher's user
    // agent.
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
      EXPECT_EQ(request.userAgent, "VaelmoorLauncher/0.1.0");
      EXPECT_EQ(request.range, "");
    }
  }
}

TEST_F(Download, WorksWithoutAnyCallback) {
  host_.serve("/pkg.zip", "small package");
  auto result = DownloadFile(host_.httpUrl("/pkg.zip"), destination(), {}, {}, {}, kFast);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(readFile(destination()), "small package");
}

TEST_F(Download, ServerWithoutLengthReportsNoTotalUntilTheFinalHundredPercent) {
  const std::string body = randomBytes(512 * 1024);
  for (auto framing : {Route::Framing::NoLength, Route::Framing::Chunked}) {
    SCOPED_TRACE(static_cast<int>(framing));
    fs::remove(destination());
    // 512 KiB in pieces of 64 KiB every 15 ms take about 100 ms, some ten ticks of kFast, so there
    // is time for reports before the last one.
    host_.set("/pkg.zip", Route{.body = body,
                                .framing = framing,
                                .throttleBytes = 64 * 1024,
                                .throttleInterval = 15ms});
    Reports reports;

    auto result =
        DownloadFile(host_.httpUrl("/pkg.zip"), destination(), reports.callback(), {}, {}, kFast);

    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(readFile(destination()), body);
    const auto all = reports.all();
    ASSERT_GE(all.size(), 2u);
    // The last report is left out of the loop: once the transfer has ended the size is known, and
    // that report says 100 percent.
    for (std::size_t i = 0; i + 1 < all.size(); ++i) {
      EXPECT_LE(all[i].total, 0);
      EXPECT_EQ(all[i].percent, 0.0);
    }
    EXPECT_EQ(all.back().percent, 100.0);
    EXPECT_EQ(all.back().done, static_cast<std::int64_t>(body.size()));
  }
}

// A first answer that breaks off half way, then a second attempt into the same file.
struct ResumeCase {
  const char* name;
  Route first;
  bool rangesHonoured;
  const char* firstError;  // part of the first attempt's error
  bool networkLost;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const ResumeCase& c, std::ostream* out) {
  *out << c.name;
}

class Resume : public Download, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(Resume, SecondAttemptContinuesOrRestartsTheFile) {
  const std::string body = randomBytes(1024 * 1024, 11);
  const std::size_t half = body.size() / 2;
  Route first = GetParam().first;
  first.body = body;
  first.honourRanges = GetParam().rangesHonoured;
  host_.setSequence("/pkg.zip",
                    {first, Route{.body = body, .honourRanges = GetParam().rangesHonoured}});

  auto attempt = DownloadFile(host_.httpUrl("/pkg.zip"), destination(), {}, {}, {}, kFast);
  ASSERT_FALSE(attempt);
  EXPECT_THAT(attempt.error().text(), HasSubstr(GetParam().firstError));
  EXPECT_EQ(attempt.error().is(kNetworkLost), GetParam().networkLost);
  // After a reset, bytes still on their way can be lost, so the file may hold less than half. What
  // it holds must be an exact beginning of the body, or continuing it would give a spoilt file.
  const auto partial = fs::file_size(destination());
  EXPECT_GT(partial, 0u);
  EXPECT_LE(partial, half);
  EXPECT_EQ(readFile(destination()), body.substr(0, partial));

  Reports reports;
  auto again =
      DownloadFile(host_.httpUrl("/pkg.zip"), destination(), reports.callback(), {}, {}, kFast);

  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(readFile(destination()), body);
  // The kept half is digested from the disk, the rest as it arrives.
  EXPECT_EQ(*again, test::sha256Hex(body));
  const auto requests = host_.requestsFor("/pkg.zip");
  ASSERT_EQ(requests.size(), 2u);
  // The range is asked for in each case, as the client has yet to learn whether the host honours
  // it. With 524288 bytes kept the header is "bytes=524288-". A host that ignores it sends the
  // whole body, and the file must still come out right.
  EXPECT_EQ(requests[1].range, fmt::format("bytes={}-", partial));
  EXPECT_EQ(reports.all().back().done, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(reports.all().back().total, static_cast<std::int64_t>(body.size()));
}

// A stall leaves the connection up, so it does not count as network loss; a reset does. The
// throttle lets bytes reach the file before the reset.
INSTANTIATE_TEST_SUITE_P(
    Download, Resume,
    ::testing::Values(
        ResumeCase{"StallWithRanges", Route{.stallAfter = 512 * 1024}, true,
                   "download timeout: no progress for 300ms", false},
        ResumeCase{
            "ResetWithRanges",
            Route{.throttleBytes = 64 * 1024, .throttleInterval = 5ms, .resetAfter = 512 * 1024},
            true, "network connection lost: ", true},
        ResumeCase{
            "ResetWithoutRanges",
            Route{.throttleBytes = 64 * 1024, .throttleInterval = 5ms, .resetAfter = 512 * 1024},
            false, "network connection lost: ", true}),
    [](const auto& param) { return param.param.name; });

// A crash of the machine can lose or garble bytes that were written but not yet on the disk: a
// later run keeps the file only up to the first 8 MiB chunk whose CRC-32 no longer agrees with
// the journal's, and continues from there.
TEST_F(Download, KeptBytesAreCheckedChunkByChunkAgainstTheJournal) {
  const std::string body = randomBytes(25 * 1024 * 1024, 5);
  host_.set("/pkg.zip", Route{.body = body, .etag = "\"v1\""});
  const Resumable resumable{dir_ / "update.journal", test::sha256Hex(body)};
  const auto download = [&] {
    return DownloadFile(host_.httpUrl("/pkg.zip"), destination(), {}, {}, {}, kFastOverTls,
                        std::nullopt, resumable);
  };
  const auto first = download();
  ASSERT_TRUE(first) << first.error().text();
  const auto journal = TransferJournal::load(resumable.journal);
  ASSERT_TRUE(journal);
  EXPECT_TRUE(journal->isComplete());
  EXPECT_EQ(journal->chunkCrcs.size(), 4u);  // three whole chunks and a short one

  // 9 MiB + 123 is byte 9437307, and the second chunk runs from 8388608 to 16777215.
  const std::size_t garbled = 9 * 1024 * 1024 + 123;  // in the second chunk
  {
    std::fstream file(destination(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(garbled));
    file.put(static_cast<char>(body[garbled] ^ 0x01));
  }
  // The journal still calls the transfer complete, so this run has to find the damage by checking
  // the bytes on the disk.
  auto again = download();

  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, test::sha256Hex(body));
  EXPECT_EQ(readFile(destination()), body);
  const auto requests = host_.requestsFor("/pkg.zip");
  ASSERT_EQ(requests.size(), 2u);
  // Just the first chunk, 8 * 1024 * 1024 = 8388608 bytes, is kept. The chunks after the garbled
  // one are fetched again although they are intact, since the file is continued from a single
  // point.
  EXPECT_EQ(requests[1].range, "bytes=8388608-");
  EXPECT_EQ(requests[1].ifRange, "\"v1\"");
}

// A host that ignores If-Range sends the rest of another file: that answer ends at its first
// bytes, not at its last, and the file starts over.
TEST_F(Download, PartOfAnotherFileEndsAtOnceAndTheFileStartsOver) {
  // Same length, different bytes: the size alone cannot tell the two files apart.
  const std::string before = randomBytes(1024 * 1024, 5);
  const std::string after = randomBytes(1024 * 1024, 6);
  const Resumable resumable{dir_ / "update.journal", test::sha256Hex(after)};
  const auto download = [&] {
    return DownloadFile(host_.httpUrl("/pkg.zip"), destination(), {}, {}, {}, kFast, std::nullopt,
                        resumable);
  };
  // The stall breaks the first attempt off half way, leaving a partial file and the ETag "v1" for
  // the next run.
  host_.set("/pkg.zip", Route{.body = before, .etag = "\"v1\"", .stallAfter = 512 * 1024});
  ASSERT_FALSE(download());
  ASSERT_GT(fs::file_size(destination()), 0u);

  // The part never ends: only a client that stops reading it gets on.
  host_.setSequence(
      "/pkg.zip",
      {Route{.body = after, .etag = "\"v2\"", .ignoreIfRange = true, .stallAfter = 1024},
       Route{.body = after, .etag = "\"v2\""}});
  // If the client went on reading, the stalled part would end this call with a timeout after 300
  // ms and the assertion below would fail.
  const auto again = download();

  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, test::sha256Hex(after));
  EXPECT_EQ(readFile(destination()), after);
  const auto requests = host_.requestsFor("/pkg.zip");
  // The broken first attempt, the continuation asked for with the old ETag, and the fresh start
  // without a Range; the last two come from one DownloadFile call.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].ifRange, "\"v1\"");
  EXPECT_EQ(requests[2].range, "");
}

TEST_F(Download, StalePartialFileLongerThanThePackageIsStartedOver) {
  const std::string body = randomBytes(100 * 1024);
  host_.serve("/pkg.zip", body);
  fs::create_directories(destination().parent_path());
  writeFile(destination(), randomBytes(200 * 1024, 3));

  auto result = DownloadFile(host_.httpUrl("/pkg.zip"), destination(), {}, {}, {}, kFast);

  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(readFile(destination()), body);
  EXPECT_EQ(*result, test::sha256Hex(body));  // nothing of the stale bytes
  const auto requests = host_.requestsFor("/pkg.zip");
  ASSERT_EQ(requests.size(), 2u);
  // 200 KiB are 204800 bytes, past the end of the 102400-byte package, so the host cannot satisfy
  // the range and a second request asks for the whole file.
  EXPECT_EQ(requests[0].range, "bytes=204800-");
  EXPECT_EQ(requests[1].range, "");
}

TEST_F(Download, FailuresAreSortedIntoNetworkLossAndOthers) {
  host_.set("/missing.zip", Route{.status = 404, .body = "not here"});
  host_.set("/error.zip", Route{.status = 503});
  // A folder in the place of the file makes opening it fail; the plain file below, used as a
  // parent folder, makes creating the folder fail.
  fs::create_directories(dir_ / "blocker");
  writeFile(dir_ / "file", "x");
  const RefusingPort refusing;

  struct Case {
    std::string url;
    fs::path destination;
    std::string text;  // whole error text, or its beginning when `prefixOnly`
    bool prefixOnly;
    bool networkLost;
    const char* logged;  // a WARN line the attempt writes, or nothing
  };
  const Case cases[] = {
      {host_.httpUrl("/missing.zip"), destination(), "download failed: server returned status 404",
       false, false, nullptr},
      {host_.httpUrl("/error.zip"), destination(), "download failed: server returned status 503",
       false, false, nullptr},
      {refusing.url("/pkg.zip"), destination(), "network connection lost: ", true, true,
       "[WARN] Network error detected during download: "},
      {"not a url", destination(), "failed to create download request: ", true, false, nullptr},
      {"ftp://127.0.0.1/pkg.zip", destination(), "failed to create download request: ", true, false,
       nullptr},
      {host_.httpUrl("/missing.zip"), dir_ / "file" / "update.zip",
       "failed to create destination directory: ", true, false, nullptr},
      {host_.httpUrl("/missing.zip"), dir_ / "blocker",
       "download failed: open " + (dir_ / "blocker").string(), true, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " -> " + c.destination.string());
    // A new cursor for each case, so a warning from the case before cannot satisfy this one.
    LogCursor log;
    auto result = DownloadFile(c.url, c.destination, {}, {}, {}, kFast);
    ASSERT_FALSE(result);
    if (c.prefixOnly) {
      EXPECT_THAT(result.error().text(), ::testing::StartsWith(c.text));
    } else {
      EXPECT_EQ(result.error().text(), c.text);
    }
    // A refused connection carries both loss tags, a refused status only its own, and bad URLs or
    // local file errors none of the three.
    EXPECT_EQ(result.error().is(kNetworkLost), c.networkLost);
    EXPECT_EQ(result.error().is(http::kConnectionLost), c.networkLost);
    EXPECT_EQ(result.error().is(http::kStatusRefused),
              c.text.ends_with("status 404") || c.text.ends_with("status 503"));
    if (c.networkLost) {
      EXPECT_THAT(result.error().text(), HasSubstr("connection refused"));
    }
    if (c.logged) {
      EXPECT_THAT(log.added(), HasSubstr(c.logged));
    }
  }
  // The 404 came with the body "not here". An empty file may be left behind, but that body must
  // not be in it.
  EXPECT_FALSE(fs::exists(destination()) && fs::file_size(destination()) > 0)
      << "an error page must not land in the file";
}

TEST_F(Download, StallEndsTheAttemptAndStopsTheTransfer) {
  const std::string body = randomBytes(256 * 1024);
  host_.set("/pkg.zip", Route{.body = body, .stallAfter = 100 * 1024});
  LogCursor log;

  auto result = DownloadFile(host_.httpUrl("/pkg.zip"), destination(), {}, {}, {}, kFast);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "download timeout: no progress for 300ms");
  EXPECT_THAT(log.added(), HasSubstr("[WARN] Download stalled: no progress for 300ms\n"));
  // The 100 KiB received before the stall stay in the file, all 102400 bytes, so a later attempt
  // can go on from there.
  EXPECT_EQ(fs::file_size(destination()), 100u * 1024);
}

// A slow server, so that a transfer is still running when the test acts on it.
Route slowRoute(const std::string& body) {
  // 16 KiB every 10 ms: a 2 MiB body is 128 pieces and takes about 1.3 s, time enough to pause or
  // cancel half way.
  return Route{.body = body, .throttleBytes = 16 * 1024, .throttleInterval = 10ms};
}

TEST_F(Download, CancelStopsTheTransferBeforeReturningAlsoDuringAPause) {
  const std::string body = randomBytes(2 * 1024 * 1024);
  host_.set("/pkg.zip", slowRoute(body));
  for (bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused" : "running");
    fs::remove(destination());
    // In the paused round the pause begins once more than 10 checks have been counted, and in both
    // rounds the 31st check cancels. The cancel check must therefore still be asked while paused,
    // or the count would stop and this call would not return.
    std::atomic<int> checks{0};
    Reports reports;
    LogCursor log;

    auto result = DownloadFile(
        host_.httpUrl("/pkg.zip"), destination(), reports.callback(),
        [&] { return paused && checks.load() > 10; }, [&] { return ++checks > 30; }, kFast);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "download cancelled by user");
    EXPECT_TRUE(result.error().is(kDownloadCancelled));
    EXPECT_THAT(log.added(), HasSubstr("[INFO] Download cancelled by user\n"));
    const auto size = fs::file_size(destination());
    EXPECT_GT(size, 0u);
    EXPECT_LT(size, body.size());
    // A transfer still running would add about ten more pieces in 100 ms, which the size check
    // would show.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fs::file_size(destination()), size) << "written after the return";
  }
}

// A cancel is never taken for a failure to retry: not when it ends an attempt, and not when it
// comes during the pause before the next one.
TEST_F(Download, CancelIsFinalDuringAnAttemptAndDuringThePauseBetweenAttempts) {
  const std::string body = randomBytes(2 * 1024 * 1024);
  struct Case {
    const char* name;
    Route first;
    // Checks answered with no before the cancel: 30 fall within the slow transfer, while 3 are
    // soon used up around the failed attempt and the pause.
    int cancelAfterChecks;
  };
  const Case cases[] = {
      {"during an attempt", slowRoute(body), 30},
      // The first attempt fails at once; the cancel comes during the pause of seconds after it.
      {"during the pause", Route{.status = 503}, 3},
  };
  // The long backoff unit holds the pause open for 3 s, so that the cancel, due on the fourth
  // check, falls inside it.
  constexpr Timings kLongPause{.tick = 10ms, .stallLimit = 5s, .backoffUnit = 3s};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(destination());
    // The second route would succeed, so a wrong retry shows up both as a success and as a second
    // request.
    host_.setSequence("/pkg.zip", {c.first, Route{.body = body}});
    host_.clearRequests();
    std::atomic<int> checks{0};

    auto result = DownloadWithRetry(
        host_.httpUrl("/pkg.zip"), destination(), 3, {}, {},
        [&] { return ++checks > c.cancelAfterChecks; }, kLongPause);

    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(kDownloadCancelled)) << result.error().text();
    EXPECT_EQ(host_.requestsFor("/pkg.zip").size(), 1u) << "a cancelled download was retried";
  }
}

TEST_F(Download, PauseStopsReceivingAndSendsNoReportsThenResumesTheSameTransfer) {
  const std::string body = randomBytes(2 * 1024 * 1024);
  host_.set("/pkg.zip", slowRoute(body));
  std::atomic<bool> pause{false};
  Reports reports;
  std::atomic<std::int64_t> sizeAtPause{-1};
  std::atomic<std::size_t> reportsAtPause{0};

  // The download blocks the test's own thread, so this one plays the user. It waits for five
  // reports, to be sure that the transfer is under way, and then pauses it.
  std::thread player([&] {
    while (reports.count() < 5) std::this_thread::sleep_for(1ms);
    pause = true;
    std::this_thread::sleep_for(50ms);  // let bytes already on their way settle
    sizeAtPause = static_cast<std::int64_t>(fs::file_size(destination()));
    reportsAtPause = reports.count();
    // Two stall limits, 600 ms, without a byte: the time spent paused must not count as a stall.
    std::this_thread::sleep_for(kFast.stallLimit * 2);  // longer than the stall limit
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(destination())), sizeAtPause.load())
        << "received while paused";
    EXPECT_EQ(reports.count(), reportsAtPause.load()) << "reported while paused";
    pause = false;
  });
  auto result = DownloadFile(
      host_.httpUrl("/pkg.zip"), destination(), reports.callback(), [&] { return pause.load(); },
      {}, kFast);
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a thread
  // that is still joinable ends the process.
  player.join();

  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(readFile(destination()), body);
  EXPECT_LT(sizeAtPause.load(), static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(host_.requestsFor("/pkg.zip").size(), 1u) << "resuming fetched again";
  EXPECT_GT(reports.count(), reportsAtPause.load());
}

TEST_F(Download, CompletionDuringAPauseIsReportedOnTheFirstPassAfterIt) {
  host_.serve("/pkg.zip", "tiny");
  std::atomic<int> pausedPasses{0};
  Reports reports;
  // The player pauses just as the last bytes arrive, for longer than the stall limit.
  auto pauseCheck = [&] {
    // The first pass waits inside the callback until the 4 bytes are in the file, then 50 ms more
    // for the transfer to end, so that completion falls within the pause.
    if (pausedPasses == 0) {
      while (!fs::exists(destination()) || fs::file_size(destination()) < 4) {
        std::this_thread::sleep_for(1ms);
      }
      std::this_thread::sleep_for(50ms);
    }
    // Passes 1 to 40 answer "paused", pass 41 does not. Forty ticks of 10 ms are about 400 ms,
    // past the 300 ms stall limit.
    return ++pausedPasses <= 40;
  };

  auto result = DownloadFile(host_.httpUrl("/pkg.zip"), destination(), reports.callback(),
                             pauseCheck, {}, kFast);

  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(pausedPasses.load(), 41);
  const auto all = reports.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].done, 4);
  EXPECT_EQ(all[0].percent, 100.0);
}

TEST_F(Download, PauseThatOutlastsTheServersPatienceContinuesWithARange) {
  // The host drops a connection it could not write to for 2 s.
  const std::string body = randomBytes(24 * 1024 * 1024);
  // 24 MiB are meant to be far more than the socket buffers hold, so while the client is not
  // reading the host's writes block, and the 3 s pause outlasts its 2 s.
  host_.set("/pkg.zip", Route{.body = body, .throttleBytes = 256 * 1024, .throttleInterval = 5ms});
  std::atomic<bool> pause{false};
  Reports reports;

  std::thread player([&] {
    while (reports.count() < 3) std::this_thread::sleep_for(1ms);
    pause = true;
    std::this_thread::sleep_for(3s);
    pause = false;
  });
  auto result = DownloadFile(
      host_.httpUrl("/pkg.zip"), destination(), reports.callback(), [&] { return pause.load(); },
      {}, kFast);
  player.join();

  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(readFile(destination()), body);
  EXPECT_EQ(*result, test::sha256Hex(body));
  const auto requests = host_.requestsFor("/pkg.zip");
  ASSERT_EQ(requests.size(), 2u);
  // Where the connection broke depends on timing and buffers, so just the start of the header is
  // checked.
  EXPECT_THAT(requests[1].range, ::testing::StartsWith("bytes="));
}

TEST_F(Download, RetriesWithGrowingPausesAnnouncedInTheLog) {
  const std::string body = randomBytes(64 * 1024);
  // Three retries allow four attempts, and the fourth route succeeds. A 404 is retried like the
  // server errors.
  host_.setSequence("/pkg.zip", {Route{.status = 500}, Route{.status = 502}, Route{.status = 404},
                                 Route{.body = body}});

  const LogCursor log;
  auto result = DownloadWithRetry(host_.httpUrl("/pkg.zip"), destination(), 3, {}, {}, {}, kFast);

  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(readFile(destination()), body);
  const std::string logged = log.added();
  std::vector<std::string> notices;
  // Adding 7 to `at` skips "[WARN] ", and the same 7 is taken from the length, so each notice runs
  // to the end of its line. The search goes on from there.
  for (std::size_t at = 0;
       (at = logged.find("[WARN] Download failed, retrying", at)) != std::string::npos;) {
    const std::size_t end = logged.find('\n', at);
    notices.push_back(logged.substr(at + 7, end - at - 7));
    at = end;
  }
  // The 10 ms unit doubles with each retry: 10, 20, 40.
  EXPECT_THAT(notices,
              ::testing::ElementsAre("Download failed, retrying in 10ms... (attempt 2/4)",
                                     "Download failed, retrying in 20ms... (attempt 3/4)",
                                     "Download failed, retrying in 40ms... (attempt 4/4)"));
}

TEST_F(Download, GivingUpNamesTheAttemptsAndKeepsTheLastFailure) {
  host_.set("/missing.zip", Route{.status = 404});
  host_.serve("/pkg.zip", randomBytes(1024));

  const LogCursor log;
  // Zero retries still mean one attempt. Wrapping its error adds text in front but keeps the tag,
  // which is checked below.
  auto once = DownloadWithRetry(host_.httpUrl("/missing.zip"), destination(), 0, {}, {}, {}, kFast);
  auto cancelled = DownloadWithRetry(
      host_.httpUrl("/pkg.zip"), destination(), 3, {}, {}, [] { return true; }, kFast);

  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().text(),
            "download failed after 1 attempts: download failed: server returned status 404");
  EXPECT_TRUE(once.error().is(http::kStatusRefused));
  // A cancel is the player's answer, not a failure to try again.
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "download cancelled by user");
  EXPECT_TRUE(cancelled.error().is(kDownloadCancelled));
  EXPECT_THAT(log.added(), Not(HasSubstr("retrying")));
}

// However the host frames the answer, and also when a partial file is continued, the file never
// grows past the limit and the attempt names it.
TEST_F(Download, NeverTakesMoreThanTheLimit) {
  const std::string body = randomBytes(256 * 1024 + 3);
  const std::int64_t limit = 100 * 1024;
  struct Case {
    const char* name;
    Route::Framing framing;
    std::string partial;  // left by an earlier attempt
    std::string refusal;
  };
  // A length in the answer lets the 262147 bytes be held against the limit of 102400 up front. In
  // the continued case the text still names the full 262147 bytes, not the 258051 that remain
  // after the 4096 kept.
  const std::string announced = fmt::format(
      "download failed: package exceeds its size limit of {} bytes (the server announces {})",
      limit, body.size());
  // Without a length the size shows only as bytes arrive, so this text cannot name it, and the
  // file may fill up to the limit before the attempt ends.
  const std::string arriving =
      fmt::format("download failed: package exceeds its size limit of {} bytes", limit);
  const Case cases[] = {
      {"announced length", Route::Framing::Length, "", announced},
      {"no length", Route::Framing::NoLength, "", arriving},
      {"chunked", Route::Framing::Chunked, "", arriving},
      {"continued partial file", Route::Framing::Length, body.substr(0, 4096), announced},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(destination());
    if (!c.partial.empty()) writeFile(destination(), c.partial);
    host_.set("/pkg.zip", Route{.body = body, .framing = c.framing});

    auto result = DownloadFile(host_.httpUrl("/pkg.zip"), destination(), {}, {}, {}, kFast, limit);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.refusal);
    EXPECT_LE(fs::file_size(destination()), static_cast<std::uintmax_t>(limit));
  }

  // A package of exactly the limit is whole.
  fs::remove(destination());
  host_.serve("/pkg.zip", body.substr(0, limit));
  auto exact = DownloadFile(host_.httpUrl("/pkg.zip"), destination(), {}, {}, {}, kFast, limit);
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(readFile(destination()), body.substr(0, limit));
}

}  // namespace
}  // namespace vm::updater
