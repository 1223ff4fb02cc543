#include "publish/chunked_entry.h"

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/inflate.h"
#include "base/parallel.h"

namespace vm::publish {
namespace fs = std::filesystem;
namespace {

// Chunks are gathered up to about this many bytes and deflated on a few threads at once.
constexpr std::size_t kBatchBytes = 8U << 20;
// The deflate window: how far back a chunk's matches reach into the bytes before it.
constexpr std::size_t kWindow = chunks::kHistoryBytes;
// A deflate stream's last block, empty (final bit, fixed codes, end of block): it ends the entry
// after the last chunk's full flush, and counts as that chunk's.
constexpr char kFinalEmptyBlock[] = {0x03, 0x00};

// One deflater per worker; its history is dropped before every chunk.
class Deflater {
 public:
  explicit Deflater(int level) {
    // Raw deflate, the widest window and the most memory, as the archive library deflates the
    // other entries, so that a chunked entry costs little more than a plain one.
    if (deflateInit2(&stream_, level, Z_DEFLATED, -MAX_WBITS, MAX_MEM_LEVEL, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      throw std::bad_alloc();
    }
  }
  ~Deflater() { deflateEnd(&stream_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // `history`: the bytes of the file just before the chunk (at most the window), which the
  // chunk's matches may refer to and a launcher holds when it inflates the chunk.
  Result<> compress(std::span<const unsigned char> history, std::span<const unsigned char> chunk,
                    std::string& out) {
    deflateReset(&stream_);
    if (!history.empty() &&
        deflateSetDictionary(&stream_, history.data(), static_cast<uInt>(history.size())) != Z_OK) {
      return fail("deflate failed");
    }
    out.resize(deflateBound(&stream_, chunk.size()) + 16);
    stream_.next_in = const_cast<unsigned char*>(chunk.data());
    stream_.avail_in = static_cast<uInt>(chunk.size());
    stream_.next_out = reinterpret_cast<unsigned char*>(out.data());
    stream_.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream_, Z_FULL_FLUSH) != Z_OK || stream_.avail_in != 0 ||
        stream_.avail_out == 0) {
      return fail("deflate failed");
    }
    out.resize(out.size() - stream_.avail_out);
    return {};
  }

 private:
  z_stream stream_{};
};

}  // namespace

struct ChunkedEntry::State {
  fs::path file;
  chunking::ChunkSizes sizes;
  int level;
  std::uint64_t size = 0;
  chunks::IndexedFile record;
  zip_error_t error{};

  // While the archive reads the source.
  UniqueFd fd;
  std::unique_ptr<chunking::FileChunker> chunker;
  std::vector<std::unique_ptr<Deflater>> deflaters;
  std::string pending;
  std::size_t pendingAt = 0;
  std::vector<unsigned char> history;
  std::uint32_t crc = 0;
  bool finished = false;
  std::string lastFailure;

  Result<> open() {
    auto opened = openForReading(file);
    if (!opened) return std::unexpected(opened.error());
    fd = std::move(*opened);
    chunker = std::make_unique<chunking::FileChunker>(fd, file.string(), sizes);
    deflaters.clear();
    for (unsigned i = 0; i < defaultWorkerCount(); ++i)
      deflaters.push_back(std::make_unique<Deflater>(level));
    record.chunks.clear();
    record.size = 0;
    record.compressedSize = 0;
    pending.clear();
    pendingAt = 0;
    history.clear();
    crc = 0;
    finished = false;
    return {};
  }

