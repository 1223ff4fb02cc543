#include "updater/download.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <vaelmoor/product.h>

#include "base/duration.h"
#include "base/files.h"
#include "base/text.h"
#include "logger/logger.h"
#include "updater/download_client.h"

namespace vm::updater {

namespace {

using Clock = std::chrono::steady_clock;

// Texts that mean the connection itself went away, as opposed to a server or file failure.
constexpr std::array<std::string_view, 11> kNetworkPhrases = {
    "connection refused",
    "connection reset",
    "no route to host",
    "network unreachable",
    "host unreachable",
    "no such host",
    "temporary failure in name resolution",
    "i/o timeout",
    "network is unreachable",
    "connection timed out",
    "broken pipe",
};

double percentOf(std::int64_t done, std::int64_t total) {
  if (total <= 0) return 0.0;
  return 100.0 * static_cast<double>(done) / static_cast<double>(total);
}

Result<> createDestinationDirectory(const std::filesystem::path& destination) {
  const auto directory = destination.parent_path();
  if (directory.empty()) return {};
  return makeDirectories(directory, 0755);
}

// Runs one transfer to its end, the player's pause and cancel and the stall limit included; the
// SHA-256 of the whole file once it is complete.
Result<std::string> superviseTransfer(const DownloadRequest& request,
                                      const ProgressCallback& progress,
                                      const PauseCheckCallback& pauseCheck,
                                      const CancelCheckCallback& cancelCheck,
                                      const Timings& timings) {
  auto transfer = Transfer::start(request, DownloadUserAgent());
  auto stallClock = Clock::now();
  std::int64_t lastSeen = 0;

  for (;;) {
    if (cancelCheck && cancelCheck()) {
      logger::Info("Download cancelled by user");
      transfer->stop();
      return fail(kDownloadCancelled, "download cancelled by user");
    }
    if (pauseCheck && pauseCheck()) {
      // A pause frees the line: the transfer takes nothing from the network until resumed.
      transfer->setPaused(true);
      std::this_thread::sleep_for(timings.tick);
      stallClock = Clock::now();
      continue;
    }
    transfer->setPaused(false);

    if (transfer->waitFor(timings.tick)) {
      if (auto error = transfer->error()) {
        if (isNetworkError(error)) {
          logger::Warn("Network error detected during download: {}", error->text());
          return std::unexpected(
              Error::wrap("network connection lost", std::move(*error), &kNetworkLost));
        }
        return wrapf(std::move(*error), "download failed");
      }
      if (progress) progress(transfer->bytesComplete(), transfer->totalSize(), 100.0);
      return transfer->sha256();
    }

    const std::int64_t done = transfer->bytesComplete();
    if (done != lastSeen) {
      lastSeen = done;
      stallClock = Clock::now();
    } else if (Clock::now() - stallClock > timings.stallLimit) {
      const std::string limit = formatDuration(timings.stallLimit);
      logger::Warn("Download stalled: no progress for {}", limit);
      transfer->stop();
      return failf("download timeout: no progress for {}", limit);
    }
    const std::int64_t total = transfer->totalSize();
    if (progress) progress(done, total, percentOf(done, total));
  }
}

// Up to `retryCount` + 1 runs of `attempt`, with a growing pause between them announced on
// standard output; an error that `final` accepts ends the runs at once.
template <class Attempt, class Final>
Result<std::string> withRetries(int retryCount, const Timings& timings, const Attempt& attempt,
                                const Final& final) {
  const int attempts = std::max(retryCount, 0) + 1;
  std::optional<Error> lastFailure;
  for (int run = 1; run <= attempts; ++run) {
    if (run > 1) {
      const auto delay = timings.backoffUnit * (std::int64_t{1} << std::min(run - 2, 30));
      std::fputs(fmt::format("Download failed, retrying in {}... (attempt {}/{})\n",
                             formatDuration(delay), run, attempts)
                     .c_str(),
                 stdout);
      std::fflush(stdout);
      std::this_thread::sleep_for(delay);
    }
    auto outcome = attempt();
    if (outcome) return outcome;
    if (final(outcome.error())) return std::unexpected(std::move(outcome.error()));
    lastFailure = std::move(outcome.error());
  }
  return wrapf(std::move(*lastFailure), "download failed after {} attempts", attempts);
}

}  // namespace

std::string DownloadUserAgent() {
  return fmt::format("{}/{}", product::kLauncherExeName, product::kFirstLauncherVersion);
}

bool isNetworkError(const std::optional<Error>& error) {
  if (!error) return false;
  const std::string text = lowerAscii(error->text());
  return std::ranges::any_of(kNetworkPhrases, [&](std::string_view phrase) {
    return text.find(phrase) != std::string::npos;
  });
}

Result<std::string> DownloadFile(std::string_view url, const std::filesystem::path& destination,
                                 const ProgressCallback& progress,
                                 const PauseCheckCallback& pauseCheck,
                                 const CancelCheckCallback& cancelCheck, const Timings& timings,
                                 std::optional<std::int64_t> maxBytes,
                                 const std::optional<Resumable>& resumable) {
  if (auto created = createDestinationDirectory(destination); !created) {
    return wrapf(created.error(), "failed to create destination directory");
  }
  auto request = DownloadRequest::make(url, destination, maxBytes);
  if (!request) return wrapf(request.error(), "failed to create download request");
  if (resumable) request->keepJournal(*resumable);
  return superviseTransfer(*request, progress, pauseCheck, cancelCheck, timings);
}

Result<std::string> DownloadWithRetry(std::string_view url,
                                      const std::filesystem::path& destination, int retryCount,
                                      const ProgressCallback& progress,
                                      const PauseCheckCallback& pauseCheck,
                                      const CancelCheckCallback& cancelCheck,
                                      const Timings& timings, std::optional<std::int64_t> maxBytes,
                                      const std::optional<Resumable>& resumable) {
  return withRetries(
      retryCount, timings,
      [&] {
        return DownloadFile(url, destination, progress, pauseCheck, cancelCheck, timings, maxBytes,
                            resumable);
      },
      [](const Error&) { return false; });
}

Result<> DownloadRangeWithRetry(std::string_view url, const std::filesystem::path& destination,
                                const ByteWindow& window, int retryCount,
                                const ProgressCallback& progress,
                                const PauseCheckCallback& pauseCheck,
                                const CancelCheckCallback& cancelCheck, const Timings& timings) {
  if (auto created = createDestinationDirectory(destination); !created) {
    return wrapf(created.error(), "failed to create destination directory");
  }
  auto request = DownloadRequest::make(url, destination, window.length);
  if (!request) return wrapf(request.error(), "failed to create download request");
  request->fetchWindow(window);
  auto fetched = withRetries(
      retryCount, timings,
      [&] { return superviseTransfer(*request, progress, pauseCheck, cancelCheck, timings); },
      [](const Error& error) { return error.is(kRangeRefused) || error.is(kDownloadCancelled); });
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return {};
}

}  // namespace vm::updater
