/*
 * Exercises a TestWebHost over real loopback connections made with httplib. Each test registers
 * routes on its own host, fetches them and compares what arrives with what the route was told to
 * do: plain bodies, ranges, chunked or unsized framing, redirects, and broken or stalled
 * transfers. Where the request log is checked by position, the requests run one after another, so
 * its order is known. The last test alone uses a second thread, to keep a request pending while
 * the host stops.
 */
#include "support/test_web_host.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>

namespace vm::test {
namespace {

using namespace std::chrono_literals;

// The two-second read timeout turns a host that goes silent into a failed request instead of a
// long wait. Tests that need another limit set it on the client they get back.
httplib::Client plainClient(const TestWebHost& host) {
  httplib::Client client("127.0.0.1", host.httpPort());
  client.set_read_timeout(2s);
  return client;
}

TEST(TestWebHost, ServesOverHttpAndVerifiedHttpsAndLogsRequests) {
  TestWebHost host;
  host.serve("/a.json", "{}");

  httplib::SSLClient tls("127.0.0.1", host.httpsPort());
  // With verification on, this request succeeds only if the host's certificate chains to this CA
  // file and is valid for 127.0.0.1.
  tls.set_ca_cert_path(TestWebHost::caFile().c_str());
  tls.enable_server_certificate_verification(true);
  auto secure = tls.Get("/a.json", {{"User-Agent", "probe/1"}});
  ASSERT_TRUE(secure) << httplib::to_string(secure.error());
  EXPECT_EQ(secure->status, 200);
  EXPECT_EQ(secure->body, "{}");

  auto plain = plainClient(host).Get("/missing");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 404);

  const auto log = host.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/a.json");
  EXPECT_EQ(log[0].userAgent, "probe/1");
  EXPECT_TRUE(log[0].tls);
  EXPECT_FALSE(log[1].tls);
}

TEST(TestWebHost, RangesHonouredOrIgnored) {
  TestWebHost host;
  host.serve("/honoured", "0123456789");
  Route ignoring;
  ignoring.body = "0123456789";
  ignoring.honourRanges = false;
  host.set("/ignored", ignoring);

  auto client = plainClient(host);
  // An open-ended range: offsets 4 to 9 of the ten bytes, so six arrive. Content-Range gives the
  // last offset inclusively and then the full size.
  auto partial = client.Get("/honoured", {{"Range", "bytes=4-"}});
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->status, 206);
  EXPECT_EQ(partial->body, "456789");
  EXPECT_EQ(partial->get_header_value("Content-Range"), "bytes 4-9/10");

  // The last byte is at offset 9, so a range starting at 10 has nothing to return and is refused
  // rather than answered with an empty body.
  auto beyond = client.Get("/honoured", {{"Range", "bytes=10-"}});
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->status, 416);

  auto whole = client.Get("/ignored", {{"Range", "bytes=4-"}});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, "0123456789");
  // The log keeps the Range header as sent, even though the route took no notice of it.
  EXPECT_EQ(host.requestsFor("/ignored").at(0).range, "bytes=4-");
}

TEST(TestWebHost, FramingsAndRedirectsAndSequences) {
  TestWebHost host;
  Route chunked;
  chunked.body = std::string(200000, 'c');
  chunked.framing = Route::Framing::Chunked;
  chunked.throttleBytes = 50000;
  host.set("/chunked", chunked);
  Route unsized;
  unsized.body = "no length here";
  unsized.framing = Route::Framing::NoLength;
  host.set("/unsized", unsized);
  Route hop;
  hop.redirectTo = "/unsized";
  host.set("/hop", hop);
  Route failing;
  failing.status = 500;
  // Two routes for three requests: the first gets the 500, the second the "ok", and the last route
  // goes on answering after that.
  host.setSequence("/flaky", {failing, Route{.body = "ok"}});

  auto client = plainClient(host);
  auto a = client.Get("/chunked");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_EQ(a->body, chunked.body);

  auto b = client.Get("/unsized");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->has_header("Content-Length"));
  EXPECT_EQ(b->body, "no length here");

  // httplib doesn't follow redirects unless told to, so the 302 itself can be checked.
  auto c = plainClient(host).Get("/hop");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, 302);
  EXPECT_EQ(c->get_header_value("Location"), "/unsized");

  EXPECT_EQ(client.Get("/flaky")->status, 500);
  EXPECT_EQ(client.Get("/flaky")->status, 200);
  EXPECT_EQ(client.Get("/flaky")->status, 200);
}

TEST(TestWebHost, ResetAfterBytesBreaksTheTransfer) {
  TestWebHost host;
  Route route;
  route.body = std::string(100000, 'r');
  route.resetAfter = 1000;
  host.set("/reset", route);
  std::string received;
  auto result = plainClient(host).Get("/reset", [&](const char* data, std::size_t n) {
    received.append(data, n);
    return true;
  });
  // The body ends short of its 100000 bytes, so the result is an error. The count is only an upper
  // bound because a connection reset can discard bytes that were sent but not yet read.
  EXPECT_FALSE(result);
  EXPECT_LE(received.size(), 1000u);
}

TEST(TestWebHost, StallHoldsUntilReleasedAndStopIsQuick) {
  TestWebHost host;
  Route stalling;
  stalling.body = std::string(5000, 's');
  stalling.stallAfter = 100;
  host.set("/stall", stalling);
  Route slow;
  slow.delay = 60s;
  host.set("/slow", slow);

  auto client = plainClient(host);
  // The host sends 100 of 5000 bytes and then nothing, so this timeout is what ends the request.
  client.set_read_timeout(300ms);
  std::size_t received = 0;
  auto stalled = client.Get("/stall", [&](const char*, std::size_t n) {
    received += n;
    return true;
  });
  EXPECT_FALSE(stalled);
  EXPECT_EQ(received, 100u);

  std::thread waiting([&] {
    auto other = plainClient(host);
    other.set_read_timeout(60s);
    (void)other.Get("/slow");
  });
  // Gives the request time to reach the host and enter its 60 s delay, so that stop() has
  // something to interrupt. The join is timed as well: the client must be let go, not just the
  // host.
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  host.stop();
  waiting.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace vm::test
