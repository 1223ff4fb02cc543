/*
 * Runs a plain and a TLS httplib server over one shared State. A worker thread enters handle(),
 * which logs the request, takes the path's current Route from next() and either gives the library
 * a finished body or installs a provider that sends it through writeBody() with pauses, stalls and
 * resets. One mutex guards the routes, log, traffic counts and stop and release marks, and `wake`
 * rouses waiting answers when a mark changes. The listener threads hold a plain pointer to State,
 * so stop() has to join them before State is destroyed.
 */
#include "support/test_web_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "support/test_pki.h"

namespace vm::test {
namespace {

constexpr std::size_t kPieceBytes = 64 * 1024;
// A client that hangs up does not signal `wake`, so a held answer looks at its socket this often.
constexpr auto kHoldPoll = std::chrono::milliseconds(20);

// Loopback requests must never go through a proxy that the environment names.
void prepareProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up mid-answer must not end the test
    std::string noProxy;
    if (const char* value = std::getenv("no_proxy")) noProxy = value;
    if (noProxy.find("127.0.0.1") == std::string::npos) {
      if (!noProxy.empty()) noProxy += ',';
      noProxy += "127.0.0.1,localhost";
      ::setenv("no_proxy", noProxy.c_str(), 1);
    }
  });
}

// Gives -1 for a descriptor that is not a connected IPv4 socket (or, with `peer` false, not an
// IPv4 socket), so connectionFd() can try it on whatever the process has open.
int localPort(int fd, bool peer) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  auto* raw = reinterpret_cast<sockaddr*>(&address);
  const int rc = peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length);
  if (rc != 0 || address.sin_family != AF_INET) return -1;
  return ntohs(address.sin_port);
}

