/*
 * Spreads numbered pieces of work over a few threads. A shared counter hands out the indexes, and
 * a shared lowest failed index decides which pieces still start and which failure is returned. The
 * caller's thread works as worker 0 and joins the others before the failure is read.
 */
#include "base/parallel.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace vm {
namespace {

constexpr unsigned kMostWorkers = 4;
// Above every index handed to a piece, so until a failure is noted neither the start check nor a
// Halt stops one.
constexpr std::size_t kNoFailure = std::numeric_limits<std::size_t>::max();

}  // namespace

unsigned defaultWorkerCount() noexcept {
  // hardware_concurrency may answer 0 when the number is unknown; the clamp turns that into 1.
  return std::clamp(std::thread::hardware_concurrency(), 1U, kMostWorkers);
}

Result<> forEachInOrder(std::size_t count, unsigned workers, const PieceOfWork& work) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> firstFailure{kNoFailure};
  std::mutex mutex;
  std::optional<Error> failure;

  const auto noteFailure = [&](std::size_t index, Error error) {
    const std::lock_guard lock(mutex);
    // Failures can arrive out of order: with 7 noted, 3 replaces it, while a later 9 is dropped.
    if (index >= firstFailure.load()) return;
    firstFailure.store(index);
    failure = std::move(error);
  };
  const auto run = [&](unsigned worker) {
    for (;;) {
      const std::size_t index = next.fetch_add(1);
      if (index >= count || index > firstFailure.load()) return;
      const Halt halt(firstFailure, index);
      Result<> outcome;
      try {
        outcome = work(worker, index, halt);
      } catch (const std::exception& e) {  // only for want of memory
        outcome = fail(e.what());
      }
      if (!outcome && !halt.requested()) noteFailure(index, std::move(outcome.error()));
    }
  };

  // With a count of 0 this is 0: no thread is added and run(0) returns at once.
  const auto wanted = static_cast<unsigned>(std::min<std::size_t>(std::max(workers, 1U), count));
  std::vector<std::thread> threads;
  for (unsigned worker = 1; worker < wanted; ++worker) {
    try {
      threads.emplace_back(run, worker);
    } catch (const std::system_error&) {
      break;  // fewer threads do the same work
    }
  }
  run(0);
  for (std::thread& thread : threads) thread.join();
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace vm
