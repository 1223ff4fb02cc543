#include "updater/download_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>
#include <random>
#include <system_error>
#include <utility>

#include "base/curl_support.h"
#include "base/files.h"
#include "base/inflate.h"
#include "base/text.h"
#include "base/transfer_guard.h"
#include "base/transport.h"
#include "updater/download.h"
#include "updater/write_behind.h"

namespace vm::updater {

namespace {

namespace fs = std::filesystem;

constexpr long kReceiveBufferBytes = 512 * 1024;
// The transfer thread sleeps at most this long when nothing happens; stop and pause wake it early.
constexpr int kIdleWaitMs = 1000;
// With a journal, the journal is brought up to date whenever this many bytes have arrived since
// the last time: a crash loses little more than this much.
constexpr std::int64_t kCheckpointBytes = kJournalChunkBytes;

struct CurlEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, CurlEasyDeleter>;
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

std::optional<std::int64_t> parseCount(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// "bytes <first>-<last>/<complete length or *>"
struct ContentRange {
  std::int64_t first = 0;
  std::optional<std::int64_t> completeLength;
};

std::optional<ContentRange> parseContentRange(std::string_view value) {
  if (!startsWithNoCase(value, "bytes ")) return std::nullopt;
  value.remove_prefix(6);
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) {
    return std::nullopt;
  }
  auto first = parseCount(value.substr(0, dash));
  if (!first) return std::nullopt;
  return ContentRange{*first, parseCount(value.substr(slash + 1))};
}

// Names this run of the program in the journals it writes.
const std::string& thisRun() {
  static const std::string id = [] {
    std::random_device source;
    return fmt::format("{:08x}{:08x}{:08x}{:08x}", source(), source(), source(), source());
  }();
  return id;
}

bool isSuccessStatus(long status) {
  return status >= 200 && status <= 299;
}

// The connection went away in the middle of a body: worth asking for the rest after a pause.
bool isDroppedConnection(CURLcode code) {
  return code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
         code == CURLE_GOT_NOTHING;
}

// The flags a transfer shares with its owner.
struct Controls {
  std::atomic<std::int64_t>& received;
  std::atomic<std::int64_t>& resumed;
  std::atomic<std::int64_t>& total;
  const std::atomic<bool>& pauseWanted;
  const std::atomic<bool>& stopWanted;
};

// Fetches one file into its destination, possibly over several requests (a restart after a
// refused range, a continuation after a pause outlived the connection). Runs on the transfer's
// thread only.
class Session {
 public:
  Session(CURLM* multi, const std::string& url, fs::path destination, http::SizeCap cap,
          std::optional<Resumable> resumable, std::optional<ByteWindow> window,
          const std::string& userAgent, Controls controls)
      : multi_(multi),
        url_(url),
        destination_(std::move(destination)),
        cap_(cap),
        resumable_(std::move(resumable)),
        window_(window),
        userAgent_(userAgent),
        controls_(controls) {}

  Result<> run();
  // The SHA-256 of the whole file, once run() has succeeded.
  std::string digest() { return behind_.digestHex(); }

 private:
  struct Response {
    long status = 0;
    bool decided = false;  // what to do with the body has been settled
    bool keepBody = true;  // false: the answer is not for the file (a refused range); it is ended
    bool acceptRangesHeader = false;
    std::optional<ContentRange> contentRange;
    std::string etag;
    std::string lastModified;
  };

  Result<> runRequests();
  Result<> openFile();
  Result<> takeOverJournal(std::int64_t& size);
  Result<> keepOnly(std::int64_t agreeing, std::int64_t& size);
  Result<> digestKeptBytes(std::int64_t& size);
  Result<> keepWindowPart(std::int64_t& size);
  Result<bool> decideWindowBody(std::int64_t length);
  Result<> checkpoint();
  Result<> checkpointBehind();
  Result<> recordValidator(std::int64_t total);
  bool sameValidatorAsJournal() const;
  void configure(CURL* easy);
  CURLcode perform(CURL* easy);
  Result<> startOver();
  Result<bool> decideBody(CURL* easy);
  void applyPause(CURL* easy);
  Error transportError(CURL* easy, CURLcode code) const;
  std::int64_t position() const { return controls_.resumed.load() + controls_.received.load(); }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* self);
  std::size_t header(std::string_view line);
  std::size_t write(const char* data, std::size_t bytes);

