/*
 * Checks the HTTP client against a local test host over HTTP and HTTPS. A test sets up routes that
 * answer normally, redirect, stall, reset or never end, then calls get() and looks at the result.
 * Two kinds of failure are told apart: without a usable answer get() returns an error, while a
 * body that breaks off after the headers gives a response with bodyError set. Trust in the host's
 * certificate comes from process-wide settings, which the fixture renews before every test.
 */
#include "base/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>

#include "support/test_web_host.h"

namespace vm::http {
namespace {

using namespace std::chrono_literals;
using test::Route;
using test::TestWebHost;

// The host is a member, so each test starts without routes and sees just its own requests.
class HttpGet : public ::testing::Test {
 protected:
  void SetUp() override { TestWebHost::trustTestCa(); }
  TestWebHost host;
};

// A loopback port that nothing listens on.
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 from the zeroed struct lets the system pick a free port; getsockname then reads which
  // one. The socket never listens and is closed at once, so connecting to that port is refused.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST_F(HttpGet, ReadsBodiesWhateverTheirFramingOverHttpAndHttps) {
  const std::string body(300000, 'm');
  // Without a length the body ends when the connection closes, so the client can't know the size
  // beforehand. Size and bodyError must come out the same for all three framings.
  for (auto framing : {Route::Framing::Length, Route::Framing::NoLength, Route::Framing::Chunked}) {
    Route route;
    route.body = body;
    route.framing = framing;
    route.throttleBytes = 100000;
    host.set("/file", route);
    for (const std::string& url : {host.httpUrl("/file"), host.httpsUrl("/file")}) {
      auto response = get(url, {.timeout = 5s, .userAgent = "probe/2"});
      ASSERT_TRUE(response) << url << ": " << response.error().text();
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body.size(), body.size()) << url;
      EXPECT_FALSE(response->bodyError) << url;
    }
  }
  for (const auto& record : host.requests()) EXPECT_EQ(record.userAgent, "probe/2");
}

TEST_F(HttpGet, AnyStatusIsAnAnswer) {
  for (int status : {404, 304, 204, 500}) {
    Route route;
    route.status = status;
    // HTTP allows no body with 204 and 304.
    route.body = status == 204 || status == 304 ? "" : "oops";
    host.set("/s", route);
    auto response = get(host.httpUrl("/s"));
    ASSERT_TRUE(response) << status << ": " << response.error().text();
    EXPECT_EQ(response->status, status);
  }
}

TEST_F(HttpGet, CertificatesAreCheckedAgainstTheTrustStore) {
  host.serve("/x", "secret");
  ::setenv("CURL_CA_BUNDLE", "/etc/ssl/certs/ca-certificates.crt", 1);
  auto untrusted = get(host.httpsUrl("/x"), {.timeout = 5s, .userAgent = {}});
  // Put back before the first ASSERT, which would leave the test early and keep the changed bundle
  // for whatever runs next.
  TestWebHost::trustTestCa();
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().text().find("certificate"), std::string::npos)
      << untrusted.error().text();
}

TEST_F(HttpGet, RedirectsFollowedUpToNineAndOnlyToWebSchemes) {
  // /hop/N redirects to /hop/N-1; /hop/0 answers.
  host.serve("/hop/0", "arrived");
  for (int i = 1; i <= 10; ++i) {
    Route route;
    route.redirectTo = "/hop/" + std::to_string(i - 1);
    host.set("/hop/" + std::to_string(i), route);
  }
  // /hop/9 takes nine redirects to reach /hop/0 and is the longest chain allowed; /hop/10 needs a
  // tenth.
  auto nine = get(host.httpUrl("/hop/9"));
  ASSERT_TRUE(nine) << nine.error().text();
  EXPECT_EQ(nine->body, "arrived");
  EXPECT_FALSE(get(host.httpUrl("/hop/10")));

  struct Case {
    const char* name;
    std::string location;
  };
  // Each target is served from /loop in turn. The first points back to itself and runs into the
  // redirect limit, the other two leave the web schemes.
  const Case refused[] = {
      {"loop", "/loop"},
      {"file scheme", "file:///etc/passwd"},
      {"ftp scheme", "ftp://127.0.0.1/x"},
  };
  for (const Case& c : refused) {
    Route route;
    route.redirectTo = c.location;
    host.set("/loop", route);
    auto response = get(host.httpUrl("/loop"), {.timeout = 5s, .userAgent = {}});
    EXPECT_FALSE(response) << c.name;
  }
  auto direct = get("file:///etc/passwd");
  EXPECT_FALSE(direct);
}

