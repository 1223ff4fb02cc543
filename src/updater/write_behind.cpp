/*
 * Computes the checksums of a download behind the thread that writes it. The caller's bytes gather
 * in `filling_`, pass as pieces through a bounded queue to the digest thread, and end up in one
 * running SHA-256 and a CRC-32 per chunk; a second thread hands the CRCs of whole chunks to the
 * caller's record function. One mutex and one condition variable serve all waits, so each wait
 * tests its own condition. Both threads release the lock for their slow work and raise a flag
 * first, which is how `drain` tells idle from busy.
 */
#include "updater/write_behind.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/files.h"

#include "base/inflate.h"

namespace vm::updater {
namespace {

// Bytes are handed to the digest thread in pieces of this size, a few pieces at most: the memory
// stays the same whatever the size of the file.
constexpr std::size_t kPieceBytes = 256 * 1024;
constexpr std::size_t kMostQueued = 8;

}  // namespace

// The threads are the last members declared, so everything they use is built before they start.
WriteBehind::WriteBehind()
    : digest_(std::in_place),
      digestThread_([this] { digestPieces(); }),
      recordThread_([this] { recordWhenAsked(); }) {}

WriteBehind::~WriteBehind() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  digestThread_.join();
  recordThread_.join();
}

// The first failure is kept for good: `restart` does not clear it, so later calls that return a
// Result report it again.
Result<> WriteBehind::failureLocked() const {
  if (failure_) return std::unexpected(*failure_);
  return {};
}

void WriteBehind::handOverLocked(std::unique_lock<std::mutex>& lock) {
  if (filling_.empty()) return;
  // The wait releases the mutex, which lets the digest thread take a piece and make room.
  changed_.wait(lock, [this] { return queue_.size() < kMostQueued; });
  queue_.push_back(Piece{.bytes = std::move(filling_)});
  filling_ = {};
  // A spare buffer still has its capacity, so a steady download stops allocating.
  if (!spare_.empty()) {
    filling_ = std::move(spare_.back());
    spare_.pop_back();
  }
  changed_.notify_all();
}

Result<> WriteBehind::add(const char* data, std::size_t size) {
  std::unique_lock lock(mutex_);
  while (size > 0) {
    if (filling_.capacity() < kPieceBytes) filling_.reserve(kPieceBytes);
    // With nothing gathered yet, 600 KiB makes two full pieces of 256 KiB and leaves 88 KiB in
    // `filling_`.
    const std::size_t taken = std::min(kPieceBytes - filling_.size(), size);
    filling_.insert(filling_.end(), data, data + taken);
    data += taken;
    size -= taken;
    if (filling_.size() == kPieceBytes) handOverLocked(lock);
  }
  return failureLocked();
}

Result<> WriteBehind::addFromFile(int fd, std::int64_t offset, std::int64_t length) {
  std::unique_lock lock(mutex_);
  // What is in memory comes first: it lies before.
  handOverLocked(lock);
  // The hand-over may just have taken the last free place, so room is awaited again.
  changed_.wait(lock, [this] { return queue_.size() < kMostQueued; });
  queue_.push_back(Piece{.bytes = {}, .fd = fd, .offset = offset, .length = length});
  changed_.notify_all();
  return failureLocked();
}

Result<> WriteBehind::recordUpTo(std::int64_t written, Record record, bool evenWithoutChunks) {
  std::unique_lock lock(mutex_);
  // The bytes must reach the digest thread for their chunks to be known.
  handOverLocked(lock);
  // A request made while another waits or runs is dropped without an error; a later one covers its
  // chunks too, since a record starts at the first chunk.
  if (!recordWanted_ && !recording_) {
    recordWanted_ = RecordTask{written, std::move(record), evenWithoutChunks};
    changed_.notify_all();
  }
  return failureLocked();
}

Result<> WriteBehind::drain() {
  std::unique_lock lock(mutex_);
  handOverLocked(lock);
  // An empty queue is not enough: the last piece may have been taken out and still be in the
  // digest.
  changed_.wait(lock,
                [this] { return queue_.empty() && !digesting_ && !recordWanted_ && !recording_; });
  return failureLocked();
}

Result<> WriteBehind::restart() {
  if (auto drained = drain(); !drained) return drained;
  const std::lock_guard lock(mutex_);
  digest_.emplace();
  chunkCrc_ = 0;
  chunkFill_ = 0;
  wholeChunkCrcs_.clear();
  return {};
}

