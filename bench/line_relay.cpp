// A TCP relay that makes each connection through it behave as one TCP stream over a long, lossy
// line, for hosts where the kernel has no delay or loss emulation: the first byte of every answer
// waits one round trip after its request, and each connection's answers flow at most at
// MSS / (RTT * sqrt(loss)) bytes a second, the rate one stream keeps on such a line. The line's
// total rate is left to a `tbf` on the link the relay serves.
//
// It can also play a failing host: once a set number of answer bytes has gone through, it either
// cuts every answer and turns new requests away with "503 Service Unavailable", or stops sending
// while keeping the connections open (a stall).
//
//   vm-line-relay --listen IP:PORT --upstream IP:PORT [--rtt-ms 100] [--loss 0.005] [--mss 1448]
//                 [--fail-after BYTES --fail-mode 503|stall] [--count-file FILE]
//
// --rtt-ms 0 forwards without delay or cap. It prints the per-connection cap, runs until SIGTERM
// or SIGINT, then writes the answer bytes it forwarded to --count-file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Endpoint {
  std::string ip;
  std::uint16_t port = 0;
};

enum class FailMode { none, unavailable, stall };

struct Settings {
  Endpoint listen;
  Endpoint upstream;
  std::chrono::milliseconds rtt{100};
  double loss = 0.005;
  double mss = 1448;
  std::optional<std::int64_t> failAfter;
  FailMode failMode = FailMode::none;
  std::string countFile;

  // Bytes per second one connection may carry; 0: no cap.
  double capBytesPerSecond() const {
    if (rtt.count() <= 0 || loss <= 0) return 0;
    return mss / (std::chrono::duration<double>(rtt).count() * std::sqrt(loss));
  }
};

std::atomic<std::int64_t> g_forwarded{0};

bool failing(const Settings& settings) {
  return settings.failAfter && g_forwarded.load() >= *settings.failAfter;
}

std::optional<Endpoint> parseEndpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Endpoint endpoint{std::string(text.substr(0, colon)), 0};
  const int port = std::atoi(std::string(text.substr(colon + 1)).c_str());
  if (port <= 0 || port > 65535) return std::nullopt;
  endpoint.port = static_cast<std::uint16_t>(port);
  return endpoint;
}

sockaddr_in addressOf(const Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  ::inet_pton(AF_INET, endpoint.ip.c_str(), &address.sin_addr);
  return address;
}

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

void turnAway(int client) {
  char request[16384];
  pollfd readable{client, POLLIN, 0};
  if (::poll(&readable, 1, 5000) > 0) (void)::recv(client, request, sizeof request, 0);
  constexpr std::string_view kAnswer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)sendAll(client, kAnswer.data(), kAnswer.size());
  ::close(client);
}

// One relayed connection: requests go up as they come; answers come down delayed and paced.
class Connection {
 public:
  Connection(const Settings& settings, int client, int upstream)
      : settings_(settings), client_(client), upstream_(upstream) {}

  void run() {
    std::thread up([this] { forwardRequests(); });
    forwardAnswers();
    up.join();
    ::close(client_);
    ::close(upstream_);
  }

