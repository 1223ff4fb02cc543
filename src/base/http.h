#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/transport.h"

namespace vm::http {

struct GetOptions {
  // Overall limit for the whole exchange, from connecting to the last byte; zero means none.
  std::chrono::milliseconds timeout{0};
  // Limit for setting up the connection (name lookup, TCP and TLS); zero means curl's default.
  std::chrono::milliseconds connectTimeout{0};
  // The request fails when no byte of the body arrives for this long, from the start or from the
  // last byte ("download timeout: no progress for <limit>"); zero means no such rule.
  std::chrono::milliseconds stallLimit{0};
  // The most the body may hold (see base/transport.h), and what the body is, for the error that
  // names the cap ("<what> exceeds its size limit of <n> bytes").
  std::int64_t maxBytes = kLauncherManifestCap;
  std::string_view what = "answer";
  // Asked while the request runs; once it answers true the request ends, tagged kCancelled.
  std::function<bool()> cancelled{};
  // Sent as User-Agent when not empty.
  std::string userAgent;
};

struct Response {
  long status = 0;
  std::string body;
  // Set when the status line arrived but the body could not be read whole (time limit, reset).
  std::optional<Error> bodyError;
};

// One plain GET through the shared transport (base/transport.h): its redirect limit, trust
// anchors and schemes. An error means no response arrived at all, or its body passed the cap; it
// is tagged with what happened, and its text carries the usual network phrases ("connection
// refused", "i/o timeout", ...).
Result<Response> get(std::string_view url, const GetOptions& options = {});

// Where a document the programs read whole (a manifest) is published, how it is requested, and
// the words its program puts around a failed fetch (each program words them its own way).
struct DocumentSource {
  std::string url;
  // Limits, cancel and user agent; `maxBytes` and `what` are the document's cap.
  GetOptions request;
  // Put in front of the transport's error when no answer came; empty: the error as it is.
  std::string_view unreachable;
  // Put in front of the error when the answer's body could not be read whole; empty: as it is.
  std::string_view unreadable;
  // The error for a final status other than 200.
  std::function<Error(long status)> refusedStatus = statusError;
};

// The document's bytes: one GET with `source.request`, its failures worded as `source` says.
Result<std::string> fetchDocument(const DocumentSource& source);

}  // namespace vm::http
