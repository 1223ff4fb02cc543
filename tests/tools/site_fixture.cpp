/*
 * Builds a small release site with the real publisher, serves it with the real host program and
 * fetches from it, so tests can look at whole answers. A test publishes into a folder, starts
 * RunningHost on it, and should check ready() before passing the ports to fetchHttp or fetchHttps.
 * Both fetches end in answerOf, which turns a missing answer into a test failure and a Fetched
 * with status 0.
 */
#include "site_fixture.h"

#include <gtest/gtest.h>

namespace vm::tools_test {
namespace {

std::optional<int> portFromFile(const std::string& text, const std::string& key) {
  // The equals sign is part of the search, so the key "http" does not match "https=". From
  // "http=8080" the port is read after the 5 characters of "http=", and stoi stops at the first
  // character that is not a digit.
  const auto at = text.find(key + "=");
  if (at == std::string::npos) return std::nullopt;
  return std::stoi(text.substr(at + key.size() + 1));
}

Fetched answerOf(const httplib::Result& result) {
  Fetched fetched;
  if (!result) {
    ADD_FAILURE() << "no answer: " << httplib::to_string(result.error());
    return fetched;
  }
  fetched.status = result->status;
  fetched.body = result->body;
  fetched.headers = result->headers;
  return fetched;
}

httplib::Headers rangeHeaders(const std::string& range) {
  if (range.empty()) return {};
  return {{"Range", range}};
}

}  // namespace

void publishSampleSite(const fs::path& work, const fs::path& site) {
  std::string level;
  // Fixed arithmetic gives the same bytes on each run: 0,7919,5831, and so on, about 195,000 bytes
  // in all. The largest product, 39999 * 7919, still fits an int.
  for (int i = 0; i < 40000; ++i) level += std::to_string(i * 7919 % 10007) + ",";
  writeFile(work / "game/Vaelmoor", "#!/bin/sh\n", fs::perms(0755));
  writeFile(work / "game/data/release.txt", "1.0.0\n");
  writeFile(work / "game/data/level.map", level);
  writeFile(work / "launcher/VaelmoorLauncher", std::string(3000, 'L'));
  const RunResult game =
      test::run({publisherPath(), "game", "--source", work / "game", "--version", "1.0.0",
                 "--base-url", "https://127.0.0.1:8443", "--out", site});
  ASSERT_EQ(game.exitCode, 0) << game.err;
  const RunResult launcher =
      test::run({publisherPath(), "launcher", "--launcher", work / "launcher/VaelmoorLauncher",
                 "--version", "0.8.0", "--base-url", "https://127.0.0.1:8443", "--out", site});
  ASSERT_EQ(launcher.exitCode, 0) << launcher.err;
}

RunningHost::RunningHost(const fs::path& site, const fs::path& certDir, const fs::path& work)
    : portFile_(work / "host-ports"), log_(work / "host.log") {
  fs::create_directories(work);
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{hostPath(), "--root", site, "--cert-dir", certDir, "--port-file",
                               portFile_},
      ChildOptions{.output = log_, .error = log_});
  // The port file is the sign that the host is up. If it does not appear in time, both ports stay
  // 0 and ready() is false.
  if (!eventually([&] { return fs::exists(portFile_); }, std::chrono::seconds(20))) {
    ADD_FAILURE() << "vm-host did not report its ports:\n" << readFile(log_);
    return;
  }
  const std::string ports = readFile(portFile_);
  httpPort_ = portFromFile(ports, "http").value_or(0);
  httpsPort_ = portFromFile(ports, "https").value_or(0);
}

std::string Fetched::header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

bool Fetched::hasHeader(const std::string& name) const {
  return headers.find(name) != headers.end();
}

Fetched fetchHttp(int port, const std::string& path, const std::string& range) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(std::chrono::seconds(10));
  client.set_read_timeout(std::chrono::seconds(10));
  return answerOf(client.Get(path.c_str(), rangeHeaders(range)));
}

Fetched fetchHttps(const std::string& host, int port, const fs::path& caFile,
                   const std::string& path, const std::string& range) {
  // The name serves both for connecting and for the certificate check, so it must resolve to the
  // serving machine and be covered by the certificate.
  httplib::SSLClient client(host, port);
  client.set_ca_cert_path(caFile.c_str());
  client.enable_server_certificate_verification(true);
  client.set_connection_timeout(std::chrono::seconds(10));
  client.set_read_timeout(std::chrono::seconds(10));
  return answerOf(client.Get(path.c_str(), rangeHeaders(range)));
}

}  // namespace vm::tools_test