TEST_F(HttpGet, FailuresCarryTheNetworkPhrases) {
  Route slow;
  // Far longer than the 400 ms timeout used below, so the client gives up before a byte arrives.
  slow.delay = 10s;
  host.set("/slow", slow);
  Route stalling;
  stalling.body = std::string(10000, 's');
  // The headers and 100 of 10000 bytes arrive, then silence: the timeout now hits the body, not
  // the request.
  stalling.stallAfter = 100;
  host.set("/stall", stalling);
  Route resetting;
  resetting.body = std::string(200000, 'r');
  resetting.resetAfter = 1000;
  host.set("/reset", resetting);

  struct Case {
    std::string url;
    bool answered;  // headers arrived, the body failed
    const char* phrase;
    const ErrorKind* kind;
  };
  // Names under .invalid are reserved and never resolve. The table has to be built after the
  // routes are set, and closedPort() picks its port at that moment.
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closedPort()) + "/", false, "connection refused",
       &kConnectionLost},
      {host.httpUrl("/slow"), false, "i/o timeout", &kTimedOut},
      {host.httpsUrl("/slow"), false, "i/o timeout", &kTimedOut},
      {host.httpUrl("/stall"), true, "i/o timeout", &kTimedOut},
      {host.httpUrl("/reset"), true, "connection reset", &kConnectionLost},
      {host.httpsUrl("/reset"), true, "connection reset", &kConnectionLost},
      {"http://no-such-host.invalid/", false, "no such host", &kConnectionLost},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto response = get(c.url, {.timeout = 400ms, .userAgent = {}});
    // Shows that the timeout ended the wait, since the slow host would take 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.url;
    std::optional<Error> error;
    if (c.answered) {
      ASSERT_TRUE(response) << c.url << ": " << response.error().text();
      EXPECT_EQ(response->status, 200) << c.url;
      ASSERT_TRUE(response->bodyError) << c.url;
      error = response->bodyError;
    } else {
      ASSERT_FALSE(response) << c.url;
      error = response.error();
    }
    EXPECT_NE(error->text().find(c.phrase), std::string::npos) << c.url << ": " << error->text();
    EXPECT_TRUE(error->is(*c.kind)) << c.url << ": " << error->text();
  }
}

// An answer held in memory costs at most its cap, however much the host sends or announces, and
// a refusal names the cap; nothing of such a body is kept.
TEST_F(HttpGet, AnswerPastItsCapEndsAtOnceAndNamesTheCap) {
  // 262144 bytes, the number the refusal has to name. The body of kCap + 1 bytes is refused and
  // the one of exactly kCap is accepted, so the limit itself is allowed.
  constexpr std::int64_t kCap = 256 * 1024;
  Route endless{.body = "{\"version\": \"", .framing = Route::Framing::Chunked, .endless = true};
  host.set("/endless", endless);
  host.set("/unsized",
           Route{.body = "{\"version\": \"", .framing = Route::Framing::NoLength, .endless = true});
  host.serve("/oversized", std::string(kCap + 1, 'o'));
  host.serve("/exact", std::string(kCap, 'e'));

  for (const char* path : {"/endless", "/unsized", "/oversized"}) {
    SCOPED_TRACE(path);
    // The long timeout leaves the cap as what ends the endless bodies. Passing it is an error of
    // the whole request, not a bodyError.
    auto response = get(host.httpUrl(path),
                        {.timeout = 60s, .maxBytes = kCap, .what = "probe", .userAgent = {}});
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().is(kCapPassed));
    EXPECT_NE(response.error().text().find("probe exceeds its size limit of 262144 bytes"),
              std::string::npos)
        << response.error().text();
  }
  auto exact = get(host.httpUrl("/exact"), {.timeout = 60s, .maxBytes = kCap, .userAgent = {}});
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->body.size(), static_cast<std::size_t>(kCap));
}

// A cancel ends a request at any point, also one still waiting for the host's first byte.
TEST_F(HttpGet, CancelEndsTheRequestWhileItWaitsForTheHost) {
  host.set("/silent", Route{.delay = 10min});
  // Atomic because the request's thread reads it while the test writes it. Declared before the
  // future, whose destructor waits for that thread, so the flag outlives its reader.
  std::atomic<bool> cancel = false;
  // launch::async forces a thread; a deferred call would not start until get() and the waits below
  // would report "deferred".
  auto request = std::async(std::launch::async, [&] {
    return get(host.httpUrl("/silent"),
               {.timeout = 10min, .cancelled = [&] { return cancel.load(); }, .userAgent = {}});
  });
  // Host delay and timeout are both ten minutes, so the request must still be waiting here, and
  // ending within 60 s of the cancel can only be due to the flag.
  ASSERT_EQ(request.wait_for(300ms), std::future_status::timeout) << "ended before the cancel";
  cancel = true;
  ASSERT_EQ(request.wait_for(60s), std::future_status::ready);
  const auto response = request.get();
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().is(kCancelled)) << response.error().text();
}

}  // namespace
}  // namespace vm::http
