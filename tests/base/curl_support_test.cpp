/*
 * Checks how a curl result code, a system errno and curl's own message become one lower-case error
 * line that contains a familiar network phrase. A single table drives describeCurlError, one row
 * per combination.
 */
#include "base/curl_support.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vm::http {
namespace {

TEST(DescribeCurlError, NamesNetworkConditionsWithTheUsualPhrases) {
  struct Case {
    CURLcode code;
    long osErrno;
    const char* message;
    const char* expected;
  };
  // A phrase is appended when the message doesn't already carry one, so "x" with ETIMEDOUT becomes
  // "x: connection timed out", while a message that names the reset stays as it is, even if errno
  // says EPIPE. An empty or null message is replaced by a general text for the code. Just the
  // first letter is lowered in "OpenSSL", and errno is ignored for an HTTP status error.
  const Case cases[] = {
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, "Failed to connect to h port 1",
       "failed to connect to h port 1: connection refused"},
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH, "", "couldn't connect to server: no route to host"},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, "x", "x: network is unreachable"},
      {CURLE_COULDNT_CONNECT, ETIMEDOUT, "x", "x: connection timed out"},
      {CURLE_RECV_ERROR, ECONNRESET, "Recv failure: Connection reset by peer",
       "recv failure: connection reset by peer"},
      {CURLE_RECV_ERROR, 0, "OpenSSL SSL_read: Connection reset by peer, errno 104",
       "openSSL SSL_read: connection reset by peer, errno 104"},
      {CURLE_RECV_ERROR, EPIPE, "Recv failure: Connection reset by peer",
       "recv failure: connection reset by peer"},
      {CURLE_SEND_ERROR, EPIPE, "Send failure: Broken pipe", "send failure: broken pipe"},
      {CURLE_COULDNT_RESOLVE_HOST, 0, "Could not resolve host: a.invalid",
       "could not resolve host: a.invalid: no such host"},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, nullptr, "couldn't resolve proxy name: no such host"},
      {CURLE_OPERATION_TIMEDOUT, 0, "Operation timed out after 30000 milliseconds",
       "operation timed out after 30000 milliseconds: i/o timeout"},
      {CURLE_TOO_MANY_REDIRECTS, 0, "Maximum (9) redirects followed",
       "maximum (9) redirects followed"},
      {CURLE_HTTP_RETURNED_ERROR, ECONNRESET, "The requested URL returned error: 404",
       "the requested URL returned error: 404"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describeCurlError(c.code, c.osErrno, c.message), c.expected);
  }
}

}  // namespace
}  // namespace vm::http
