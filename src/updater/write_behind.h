#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/sha256.h"

namespace vm::updater {

// A download's file is checked in chunks of this size: the transfer journal keeps each chunk's
// CRC-32, so that a later run keeps only the bytes that are still what arrived.
inline constexpr std::int64_t kJournalChunkBytes = 8 * 1024 * 1024;

// The work that follows a download's writes, done on threads of their own so that the receiving
// thread only writes: the SHA-256 of every byte in order, each chunk's CRC-32, and the updates of
// the transfer journal that record them.
class WriteBehind {
 public:
  // Records, on the journal thread, that the file's first `bytes` are in the file with the CRC-32s
  // of their chunks (the last one may be short).
  using Record = std::function<Result<>(std::int64_t bytes, std::vector<std::uint32_t> chunkCrcs)>;

  WriteBehind();
  ~WriteBehind();  // what is still queued is dropped
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Starts over at the file's first byte, once everything queued before is done.
  Result<> restart();
  // Queues the file's next bytes (copied); waits while the queue is full. Fails with the first
  // failure of a record.
  Result<> add(const char* data, std::size_t size);
  // Queues the file's next `length` bytes as they lie in the open file `fd` from `offset`: they
  // are read there, once, by the digest thread (bytes fetched ahead of the digest, by another
  // connection). `fd` must stay open until drained.
  Result<> addFromFile(int fd, std::int64_t offset, std::int64_t length);
  // Asks for the whole chunks among the first `written` bytes (all of them in the file, none left
  // in a buffer) to be recorded once digested, unless a record is under way.
  // With `evenWithoutChunks`, the record is made even when no chunk is whole yet (it may record
  // other things than the chunks).
  Result<> recordUpTo(std::int64_t written, Record record, bool evenWithoutChunks = false);
  // Waits until everything queued is done; the first failure of a record.
  Result<> drain();
  // Drains, then: the CRC-32 of every chunk added, the last one possibly short.
  std::vector<std::uint32_t> chunkCrcs();
  // Drains, then: the digest of every byte added since the last restart.
  std::string digestHex();

 private:
  struct RecordTask {
    std::int64_t written = 0;
    Record record;
    bool evenWithoutChunks = false;
  };
  // Bytes of the file in memory, or a stretch of it to read from the disk.
  struct Piece {
    std::vector<char> bytes;
    int fd = -1;
    std::int64_t offset = 0;
    std::int64_t length = 0;
  };
  Result<> digestBytes(const char* data, std::size_t size, std::vector<std::uint32_t>& finished);

  void digestPieces();
  void recordWhenAsked();
  void handOverLocked(std::unique_lock<std::mutex>& lock);
  Result<> failureLocked() const;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece> queue_;
  std::vector<std::vector<char>> spare_;
  std::vector<char> filling_;
  // Owned by the digest thread while it digests; by the others once drained.
  std::optional<Sha256> digest_;
  std::uint32_t chunkCrc_ = 0;
  std::int64_t chunkFill_ = 0;
  std::vector<std::uint32_t> wholeChunkCrcs_;  // guarded by the mutex
  // The one record waiting to be made; one that waits on the disk holds up neither the digest
  // nor the transfer.
  std::optional<RecordTask> recordWanted_;
  std::optional<Error> failure_;
  bool digesting_ = false;
  bool recording_ = false;
  bool stopping_ = false;
  std::thread digestThread_;
  std::thread recordThread_;
};

}  // namespace vm::updater
