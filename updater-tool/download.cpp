/*
 * Streams one HTTP response to a file through libcurl. downloadFile sets up the handle and a
 * Transfer, and curl then calls onBody for each piece of the body. The target is opened only at
 * the first accepted piece, so a refused response leaves an existing file untouched. A callback
 * can only tell curl to stop, so onBody leaves the real reason in the Transfer, where downloadFile
 * looks before it turns to curl's own code.
 */
#include "download.h"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "base/curl_support.h"
#include "base/files.h"
#include "base/transfer_guard.h"
#include "base/transport.h"

namespace vm::updater_tool {
namespace {

// Shared by downloadFile and onBody through a raw pointer, so it must outlive the transfer.
struct Transfer {
  CURL* curl = nullptr;
  std::string path;
  UniqueFd file;
  std::int64_t written = 0;
  http::SizeCap cap{std::nullopt};
  // The status of the final response, known once its body starts.
  long status = 0;
  // Why the body callback stopped the transfer, when it did.
  std::optional<Error> stopReason;
  http::ReceivePacer pacer;

  Result<> openTarget() {
    Result<UniqueFd> opened = createOrEmpty(path, 0666);
    if (!opened) return std::unexpected(opened.error());
    file = std::move(*opened);
    return {};
  }

  Result<> write(const char* data, std::size_t size) const {
    return writeAllTo(file.get(), data, size, path);
  }
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto& transfer = *static_cast<Transfer*>(userdata);
  const std::size_t bytes = size * count;
  // Comes before anything is counted or written, because curl delivers the same bytes again after
  // a pause.
  if (!transfer.pacer.admit()) return CURL_WRITEFUNC_PAUSE;
  // An invalid file marks the first piece of the body, when status and length are known but
  // nothing has been written.
  if (!transfer.file.valid()) {
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &transfer.status);
    // Sets no stopReason: downloadFile sees that no file was opened and builds the error from the
    // status.
    if (transfer.status != 200) return CURL_WRITEFUNC_ERROR;
    // Stays -1 when the server announces no length; checkGrowth below still applies the limit to
    // the bytes that arrive.
    curl_off_t announced = -1;
    curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (Result<> fits = transfer.cap.checkAnnounced(announced); !fits) {
      transfer.stopReason = fits.error();
      return CURL_WRITEFUNC_ERROR;
    }
    if (Result<> opened = transfer.openTarget(); !opened) {
      transfer.stopReason = opened.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  // Checked before writing, so the piece that would break the limit never reaches the file.
  if (Result<> fits = transfer.cap.checkGrowth(transfer.written, bytes); !fits) {
    transfer.stopReason = fits.error();
    return CURL_WRITEFUNC_ERROR;
  }
  if (Result<> written = transfer.write(data, bytes); !written) {
    transfer.stopReason = written.error();
    return CURL_WRITEFUNC_ERROR;
  }
  transfer.written += static_cast<std::int64_t>(bytes);
  transfer.pacer.took(bytes);
  return bytes;
}

Error transferError(CURL* curl, CURLcode code, const char* detail, std::string_view url) {
  return Error::wrap(fmt::format("GET {}", url), http::transferError(curl, code, detail));
}

}  // namespace

Result<> downloadFile(const std::filesystem::path& path, std::string_view url,
                      std::optional<std::int64_t> maxBytes, const NetworkTimings& network,
                      http::RateLimit* rateLimit) {
  http::ensureCurlInitialised();
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                 &curl_easy_cleanup);
  if (!curl) return fail("failed to create HTTP client");

  Transfer transfer;
  transfer.curl = curl.get();
  transfer.path = path.string();
  transfer.cap = http::SizeCap(maxBytes);
  transfer.pacer = http::ReceivePacer(rateLimit);
  std::array<char, CURL_ERROR_SIZE> detail{};
  // curl needs a null-terminated string, which a string_view doesn't promise.
  const std::string address(url);

  CURL* handle = curl.get();
  http::prepareRequest(handle, address,
                       {.connectLimit = network.connectLimit, .overallLimit = {}, .userAgent = {}});
  http::StallWatch stall(network.stallLimit);
  stall.attach(handle);
  transfer.pacer.watch(&stall);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail.data());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = http::perform(handle, {}, rateLimit != nullptr ? &transfer.pacer : nullptr);
  // The more specific reasons come first, since a stopped transfer would otherwise show up only as
  // a general curl error.
  if (stall.fired()) return std::unexpected(stall.error());
  if (transfer.stopReason) return std::unexpected(*transfer.stopReason);
  if (!transfer.file.valid()) {
    // No body byte arrived: either the request failed or the final response was empty.
    if (code != CURLE_OK && code != CURLE_WRITE_ERROR) {
      return std::unexpected(transferError(handle, code, detail.data(), url));
    }
    // A write error gets here when onBody refused the status. An empty 200 response never calls
    // onBody, so its empty file is created below.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &transfer.status);
    if (transfer.status != 200) return std::unexpected(http::statusError(transfer.status));
    return transfer.openTarget();
  }
  if (code != CURLE_OK) return std::unexpected(transferError(handle, code, detail.data(), url));
  // Closing is part of the result, so an error that shows up only then still fails the download.
  return transfer.file.close(transfer.path);
}

}  // namespace vm::updater_tool
