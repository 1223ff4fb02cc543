#include "updater/window_fetch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "logger/logger.h"
#include "updater/connection_ramp.h"
#include "updater/download.h"
#include "updater/parallel_download.h"

namespace vm::updater {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kSmallestPiece = 4 * kMiB;
constexpr std::uint64_t kLargestPiece = 32 * kMiB;
constexpr std::uint64_t kPiecesPerConnection = 4;

// Workers that each fetch one part after another, as many as the ramp asks for. The player's
// callbacks may not be safe to call from several threads (nor from threads they do not know), so
// only the calling thread calls them; the workers read what it saw from atomics.
class PartPool {
 public:
  PartPool(const RangeSource& source, const std::vector<WindowPart>& parts)
      : source_(source), parts_(parts), done_(new std::atomic<std::int64_t>[parts.size()]) {
    for (const WindowPart& part : parts) all_ += static_cast<std::int64_t>(part.length);
    for (std::size_t i = 0; i < parts.size(); ++i) done_[i].store(0);
  }
  ~PartPool() { stopAndJoin(); }
  PartPool(const PartPool&) = delete;
  PartPool& operator=(const PartPool&) = delete;

  Result<> run();

 private:
  void addWorkers(int count);
  void work();
  std::optional<std::size_t> takePart();
  void fetchPart(std::size_t index);
  void recordFailure(Error error);
  void growOrRestart(ConnectionRamp& ramp, std::int64_t bytes);
  std::int64_t bytesDone() const;
  void report(std::int64_t done) const;
  void stopAndJoin();

  const RangeSource& source_;
  const std::vector<WindowPart>& parts_;
  std::int64_t all_ = 0;
  std::unique_ptr<std::atomic<std::int64_t>[]> done_;
  std::atomic<bool> paused_{false};
  // A part failed or the player cancelled: no part starts, and those under way end.
  std::atomic<bool> stop_{false};

  std::mutex mutex_;
  std::condition_variable workerEnded_;
  std::size_t nextPart_ = 0;          // guarded by mutex_
  int working_ = 0;                   // workers not yet ended; guarded by mutex_
  std::optional<Error> failure_;      // guarded by mutex_
  std::vector<std::thread> workers_;  // the calling thread's only
};

Result<> PartPool::run() {
  ConnectionRamp ramp(kMostConnectionsPerHost);
  addWorkers(1);
  std::int64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (workerEnded_.wait_for(lock, source_.timings.tick, [this] { return working_ == 0; })) {
        break;
      }
    }
    if (!stop_.load() && source_.cancelCheck && source_.cancelCheck()) stop_.store(true);
    paused_.store(source_.pauseCheck && source_.pauseCheck());
    const std::int64_t done = bytesDone();
    report(done);
    growOrRestart(ramp, std::max<std::int64_t>(done - seen, 0));
    seen = done;
  }
  stopAndJoin();

  // A part under way when the player cancelled gave the cancel as its error; with none under
  // way, the cancel is only the calling thread's.
  if (failure_) return std::unexpected(std::move(*failure_));
  if (nextPart_ < parts_.size()) return CancelledByUser();
  report(all_);
  return {};
}

void PartPool::growOrRestart(ConnectionRamp& ramp, std::int64_t bytes) {
  const auto now = Clock::now();
  std::size_t waiting = 0;
  int working = 0;
  {
    const std::lock_guard lock(mutex_);
    waiting = parts_.size() - nextPart_;
    working = working_;
  }
  // Paused, or nothing left to give a new connection: this stretch of time says nothing of what
  // one more connection would bring.
  if (paused_.load() || stop_.load() || waiting == 0) {
    ramp.restart(now);
    return;
  }
  const int wanted = ramp.observe(now, bytes, working);
  const auto mostNew = static_cast<int>(
      std::min<std::size_t>(waiting, static_cast<std::size_t>(kMostConnectionsPerHost)));
  addWorkers(std::min(wanted, mostNew));
}

void PartPool::addWorkers(int count) {
  for (int i = 0; i < count; ++i) {
    {
      const std::lock_guard lock(mutex_);
      ++working_;
    }
    try {
      workers_.emplace_back([this] { work(); });
    } catch (...) {
      const std::lock_guard lock(mutex_);
      --working_;
      throw;
    }
  }
}

