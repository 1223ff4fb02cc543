/*
 * Runs package downloads under supervision. A Transfer fetches on its own thread while the calling
 * thread polls it once per tick, passing on pause and cancel, reporting progress and ending an
 * attempt that stands still. A retry loop wraps such attempts and sorts their errors by tag into
 * those worth another run and those that are final. Whole-file and range downloads share both
 * layers and differ in how the request is built and which errors end the retries. What one attempt
 * leaves in the destination is where the next one starts, so the destination must stay in place
 * between runs.
 */
#include "updater/download.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <vaelmoor/product.h>

#include "base/duration.h"
#include "base/files.h"
#include "logger/logger.h"
#include "updater/download_client.h"

namespace vm::updater {

namespace {

using Clock = std::chrono::steady_clock;

// The player's line went away: the connection was lost, or one of its time limits ran out.
bool lostTheNetwork(const Error& error) {
  return error.is(http::kConnectionLost) || error.is(http::kTimedOut);
}

// Sleeps for `delay`, or less when the player cancels meanwhile; true when cancelled.
bool cancelledDuring(Clock::duration delay, const CancelCheckCallback& cancelCheck,
                     const Timings& timings) {
  // The end is fixed once on the steady clock, so neither slow cancel checks nor a change of the
  // system time stretches the wait. Each sleep lasts one tick or whatever is left, if that is
  // shorter.
  const auto end = Clock::now() + delay;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    if (cancelCheck && cancelCheck()) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(end - now, timings.tick));
  }
  // Asks once more, since a cancel may have come during the last sleep, or the delay was zero and
  // the loop never ran.
  return cancelCheck && cancelCheck();
}

double percentOf(std::int64_t done, std::int64_t total) {
  if (total <= 0) return 0.0;
  return 100.0 * static_cast<double>(done) / static_cast<double>(total);
}

Result<> createDestinationDirectory(const std::filesystem::path& destination) {
  const auto directory = destination.parent_path();
  // A bare file name has no parent part; it lies in the current directory, so there is nothing to
  // create.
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
  // The transfer's thread starts here. The Transfer's destructor stops and joins it, so no path
  // out of this function leaves a thread writing to the destination.
  auto transfer = Transfer::start(request, DownloadUserAgent());
  // Over several connections each one watches its own stalls, so that a stalled host's stretch
  // can go to the next host instead of ending the attempt.
  const bool watchesStalls = request.spread().has_value();
  // Time of the last visible progress. As lastSeen starts at 0, bytes kept from an earlier attempt
  // count as progress when they are first seen.
  auto stallClock = Clock::now();
  std::int64_t lastSeen = 0;

  for (;;) {
    // Checked ahead of the pause, so that a paused download can still be cancelled.
    if (cancelCheck && cancelCheck()) {
      transfer->stop();
      return CancelledByUser();
    }
    if (pauseCheck && pauseCheck()) {
      // A pause frees the line: the transfer takes nothing from the network until resumed.
      transfer->setPaused(true);
      std::this_thread::sleep_for(timings.tick);
      // Time spent paused must not count towards the stall limit; without this a long pause would
      // end the attempt soon after it is resumed.
      stallClock = Clock::now();
      continue;
    }
    transfer->setPaused(false);

    // Returns early when the transfer ends, and otherwise paces the loop at one tick. Once it is
    // true, the error and the digest are final.
    if (transfer->waitFor(timings.tick)) {
      if (auto error = transfer->error()) {
        if (lostTheNetwork(*error)) {
          logger::Warn("Network error detected during download: {}", error->text());
          // The extra tag lets callers tell a lost line from other failures with is(kNetworkLost),
          // while the cause stays in the chain.
          return std::unexpected(
              Error::wrap("network connection lost", std::move(*error), &kNetworkLost));
        }
        return wrapf(std::move(*error), "download failed");
      }
      // The percentage is given outright because the total may still be 0 when the server never
      // told the size.
      if (progress) progress(transfer->bytesComplete(), transfer->totalSize(), 100.0);
      return transfer->sha256();
    }

    const std::int64_t done = transfer->bytesComplete();
    // Compares for any difference, not just growth: a transfer that starts over sets its count
    // back to 0, and that is a sign of life too.
    if (done != lastSeen) {
      lastSeen = done;
      stallClock = Clock::now();
    } else if (!watchesStalls && Clock::now() - stallClock > timings.stallLimit) {
      const std::string limit = formatDuration(timings.stallLimit);
      logger::Warn("Download stalled: no progress for {}", limit);
      transfer->stop();
      return fail(http::kStalled, fmt::format("download timeout: no progress for {}", limit));
    }
    const std::int64_t total = transfer->totalSize();
    if (progress) progress(done, total, percentOf(done, total));
  }
}

// Up to `retryCount` + 1 runs of `attempt`, with a growing pause between them announced in
// the log; an error that `final` accepts ends the runs at once, and so do a cancel, whether it
// ended an attempt or came during a pause, and an answer past its cap, which asking again would
// only repeat.
template <class Attempt, class Final>
Result<std::string> withRetries(int retryCount, const Timings& timings,
                                const CancelCheckCallback& cancelCheck, const Attempt& attempt,
                                const Final& final) {
  // A negative count is taken as 0, so there is at least one run and lastFailure is set whenever
  // the loop runs out.
  const int attempts = std::max(retryCount, 0) + 1;
  std::optional<Error> lastFailure;
  for (int run = 1; run <= attempts; ++run) {
    if (run > 1) {
      // The pause doubles each time: 1 unit before run 2, 2 before run 3, 4 before run 4. The cap
      // on the shift keeps the factor at 2^30 at most, however many runs there are.
      const auto delay = timings.backoffUnit * (std::int64_t{1} << std::min(run - 2, 30));
      logger::Warn("Download failed, retrying in {}... (attempt {}/{})", formatDuration(delay), run,
                   attempts);
      if (cancelledDuring(delay, cancelCheck, timings)) return CancelledByUser();
    }
    auto outcome = attempt();
    if (outcome) return outcome;
    if (outcome.error().is(kDownloadCancelled) || outcome.error().is(http::kCapPassed) ||
        final(outcome.error())) {
      // Passed on unwrapped. A cancelled attempt has already logged its cancel, so CancelledByUser
      // is not called a second time.
      return std::unexpected(std::move(outcome.error()));
    }
    lastFailure = std::move(outcome.error());
  }
  return wrapf(std::move(*lastFailure), "download failed after {} attempts", attempts);
}

}  // namespace

