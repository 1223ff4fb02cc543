#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rate_limit.h"
#include "base/transport.h"
#include "updater/download_client.h"
#include "updater/manifest.h"
#include "updater/timings.h"
#include "updater/transfer_journal.h"

namespace vm::updater {

// Called with the bytes of the destination that are done, the full size as far as the server
// told it (not positive while unknown) and the percentage (0 while the size is unknown).
using ProgressCallback = std::function<void(std::int64_t done, std::int64_t total, double percent)>;
// True while the download is to stay paused.
using PauseCheckCallback = std::function<bool()>;
// True once the download is to be abandoned.
using CancelCheckCallback = std::function<bool()>;

// Tags on the errors the launcher's flows sort on; found anywhere in a wrapped chain with
// `err.is(kDownloadCancelled)`.
// A cancel is the transport's, wherever it ended a request (the manifest's, a range, the package).
inline const ErrorKind& kDownloadCancelled = http::kCancelled;
inline const ErrorKind kNetworkLost{"network lost"};
// The server does not answer a range request with the range asked for.
inline const ErrorKind& kRangeRefused = http::kRangeRefused;

// The error of a download the player cancelled, the cancel logged.
std::unexpected<Error> CancelledByUser();

// How a download uses the network beyond one connection to one host.
struct NetworkUse {
  // The speed limit it keeps, shared with every other download that names it; none: no limit.
  http::RateLimit* rateLimit = nullptr;
  // Further addresses of the same file, asked for a stretch that the host before failed; with a
  // journal only. Every byte is still checked by the file's digest.
  std::vector<std::string> mirrors{};
  // Connections to the host once it has shown that it answers ranges, and the most it may get
  // while the total rate grows; more than one with a journal only.
  int firstConnections = 1;
  int mostConnections = 1;
};

// The further addresses of a package: the manifest's, then the one of the settings (`extra`, may
// be empty), each once, never the package's own address; an address that is not an absolute http
// or https one is left out, with a line in the log.
std::vector<std::string> PackageMirrors(const Manifest& manifest, std::string_view extra);

// The user agent sent with every request of a package download: the launcher's name and its
// first release's version.
std::string DownloadUserAgent();

// One attempt to fetch `url` into `destination`, continuing a partial file left there when the
// server accepts ranges. Blocks until the file is complete, the player cancels, the transfer
// fails or it makes no progress for `timings.stallLimit`. No byte is written after it returns.
// The file never grows past `maxBytes` when given: a larger one fails the attempt with "download
// failed: package exceeds its size limit of %d bytes". With `resumable`, the partial file is
// continued only as its transfer journal allows (see Resumable), even after the program was
// killed. Every callback may be empty. On success: the SHA-256 of the whole file (64 lower-case
// hexadecimal digits), computed as the bytes arrived (bytes kept from an earlier attempt are read
// once), so that checking it costs no second pass over the file.
Result<std::string> DownloadFile(std::string_view url, const std::filesystem::path& destination,
                                 const ProgressCallback& progress,
                                 const PauseCheckCallback& pauseCheck,
                                 const CancelCheckCallback& cancelCheck,
                                 const Timings& timings = {},
                                 std::optional<std::int64_t> maxBytes = std::nullopt,
                                 const std::optional<Resumable>& resumable = std::nullopt,
                                 const NetworkUse& network = {});

// Up to `retryCount` + 1 attempts of DownloadFile into the same destination, with a growing
// pause between them announced in the log. A cancel, during an attempt or a pause, ends them. On
// success: the file's SHA-256, as above.
Result<std::string> DownloadWithRetry(
    std::string_view url, const std::filesystem::path& destination, int retryCount,
    const ProgressCallback& progress, const PauseCheckCallback& pauseCheck,
    const CancelCheckCallback& cancelCheck, const Timings& timings = {},
    std::optional<std::int64_t> maxBytes = std::nullopt,
    const std::optional<Resumable>& resumable = std::nullopt, const NetworkUse& network = {});

// Fetches `window` of the file at `url` into `destination` (see ByteWindow) under the same rules as
// DownloadFile (stall limit, pause, cancel), with up to `retryCount` more attempts after a
// failure, each continuing where the last one stopped. A server that does not answer with the
// range asked for (kRangeRefused) and a cancel are not tried again.
Result<> DownloadRangeWithRetry(std::string_view url, const std::filesystem::path& destination,
                                const ByteWindow& window, int retryCount,
                                const ProgressCallback& progress,
                                const PauseCheckCallback& pauseCheck,
                                const CancelCheckCallback& cancelCheck, const Timings& timings = {},
                                http::RateLimit* rateLimit = nullptr);

}  // namespace vm::updater
