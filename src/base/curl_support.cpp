/*
 * Translates curl's result codes, errno values and message text into a small set of network
 * phrases, and applies the process-wide and per-transfer settings. describeCurlError and
 * isConnectionFailure both ask networkPhrase, so the text and the yes-or-no answer rest on the
 * same classification. An empty phrase means the failure is not recognised as a network condition.
 */
#include "base/curl_support.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "base/text.h"

namespace vm::http {
namespace {

std::string_view phraseForErrno(long osErrno) {
  switch (osErrno) {
    case ECONNREFUSED:
      return "connection refused";
    case ECONNRESET:
      return "connection reset by peer";
    case EHOSTUNREACH:
      return "no route to host";
    case ENETUNREACH:
      return "network is unreachable";
    case ETIMEDOUT:
      return "connection timed out";
    case EPIPE:
      return "broken pipe";
    default:
      return {};
  }
}

// TLS layers report socket failures in their own words and without an errno; the socket's
// text is still in the message.
std::string_view phraseFromMessage(std::string_view message) {
  // The left column is searched for, the right one is returned. The needle for a reset is shorter,
  // so wording without "by peer" matches too.
  static constexpr std::string_view kKnown[][2] = {
      {"connection reset", "connection reset by peer"},
      {"connection refused", "connection refused"},
      {"broken pipe", "broken pipe"},
      {"no route to host", "no route to host"},
      {"network is unreachable", "network is unreachable"},
      {"connection timed out", "connection timed out"},
  };
  const std::string text = lowerAscii(std::string(message));
  for (const auto& [needle, phrase] : kKnown) {
    if (text.find(needle) != std::string::npos) return phrase;
  }
  return {};
}

// The code decides first: name lookup and time limits need no further evidence, while the broader
// connection codes need a known phrase in the message or a known errno. A TLS failure with
// neither, such as a rejected certificate, yields an empty phrase.
std::string_view networkPhrase(CURLcode code, long osErrno, std::string_view message) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "no such host";
    case CURLE_OPERATION_TIMEDOUT:
      return "i/o timeout";
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_GOT_NOTHING: {
      // curl's message names the failure it saw; OS_ERRNO may be left over from earlier.
      std::string_view phrase = phraseFromMessage(message);
      if (phrase.empty()) phrase = phraseForErrno(osErrno);
      return phrase;
    }
    default:
      return {};
  }
}

}  // namespace

void ensureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void allowOnlyWebSchemes(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirect targets have a list of their own in curl, so the option above does not cover them.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

void applyTrustStore(CURL* easy) {
  const char* bundle = std::getenv("CURL_CA_BUNDLE");
  // An empty variable counts as unset and leaves curl's default in place.
  if (bundle != nullptr && bundle[0] != '\0') curl_easy_setopt(easy, CURLOPT_CAINFO, bundle);
}

std::string describeCurlError(CURLcode code, long osErrno, const char* curlMessage) {
  std::string detail =
      curlMessage != nullptr && curlMessage[0] != '\0' ? curlMessage : curl_easy_strerror(code);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  detail = lowerFirst(std::move(detail));
  const std::string_view phrase = networkPhrase(code, osErrno, detail);
  if (phrase.empty()) return detail;
  // Where curl already says it ("Connection reset by peer"), it is put in the usual lower case.
  if (const auto at = lowerAscii(detail).find(phrase); at != std::string::npos) {
    // Relies on lowerAscii keeping the length, so that a position found in the lowered copy also
    // fits `detail`. "recv failure: Connection reset by peer" becomes "recv failure: connection
    // reset by peer".
    detail.replace(at, phrase.size(), phrase);
    return detail;
  }
  return detail + ": " + std::string(phrase);
}

bool isConnectionFailure(CURLcode code, long osErrno, const char* curlMessage) {
  // networkPhrase has a phrase for this code as well, so without this exit a time limit would
  // count as a connection failure.
  if (code == CURLE_OPERATION_TIMEDOUT) return false;
  const char* detail =
      curlMessage != nullptr && curlMessage[0] != '\0' ? curlMessage : curl_easy_strerror(code);
  return !networkPhrase(code, osErrno, detail).empty();
}

}  // namespace vm::http