// Returning the bare unexpected lets functions with different Result types return it directly.
std::unexpected<Error> CancelledByUser() {
  logger::Info("Download cancelled by user");
  return fail(kDownloadCancelled, "download cancelled by user");
}

// Order is kept and addresses are compared as exact text. With the package at A, manifest mirrors
// B, A, B and C from the settings, the result is B, C.
std::vector<std::string> PackageMirrors(const Manifest& manifest, std::string_view extra) {
  std::vector<std::string> candidates = manifest.MirrorURLs;
  if (!extra.empty()) candidates.emplace_back(extra);
  std::vector<std::string> mirrors;
  for (std::string& candidate : candidates) {
    if (candidate == manifest.DownloadURL ||
        std::ranges::find(mirrors, candidate) != mirrors.end()) {
      continue;
    }
    // The request is built only to have the address parsed and its scheme checked, then dropped;
    // "mirror" merely fills the destination parameter.
    if (auto usable = DownloadRequest::make(candidate, "mirror"); !usable) {
      logger::Warn("Ignoring package mirror: {}", usable.error().text());
      continue;
    }
    mirrors.push_back(std::move(candidate));
  }
  return mirrors;
}

std::string DownloadUserAgent() {
  return fmt::format("{}/{}", product::kLauncherExeName, product::kFirstLauncherVersion);
}

Result<std::string> DownloadFile(std::string_view url, const std::filesystem::path& destination,
                                 const ProgressCallback& progress,
                                 const PauseCheckCallback& pauseCheck,
                                 const CancelCheckCallback& cancelCheck, const Timings& timings,
                                 std::optional<std::int64_t> maxBytes,
                                 const std::optional<Resumable>& resumable,
                                 const NetworkUse& network) {
  // Has to come first: the transfer creates a missing file but not the folders above it.
  if (auto created = createDestinationDirectory(destination); !created) {
    return wrapf(created.error(), "failed to create destination directory");
  }
  auto request = DownloadRequest::make(url, destination, maxBytes);
  if (!request) return wrapf(request.error(), "failed to create download request");
  if (resumable) request->keepJournal(*resumable);
  request->limitRate(network.rateLimit);
  // Without a journal the request stays on one connection. With a spread, the stall limit goes to
  // the connections and superviseTransfer stops watching for stalls itself.
  if (resumable && (network.mostConnections > 1 || !network.mirrors.empty())) {
    request->spreadOver(Spread{.mirrors = network.mirrors,
                               .firstConnections = network.firstConnections,
                               .mostConnections = network.mostConnections,
                               .stallLimit = timings.stallLimit,
                               .hostSwitch = timings.hostSwitch});
  }
  return superviseTransfer(*request, progress, pauseCheck, cancelCheck, timings);
}

Result<std::string> DownloadWithRetry(std::string_view url,
                                      const std::filesystem::path& destination, int retryCount,
                                      const ProgressCallback& progress,
                                      const PauseCheckCallback& pauseCheck,
                                      const CancelCheckCallback& cancelCheck,
                                      const Timings& timings, std::optional<std::int64_t> maxBytes,
                                      const std::optional<Resumable>& resumable,
                                      const NetworkUse& network) {
  // The predicate accepts no error, so only a cancel or a passed cap ends the runs early. Each run
  // builds its request anew and finds the partial file of the one before.
  return withRetries(
      retryCount, timings, cancelCheck,
      [&] {
        return DownloadFile(url, destination, progress, pauseCheck, cancelCheck, timings, maxBytes,
                            resumable, network);
      },
      [](const Error&) { return false; });
}

Result<> DownloadRangeWithRetry(std::string_view url, const std::filesystem::path& destination,
                                const ByteWindow& window, int retryCount,
                                const ProgressCallback& progress,
                                const PauseCheckCallback& pauseCheck,
                                const CancelCheckCallback& cancelCheck, const Timings& timings,
                                http::RateLimit* rateLimit) {
  if (auto created = createDestinationDirectory(destination); !created) {
    return wrapf(created.error(), "failed to create destination directory");
  }
  // The window's length doubles as the size cap, which works because a window transfer counts its
  // bytes from the start of the window, not of the file.
  auto request = DownloadRequest::make(url, destination, window.length);
  if (!request) return wrapf(request.error(), "failed to create download request");
  request->fetchWindow(window);
  request->limitRate(rateLimit);
  // One request serves every run. For a window of 500 bytes from byte 1000 with 200 already on
  // disk, the next run asks for bytes 1200 to 1499.
  auto fetched = withRetries(
      retryCount, timings, cancelCheck,
      [&] { return superviseTransfer(*request, progress, pauseCheck, cancelCheck, timings); },
      [](const Error& error) { return error.is(kRangeRefused); });
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  // The string in `fetched` is dropped: a window transfer computes no digest.
  return {};
}

}  // namespace vm::updater
