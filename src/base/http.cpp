/*
 * Runs a single GET on a fresh curl handle and sorts its end into a response, a response whose
 * body broke off, or an error. While curl runs, its callbacks feed a header tracker and a capped
 * body; afterwards get weighs curl's result code against what those two recorded. Both are locals
 * of get, so the handle must not run once get has returned. fetchDocument narrows the outcome
 * further, to the whole body of a 200 answer.
 */
#include "base/http.h"

#include <memory>
#include <optional>
#include <string>

#include "base/curl_support.h"
#include "base/text.h"
#include "base/transfer_guard.h"
#include "base/transport.h"

namespace vm::http {
namespace {

// Tells the final answer's header block from those of redirects that curl follows, so that a
// failure after the final headers counts as a body that could not be read, not as no answer.
struct HeaderTracker {
  long status = 0;
  bool sawLocation = false;
  bool finalHeadersDone = false;

  // Takes one header line with its line end, as curl delivers it. Each status line starts a new
  // block and clears what the previous one left: a 302 with Location ends with finalHeadersDone
  // false, then the 200 block after it sets the flag at its blank line.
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
      // A 1xx block is followed by another answer. A 3xx counts as followed only with a Location,
      // and 304 never does, since it answers a conditional request instead of redirecting.
      const bool interim = status >= 100 && status < 200;
      const bool followed = status >= 300 && status < 400 && status != 304 && sawLocation;
      finalHeadersDone = !interim && !followed;
      return;
    }
    if (startsWithNoCase(text, "location:")) sawLocation = true;
  }
};

struct Receiver {
  CURL* easy = nullptr;
  CappedBody body;
  bool announced = false;
  std::optional<Error> refusal;  // why the body callback ended the transfer
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& receiver = *static_cast<Receiver*>(user);
  if (!receiver.announced) {
    receiver.announced = true;
    // Stays -1 when the server announced no length. Asked on the first piece, when the headers are
    // known, so an announced length over the cap is refused before any byte is kept.
    curl_off_t length = -1;
    curl_easy_getinfo(receiver.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (auto fits = receiver.body.expect(length); !fits) {
      receiver.refusal = fits.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  // Checked for each piece too, because the length may be unknown.
  if (auto kept = receiver.body.append(data, size * count); !kept) {
    receiver.refusal = kept.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return size * count;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<HeaderTracker*>(user)->line(std::string_view(data, size * count));
  // Any other count would make curl abort the transfer.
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
  Receiver receiver{handle, CappedBody(options.maxBytes, options.what), false, std::nullopt};

  prepareRequest(handle, address,
                 {.connectLimit = options.connectTimeout,
                  .overallLimit = options.timeout,
                  .userAgent = options.userAgent});
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, message);
  StallWatch stall(options.stallLimit);
  if (options.stallLimit.count() > 0) stall.attach(handle);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &receiver);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &headers);

  const CURLcode code = perform(handle, options.cancelled);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);

  if (code == CURLE_OK) {
    response.body = std::move(receiver.body).take();
    return response;
  }
  const auto named = [&](Error cause) { return Error::wrap("GET " + address, std::move(cause)); };
  // A body past its cap is no answer at all: nothing of it is kept.
  if (receiver.refusal) return std::unexpected(named(std::move(*receiver.refusal)));
  // A stall that ended the transfer is reported in the watch's own words, not by curl's result
  // code.
  Error error = named(stall.fired() ? stall.error() : transferError(handle, code, message));
  // A cancelled request is an error even after the final headers, so a partial body is handed on
  // only for failures the caller did not ask for.
  if (!headers.finalHeadersDone || error.is(kCancelled)) return std::unexpected(std::move(error));
  response.status = headers.status;
  response.body = std::move(receiver.body).take();
  response.bodyError = std::move(error);
  return response;
}

Result<std::string> fetchDocument(const DocumentSource& source) {
  Result<Response> response = get(source.url, source.request);
  const auto worded = [](std::string_view words, const Error& cause) {
    return words.empty() ? cause : Error::wrap(std::string(words), cause);
  };
  if (!response) return std::unexpected(worded(source.unreachable, response.error()));
  // The status is judged before the body: a 500 whose body broke off is reported as a refused
  // status, not as unreadable.
  if (response->status != 200) return std::unexpected(source.refusedStatus(response->status));
  if (response->bodyError) return std::unexpected(worded(source.unreadable, *response->bodyError));
  return std::move(response->body);
}

}  // namespace vm::http