 private:
  void forwardRequests() {
    char buffer[16384];
    for (;;) {
      const ssize_t got = ::recv(client_, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      requestAt_.store(Clock::now().time_since_epoch().count());
      awaiting_.store(true);
      if (!sendAll(upstream_, buffer, static_cast<std::size_t>(got))) break;
    }
    clientGone_.store(true);
    ::shutdown(upstream_, SHUT_WR);
  }

  void forwardAnswers() {
    const double cap = settings_.capBytesPerSecond();
    // Small pieces under a cap, so the pace holds within a twentieth of a second.
    const std::size_t piece =
        cap > 0 ? std::clamp<std::size_t>(static_cast<std::size_t>(cap / 20), 1448, 65536) : 65536;
    std::string buffer(piece, '\0');
    Clock::time_point nextSend = Clock::now();
    for (;;) {
      const ssize_t got = ::recv(upstream_, buffer.data(), piece, 0);
      if (got <= 0) break;
      if (awaiting_.exchange(false)) {
        const Clock::time_point asked{Clock::duration(requestAt_.load())};
        std::this_thread::sleep_until(asked + settings_.rtt);
        nextSend = std::max(nextSend, Clock::now());
      }
      if (cap > 0) {
        std::this_thread::sleep_until(nextSend);
        nextSend += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(got) / cap));
      }
      if (failing(settings_)) return failNow();
      if (!sendAll(client_, buffer.data(), static_cast<std::size_t>(got))) break;
      g_forwarded += got;
    }
    ::shutdown(client_, SHUT_WR);
  }

  void failNow() {
    if (settings_.failMode == FailMode::stall) {
      // Sends nothing more and keeps the connection until the client gives up on it.
      while (!clientGone_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return;
    }
    ::shutdown(client_, SHUT_RDWR);
    ::shutdown(upstream_, SHUT_RDWR);
  }

  const Settings& settings_;
  int client_;
  int upstream_;
  std::atomic<bool> awaiting_{false};
  std::atomic<Clock::rep> requestAt_{0};
  std::atomic<bool> clientGone_{false};
};

void relay(const Settings& settings, int client) {
  if (failing(settings) && settings.failMode == FailMode::unavailable) return turnAway(client);
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = addressOf(settings.upstream);
  if (::connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(upstream);
    ::close(client);
    return;
  }
  const int on = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  Connection(settings, client, upstream).run();
}

std::optional<Settings> parseSettings(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  Settings settings;
  const auto listen = parseEndpoint(options["--listen"]);
  const auto upstream = parseEndpoint(options["--upstream"]);
  if (!listen || !upstream) return std::nullopt;
  settings.listen = *listen;
  settings.upstream = *upstream;
  if (options.contains("--rtt-ms"))
    settings.rtt = std::chrono::milliseconds(std::stoi(options["--rtt-ms"]));
  if (options.contains("--loss")) settings.loss = std::stod(options["--loss"]);
  if (options.contains("--mss")) settings.mss = std::stod(options["--mss"]);
  if (options.contains("--fail-after")) {
    settings.failAfter = std::stoll(options["--fail-after"]);
    const std::string mode = options["--fail-mode"];
    if (mode == "503") {
      settings.failMode = FailMode::unavailable;
    } else if (mode == "stall") {
      settings.failMode = FailMode::stall;
    } else {
      return std::nullopt;
    }
  }
  settings.countFile = options["--count-file"];
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = parseSettings(argc, argv);
  if (!parsed) {
    std::fprintf(stderr,
                 "usage: vm-line-relay --listen IP:PORT --upstream IP:PORT [--rtt-ms N] "
                 "[--loss P] [--mss B] [--fail-after BYTES --fail-mode 503|stall] "
                 "[--count-file FILE]\n");
    return 2;
  }
  static const Settings settings = *parsed;

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = addressOf(settings.listen);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0) {
    std::perror("vm-line-relay: listen");
    return 1;
  }
  std::printf(
      "relay %s:%u -> %s:%u, round trip %lld ms, loss %g, MSS %g: per-connection cap %.0f "
      "bytes/s\n",
      settings.listen.ip.c_str(), settings.listen.port, settings.upstream.ip.c_str(),
      settings.upstream.port, static_cast<long long>(settings.rtt.count()), settings.loss,
      settings.mss, settings.capBytesPerSecond());
  std::fflush(stdout);

  std::thread([listener] {
    for (;;) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::thread([client] { relay(settings, client); }).detach();
    }
  }).detach();

  int received = 0;
  sigwait(&stop, &received);
  if (!settings.countFile.empty()) std::ofstream(settings.countFile) << g_forwarded.load() << "\n";
  std::fflush(stdout);
  _exit(0);
}