std::vector<std::uint32_t> WriteBehind::chunkCrcs() {
  (void)drain();
  const std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> crcs = wholeChunkCrcs_;
  // After 20 MiB this gives two whole chunks and a last one of 4 MiB.
  if (chunkFill_ > 0) crcs.push_back(chunkCrc_);
  return crcs;
}

std::string WriteBehind::digestHex() {
  (void)drain();
  const std::lock_guard lock(mutex_);
  return digest_->finishHex();
}

void WriteBehind::digestPieces() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Tested before the queue is looked at, so pieces still waiting are dropped.
    if (stopping_) return;
    Piece piece = std::move(queue_.front());
    queue_.pop_front();
    digesting_ = true;
    changed_.notify_all();
    lock.unlock();
    std::vector<std::uint32_t> finished;
    Result<> digested;
    if (piece.fd < 0) {
      digested = digestBytes(piece.bytes.data(), piece.bytes.size(), finished);
    } else {
      std::vector<char> block(kPieceBytes);
      for (std::int64_t at = 0; at < piece.length && digested;) {
        const auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(piece.length - at, static_cast<std::int64_t>(kPieceBytes)));
        // `pread` leaves the descriptor's own position alone, and a short read only advances `at`
        // by what arrived.
        const ssize_t got = ::pread(piece.fd, block.data(), want, piece.offset + at);
        if (got <= 0) {
          digested = std::unexpected(got < 0 ? systemError("read", "the download", errno)
                                             : Error("read the download: the file ends early"));
          break;
        }
        digested = digestBytes(block.data(), static_cast<std::size_t>(got), finished);
        at += got;
      }
    }
    lock.lock();
    wholeChunkCrcs_.insert(wholeChunkCrcs_.end(), finished.begin(), finished.end());
    if (!digested && !failure_) failure_ = std::move(digested.error());
    if (piece.fd < 0 && spare_.size() < kMostQueued) {
      piece.bytes.clear();
      spare_.push_back(std::move(piece.bytes));
    }
    digesting_ = false;
    changed_.notify_all();
  }
}

Result<> WriteBehind::digestBytes(const char* data, std::size_t size,
                                  std::vector<std::uint32_t>& finished) {
  digest_->update(data, size);
  for (std::size_t at = 0; at < size;) {
    // Chunks need not end where pieces do: with 100 KiB missing from a chunk, a piece of 256 KiB
    // finishes it and puts 156 KiB into the next.
    const auto taken = static_cast<std::size_t>(std::min<std::int64_t>(
        kJournalChunkBytes - chunkFill_, static_cast<std::int64_t>(size - at)));
    chunkCrc_ = crc32Update(chunkCrc_, data + at, taken);
    chunkFill_ += static_cast<std::int64_t>(taken);
    at += taken;
    if (chunkFill_ == kJournalChunkBytes) {
      finished.push_back(chunkCrc_);
      chunkCrc_ = 0;
      chunkFill_ = 0;
    }
  }
  return {};
}

void WriteBehind::recordWhenAsked() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || recordWanted_.has_value(); });
    if (stopping_) return;
    RecordTask task = std::move(*recordWanted_);
    recordWanted_.reset();
    // Only chunks both digested and written count: with 20 MiB written and one chunk digested, 8
    // MiB are recorded.
    const auto chunks = std::min<std::size_t>(
        wholeChunkCrcs_.size(), static_cast<std::size_t>(task.written / kJournalChunkBytes));
    // After a failure nothing more is claimed; nor is anything new when no chunk is whole yet.
    if (failure_ || (chunks == 0 && !task.evenWithoutChunks)) {
      // Clearing the request may be what `drain` waits for.
      changed_.notify_all();
      continue;
    }
    // A copy, because the digest thread may extend the list while the record is made.
    std::vector<std::uint32_t> crcs(wholeChunkCrcs_.begin(),
                                    wholeChunkCrcs_.begin() + static_cast<std::ptrdiff_t>(chunks));
    recording_ = true;
    lock.unlock();
    auto recorded =
        task.record(static_cast<std::int64_t>(chunks) * kJournalChunkBytes, std::move(crcs));
    lock.lock();
    if (!recorded && !failure_) failure_ = std::move(recorded.error());
    recording_ = false;
    changed_.notify_all();
  }
}

}  // namespace vm::updater
