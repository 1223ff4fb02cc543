#pragma once

// A published release tree (a game and a launcher release, written by the publisher) and the
// local host serving it, shared by the host and nginx tests.

#include <memory>
#include <optional>
#include <string>

#include <httplib.h>

#include "tool_runner.h"

namespace vm::tools_test {

// Publishes game 1.0.0 and launcher 0.8.0 below `site`.
void publishSampleSite(const fs::path& work, const fs::path& site);

// vm-host serving `site` on any free ports, until the end of the scope.
class RunningHost {
 public:
  RunningHost(const fs::path& site, const fs::path& certDir, const fs::path& work);
  bool ready() const { return httpPort_ > 0 && httpsPort_ > 0; }
  int httpPort() const { return httpPort_; }
  int httpsPort() const { return httpsPort_; }
  const fs::path& portFile() const { return portFile_; }
  const fs::path& log() const { return log_; }
  ChildProcess& process() { return *process_; }

 private:
  fs::path portFile_;
  fs::path log_;
  std::unique_ptr<ChildProcess> process_;
  int httpPort_ = 0;
  int httpsPort_ = 0;
};

struct Fetched {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

// One GET; `range` becomes a Range header when not empty. Fails the test (status 0) when no
// answer arrives.
Fetched fetchHttp(int port, const std::string& path, const std::string& range = {});
// Over HTTPS with the certificate checked against `caFile` for `host`.
Fetched fetchHttps(const std::string& host, int port, const fs::path& caFile,
                   const std::string& path, const std::string& range = {});

}  // namespace vm::tools_test
