// vm-host: serves a published release tree on loopback over HTTP and HTTPS, for the demo and
// the tests, until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "common/command_options.h"
#include "host/certificates.h"
#include "host/product_host.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsage =
    "usage: vm-host --root DIR --cert-dir DIR [--http-port P] [--https-port Q]\n"
    "               [--port-file FILE] [--quiet]\n"
    "\n"
    "Serves DIR/downloads/ at http://127.0.0.1:P/downloads/ and https://127.0.0.1:Q/downloads/\n"
    "(byte ranges; Access-Control-Allow-Origin: * on every download), and small pages at /\n"
    "and /support. A port of 0 (the default) takes any free port.\n"
    "\n"
    "  --cert-dir DIR    holds ca.pem (the local CA to trust), ca-key.pem, server.pem and\n"
    "                    server-key.pem (for 127.0.0.1, ::1 and localhost); whatever is missing\n"
    "                    is created, and an existing CA is kept\n"
    "  --port-file FILE  once both ports answer, written as two lines \"http=P\" and\n"
    "                    \"https=Q\"; removed again on exit\n"
    "  --quiet           no line per request on standard output\n"
    "\n"
    "Stops cleanly on SIGINT or SIGTERM. Exit status: 0 stopped, 1 failed, 2 bad command line.\n";

struct Settings {
  fs::path root;
  fs::path certDir;
  int httpPort = 0;
  int httpsPort = 0;
  std::optional<fs::path> portFile;
  bool quiet = false;
};

// The number must use up the whole text: "8080" passes, "80a" and an empty text fail, and "65536"
// is out of range.
vm::Result<int> parsePort(std::string_view name, std::string_view text) {
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535)
    return vm::failf("invalid --{} {:?}: it must be a number from 0 to 65535", name, text);
  return port;
}

vm::Result<Settings> parseSettings(std::span<const std::string_view> args) {
  // --quiet takes no value; the shared reader takes "--name value" pairs only.
  std::vector<std::string_view> withValues;
  Settings settings;
  for (const std::string_view arg : args) {
    if (arg == "--quiet") {
      settings.quiet = true;
    } else {
      withValues.push_back(arg);
    }
  }
  auto options = vm::tools::CommandOptions::read(
      withValues, {"root", "cert-dir", "http-port", "https-port", "port-file"});
  if (!options) return std::unexpected(options.error());
  auto root = options->required("root");
  if (!root) return std::unexpected(root.error());
  auto certDir = options->required("cert-dir");
  if (!certDir) return std::unexpected(certDir.error());
  settings.root = *root;
  settings.certDir = *certDir;
  // Pairs each option name with the field it fills; an option that is not given leaves its field
  // at 0, which means any free port.
  for (auto [name, port] :
       {std::pair{"http-port", &settings.httpPort}, std::pair{"https-port", &settings.httpsPort}}) {
    if (auto text = options->optional(name)) {
      auto parsed = parsePort(name, *text);
      if (!parsed) return std::unexpected(parsed.error());
      *port = *parsed;
    }
  }
  if (auto file = options->optional("port-file")) settings.portFile = *file;
  return settings;
}

// Ports 8080 and 8443 give the lines "http=8080" and "https=8443". The text goes to a ".partial"
// name beside the target first.
vm::Result<> writePortFile(const fs::path& path, int httpPort, int httpsPort) {
  const std::string text = fmt::format("http={}\nhttps={}\n", httpPort, httpsPort);
  // Whoever waits for the file reads it whole or not at all.
  return vm::replaceWholeFile(path, text, 0666, path.string() + ".partial");
}

// Runs the host from certificates to shutdown and returns the exit status. It relies on `main`
// having blocked the stop signals before any thread exists.
int serve(const Settings& settings) {
  auto certificates = vm::host::ensureCertificates(settings.certDir);
  if (!certificates) {
    fmt::print(stderr, "vm-host: {}\n", certificates.error().text());
    return 1;
  }
  // Declared before `host`, so on every return the listeners are stopped and joined before the
  // mutex their log callback uses is destroyed.
  std::mutex outputLock;
  vm::host::HostOptions options;
  options.root = settings.root;
  options.certificates = *certificates;
  options.httpPort = settings.httpPort;
  options.httpsPort = settings.httpsPort;
  if (!settings.quiet) {
    options.requestLog = [&outputLock](std::string_view line) {
      // Both listeners may log at the same time; the lock keeps lines whole, and the flush shows
      // each one at once even through a pipe.
      const std::lock_guard lock(outputLock);
      fmt::print("{}\n", line);
      std::fflush(stdout);
    };
  }
  // A listener that dies ends the process the same way a user would. SIGTERM is blocked, so if it
  // is raised before sigwait is reached, it stays pending and is picked up there.
  options.listenerEnded = [] { ::kill(::getpid(), SIGTERM); };

  auto host = vm::host::ProductHost::start(options);
  if (!host) {
    fmt::print(stderr, "vm-host: {}\n", host.error().text());
    return 1;
  }
  // Asked from the host, not taken from the settings, because a requested port of 0 has been
  // replaced by a real one.
  const int httpPort = (*host)->httpPort();
  const int httpsPort = (*host)->httpsPort();
  // Written only after `start` has returned, when both ports answer, so the file's appearance can
  // serve as the ready signal.
  if (settings.portFile) {
    if (auto written = writePortFile(*settings.portFile, httpPort, httpsPort); !written) {
      fmt::print(stderr, "vm-host: {}\n", written.error().text());
      // Leaving here destroys `host`, whose destructor stops the listeners.
      return 1;
    }
  }
  {
    // Requests can already arrive and be logged from other threads while these lines are printed.
    const std::lock_guard lock(outputLock);
    fmt::print("vm-host: serving {}\n", fs::absolute(settings.root / "downloads").string());
    fmt::print("vm-host: http://127.0.0.1:{}/downloads/\n", httpPort);
    fmt::print("vm-host: https://127.0.0.1:{}/downloads/ (CA certificate {})\n", httpsPort,
               fs::absolute(certificates->caCertificate).string());
    std::fflush(stdout);
  }

  // Must be the same set that `main` blocks: sigwait needs its signals blocked, and one left out
  // there would end the process without the cleanup below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  int received = 0;
  sigwait(&stopSignals, &received);

  (*host)->stop();
  std::error_code ignored;
  // Removed once the ports are closed; a failure here is ignored since the host is stopping
  // anyway.
  if (settings.portFile) fs::remove(*settings.portFile, ignored);
  fmt::print("vm-host: stopped\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Every thread inherits this mask, so the stop signals reach only the sigwait in `serve`.
  sigset_t stopSignals;
  // Has to happen before `serve` starts the listeners, as a thread takes over the mask its creator
  // has at that moment.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A client that hangs up mid-response must not end the host.
  ::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string_view> args(argv + 1, argv + argc);
  // Looked at before parsing, so help works without the required options.
  if (vm::tools::asksForHelp(args)) {
    fmt::print("{}", kUsage);
    return 0;
  }
  auto settings = parseSettings(args);
  if (!settings) {
    fmt::print(stderr, "vm-host: {}\n\n{}", settings.error().text(), kUsage);
    return 2;
  }
  return serve(*settings);
}