  CURLM* multi_;
  const std::string& url_;
  fs::path destination_;
  http::SizeCap cap_;
  std::optional<Resumable> resumable_;
  std::optional<ByteWindow> window_;
  const std::string& userAgent_;
  Controls controls_;

  TransferJournal journal_;
  std::int64_t checkpointedAt_ = 0;
  std::string ifRange_;  // the validator a continuation is guarded with; empty: none
  std::unique_ptr<curl_slist, HeaderListDeleter> requestHeaders_;
  FileHandle file_;
  // Digests every byte as it goes into the file, after the bytes kept from before, so that the
  // file's digest is known the moment it is whole, and keeps the journal up to date behind the
  // transfer.
  WriteBehind behind_;
  CURL* easy_ = nullptr;
  std::int64_t requestedFrom_ = 0;
  Response response_;
  bool serverAcceptsRanges_ = false;
  bool pausedNow_ = false;
  bool pausedDuringRequest_ = false;
  std::optional<Error> failure_;  // set by a callback that aborted the transfer
  char curlMessage_[CURL_ERROR_SIZE] = {};
};

Result<> Session::openFile() {
  // "r+b" keeps a partial file from an earlier attempt; "w+b" creates one when there is none.
  std::FILE* file = std::fopen(destination_.c_str(), "r+b");
  if (file == nullptr && errno == ENOENT) file = std::fopen(destination_.c_str(), "w+b");
  if (file == nullptr) return std::unexpected(systemError("open", destination_.string(), errno));
  file_.reset(file);
  if (std::fseek(file, 0, SEEK_END) != 0) {
    return std::unexpected(systemError("seek", destination_.string(), errno));
  }
  std::int64_t size = std::ftell(file);
  if (size < 0) return std::unexpected(systemError("seek", destination_.string(), errno));
  if (resumable_) {
    if (auto taken = takeOverJournal(size); !taken) return taken;
  }
  if (window_) {
    if (auto kept = keepWindowPart(size); !kept) return kept;
    // A window's bytes are checked by the files they unpack to, not by a digest of the package.
    if (auto restarted = behind_.restart(); !restarted) return restarted;
  } else if (auto digested = digestKeptBytes(size); !digested) {
    return digested;
  }
  controls_.resumed.store(size);
  controls_.received.store(0);
  checkpointedAt_ = size;
  return {};
}

// Keeps of the partial file only what its journal vouches for: the bytes known to be on the disk,
// of this very file, with a validator the server can confirm. Anything else starts over.
Result<> Session::takeOverJournal(std::int64_t& size) {
  const std::optional<TransferJournal> found = TransferJournal::load(resumable_->journal);
  const bool vouched = found && (!found->rangeValidator().empty() || found->writer == thisRun());
  const bool continuable =
      vouched && found->sha256 == resumable_->sha256 && found->safeBytes <= size;
  const std::int64_t kept = continuable ? found->safeBytes : 0;
  if (kept != size) {
    auto cut = truncateStream(file_.get(), static_cast<std::uint64_t>(kept), destination_.string());
    if (!cut) return cut;
    size = kept;
  }
  if (continuable) {
    journal_ = *found;
    journal_.url = url_;
    journal_.writer = thisRun();
    ifRange_ = kept > 0 ? journal_.rangeValidator() : "";
    return {};
  }
  journal_ = TransferJournal{url_, resumable_->sha256, "", "", 0, 0, thisRun(), {}};
  return journal_.save(resumable_->journal);
}

// The bytes an earlier attempt left are read once, here, and checked chunk by chunk against the
// CRC-32s its journal recorded: a crash of the machine can have lost or garbled what was written
// but not yet on the disk. All other bytes are digested as they arrive.
Result<> Session::digestKeptBytes(std::int64_t& size) {
  if (auto restarted = behind_.restart(); !restarted) return restarted;
  if (size == 0) return {};
  // A journal of an earlier version has no CRC-32s; its bytes were flushed before they counted.
  const std::vector<std::uint32_t>& crcs = journal_.chunkCrcs;
  const bool checked = resumable_ && !crcs.empty();
  const auto chunks =
      static_cast<std::size_t>((size + kJournalChunkBytes - 1) / kJournalChunkBytes);
  if (checked && crcs.size() != chunks) return keepOnly(0, size);  // a journal that does not add up
  auto kept = openForReading(destination_);
  if (!kept) return std::unexpected(std::move(kept.error()));
  std::vector<char> block(kReceiveBufferBytes);
  std::uint32_t crc = 0;
  for (std::int64_t at = 0; at < size;) {
    // Gigabytes may be kept: a cancel must not wait for all of them to be read.
    if (controls_.stopWanted.load()) return fail(http::kCancelled, "transfer stopped");
    const std::int64_t chunkEnd =
        std::min(size, (at / kJournalChunkBytes + 1) * kJournalChunkBytes);
    const auto want =
        static_cast<std::size_t>(std::min<std::int64_t>(chunkEnd - at, std::ssize(block)));
    auto got = readSomeAt(*kept, static_cast<std::uint64_t>(at), std::span(block).first(want),
                          destination_.string());
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return fail(fmt::format("read {}: the file ends early", destination_.string()));
    if (auto added = behind_.add(block.data(), *got); !added) return added;
    crc = crc32Update(crc, block.data(), *got);
    at += static_cast<std::int64_t>(*got);
    if (checked && at == chunkEnd) {
      const auto chunk = static_cast<std::size_t>((at - 1) / kJournalChunkBytes);
      if (crc != crcs[chunk])
        return keepOnly(static_cast<std::int64_t>(chunk) * kJournalChunkBytes, size);
      crc = 0;
    }
  }
  return {};
}

// Cuts the kept bytes back to the first `agreeing` (whole chunks), then digests those again.
Result<> Session::keepOnly(std::int64_t agreeing, std::int64_t& size) {
  auto cut =
      truncateStream(file_.get(), static_cast<std::uint64_t>(agreeing), destination_.string());
  if (!cut) return cut;
  journal_.safeBytes = agreeing;
  journal_.chunkCrcs.resize(static_cast<std::size_t>(agreeing / kJournalChunkBytes));
  if (agreeing == 0) ifRange_.clear();
  size = agreeing;
  return digestKeptBytes(size);
}

// Of a window, what an earlier attempt left of its own part is continued; anything past it goes.
Result<> Session::keepWindowPart(std::int64_t& size) {
  const std::int64_t kept =
      std::clamp<std::int64_t>(size - window_->fileOffset, 0, window_->length);
  auto cut = truncateStream(file_.get(), static_cast<std::uint64_t>(window_->fileOffset + kept),
                            destination_.string());
  if (!cut) return cut;
  size = kept;
  return {};
}

// Records what has arrived in the journal, with the CRC-32 of each chunk: a later run keeps of it
// only what still agrees, whatever a crash of the machine lost before the system wrote it out.
Result<> Session::checkpoint() {
  if (auto drained = behind_.drain(); !drained) return drained;
  if (std::fflush(file_.get()) != 0) {
    return std::unexpected(systemError("write", destination_.string(), errno));
  }
  journal_.safeBytes = position();
  journal_.chunkCrcs = behind_.chunkCrcs();
  checkpointedAt_ = journal_.safeBytes;
  return journal_.save(resumable_->journal);
}

// The same while the transfer goes on, for the whole chunks written so far: the journal's update
// follows on the write-behind's thread once they are digested, and the next one is asked for only
// once it is done.
Result<> Session::checkpointBehind() {
  if (std::fflush(file_.get()) != 0) {
    return std::unexpected(systemError("write", destination_.string(), errno));
  }
  checkpointedAt_ = position();
  return behind_.recordUpTo(checkpointedAt_,
                            [this](std::int64_t bytes, std::vector<std::uint32_t> crcs) {
                              journal_.safeBytes = bytes;
                              journal_.chunkCrcs = std::move(crcs);
                              return journal_.save(resumable_->journal);
                            });
}

// A continuation whose answer names other bytes than the journal's (a server that ignored
// If-Range) must not be appended.
bool Session::sameValidatorAsJournal() const {
  if (!journal_.etag.empty() && !response_.etag.empty()) return journal_.etag == response_.etag;
  if (!journal_.lastModified.empty() && !response_.lastModified.empty()) {
    return journal_.lastModified == response_.lastModified;
  }
  return true;
}

Result<> Session::recordValidator(std::int64_t total) {
  if (auto drained = behind_.drain(); !drained) return drained;
  journal_.etag = response_.etag;
  journal_.lastModified = response_.lastModified;
  journal_.totalBytes = total;
  journal_.safeBytes = requestedFrom_;
  ifRange_ = journal_.rangeValidator();
  return journal_.save(resumable_->journal);
}

void Session::configure(CURL* easy) {
  curl_easy_reset(easy);
  http::prepareRequest(easy, url_,
                       {.connectLimit = {}, .overallLimit = {}, .userAgent = userAgent_});
  // One connection per file: pausing it holds the sender through TCP flow control, which
  // multiplexed streams would not.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, curlMessage_);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Session::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Session::onWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  requestedFrom_ = position();
  const std::string range = window_ ? fmt::format("{}-{}", window_->first + requestedFrom_,
                                                  window_->first + window_->length - 1)
                                    : fmt::format("{}-", requestedFrom_);
  curl_easy_setopt(easy, CURLOPT_RANGE, requestedFrom_ > 0 || window_ ? range.c_str() : nullptr);
  requestHeaders_.reset();
  if (requestedFrom_ > 0 && !ifRange_.empty()) {
    const std::string header = "If-Range: " + ifRange_;
    requestHeaders_.reset(curl_slist_append(nullptr, header.c_str()));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, requestHeaders_.get());
}

Result<> Session::run() {
  if (auto opened = openFile(); !opened) return opened;
  if (resumable_ && journal_.isComplete() && position() == journal_.totalBytes) {
    controls_.total.store(journal_.totalBytes);
    return {};
  }
  if (window_ && position() == window_->length) {
    controls_.total.store(window_->length);
    return {};
  }
  Result<> outcome = runRequests();
  if (resumable_) {
    // Whatever ended the transfer, the next one continues from what is on the disk now.
    if (Result<> saved = checkpoint(); !saved && outcome) return saved;
  }
  return outcome;
}

Result<> Session::runRequests() {
  EasyHandle easy(curl_easy_init());
  if (!easy) return fail("failed to set up the transfer");
  easy_ = easy.get();
  bool startedOver = false;
  for (;;) {
    configure(easy.get());
    response_ = {};
    pausedDuringRequest_ = false;
    curlMessage_[0] = '\0';
    const CURLcode code = perform(easy.get());
    if (controls_.stopWanted.load()) return fail("transfer stopped");
    if (failure_) return std::unexpected(*failure_);

    if (code == CURLE_OK && !response_.decided) {
      // A body-less answer: the write callback never ran.
      auto keep = decideBody(easy.get());
      if (!keep) return std::unexpected(keep.error());
      response_.keepBody = *keep;
    }
    if (response_.decided && !response_.keepBody) {
      // The server refused the range, or sent part of another file (the write callback ended
      // that answer at its first bytes); ask once more for the whole file.
      if (startedOver) return failf("server refused the range request twice");
      startedOver = true;
      if (auto cleared = startOver(); !cleared) return cleared;
      continue;
    }
    if (code == CURLE_OK) {
      if (std::fflush(file_.get()) != 0) {
        return std::unexpected(systemError("write", destination_.string(), errno));
      }
      if (window_ && position() != window_->length) {
        return failf("server sent {} of the {} bytes asked for", position(), window_->length);
      }
      return {};
    }
    if (pausedDuringRequest_ && serverAcceptsRanges_ && isDroppedConnection(code)) {
      // The connection did not outlive the pause; continue where the file ends.
      if (std::fflush(file_.get()) != 0) {
        return std::unexpected(systemError("write", destination_.string(), errno));
      }
      continue;
    }
    return std::unexpected(transportError(easy.get(), code));
  }
}

CURLcode Session::perform(CURL* easy) {
  pausedNow_ = false;
  curl_multi_add_handle(multi_, easy);
  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    if (controls_.stopWanted.load()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    applyPause(easy);
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        result = message->data.result;
        finished = true;
      }
    }
    if (!finished && running == 0) break;
    if (!finished) curl_multi_poll(multi_, nullptr, 0, kIdleWaitMs, nullptr);
  }
  curl_multi_remove_handle(multi_, easy);
  return result;
}

