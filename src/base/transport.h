#pragma once

// The one way both programs speak HTTP. Every request is set up by `prepareRequest`, so that the
// redirect limit, the trust anchors, the allowed schemes, the user agent and the connect limit
// live in one place; every answer has a cap on what it may cost; and every failed transfer
// becomes an error tagged with what happened, so that no caller reads the words of a message to
// tell a lost network from a cap or a cancel.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "base/error.h"
#include "base/rate_limit.h"
#include "base/transfer_guard.h"

namespace vm::http {

// What went wrong with a transfer, found anywhere in a wrapped chain with `error.is(...)`.
// The connection could not be made or went away (refused, reset, no route, no such host).
inline const ErrorKind kConnectionLost{"connection lost"};
// A time limit of the connection ran out: connecting, or the whole exchange.
inline const ErrorKind kTimedOut{"timed out"};
// No byte of the answer came for the stall limit ("download timeout: no progress for <limit>").
inline const ErrorKind kStalled{"stalled"};
// The host answered with a status that is not a success.
inline const ErrorKind kStatusRefused{"http status"};
// The answer would pass the size its caller allows.
inline const ErrorKind kCapPassed{"size cap passed"};
// The host does not answer a range request with the range asked for.
inline const ErrorKind kRangeRefused{"range refused"};
// The player (or the program) called the transfer off; never retried.
inline const ErrorKind kCancelled{"cancelled"};

// Redirects followed in a row before a request fails (the tenth fails it).
inline constexpr long kMaxRedirects = 9;

// The most an answer read into memory may take. A host that sends more, or announces more, ends
// the request at once with an error that names the cap; an endless answer costs at most this.
// A game manifest lists every file of the release: 200,000 files with long paths take about
// 40 MB of JSON.
inline constexpr std::int64_t kGameManifestCap = std::int64_t{64} << 20;
// A launcher manifest names one package.
inline constexpr std::int64_t kLauncherManifestCap = std::int64_t{1} << 20;
// A detached signature is a few hundred bytes.
inline constexpr std::int64_t kSignatureCap = std::int64_t{64} << 10;

struct RequestSetup {
  // Limit for setting up the connection (name lookup, TCP and TLS); zero means curl's default.
  std::chrono::milliseconds connectLimit{0};
  // Limit for the whole exchange, from connecting to the last byte; zero means none.
  std::chrono::milliseconds overallLimit{0};
  // Sent as User-Agent when not empty.
  std::string userAgent;
};

// The settings every request of both programs shares, on `easy` (after curl_easy_reset too).
// Redirects are followed, proxies come from the usual environment variables, only http and https
// are allowed, also after a redirect, and certificates are checked against the system store or
// the file CURL_CA_BUNDLE names (base/curl_support.h). The caller sets its own callbacks after.
void prepareRequest(CURL* easy, const std::string& url, const RequestSetup& setup);

// Holds one connection's receiving to a speed limit that it may share with others, by pausing its
// easy handle rather than by capping each connection: a limit shared by several connections then
// holds whatever their number, and a change applies to the next bytes. The write callback asks
// `admit` before it takes bytes and reports them with `took`; the loop that drives the handle
// calls `steer` before each round.
class ReceivePacer {
 public:
  using Clock = RateLimit::Clock;

  explicit ReceivePacer(RateLimit* limit = nullptr) : limit_(limit) {}

  // False while the connection owes the limit time: the callback returns CURL_WRITEFUNC_PAUSE and
  // the bytes wait in curl until `steer` lets them through.
  bool admit(Clock::time_point now = Clock::now());
  void took(std::size_t bytes, Clock::time_point now = Clock::now());
  // The callback answered CURL_WRITEFUNC_PAUSE (for the limit or for another reason): the handle
  // is paused now.
  void pausedByCallback() { paused_ = true; }

  // Pauses `easy` while `held` (the player's pause) or while the limit wants a rest, resumes it
  // otherwise; resuming may call the write callback from inside. The moment a rest ends, when the
  // connection rests.
  std::optional<Clock::time_point> steer(CURL* easy, bool held,
                                         Clock::time_point now = Clock::now());
  bool paused() const { return paused_; }
  // When the rest of a paused connection ends (perhaps already: it is then to be resumed at
  // once); nothing when it has not rested for the limit.
  std::optional<Clock::time_point> restEnds() const {
    if (paused_ && restUntil_ != Clock::time_point{}) return restUntil_;
    return std::nullopt;
  }
  void reset() {
    paused_ = false;
    restUntil_ = {};
  }
  // A stall watch on the same handle counts no wait while the handle rests.
  void watch(StallWatch* stall) { stall_ = stall; }

 private:
  // A rest is never longer than this: the limit is asked again after it, so that a change of the
  // limit (which forgives what was owed) applies within it.
  static constexpr std::chrono::milliseconds kLongestRest{200};

  void rest(Clock::time_point until);

  RateLimit* limit_;
  StallWatch* stall_ = nullptr;
  Clock::time_point restUntil_{};
  bool paused_ = false;
};

// Runs the transfer set up on `easy` to its end. `cancelled`, when given, is asked every few
// tens of milliseconds, whatever the transfer is doing (connecting included); once it answers
// true the transfer ends with CURLE_ABORTED_BY_CALLBACK.
// With a pacer, the handle rests as it says (see ReceivePacer).
CURLcode perform(CURL* easy, const std::function<bool()>& cancelled = {},
                 ReceivePacer* pacer = nullptr);

// The error of a failed transfer: curl's words (see describeCurlError), tagged kConnectionLost,
// kTimedOut or kCancelled where the result says so. `message` is the CURLOPT_ERRORBUFFER text.
Error transferError(CURL* easy, CURLcode code, const char* message);

// "server returned status <code>", tagged kStatusRefused.
Error statusError(long status);

// "<what> exceeds its size limit of <n> bytes", tagged kCapPassed; with the announced size when
// the host announced it: "... (the server announces <m>)".
Error capError(std::string_view what, std::int64_t cap, std::optional<std::int64_t> announced = {});

// An answer's body in memory, never more than its cap: neither what arrives nor what is held for
// it (the buffer grows by doubling, up to the cap and no further).
class CappedBody {
 public:
  CappedBody(std::int64_t cap, std::string_view what) : cap_(cap), guard_(cap, what) {}

  // The host announced `length` bytes (negative: it did not say).
  Result<> expect(std::int64_t length);
  Result<> append(const char* data, std::size_t size);

  std::string take() && { return std::move(text_); }

 private:
  std::int64_t cap_;
  SizeCap guard_;
  std::string text_;
};

}  // namespace vm::http