// The socket of the connection that carries `req`: the TLS session knows it; for plain HTTP
// it is the one socket of this process whose two ports are the request's.
int connectionFd(const httplib::Request& req) {
  if (req.ssl != nullptr) return SSL_get_fd(req.ssl);
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (const dirent* entry = ::readdir(dir)) {
    int fd = -1;
    const std::string_view name(entry->d_name);
    // Skips "." and "..", which are not numbers.
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) continue;
    // Both ports must match in this order: a client in the same process holds the other end with
    // the two swapped, and the listening socket has the local port but no peer.
    if (localPort(fd, false) == req.local_port && localPort(fd, true) == req.remote_port) {
      found = fd;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Waits until the client has taken in what was sent (a reset discards what the peer has not
// read yet, which would make the reset's effect depend on timing).
void letClientReadSentBytes(int fd) {
  // Bounded to 100 rounds of 5 ms, about half a second, so a client that stops reading cannot
  // block the reset for good.
  for (int i = 0; i < 100; ++i) {
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || unsent == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // An empty send queue means that the client's kernel has acknowledged the bytes, not that the
  // client has read them; this pause gives it time to do so.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Closes the connection with a TCP reset. The descriptor number stays valid (it now refers to
// /dev/null) so that the server's own close later cannot hit a descriptor reused elsewhere.
void resetConnection(int fd) {
  if (fd < 0) return;
  // Lingering for zero seconds makes the close send a reset and drop unsent data instead of ending
  // in an orderly way.
  const linger abortive{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
  // dup3() closes the socket, which triggers the reset, and puts the placeholder under the same
  // number in one step, so no other thread can be given that number in between.
  const int placeholder = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (placeholder < 0) return;
  ::dup3(placeholder, fd, O_CLOEXEC);
  ::close(placeholder);
}

// A body without a length ends where the stream does: the TLS session is closed properly and
// the sending side shut, so the client sees the end at once (the socket itself stays with the
// server, which closes it later).
void endUnsizedBody(SSL* ssl, int fd) {
  // The TLS closing message has to go out before the sending side is shut.
  if (ssl != nullptr) SSL_shutdown(ssl);
  if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

bool peerHasGone(int fd) {
  if (fd < 0) return false;
  // The zero timeout below makes this a look, not a wait. An unknown descriptor counts as a client
  // still present, so its hold ends by a release or a stop.
  pollfd probe{fd, POLLRDHUP, 0};
  return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// A part of a body, kept alive by shared ownership while a provider still sends it. `offset` must
// not exceed the body's size, or view() throws.
struct Slice {
  std::shared_ptr<const std::string> body;
  std::size_t offset = 0;
  std::size_t length = 0;
  std::string_view view() const { return std::string_view(*body).substr(offset, length); }
};

// "bytes=a-b", "bytes=a-" or "bytes=-n" against a body of `size` bytes. Returns nothing for a
// header this host does not understand (which is then ignored, as servers do).
std::optional<std::pair<std::size_t, std::size_t>> parseRange(std::string_view header,
                                                              std::size_t size) {
  constexpr std::string_view prefix = "bytes=";
  if (!header.starts_with(prefix)) return std::nullopt;
  header.remove_prefix(prefix.size());
  const auto dash = header.find('-');
  if (dash == std::string_view::npos || header.find(',') != std::string_view::npos) {
    return std::nullopt;
  }
  auto number = [](std::string_view text, std::size_t& out) {
    return !text.empty() &&
           std::from_chars(text.data(), text.data() + text.size(), out).ec == std::errc{};
  };
  // The result is half-open. For a body of 10 bytes "bytes=2-5" gives {2, 6}, "bytes=4-" gives {4,
  // 10} and "bytes=-3" gives {7, 10}.
  std::size_t first = 0;
  std::size_t last = 0;
  const std::string_view left = header.substr(0, dash);
  const std::string_view right = header.substr(dash + 1);
  if (left.empty()) {
    if (!number(right, last) || last == 0) return std::nullopt;
    // Asking for more final bytes than there are yields the whole body.
    first = size > last ? size - last : 0;
    return std::pair{first, size};
  }
  if (!number(left, first)) return std::nullopt;
  std::size_t end = size;
  if (!right.empty()) {
    if (!number(right, last) || last < first) return std::nullopt;
    end = std::min(size, last + 1);
  }
  // A start beyond the body gives an empty range at that start, which handle() turns into 416:
  // "bytes=20-30" of 10 bytes becomes {20, 20}.
  return std::pair{first, std::max(first, end)};
}

}  // namespace

struct TestWebHost::State {
  // The answers for one path, with the number of requests that have taken one.
  struct Entry {
    std::vector<std::shared_ptr<const Route>> routes;
    std::size_t served = 0;
  };

  mutable std::mutex mutex;
  std::condition_variable wake;
  std::map<std::string, Entry, std::less<>> routes;
  std::vector<RequestRecord> log;
  struct Traffic {
    std::uint64_t bytes = 0;
    int sending = 0;
    int mostSending = 0;
  };
  std::map<std::string, Traffic, std::less<>> traffic;
  bool stopping = false;
  // A counter and not a flag, so a release ends the holds of that moment while later ones wait
  // afresh.
  std::uint64_t stallGeneration = 0;

  httplib::Server http;
  std::unique_ptr<httplib::SSLServer> https;
  int httpPort = -1;
  int httpsPort = -1;
  std::thread httpThread;
  std::thread httpsThread;

  std::shared_ptr<const Route> next(const std::string& path) {
    std::lock_guard lock(mutex);
    const auto found = routes.find(path);
    if (found == routes.end() || found->second.routes.empty()) return nullptr;
    Entry& entry = found->second;
    // Stays on the last route once the sequence is used up: three requests to two routes get
    // indexes 0, 1 and 1.
    const std::size_t index = std::min(entry.served, entry.routes.size() - 1);
    ++entry.served;
    // Shared ownership lets an answer finish with its route even if the path is given a new one
    // meanwhile.
    return entry.routes[index];
  }

  // Waits `duration`; false when the host stops meanwhile.
  bool sleepFor(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    // The predicate is checked before waiting too, so an answer that starts after the stop does
    // not sleep.
    return !wake.wait_for(lock, duration, [&] { return stopping; });
  }

  void hold(int fd) {
    std::unique_lock lock(mutex);
    // Remembered on entry: a release that came before this answer reached its hold does not end
    // it.
    const std::uint64_t generation = stallGeneration;
    while (!stopping && stallGeneration == generation) {
      // The socket is probed without the lock, so held answers do not delay other requests.
      lock.unlock();
      if (peerHasGone(fd)) return;
      lock.lock();
      wake.wait_for(lock, kHoldPoll, [&] { return stopping || stallGeneration != generation; });
    }
  }

  // Writes `data` by the route's knobs; false when the connection is to end without a proper
  // end of body (stall released, reset, host stopping or client gone).
  bool isStopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  void countSent(const std::string& path, std::size_t bytes) {
    std::lock_guard lock(mutex);
    traffic[path].bytes += bytes;
  }

  // Counts an answer as being sent while the returned token lives.
  std::shared_ptr<void> sending(const std::string& path) {
    {
      std::lock_guard lock(mutex);
      Traffic& counts = traffic[path];
      counts.mostSending = std::max(counts.mostSending, ++counts.sending);
    }
    // A shared_ptr runs its deleter even for a null pointer, so the count drops when the last copy
    // of the token goes, however the answer ended.
    return std::shared_ptr<void>(nullptr, [this, path](void*) {
      std::lock_guard lock(mutex);
      --traffic[path].sending;
    });
  }

  bool writeBody(std::string_view data, httplib::DataSink& sink, const Route& route, int fd,
                 const std::string& path) {
    // The nearer limit decides how much is sent: a body of 100 bytes with a stall at 40 and a
    // reset at 60 stops at 40. A limit beyond the body lets all of it out, but the stall or reset
    // still follows.
    std::size_t cut = data.size();
    if (route.stallAfter) cut = std::min(cut, *route.stallAfter);
    if (route.resetAfter) cut = std::min(cut, *route.resetAfter);
    const std::size_t piece = route.throttleBytes > 0 ? route.throttleBytes : kPieceBytes;
    for (std::size_t sent = 0; sent < cut;) {
      const std::size_t n = std::min(piece, cut - sent);
      if (!sink.write(data.data() + sent, n)) return false;
      countSent(path, n);
      sent += n;
      // No pause follows the body's last byte, but one does come before a stall or reset that cuts
      // the body short.
      if (route.throttleInterval.count() > 0 && sent < data.size() &&
          !sleepFor(route.throttleInterval)) {
        return false;
      }
    }
    // With both set, the earlier one happens and a tie goes to the reset; a stall that comes first
    // never turns into a reset.
    if (route.resetAfter && (!route.stallAfter || *route.resetAfter <= *route.stallAfter)) {
      letClientReadSentBytes(fd);
      resetConnection(fd);
      return false;
    }
    if (route.stallAfter) {
      hold(fd);
      return false;
    }
    return true;
  }

  void configure(httplib::Server& server, bool tls) {
    // A stalled or throttled answer occupies its worker thread throughout, so the pool must be
    // larger than the number of answers a test holds at once.
    server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // Short idle limits keep stop() quick when a client leaves a connection open.
    server.set_keep_alive_timeout(1);
    server.set_read_timeout(2, 0);
    server.set_write_timeout(2, 0);
    auto handler = [this, tls](const httplib::Request& req, httplib::Response& res) {
      handle(req, res, tls);
    };
    // The library also routes HEAD requests to Get handlers, which is why handle() checks for
    // them.
    server.Get(".*", handler);
    server.Post(".*", handler);
  }

  static int bindLoopback(httplib::Server& server) {
    // The system picks a free port, and binding apart from listening makes it known before the
    // listener thread starts.
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("test web host: cannot listen on 127.0.0.1");
    return port;
  }

  // Without If-Range, or with a validator that still names this body.
  static bool ifRangeHolds(const httplib::Request& req, const Route& route) {
    const std::string ifRange = req.get_header_value("If-Range");
    // When this check fails, the client gets the whole body with 200 instead of a part.
    if (ifRange.empty() || route.ignoreIfRange) return true;
    const bool strongTag = !route.etag.empty() && !route.etag.starts_with("W/");
    return (strongTag && ifRange == route.etag) ||
           (!route.lastModified.empty() && ifRange == route.lastModified);
  }

  void handle(const httplib::Request& req, httplib::Response& res, bool tls) {
    // The host answers ranges itself (or ignores them); the library's own slicing is bypassed.
    const_cast<httplib::Request&>(req).ranges.clear();
    const std::string range = req.get_header_value("Range");
    {
      // The lock ends with this block because next() takes the same mutex, which is not recursive.
      std::lock_guard lock(mutex);
      log.push_back({req.method, req.path, range, req.get_header_value("If-Range"),
                     req.get_header_value("User-Agent"), tls});
    }

    std::shared_ptr<const Route> route = next(req.path);
    // A missing route becomes an ordinary one, so the 404 takes the same way out as other answers.
    if (route == nullptr) {
      auto missing = std::make_shared<Route>();
      missing->status = 404;
      missing->body = "404 page not found\n";
      missing->contentType = "text/plain";
      route = std::move(missing);
    }

    if (route->delay.count() > 0 && !sleepFor(route->delay)) {
      // The delay was cut short because the host is stopping.
      res.status = 503;
      return;
    }
    for (const auto& [name, value] : route->headers) res.set_header(name, value);
    if (route->redirectTo) {
      res.status = route->status >= 300 && route->status < 400 ? route->status : 302;
      res.set_header("Location", *route->redirectTo);
      return;
    }

    res.status = route->status;
    // Points at the body but owns the route, so the body is not copied and lives as long as the
    // slice.
    Slice slice{std::shared_ptr<const std::string>(route, &route->body), 0, route->body.size()};
    if (!route->etag.empty()) res.set_header("ETag", route->etag);
    if (!route->lastModified.empty()) res.set_header("Last-Modified", route->lastModified);
    if (route->honourRanges) {
      res.set_header("Accept-Ranges", "bytes");
      // A part is given just for a route that would answer 200; an error route sends its body
      // whole.
      if (!range.empty() && route->status == 200 && ifRangeHolds(req, *route)) {
        if (auto wanted = parseRange(range, slice.length)) {
          if (wanted->first >= slice.length && slice.length > 0) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(slice.length));
            return;
          }
          res.status = 206;
          // The header's end is inclusive, so {2, 6} of 10 bytes reads "bytes 2-5/10". It is
          // written before the body is exchanged below, so it describes `body` even when the bytes
          // come from `rangeBody`.
          res.set_header("Content-Range", "bytes " + std::to_string(wanted->first) + "-" +
                                              std::to_string(wanted->second - 1) + "/" +
                                              std::to_string(slice.length));
          if (route->rangeBody) {
            slice.body = std::shared_ptr<const std::string>(route, &*route->rangeBody);
          }
          // Cut to the body really used: {2, 6} from a `rangeBody` of 4 bytes sends the 2 bytes
          // from offset 2.
          slice.offset = std::min(wanted->first, slice.body->size());
          slice.length = std::min(wanted->second, slice.body->size()) - slice.offset;
        }
      }
    }

    // Nothing here needs control over the sending, so the library gets the complete body. Such
    // answers take no token and do not show in mostConcurrentAnswers().
    const bool plain = route->framing == Route::Framing::Length && route->throttleBytes == 0 &&
                       !route->stallAfter && !route->resetAfter;
    if (plain || req.method == "HEAD") {
      // For HEAD this still sets the length and type, and the library leaves the body out.
      res.set_content(std::string(slice.view()), route->contentType);
      if (req.method != "HEAD") countSent(req.path, slice.length);
      return;
    }

    // Looked up now, while the request is at hand; the provider runs after this function has
    // returned.
    const int fd = connectionFd(req);
    const std::string path = req.path;
    // The providers capture a copy, which keeps the answer counted until the library drops them.
    auto token = sending(path);
    switch (route->framing) {
      case Route::Framing::Length:
        // The promised length is that of the full slice, so a client can tell that a stalled or
        // reset answer fell short.
        res.set_content_provider(slice.length, route->contentType,
                                 [this, slice, route, fd, path, token](
                                     std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   return writeBody(slice.view().substr(offset), sink, *route, fd,
                                                    path);
                                 });
        break;
      case Route::Framing::NoLength:
      case Route::Framing::Chunked: {
        SSL* ssl = const_cast<SSL*>(req.ssl);
        const bool unsized = route->framing == Route::Framing::NoLength;
        auto provider = [this, slice, route, fd, ssl, unsized, path, token](
                            std::size_t offset, httplib::DataSink& sink) {
          if (!writeBody(slice.view().substr(offset), sink, *route, fd, path)) return false;
          // Filler goes straight to the sink and is left out of bodyBytesSent(). The loop ends
          // when a write fails or the host stops.
          if (route->endless) {
            const std::string filler(kPieceBytes, 'x');
            while (!isStopping() && sink.write(filler.data(), filler.size())) {
            }
            return false;
          }
          // Ends the body for the library, which for chunked framing sends the final chunk; the
          // sending side may be shut only after that.
          sink.done();
          if (unsized) endUnsizedBody(ssl, fd);
          return true;
        };
        if (route->framing == Route::Framing::Chunked) {
          res.set_chunked_content_provider(route->contentType, provider);
        } else {
          // Tells the client that the end of the connection marks the end of the body.
          res.set_header("Connection", "close");
          res.set_content_provider(route->contentType, provider);
        }
        break;
      }
    }
  }
};

TestWebHost::TestWebHost() : state_(std::make_shared<State>()) {
  prepareProcess();
  const TestPki& pki = testPki();
  state_->https = std::make_unique<httplib::SSLServer>(pki.serverCert, pki.serverKey);
  if (!state_->https->is_valid()) throw std::runtime_error("test web host: TLS setup failed");
  // Handlers and limits are in place before the listener threads start.
  state_->configure(state_->http, false);
  state_->configure(*state_->https, true);
  state_->httpPort = State::bindLoopback(state_->http);
  state_->httpsPort = State::bindLoopback(*state_->https);
  // A plain pointer, because the thread belongs to State: a shared one would keep State alive from
  // within itself.
  state_->httpThread = std::thread([s = state_.get()] { s->http.listen_after_bind(); });
  state_->httpsThread = std::thread([s = state_.get()] { s->https->listen_after_bind(); });
  // The library's stop() reaches only a server that already runs; one stopped before its
  // listener started would wait in accept() for good.
  while (!state_->http.is_running() || !state_->https->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TestWebHost::~TestWebHost() {
  stop();
}

void TestWebHost::set(std::string path, Route route) {
  setSequence(std::move(path), {std::move(route)});
}

void TestWebHost::setSequence(std::string path, std::vector<Route> routes) {
  // Built before the lock is taken, which keeps the locked part short. An empty list makes the
  // path answer 404.
  State::Entry entry;
  for (Route& route : routes)
    entry.routes.push_back(std::make_shared<const Route>(std::move(route)));
  std::lock_guard lock(state_->mutex);
  // Replaces the whole entry, so the count starts again at the first route.
  state_->routes[std::move(path)] = std::move(entry);
}

void TestWebHost::serve(std::string path, std::string body) {
  Route route;
  route.body = std::move(body);
  set(std::move(path), std::move(route));
}

std::string TestWebHost::httpUrl(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(state_->httpPort) + std::string(path);
}

std::string TestWebHost::httpsUrl(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(state_->httpsPort) + std::string(path);
}

int TestWebHost::httpPort() const {
  return state_->httpPort;
}
int TestWebHost::httpsPort() const {
  return state_->httpsPort;
}

std::vector<RequestRecord> TestWebHost::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::vector<RequestRecord> TestWebHost::requestsFor(std::string_view path) const {
  std::vector<RequestRecord> matching;
  std::lock_guard lock(state_->mutex);
  for (const RequestRecord& record : state_->log) {
    // Compares the exact path; the log holds it without the query.
    if (record.path == path) matching.push_back(record);
  }
  return matching;
}

std::uint64_t TestWebHost::bodyBytesSent(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->traffic.find(path);
  return found == state_->traffic.end() ? 0 : found->second.bytes;
}

int TestWebHost::mostConcurrentAnswers(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->traffic.find(path);
  return found == state_->traffic.end() ? 0 : found->second.mostSending;
}

void TestWebHost::clearRequests() {
  std::lock_guard lock(state_->mutex);
  // Traffic counts and the position within a route sequence are not reset.
  state_->log.clear();
}

void TestWebHost::releaseStalls() {
  {
    std::lock_guard lock(state_->mutex);
    // Changed under the lock, so a hold cannot miss it between its check and its wait.
    ++state_->stallGeneration;
  }
  state_->wake.notify_all();
}

void TestWebHost::stop() {
  {
    std::lock_guard lock(state_->mutex);
    // A later call, such as the destructor's after an explicit stop(), has nothing left to do.
    if (state_->stopping) return;
    state_->stopping = true;
  }
  // Held answers must be roused before the joins: a listener thread ends after its workers do, and
  // a stalled worker would keep it waiting.
  state_->wake.notify_all();
  state_->http.stop();
  state_->https->stop();
  if (state_->httpThread.joinable()) state_->httpThread.join();
  if (state_->httpsThread.joinable()) state_->httpsThread.join();
}

const std::filesystem::path& TestWebHost::caFile() {
  // Needs no running host; the first use generates the certificates and writes the file.
  return testPki().caFile;
}

void TestWebHost::trustTestCa() {
  ::setenv("CURL_CA_BUNDLE", caFile().c_str(), 1);
}

}  // namespace vm::test
