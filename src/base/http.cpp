#include "base/http.h"

#include <cctype>
#include <memory>
#include <string>

#include "base/curl_support.h"
#include "base/transfer_guard.h"

namespace vm::http {
namespace {

constexpr long kMaxRedirects = 9;  // the tenth redirect in a row fails the request

// Tells the final answer's header block from those of redirects that curl follows, so that a
// failure after the final headers counts as a body that could not be read, not as no answer.
struct HeaderTracker {
  long status = 0;
  bool sawLocation = false;
  bool finalHeadersDone = false;

  void line(std::string_view text) {
    if (text.starts_with("HTTP/")) {
      const auto space = text.find(' ');
      status =
          space == std::string_view::npos ? 0 : std::strtol(text.data() + space + 1, nullptr, 10);
      sawLocation = false;
      finalHeadersDone = false;
      return;
    }
    if (text == "\r\n" || text == "\n") {
      const bool interim = status >= 100 && status < 200;
      const bool followed = status >= 300 && status < 400 && status != 304 && sawLocation;
      finalHeadersDone = !interim && !followed;
      return;
    }
    constexpr std::string_view kLocation = "location:";
    if (text.size() >= kLocation.size()) {
      bool match = true;
      for (std::size_t i = 0; i < kLocation.size() && match; ++i) {
        match = std::tolower(static_cast<unsigned char>(text[i])) == kLocation[i];
      }
      if (match) sawLocation = true;
    }
  }
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<HeaderTracker*>(user)->line(std::string_view(data, size * count));
  return size * count;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

}  // namespace

Result<Response> get(std::string_view url, const GetOptions& options) {
  ensureCurlInitialised();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail("failed to create HTTP client");
  CURL* handle = easy.get();

  const std::string address(url);
  char message[CURL_ERROR_SIZE] = {};
  Response response;
  HeaderTracker headers;

  curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  allowOnlyWebSchemes(handle);
  applyTrustStore(handle);
  if (options.timeout.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  }
  if (options.connectTimeout.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connectTimeout.count()));
  }
  StallWatch stall(options.stallLimit);
  if (options.stallLimit.count() > 0) stall.attach(handle);
  if (!options.userAgent.empty()) {
    curl_easy_setopt(handle, CURLOPT_USERAGENT, options.userAgent.c_str());
  }
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &headers);

  const CURLcode code = curl_easy_perform(handle);
  long osErrno = 0;
  curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &osErrno);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);

  if (code == CURLE_OK) return response;
  Error error("GET " + address + ": " +
              (stall.fired() ? stall.describe() : describeCurlError(code, osErrno, message)));
  if (!headers.finalHeadersDone) return std::unexpected(std::move(error));
  response.status = headers.status;
  response.bodyError = std::move(error);
  return response;
}

}  // namespace vm::http
