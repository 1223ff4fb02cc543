#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "host/certificates.h"

namespace vm::host {

struct HostOptions {
  std::filesystem::path root;  // the folder vm-publish wrote (its downloads/ is served)
  CertificateFiles certificates;
  int httpPort = 0;   // 0: any free port
  int httpsPort = 0;  // 0: any free port
  // Called with one line per request; may be empty.
  std::function<void(std::string_view)> requestLog;
  // Called from a listener's thread when it stops without being asked to.
  std::function<void()> listenerEnded;
};

// The site served on 127.0.0.1 twice, over HTTP and over HTTPS, each listener on a thread of
// its own. Both ports are bound before `start` returns, so a caller can hand them out at once.
class ProductHost {
 public:
  static Result<std::unique_ptr<ProductHost>> start(HostOptions options);
  ~ProductHost();
  ProductHost(const ProductHost&) = delete;
  ProductHost& operator=(const ProductHost&) = delete;

  int httpPort() const;
  int httpsPort() const;

  // Stops both listeners and waits for their threads; requests in flight are cut off.
  void stop();

 private:
  struct Listeners;
  explicit ProductHost(std::unique_ptr<Listeners> listeners);
  std::unique_ptr<Listeners> listeners_;
};

}  // namespace vm::host
