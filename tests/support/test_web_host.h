#pragma once

// An in-process web host for tests: serves bytes from memory over HTTP and HTTPS on 127.0.0.1,
// each on an ephemeral port, with per-path knobs for the ways real servers misbehave.
//
// HTTPS uses a test certificate authority generated once per process (an EC P-256 key, valid for
// a day). Its certificate is written to a PEM file, `TestWebHost::caFile()`. Clients under test
// keep their certificate checks on; they are pointed at the test authority through the
// CURL_CA_BUNDLE environment variable, which the product's HTTP helpers honour in the same way
// as the curl command-line tool does. `TestWebHost::trustTestCa()` sets it for this process.
//
// Every method may be called from any thread while the host serves. Stopping is quick: held
// (stalled or delayed) answers are released at once, so no test waits for a long stall on
// teardown.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vm::test {

// What one path answers.
struct Route {
  enum class Framing {
    Length,    // Content-Length header
    NoLength,  // no length at all: the body ends when the connection closes
    Chunked,   // Transfer-Encoding: chunked
  };

  int status = 200;
  std::string body{};
  std::string contentType = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers{};

  // Wait this long before answering at all (released early when the host stops).
  std::chrono::milliseconds delay{0};

  // Answer with a redirect to this location (a path on this host or a whole address); the
  // status becomes 302 unless `status` already is a 3xx code.
  std::optional<std::string> redirectTo{};

  Framing framing = Framing::Length;

  // Honour "Range: bytes=a-b" (single range) with 206 and Content-Range, or 416 when it lies
  // beyond the body; advertise "Accept-Ranges: bytes". When false the whole body comes with
  // the route's status and no Accept-Ranges header.
  bool honourRanges = true;

  // Validators sent as ETag and Last-Modified when not empty. A Range request guarded by If-Range
  // is honoured only when the If-Range value equals one of them (the ETag only when strong);
  // otherwise the whole body comes, as from a server whose file has changed.
  std::string etag{};
  std::string lastModified{};
  // Honour a Range request whatever its If-Range says, as some caches do: the part may come from
  // another file than the one the client holds the rest of.
  bool ignoreIfRange = false;

  // Answer range requests from this body instead of `body` (a whole-body answer still comes from
  // `body`), under the Content-Range asked for: a host whose ranges hold other bytes than its
  // file (a broken cache, or a lie).
  std::optional<std::string> rangeBody{};

  // Send the body in pieces of `throttleBytes` with `throttleInterval` between them (0: at once).
  std::size_t throttleBytes = 0;
  std::chrono::milliseconds throttleInterval{0};

  // Send this many bytes of the answer's body, then keep the connection open without sending
  // anything more until the client goes away, `releaseStalls()` is called or the host stops.
  std::optional<std::size_t> stallAfter{};

  // Send this many bytes of the answer's body, then reset the connection (TCP RST, no orderly
  // close).
  std::optional<std::size_t> resetAfter{};

  // After the body, send filler bytes without end until the client goes away or the host stops
  // (with Framing::Chunked or Framing::NoLength): a host that never stops answering.
  bool endless = false;
};

// One request as the host saw it.
struct RequestRecord {
  std::string method;
  std::string path;       // without the query
  std::string range;      // the Range header, empty when absent
  std::string ifRange;    // the If-Range header, empty when absent
  std::string userAgent;  // the User-Agent header, empty when absent
  bool tls = false;
};

class TestWebHost {
 public:
  // Starts serving at once; throws std::runtime_error when it cannot listen.
  TestWebHost();
  ~TestWebHost();

  TestWebHost(const TestWebHost&) = delete;
  TestWebHost& operator=(const TestWebHost&) = delete;

  // Makes `path` (e.g. "/downloads/version.json") answer with `route`. Unknown paths answer 404.
  void set(std::string path, Route route);
  // Makes `path` answer with the routes in turn, one per request; the last one repeats.
  void setSequence(std::string path, std::vector<Route> routes);
  // Shorthand: status 200 with `body`.
  void serve(std::string path, std::string body);

  // "http://127.0.0.1:<port><path>" and "https://127.0.0.1:<port><path>".
  std::string httpUrl(std::string_view path) const;
  std::string httpsUrl(std::string_view path) const;
  int httpPort() const;
  int httpsPort() const;

  // Requests seen so far, in arrival order (an entry is recorded before the answer starts).
  std::vector<RequestRecord> requests() const;
  std::vector<RequestRecord> requestsFor(std::string_view path) const;
  void clearRequests();

  // Bytes of answer bodies written for `path` so far, whether or not the client read them.
  std::uint64_t bodyBytesSent(std::string_view path) const;
  // The most answers for `path` whose bodies were being sent at the same time.
  int mostConcurrentAnswers(std::string_view path) const;

  // Ends every answer that is currently held by `stallAfter` (its connection is closed).
  void releaseStalls();

  // Stops both listeners and ends held answers; called by the destructor.
  void stop();

  // The test authority's certificate (PEM), the same file for every host of this process.
  static const std::filesystem::path& caFile();
  // Sets CURL_CA_BUNDLE to `caFile()` for this process.
  static void trustTestCa();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vm::test
