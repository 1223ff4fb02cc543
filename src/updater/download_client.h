#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/rate_limit.h"
#include "updater/parallel_download.h"
#include "updater/transfer_journal.h"

namespace vm::updater {

// A stretch of the file on the server: `length` bytes from byte `first`, written into the
// destination from its byte `fileOffset` on. Bytes of the destination past the stretch's part
// are dropped when the transfer starts; bytes before it stay.
struct ByteWindow {
  std::int64_t first = 0;
  std::int64_t length = 0;
  std::int64_t fileOffset = 0;
  // The size the server's whole file must have (as its Content-Range says); 0: any.
  std::int64_t wholeSize = 0;
};

// What to fetch, where to put it and the most the file may hold (none: no bound). Made only from
// an absolute http or https address.
class DownloadRequest {
 public:
  static Result<DownloadRequest> make(std::string_view url, std::filesystem::path destination,
                                      std::optional<std::int64_t> maxBytes = std::nullopt);

  const std::string& url() const { return url_; }
  const std::filesystem::path& destination() const { return destination_; }
  std::optional<std::int64_t> maxBytes() const { return maxBytes_; }

  // Keeps a transfer journal (see Resumable); without one a partial file at the destination is
  // continued whenever the server accepts ranges.
  void keepJournal(Resumable resumable) { resumable_ = std::move(resumable); }
  const std::optional<Resumable>& resumable() const { return resumable_; }

  // Fetches only `window` of the file, with range requests. A server that answers with anything
  // other than that range fails the transfer with kRangeRefused, before any byte is written.
  void fetchWindow(ByteWindow window) { window_ = window; }
  const std::optional<ByteWindow>& window() const { return window_; }

  // Holds the transfer to `limit` (shared with other transfers, changed at any time); it must
  // outlive the transfer. None: no limit.
  void limitRate(http::RateLimit* limit) { rateLimit_ = limit; }
  http::RateLimit* rateLimit() const { return rateLimit_; }

  // With a journal: fetches the file over several connections, and from its mirrors when a host
  // fails a stretch (see ParallelSession). Without one it stays one connection to one host.
  void spreadOver(Spread spread) { spread_ = std::move(spread); }
  const std::optional<Spread>& spread() const { return spread_; }

 private:
  DownloadRequest(std::string url, std::filesystem::path destination,
                  std::optional<std::int64_t> maxBytes)
      : url_(std::move(url)), destination_(std::move(destination)), maxBytes_(maxBytes) {}

  std::string url_;
  std::filesystem::path destination_;
  std::optional<std::int64_t> maxBytes_;
  std::optional<Resumable> resumable_;
  std::optional<ByteWindow> window_;
  http::RateLimit* rateLimit_ = nullptr;
  std::optional<Spread> spread_;
};

// One running transfer of a file, on a thread of its own. The bytes go from the network straight
// into the destination file; the owner only polls the counters and waits on completion.
//
// A partial file already at the destination is continued with a ranged request; a server that
// answers such a request with the whole body (200) makes the file start over from byte 0. With a
// journal, the request is guarded by If-Range, the bytes are flushed to the disk every few
// megabytes and the journal records them, and a journal that says the file is whole ends the
// transfer at once without a request. A paused
// transfer reads nothing from the network; if the server dropped the connection meanwhile, the
// transfer asks for the rest again once resumed, where the server accepts ranges. A file that
// would grow past the request's `maxBytes` (announced by the server, or as it arrives) fails the
// transfer before the excess is written.
class Transfer {
 public:
  // Starts the transfer and returns at once.
  static std::unique_ptr<Transfer> start(const DownloadRequest& request, std::string userAgent);

  // Stops the transfer (see stop()).
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Waits until the transfer completes or `timeout` passes; true when it has completed.
  bool waitFor(std::chrono::milliseconds timeout);
  bool isComplete() const;
  // The outcome once complete: empty on success.
  std::optional<Error> error() const;
  // Once complete without error: the SHA-256 of the whole destination file (64 lower-case
  // hexadecimal digits), computed as the bytes arrived.
  std::string sha256() const;

  // Bytes of the destination that are done: resumed plus received.
  std::int64_t bytesComplete() const;
  // Full size of the file; not positive until the server has told it, or when it never does.
  std::int64_t totalSize() const { return total_.load(); }

  // While paused the transfer takes nothing from the network and writes nothing.
  void setPaused(bool paused);

  // Ends the transfer if it still runs and waits for its thread; no byte is written to the
  // destination after this returns. Safe to call more than once.
  void stop();

 private:
  struct Engine;
  Transfer(const DownloadRequest& request, std::string userAgent);
  void run();
  void finish(std::optional<Error> error);

  std::string url_;
  std::filesystem::path destination_;
  std::optional<std::int64_t> maxBytes_;
  std::optional<Resumable> resumable_;
  std::optional<ByteWindow> window_;
  http::RateLimit* rateLimit_;
  std::optional<Spread> spread_;
  std::string userAgent_;

  std::atomic<std::int64_t> received_{0};
  std::atomic<std::int64_t> resumed_{0};
  std::atomic<std::int64_t> total_{0};
  std::atomic<bool> pauseWanted_{false};
  std::atomic<bool> stopWanted_{false};

  mutable std::mutex mutex_;
  std::condition_variable completed_;
  bool complete_ = false;
  std::optional<Error> error_;
  std::string sha256_;

  std::unique_ptr<Engine> engine_;
  std::thread thread_;
};

}  // namespace vm::updater
