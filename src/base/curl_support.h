#pragma once

// Shared libcurl plumbing for every HTTP user of both programs: one global initialisation,
// the trust store, the allowed schemes, and error texts that name network conditions the way
// the rest of the system recognises them.

#include <string>

#include <curl/curl.h>

namespace vm::http {

// curl_global_init, exactly once per process; safe from any thread.
void ensureCurlInitialised();

// Restricts a transfer to http and https, also for every redirect it follows.
void allowOnlyWebSchemes(CURL* easy);

// Certificates are checked against the system store. CURL_CA_BUNDLE, when set, names the PEM
// file of trusted authorities instead (the same variable the curl command-line tool honours);
// it replaces the trust anchors and never turns checking off.
void applyTrustStore(CURL* easy);

// The text for a failed transfer: curl's own detail (first letter in lower case), then, where
// the condition is one of the network's, ": " and the usual socket phrase: "connection
// refused", "connection reset by peer", "no route to host", "network is unreachable",
// "connection timed out", "broken pipe", "no such host" (name or proxy not resolvable) or
// "i/o timeout" (a time limit ran out). `osErrno` is CURLINFO_OS_ERRNO (0 when unknown);
// `curlMessage` is the CURLOPT_ERRORBUFFER text and may be empty or null.
std::string describeCurlError(CURLcode code, long osErrno, const char* curlMessage);

// True when the failure is the connection's own (refused, reset, no route, no such host, a
// broken pipe): one of the phrases above other than a time limit.
bool isConnectionFailure(CURLcode code, long osErrno, const char* curlMessage);

}  // namespace vm::http
