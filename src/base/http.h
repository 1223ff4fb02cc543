#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vm::http {

struct GetOptions {
  // Overall limit for the whole exchange, from connecting to the last byte; zero means none.
  std::chrono::milliseconds timeout{0};
  // Limit for setting up the connection (name lookup, TCP and TLS); zero means curl's default.
  std::chrono::milliseconds connectTimeout{0};
  // The request fails when no byte of the body arrives for this long, from the start or from the
  // last byte ("download timeout: no progress for <limit>"); zero means no such rule.
  std::chrono::milliseconds stallLimit{0};
  // Sent as User-Agent when not empty.
  std::string userAgent;
};

struct Response {
  long status = 0;
  std::string body;
  // Set when the status line arrived but the body could not be read whole (time limit, reset).
  std::optional<Error> bodyError;
};

// One plain GET. Redirects are followed (the tenth in a row fails), proxies come from the usual
// environment variables, certificates are checked against the system store (or the file that
// CURL_CA_BUNDLE names, see base/curl_support.h), and only http and https are allowed, also
// after a redirect. An error means no response arrived at all; its text carries the usual
// network phrases ("connection refused", "i/o timeout", ...).
Result<Response> get(std::string_view url, const GetOptions& options = {});

}  // namespace vm::http