  // The next batch of chunks, deflated, onto `pending`.
  Result<> compressBatch() {
    // The batch begins with the window before its first chunk, kept from the batch before.
    std::vector<unsigned char> batch(history.begin(), history.end());
    const std::size_t historyBytes = batch.size();
    std::vector<std::pair<std::size_t, std::size_t>> cuts;
    bool atEnd = false;
    while (batch.size() - historyBytes < kBatchBytes) {
      auto chunk = chunker->next();
      if (!chunk) return std::unexpected(chunk.error());
      if (chunk->empty()) {
        atEnd = true;
        break;
      }
      cuts.emplace_back(batch.size(), chunk->size());
      batch.insert(batch.end(), chunk->begin(), chunk->end());
    }
    std::vector<std::string> compressed(cuts.size());
    std::vector<chunks::ChunkDigest> digests(cuts.size());
    auto done = forEachInOrder(
        cuts.size(), static_cast<unsigned>(deflaters.size()),
        [&](unsigned worker, std::size_t i, const Halt&) -> Result<> {
          const std::span<const unsigned char> bytes(batch.data() + cuts[i].first, cuts[i].second);
          const std::size_t back = std::min(cuts[i].first, kWindow);
          const std::span<const unsigned char> before(batch.data() + cuts[i].first - back, back);
          digests[i] = chunks::DigestOf(bytes);
          return deflaters[worker]->compress(before, bytes, compressed[i]);
        });
    if (!done) return std::unexpected(done.error());
    crc = crc32Update(crc, batch.data() + historyBytes, batch.size() - historyBytes);
    const std::size_t keep = std::min(batch.size(), kWindow);
    history.assign(batch.end() - static_cast<std::ptrdiff_t>(keep), batch.end());
    pending.erase(0, pendingAt);
    pendingAt = 0;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
      chunks::IndexedChunk chunk;
      chunk.offset = record.size;
      chunk.compressedOffset = record.compressedSize;
      chunk.length = static_cast<std::uint32_t>(cuts[i].second);
      chunk.compressedLength = static_cast<std::uint32_t>(compressed[i].size());
      chunk.digest = digests[i];
      record.size += chunk.length;
      record.compressedSize += chunk.compressedLength;
      record.chunks.push_back(chunk);
      pending += compressed[i];
    }
    if (atEnd) {
      pending.append(kFinalEmptyBlock, sizeof kFinalEmptyBlock);
      record.compressedSize += sizeof kFinalEmptyBlock;
      if (!record.chunks.empty()) record.chunks.back().compressedLength += sizeof kFinalEmptyBlock;
      finished = true;
    }
    return {};
  }

  zip_int64_t read(char* out, zip_uint64_t length) {
    zip_uint64_t given = 0;
    while (given < length) {
      if (pendingAt == pending.size()) {
        if (finished) break;
        if (auto batch = compressBatch(); !batch) {
          zip_error_set(&error, ZIP_ER_READ, EIO);
          lastFailure = batch.error().text();
          return -1;
        }
        continue;
      }
      const std::size_t piece = std::min<std::size_t>(pending.size() - pendingAt,
                                                      static_cast<std::size_t>(length - given));
      std::memcpy(out + given, pending.data() + pendingAt, piece);
      pendingAt += piece;
      given += piece;
    }
    return static_cast<zip_int64_t>(given);
  }
};

ChunkedEntry::ChunkedEntry(fs::path file, chunking::ChunkSizes sizes, int level)
    : state_(std::make_unique<State>()) {
  state_->file = std::move(file);
  state_->sizes = sizes;
  state_->level = level;
  state_->record.path = state_->file.string();
  zip_error_init(&state_->error);
}

ChunkedEntry::~ChunkedEntry() {
  zip_error_fini(&state_->error);
}

const chunks::IndexedFile& ChunkedEntry::record() const {
  return state_->record;
}

const std::string& ChunkedEntry::failure() const {
  return state_->lastFailure;
}

zip_source_t* ChunkedEntry::source(zip_t* archive) {
  std::error_code ec;
  state_->size = fs::file_size(state_->file, ec);
  if (ec) return nullptr;
  const auto callback = [](void* userdata, void* data, zip_uint64_t length,
                           zip_source_cmd_t command) -> zip_int64_t {
    auto& state = *static_cast<State*>(userdata);
    switch (command) {
      case ZIP_SOURCE_OPEN:
        if (auto opened = state.open(); !opened) {
          state.lastFailure = opened.error().text();
          zip_error_set(&state.error, ZIP_ER_OPEN, ENOENT);
          return -1;
        }
        return 0;
      case ZIP_SOURCE_READ:
        return state.read(static_cast<char*>(data), length);
      case ZIP_SOURCE_CLOSE:
        state.fd.reset();
        state.chunker.reset();
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* stat = static_cast<zip_stat_t*>(data);
        zip_stat_init(stat);
        stat->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD;
        stat->size = state.size;
        stat->comp_method = ZIP_CM_DEFLATE;
        if (state.finished) {
          stat->valid |= ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE;
          stat->crc = state.crc;
          stat->comp_size = state.record.compressedSize;
        }
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&state.error, data, length);
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
      default:
        zip_error_set(&state.error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  };
  return zip_source_function(archive, callback, state_.get());
}

}  // namespace vm::publish