void Session::applyPause(CURL* easy) {
  const bool wanted = controls_.pauseWanted.load();
  if (wanted == pausedNow_) return;
  pausedNow_ = wanted;
  if (wanted) pausedDuringRequest_ = true;
  // Resuming may hand held-back data to the write callback from inside this call.
  curl_easy_pause(easy, wanted ? CURLPAUSE_RECV : CURLPAUSE_CONT);
}

Result<> Session::startOver() {
  if (auto restarted = behind_.restart(); !restarted) return restarted;
  if (auto cut = truncateStream(file_.get(), 0, destination_.string()); !cut) return cut;
  controls_.resumed.store(0);
  controls_.received.store(0);
  controls_.total.store(0);
  checkpointedAt_ = 0;
  ifRange_.clear();
  return {};
}

// Settles, once the final answer's headers are in, whether its body goes into the file.
Result<bool> Session::decideBody(CURL* easy) {
  response_.decided = true;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  response_.status = status;
  curl_off_t length = -1;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);

  if (window_) return decideWindowBody(length);
  if (status == 416 && requestedFrom_ > 0) return false;
  if (!isSuccessStatus(status)) return std::unexpected(http::statusError(status));

  if (status == 206) {
    serverAcceptsRanges_ = true;
    const auto& range = response_.contentRange;
    if (!range || range->first != requestedFrom_) {
      return failf("server sent a range other than the one asked for (from byte {})",
                   requestedFrom_);
    }
    std::int64_t total = range->completeLength.value_or(length >= 0 ? requestedFrom_ + length : 0);
    if (auto fits = cap_.checkAnnounced(total); !fits) return std::unexpected(fits.error());
    if (resumable_) {
      // Other bytes than the journal's: drop this body and fetch the whole file anew.
      if (!sameValidatorAsJournal()) return false;
      if (auto recorded = recordValidator(total); !recorded) {
        return std::unexpected(recorded.error());
      }
    }
    controls_.total.store(total);
    return true;
  }

  serverAcceptsRanges_ = serverAcceptsRanges_ || response_.acceptRangesHeader;
  if (requestedFrom_ > 0) {
    // The whole body came instead of the rest: never append it to what is there.
    if (auto cleared = startOver(); !cleared) return std::unexpected(cleared.error());
    requestedFrom_ = 0;
  }
  if (auto fits = cap_.checkAnnounced(length); !fits) return std::unexpected(fits.error());
  controls_.total.store(length >= 0 ? length : 0);
  if (resumable_) {
    if (auto recorded = recordValidator(length >= 0 ? length : 0); !recorded) {
      return std::unexpected(recorded.error());
    }
  }
  return true;
}

