/*
 * Runs two HTTP servers with the same site on loopback, one plain and one with TLS, each on its
 * own thread. Starting goes in a fixed order: check the folder and certificate, install the
 * routes, bind both ports, then launch the threads and wait until both run. The threads and the
 * owner share one state block, whose atomic flag tells a requested stop from an unexpected end.
 */
#include "host/product_host.h"

#include <sys/socket.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "host/site.h"

namespace vm::host {
namespace {

constexpr const char* kLoopback = "127.0.0.1";

Result<int> bindLoopback(httplib::Server& server, int port, std::string_view scheme) {
  // The library's default also sets SO_REUSEPORT, which lets a second host bind the same port
  // and silently share its requests; a port in use must be an error instead.
  server.set_socket_options([](int socket) {
    // This option alone still lets a restarted host take its old port while connections of the
    // previous run linger in TIME_WAIT.
    const int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  // Port 0 leaves the choice to the system, and the port actually bound is returned.
  if (port == 0) {
    const int bound = server.bind_to_any_port(kLoopback);
    if (bound > 0) return bound;
  } else if (server.bind_to_port(kLoopback, port)) {
    return port;
  }
  return failf("cannot listen for {} on {}:{} (is the port in use?)", scheme, kLoopback, port);
}

// `scheme` is kept as a view inside the logger, so it must outlive the server; the callers pass
// literals. The log function can be called from several threads at once and has to do its own
// locking.
void logRequests(httplib::Server& server, const std::function<void(std::string_view)>& log,
                 std::string_view scheme) {
  if (!log) return;
  server.set_logger(
      [log, scheme](const httplib::Request& request, const httplib::Response& response) {
        const std::string range = request.get_header_value("Range");
        const std::string ifRange = request.get_header_value("If-Range");
        // A partial download gives a line like "http GET /downloads/a.zip 206 bytes=0-99"; absent
        // headers add nothing, not even a space.
        log(fmt::format("{} {} {} {}{}{}{}{}", scheme, request.method, request.path,
                        response.status, range.empty() ? "" : " ", range,
                        ifRange.empty() ? "" : " If-Range: ", ifRange));
      });
}

}  // namespace

// Lives on the heap at a fixed address, because the running threads keep a raw pointer to it while
// its ownership moves into the ProductHost. Both threads must be joined before it is destroyed.
struct ProductHost::Listeners {
  httplib::Server http;
  httplib::SSLServer https;
  int httpPort = 0;
  int httpsPort = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> listenersEnded{0};
  std::thread httpThread;
  std::thread httpsThread;

  explicit Listeners(const CertificateFiles& certificates)
      : https(certificates.serverCertificate.c_str(), certificates.serverKey.c_str()) {}
};

ProductHost::ProductHost(std::unique_ptr<Listeners> listeners) : listeners_(std::move(listeners)) {}

ProductHost::~ProductHost() {
  stop();
}

Result<std::unique_ptr<ProductHost>> ProductHost::start(HostOptions options) {
  std::error_code ec;
  if (!std::filesystem::is_directory(options.root, ec))
    return failf("folder to serve not found: {}", options.root.string());
  auto listeners = std::make_unique<Listeners>(options.certificates);
  if (!listeners->https.is_valid())
    return failf("cannot use the server certificate {} with its key {}",
                 options.certificates.serverCertificate.string(),
                 options.certificates.serverKey.string());
  installSite(listeners->http, options.root);
  installSite(listeners->https, options.root);
  logRequests(listeners->http, options.requestLog, "http");
  logRequests(listeners->https, options.requestLog, "https");

  // Both ports are bound before a thread exists, so a failure can simply return and let the
  // servers be destroyed.
  auto httpPort = bindLoopback(listeners->http, options.httpPort, "http");
  if (!httpPort) return std::unexpected(httpPort.error());
  auto httpsPort = bindLoopback(listeners->https, options.httpsPort, "https");
  if (!httpsPort) return std::unexpected(httpsPort.error());
  listeners->httpPort = *httpPort;
  listeners->httpsPort = *httpsPort;

  Listeners* raw = listeners.get();
  const auto run = [raw, ended = options.listenerEnded](httplib::Server& server) {
    server.listen_after_bind();
    // Counted before the callback, so the wait loop below notices an early end. The callback can
    // therefore run even before `start` has returned.
    ++raw->listenersEnded;
    if (!raw->stopping && ended) ended();
  };
  listeners->httpThread = std::thread(run, std::ref(listeners->http));
  listeners->httpsThread = std::thread(run, std::ref(listeners->https));
  // A stop that came before a listener had started would not reach it; waiting here also means
  // the ports answer as soon as `start` returns.
  while (!listeners->http.is_running() || !listeners->https.is_running()) {
    // A listener that has already ended will never report running, so without this check the loop
    // would not finish.
    if (listeners->listenersEnded > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Wrapped before the result is judged, so that `stop` joins the threads on the failure path too.
  std::unique_ptr<ProductHost> host(new ProductHost(std::move(listeners)));
  if (host->listeners_->listenersEnded > 0) {
    host->stop();
    return fail("a listener stopped as it started");
  }
  return host;
}

int ProductHost::httpPort() const {
  return listeners_->httpPort;
}

int ProductHost::httpsPort() const {
  return listeners_->httpsPort;
}

void ProductHost::stop() {
  // The exchange lets only the first call do the work; later ones, such as the destructor's after
  // an explicit stop, return at once. Setting the flag before the servers stop also keeps
  // `listenerEnded` from being called for a requested stop.
  if (!listeners_ || listeners_->stopping.exchange(true)) return;
  listeners_->http.stop();
  listeners_->https.stop();
  if (listeners_->httpThread.joinable()) listeners_->httpThread.join();
  if (listeners_->httpsThread.joinable()) listeners_->httpsThread.join();
}

}  // namespace vm::host
