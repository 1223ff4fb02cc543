#include "download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "base/curl_support.h"
#include "base/files.h"
#include "base/transfer_guard.h"

namespace vm::updater_tool {
namespace {

constexpr long kMaxRedirects = 9;  // the tenth redirect in a row fails, as for every GET

struct Transfer {
  CURL* curl = nullptr;
  std::string path;
  int fd = -1;
  std::int64_t written = 0;
  http::SizeCap cap{std::nullopt};
  // The status of the final response, known once its body starts.
  long status = 0;
  // Why the body callback stopped the transfer, when it did.
  std::optional<Error> stopReason;

  ~Transfer() {
    if (fd >= 0) ::close(fd);
  }

  Result<> openTarget() {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(systemError("open", path, errno));
    return {};
  }

  Result<> write(const char* data, std::size_t size) const {
    return writeAllTo(fd, data, size, path);
  }
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto& transfer = *static_cast<Transfer*>(userdata);
  const std::size_t bytes = size * count;
  if (transfer.fd < 0) {
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &transfer.status);
    if (transfer.status != 200) return CURL_WRITEFUNC_ERROR;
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
  if (Result<> fits = transfer.cap.checkGrowth(transfer.written, bytes); !fits) {
    transfer.stopReason = fits.error();
    return CURL_WRITEFUNC_ERROR;
  }
  if (Result<> written = transfer.write(data, bytes); !written) {
    transfer.stopReason = written.error();
    return CURL_WRITEFUNC_ERROR;
  }
  transfer.written += static_cast<std::int64_t>(bytes);
  return bytes;
}

Error transferError(CURL* curl, CURLcode code, const char* detail, std::string_view url) {
  long osErrno = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
  return Error(fmt::format("GET {}: {}", url, http::describeCurlError(code, osErrno, detail)));
}

}  // namespace

Result<> downloadFile(const std::filesystem::path& path, std::string_view url,
                      std::optional<std::int64_t> maxBytes, const NetworkTimings& network) {
  http::ensureCurlInitialised();
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                 &curl_easy_cleanup);
  if (!curl) return fail("failed to create HTTP client");

  Transfer transfer;
  transfer.curl = curl.get();
  transfer.path = path.string();
  transfer.cap = http::SizeCap(maxBytes);
  std::array<char, CURL_ERROR_SIZE> detail{};
  const std::string address(url);

  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
  http::allowOnlyWebSchemes(handle);
  http::applyTrustStore(handle);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(network.connectLimit.count()));
  http::StallWatch stall(network.stallLimit);
  stall.attach(handle);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail.data());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(handle);
  if (stall.fired()) return fail(stall.describe());
  if (transfer.stopReason) return std::unexpected(*transfer.stopReason);
  if (transfer.fd < 0) {
    // No body byte arrived: either the request failed or the final response was empty.
    if (code != CURLE_OK && code != CURLE_WRITE_ERROR) {
      return std::unexpected(transferError(handle, code, detail.data(), url));
    }
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &transfer.status);
    if (transfer.status != 200) return failf("server returned status {}", transfer.status);
    return transfer.openTarget();
  }
  if (code != CURLE_OK) return std::unexpected(transferError(handle, code, detail.data(), url));
  if (::close(transfer.fd) != 0) {
    transfer.fd = -1;
    return std::unexpected(systemError("close", transfer.path, errno));
  }
  transfer.fd = -1;
  return {};
}

}  // namespace vm::updater_tool