void PartPool::work() {
  while (const auto index = takePart()) {
    try {
      fetchPart(*index);
    } catch (const std::exception& thrown) {
      recordFailure(
          Error(fmt::format("fetching bytes {}-{} failed: {}", parts_[*index].first,
                            parts_[*index].first + parts_[*index].length - 1, thrown.what())));
    }
  }
  const std::lock_guard lock(mutex_);
  --working_;
  workerEnded_.notify_all();
}

std::optional<std::size_t> PartPool::takePart() {
  const std::lock_guard lock(mutex_);
  if (stop_.load() || nextPart_ == parts_.size()) return std::nullopt;
  return nextPart_++;
}

void PartPool::fetchPart(std::size_t index) {
  const WindowPart& part = parts_[index];
  const ByteWindow window{static_cast<std::int64_t>(part.first),
                          static_cast<std::int64_t>(part.length), 0,
                          static_cast<std::int64_t>(source_.packageSize)};
  auto fetched = DownloadRangeWithRetry(
      source_.url, part.file, window, source_.retries,
      [this, index](std::int64_t done, std::int64_t, double) { done_[index].store(done); },
      [this] { return paused_.load(); }, [this] { return stop_.load(); }, source_.timings,
      source_.rateLimit);
  if (!fetched) {
    recordFailure(std::move(fetched.error()));
    return;
  }
  done_[index].store(static_cast<std::int64_t>(part.length));
}

// Only the first error counts: the parts it stopped end with a cancel of their own, which is not
// what went wrong. Those cancels are logged as the player's; the line before them says why.
void PartPool::recordFailure(Error error) {
  const std::lock_guard lock(mutex_);
  if (!failure_) {
    if (!stop_.load() && working_ > 1)
      logger::Warn("Stopping the other pieces of the package: {}", error.text());
    failure_ = std::move(error);
  }
  stop_.store(true);
}

std::int64_t PartPool::bytesDone() const {
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < parts_.size(); ++i) sum += done_[i].load();
  return sum;
}

void PartPool::report(std::int64_t done) const {
  if (!source_.progress) return;
  source_.progress(done, all_,
                   all_ > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(all_) : 0.0);
}

void PartPool::stopAndJoin() {
  stop_.store(true);
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

}  // namespace

std::uint64_t PieceBytesFor(std::uint64_t total) {
  return std::clamp(total / (kMostConnectionsPerHost * kPiecesPerConnection), kSmallestPiece,
                    kLargestPiece);
}

std::vector<WindowPart> CutIntoParts(const std::vector<ByteRange>& ranges,
                                     const fs::path& scratch) {
  std::uint64_t total = 0;
  for (const ByteRange& range : ranges) total += range.length;
  const std::uint64_t pieceBytes = PieceBytesFor(total);
  std::vector<WindowPart> parts;
  for (const ByteRange& range : ranges) {
    const std::uint64_t count =
        std::max<std::uint64_t>((range.length + pieceBytes - 1) / pieceBytes, 1);
    const std::uint64_t base = range.length / count;
    const std::uint64_t longer = range.length % count;  // the first ones take a byte more
    std::uint64_t first = range.first;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t length = base + (i < longer ? 1 : 0);
      parts.push_back({first, length, scratch / fmt::format("window-{}.part", parts.size())});
      first += length;
    }
  }
  return parts;
}

Result<> FetchPartsAtOnce(const RangeSource& source, const std::vector<WindowPart>& parts) {
  // A part file is continued by its window's own retries only: one an earlier run left may hold
  // another release's bytes.
  RemovePartFiles(parts);
  if (parts.empty()) return {};
  Result<> fetched = PartPool(source, parts).run();
  if (!fetched) RemovePartFiles(parts);
  return fetched;
}

void RemovePartFiles(const std::vector<WindowPart>& parts) {
  std::error_code ignored;
  for (const WindowPart& part : parts) fs::remove(part.file, ignored);
}

}  // namespace vm::updater