// A window takes exactly the range it asked for, from the file it expects, or nothing.
Result<bool> Session::decideWindowBody(std::int64_t length) {
  const std::int64_t first = window_->first + requestedFrom_;
  const std::int64_t asked = window_->length - requestedFrom_;
  const auto& range = response_.contentRange;
  if (response_.status != 206) {
    return fail(kRangeRefused,
                fmt::format("server answered a range request with status {}", response_.status));
  }
  if (!range || range->first != first || (length >= 0 && length != asked)) {
    return fail(kRangeRefused,
                fmt::format("server sent a range other than the {} bytes from byte {} asked for",
                            asked, first));
  }
  if (window_->wholeSize > 0 && range->completeLength &&
      *range->completeLength != window_->wholeSize) {
    return fail(kRangeRefused, fmt::format("the file on the server has {} bytes, not {}",
                                           *range->completeLength, window_->wholeSize));
  }
  serverAcceptsRanges_ = true;
  controls_.total.store(window_->length);
  return true;
}

std::size_t Session::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  return static_cast<Session*>(self)->header(std::string_view(data, size * count));
}

std::size_t Session::header(std::string_view line) {
  if (startsWithNoCase(line, "http/")) {
    response_ = {};  // a new answer begins (after a redirect or an interim answer)
  } else if (startsWithNoCase(line, "content-range:")) {
    response_.contentRange = parseContentRange(trimSpace(line.substr(14)));
  } else if (startsWithNoCase(line, "accept-ranges:")) {
    response_.acceptRangesHeader = trimSpace(line.substr(14)) == "bytes";
  } else if (startsWithNoCase(line, "etag:")) {
    response_.etag = std::string(trimSpace(line.substr(5)));
  } else if (startsWithNoCase(line, "last-modified:")) {
    response_.lastModified = std::string(trimSpace(line.substr(14)));
  }
  return line.size();
}

