#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <limits>

#include "base/error.h"

namespace vm {

// The workers a job of independent pieces may use: the machine's cores, at most a few, so that
// memory stays bounded and the player's machine stays usable.
unsigned defaultWorkerCount() noexcept;

// Tells a piece of work whether an earlier piece has failed, so that it can stop early: its
// outcome no longer counts.
class Halt {
 public:
  Halt(const std::atomic<std::size_t>& firstFailure, std::size_t index) noexcept
      : firstFailure_(firstFailure), index_(index) {}
  bool requested() const noexcept { return firstFailure_.load(std::memory_order_relaxed) < index_; }

 private:
  const std::atomic<std::size_t>& firstFailure_;
  std::size_t index_;
};

// One piece: `worker` (below the worker count) names the thread's own state, `index` the piece.
using PieceOfWork = std::function<Result<>(unsigned worker, std::size_t index, const Halt& halt)>;

// Runs the pieces 0 .. count-1 on up to `workers` threads (the caller's among them), handing
// them out in order. After a failure no later piece starts and those under way are asked to
// halt, while earlier ones run to their end: the failure returned is the one of the lowest
// index, the same that a run one piece after the other would have met first.
Result<> forEachInOrder(std::size_t count, unsigned workers, const PieceOfWork& work);

}  // namespace vm