std::size_t Session::onWrite(char* data, std::size_t size, std::size_t count, void* self) {
  return static_cast<Session*>(self)->write(data, size * count);
}

std::size_t Session::write(const char* data, std::size_t bytes) {
  if (controls_.stopWanted.load()) return CURL_WRITEFUNC_ERROR;
  if (controls_.pauseWanted.load()) {
    pausedNow_ = true;
    pausedDuringRequest_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (!response_.decided) {
    auto keep = decideBody(easy_);
    if (!keep) {
      failure_ = keep.error();
      return CURL_WRITEFUNC_ERROR;
    }
    response_.keepBody = *keep;
  }
  // An answer not meant for the file is not read on: a host that ignores If-Range would
  // otherwise send the whole rest of another file before the start-over.
  if (!response_.keepBody) return CURL_WRITEFUNC_ERROR;
  if (auto fits = cap_.checkGrowth(position(), bytes); !fits) {
    failure_ = fits.error();
    return CURL_WRITEFUNC_ERROR;
  }
  if (std::fwrite(data, 1, bytes, file_.get()) != bytes) {
    failure_ = systemError("write", destination_.string(), errno);
    return CURL_WRITEFUNC_ERROR;
  }
  if (auto added = behind_.add(data, bytes); !added) {
    failure_ = added.error();
    return CURL_WRITEFUNC_ERROR;
  }
  controls_.received.fetch_add(static_cast<std::int64_t>(bytes));
  if (resumable_ && position() - checkpointedAt_ >= kCheckpointBytes) {
    if (auto saved = checkpointBehind(); !saved) {
      failure_ = saved.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return bytes;
}

Error Session::transportError(CURL* easy, CURLcode code) const {
  return http::transferError(easy, code, curlMessage_);
}

}  // namespace

struct Transfer::Engine {
  CURLM* multi = nullptr;
  Engine() : multi(curl_multi_init()) {}
  ~Engine() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
};

Result<DownloadRequest> DownloadRequest::make(std::string_view url,
                                              std::filesystem::path destination,
                                              std::optional<std::int64_t> maxBytes) {
  http::ensureCurlInitialised();
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return fail("out of memory");
  const std::string text(url);
  const CURLUcode code = curl_url_set(parsed, CURLUPART_URL, text.c_str(), 0);
  char* scheme = nullptr;
  if (code == CURLUE_OK) curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
  const std::string schemeText = scheme != nullptr ? scheme : "";
  curl_free(scheme);
  curl_url_cleanup(parsed);
  if (code != CURLUE_OK) {
    return failf("parse \"{}\": {}", text, curl_url_strerror(code));
  }
  if (schemeText != "http" && schemeText != "https") {
    return failf("parse \"{}\": unsupported protocol scheme \"{}\"", text, schemeText);
  }
  return DownloadRequest(text, std::move(destination), maxBytes);
}

Transfer::Transfer(const DownloadRequest& request, std::string userAgent)
    : url_(request.url()),
      destination_(request.destination()),
      maxBytes_(request.maxBytes()),
      resumable_(request.resumable()),
      window_(request.window()),
      userAgent_(std::move(userAgent)),
      engine_(std::make_unique<Engine>()) {}

std::unique_ptr<Transfer> Transfer::start(const DownloadRequest& request, std::string userAgent) {
  http::ensureCurlInitialised();
  std::unique_ptr<Transfer> transfer(new Transfer(request, std::move(userAgent)));
  transfer->thread_ = std::thread([raw = transfer.get()] { raw->run(); });
  return transfer;
}

Transfer::~Transfer() {
  stop();
}

void Transfer::run() {
  if (engine_->multi == nullptr) {
    finish(Error("failed to set up the transfer"));
    return;
  }
  Session session(engine_->multi, url_, destination_, http::SizeCap(maxBytes_), resumable_, window_,
                  userAgent_, Controls{received_, resumed_, total_, pauseWanted_, stopWanted_});
  auto outcome = session.run();
  if (outcome) {
    const std::string digest = session.digest();
    const std::lock_guard lock(mutex_);
    sha256_ = digest;
  }
  finish(outcome ? std::nullopt : std::optional<Error>(outcome.error()));
}

void Transfer::finish(std::optional<Error> error) {
  {
    std::lock_guard lock(mutex_);
    complete_ = true;
    error_ = std::move(error);
  }
  completed_.notify_all();
}

bool Transfer::waitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return completed_.wait_for(lock, timeout, [this] { return complete_; });
}

bool Transfer::isComplete() const {
  std::lock_guard lock(mutex_);
  return complete_;
}

std::optional<Error> Transfer::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::string Transfer::sha256() const {
  std::lock_guard lock(mutex_);
  return sha256_;
}

std::int64_t Transfer::bytesComplete() const {
  return resumed_.load() + received_.load();
}

void Transfer::setPaused(bool paused) {
  if (pauseWanted_.exchange(paused) != paused) curl_multi_wakeup(engine_->multi);
}

void Transfer::stop() {
  if (!thread_.joinable()) return;
  stopWanted_.store(true);
  if (engine_->multi != nullptr) curl_multi_wakeup(engine_->multi);
  thread_.join();
}

}  // namespace vm::updater
