#include "updater/download_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/curl_support.h"
#include "base/files.h"
#include "base/transfer_guard.h"
#include "base/transport.h"
#include "updater/connection.h"
#include "updater/download.h"
#include "updater/parallel_download.h"
#include "updater/resume_policy.h"
#include "updater/write_behind.h"

namespace vm::updater {

namespace {

namespace fs = std::filesystem;

// The transfer thread sleeps at most this long when nothing happens; stop and pause wake it early.
constexpr std::chrono::milliseconds kIdleWait{1000};
// With a journal, the journal is brought up to date whenever this many bytes have arrived since
// the last time: a crash loses little more than this much.
constexpr std::int64_t kCheckpointBytes = kJournalChunkBytes;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

using Controls = TransferControls;

// Fetches one file, or one window of it, into its destination over one connection, possibly over
// several requests (a restart after a refused range, a continuation after a pause outlived the
// connection). The destination's own rules (what to keep from before, what to ask for, which
// answers to take) are its subclass's. Runs on the transfer's thread only.
class FileSession : public BodyReceiver {
 public:
  FileSession(CURLM* multi, const std::string& url, fs::path destination, http::SizeCap cap,
              ConnectionSettings connection, Controls controls)
      : url_(url),
        destination_(std::move(destination)),
        cap_(cap),
        controls_(controls),
        multi_(multi),
        connectionSettings_(std::move(connection)) {}

  Result<> run();

 protected:
  // What an earlier attempt left in the file of `size` bytes is cut to what may be kept; `size`
  // then says how much of the destination is done.
  virtual Result<> keepEarlierBytes(std::int64_t& size) = 0;
  // Nothing to fetch: the destination is whole already.
  virtual bool alreadyWhole() = 0;
  virtual Ask nextAsk() = 0;
  // An answer that was not for the file, or a start over, drops everything it holds.
  virtual Result<> dropEverything();
  // Bytes that went into the file.
  virtual Result<> wrote(const char* data, std::size_t bytes) = 0;
  // A complete answer came; anything missing is an error.
  virtual Result<> checkComplete() { return {}; }
  // The transfer ends, however it went.
  virtual Result<> wrapUp(Result<> outcome) { return outcome; }

  Result<> flush();
  std::int64_t position() const { return controls_.resumed.load() + controls_.received.load(); }

  Result<std::size_t> take(const char* data, std::size_t bytes) override;

  const std::string& url_;
  fs::path destination_;
  http::SizeCap cap_;
  Controls controls_;
  FileHandle file_;
  std::int64_t requestedFrom_ = 0;
  bool hostAcceptsRanges_ = false;

 private:
  Result<> openFile();
  Result<> runRequests();
  RequestEnd drive(Connection& connection);

  CURLM* multi_;
  ConnectionSettings connectionSettings_;
};

Result<> FileSession::openFile() {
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
  if (auto kept = keepEarlierBytes(size); !kept) return kept;
  controls_.resumed.store(size);
  controls_.received.store(0);
  return {};
}

Result<> FileSession::run() {
  if (auto opened = openFile(); !opened) return opened;
  if (alreadyWhole()) return {};
  return wrapUp(runRequests());
}

Result<> FileSession::flush() {
  if (std::fflush(file_.get()) != 0) {
    return std::unexpected(systemError("write", destination_.string(), errno));
  }
  return {};
}

Result<> FileSession::dropEverything() {
  if (auto cut = truncateStream(file_.get(), 0, destination_.string()); !cut) return cut;
  controls_.resumed.store(0);
  controls_.received.store(0);
  controls_.total.store(0);
  return {};
}

RequestEnd FileSession::drive(Connection& connection) {
  Connection* const connections[] = {&connection};
  while (connection.running()) {
    if (controls_.stopWanted.load()) {
      connection.abandon();
      return {.how = RequestEnd::How::failed, .error = Error("transfer stopped")};
    }
    auto ended = runRound(multi_, connections, controls_.pauseWanted.load(), kIdleWait);
    if (!ended.empty()) return ended.front().end;
  }
  return {.how = RequestEnd::How::failed, .error = Error("failed to start the transfer")};
}

Result<> FileSession::runRequests() {
  Connection connection(multi_, connectionSettings_);
  bool startedOver = false;
  for (;;) {
    requestedFrom_ = position();
    if (auto started = connection.start(nextAsk(), *this); !started) return started;
    RequestEnd end = drive(connection);
    if (controls_.stopWanted.load()) return fail("transfer stopped");
    switch (end.how) {
      case RequestEnd::How::declined:
        // The host refused the range, or sent part of another file (ended at its first bytes);
        // ask once more for the whole file.
        if (startedOver) return failf("server refused the range request twice");
        startedOver = true;
        if (auto cleared = dropEverything(); !cleared) return cleared;
        continue;
      case RequestEnd::How::complete:
      case RequestEnd::How::satisfied:
        if (auto flushed = flush(); !flushed) return flushed;
        return checkComplete();
      case RequestEnd::How::failed:
        break;
    }
    if (end.pausedMeanwhile && hostAcceptsRanges_ && isDroppedConnection(end.code)) {
      // The connection did not outlive the pause; continue where the file ends.
      if (auto flushed = flush(); !flushed) return flushed;
      continue;
    }
    return std::unexpected(std::move(*end.error));
  }
}

Result<std::size_t> FileSession::take(const char* data, std::size_t bytes) {
  if (controls_.stopWanted.load()) return fail("transfer stopped");
  if (auto fits = cap_.checkGrowth(position(), bytes); !fits) return std::unexpected(fits.error());
  if (std::fwrite(data, 1, bytes, file_.get()) != bytes) {
    return std::unexpected(systemError("write", destination_.string(), errno));
  }
  controls_.received.fetch_add(static_cast<std::int64_t>(bytes));
  if (auto after = wrote(data, bytes); !after) return std::unexpected(after.error());
  return bytes;
}

// A whole file, continued from what an earlier attempt left when the host allows, digested as it
// arrives. With a journal, the continuation is guarded by If-Range, the bytes are flushed every
// few megabytes and the journal records them.
class WholeFileSession final : public FileSession {
 public:
  WholeFileSession(CURLM* multi, const std::string& url, fs::path destination, http::SizeCap cap,
                   std::optional<Resumable> resumable, ConnectionSettings connection,
                   Controls controls)
      : FileSession(multi, url, std::move(destination), cap, std::move(connection), controls),
        resumable_(std::move(resumable)) {}

  // The SHA-256 of the whole file, once run() has succeeded.
  std::string digest() { return behind_.digestHex(); }

 private:
  Result<> keepEarlierBytes(std::int64_t& size) override;
  bool alreadyWhole() override;
  Ask nextAsk() override;
  Result<> dropEverything() override;
  Result<> wrote(const char* data, std::size_t bytes) override;
  Result<> wrapUp(Result<> outcome) override;
  Result<bool> accept(const Answer& answer) override;

  Result<> digestKept(std::int64_t& size);
  Result<> checkpoint();
  Result<> checkpointBehind();
  Result<> recordValidator(const Answer& answer, std::int64_t total);

  std::optional<Resumable> resumable_;
  TransferJournal journal_;
  std::int64_t checkpointedAt_ = 0;
  std::string ifRange_;  // the validator a continuation is guarded with; empty: none
  // Digests every byte as it goes into the file, after the bytes kept from before, so that the
  // file's digest is known the moment it is whole, and keeps the journal up to date behind the
  // transfer.
  WriteBehind behind_;
};

Result<> WholeFileSession::keepEarlierBytes(std::int64_t& size) {
  if (resumable_) {
    TakenOver taken = takeOverJournal(*resumable_, url_, size);
    journal_ = std::move(taken.journal);
    if (taken.kept != size) {
      auto cut = truncateStream(file_.get(), static_cast<std::uint64_t>(taken.kept),
                                destination_.string());
      if (!cut) return cut;
      size = taken.kept;
    }
    if (taken.continued) {
      ifRange_ = taken.kept > 0 ? journal_.rangeValidator() : "";
    } else if (auto saved = journal_.save(resumable_->journal); !saved) {
      return saved;
    }
  }
  if (auto digested = digestKept(size); !digested) return digested;
  checkpointedAt_ = size;
  return {};
}

// The bytes an earlier attempt left are read once, here, and checked against the CRC-32s of their
// journal; only the chunks before the first that disagrees are kept. All other bytes are digested
// as they arrive.
Result<> WholeFileSession::digestKept(std::int64_t& size) {
  for (;;) {
    if (auto restarted = behind_.restart(); !restarted) return restarted;
    const std::vector<std::uint32_t> none;
    auto agreeing = digestKeptBytes(destination_, size, resumable_ ? journal_.chunkCrcs : none,
                                    behind_, controls_.stopWanted);
    if (!agreeing) return std::unexpected(agreeing.error());
    if (*agreeing == size) return {};
    auto cut =
        truncateStream(file_.get(), static_cast<std::uint64_t>(*agreeing), destination_.string());
    if (!cut) return cut;
    journal_.safeBytes = *agreeing;
    journal_.chunkCrcs.resize(static_cast<std::size_t>(*agreeing / kJournalChunkBytes));
    if (*agreeing == 0) ifRange_.clear();
    size = *agreeing;
  }
}

bool WholeFileSession::alreadyWhole() {
  if (resumable_ && journal_.isComplete() && position() == journal_.totalBytes) {
    controls_.total.store(journal_.totalBytes);
    return true;
  }
  return false;
}

Ask WholeFileSession::nextAsk() {
  return {.url = url_, .first = position(), .last = std::nullopt, .ifRange = ifRange_};
}

Result<> WholeFileSession::dropEverything() {
  if (auto restarted = behind_.restart(); !restarted) return restarted;
  if (auto dropped = FileSession::dropEverything(); !dropped) return dropped;
  checkpointedAt_ = 0;
  ifRange_.clear();
  return {};
}

Result<> WholeFileSession::wrapUp(Result<> outcome) {
  if (!resumable_) return outcome;
  // Whatever ended the transfer, the next one continues from what is on the disk now.
  if (Result<> saved = checkpoint(); !saved && outcome) return saved;
  return outcome;
}

// Records what has arrived in the journal, with the CRC-32 of each chunk: a later run keeps of it
// only what still agrees, whatever a crash of the machine lost before the system wrote it out.
Result<> WholeFileSession::checkpoint() {
  if (auto drained = behind_.drain(); !drained) return drained;
  if (auto flushed = flush(); !flushed) return flushed;
  journal_.safeBytes = position();
  journal_.chunkCrcs = behind_.chunkCrcs();
  checkpointedAt_ = journal_.safeBytes;
  return journal_.save(resumable_->journal);
}

// The same while the transfer goes on, for the whole chunks written so far: the journal's update
// follows on the write-behind's thread once they are digested, and the next one is asked for only
// once it is done.
Result<> WholeFileSession::checkpointBehind() {
  if (auto flushed = flush(); !flushed) return flushed;
  checkpointedAt_ = position();
  return behind_.recordUpTo(checkpointedAt_,
                            [this](std::int64_t bytes, std::vector<std::uint32_t> crcs) {
                              journal_.safeBytes = bytes;
                              journal_.chunkCrcs = std::move(crcs);
                              return journal_.save(resumable_->journal);
                            });
}

Result<> WholeFileSession::recordValidator(const Answer& answer, std::int64_t total) {
  if (auto drained = behind_.drain(); !drained) return drained;
  journal_.etag = answer.etag;
  journal_.lastModified = answer.lastModified;
  journal_.totalBytes = total;
  journal_.safeBytes = requestedFrom_;
  ifRange_ = journal_.rangeValidator();
  return journal_.save(resumable_->journal);
}

Result<> WholeFileSession::wrote(const char* data, std::size_t bytes) {
  if (auto added = behind_.add(data, bytes); !added) return added;
  if (resumable_ && position() - checkpointedAt_ >= kCheckpointBytes) return checkpointBehind();
  return {};
}

// Settles, once the final answer's headers are in, whether its body goes into the file.
Result<bool> WholeFileSession::accept(const Answer& answer) {
  if (answer.status == 416 && requestedFrom_ > 0) return false;
  if (!isSuccessStatus(answer.status)) return std::unexpected(http::statusError(answer.status));

  if (answer.status == 206) {
    hostAcceptsRanges_ = true;
    const auto& range = answer.contentRange;
    if (!range || range->first != requestedFrom_) {
      return failf("server sent a range other than the one asked for (from byte {})",
                   requestedFrom_);
    }
    std::int64_t total =
        range->completeLength.value_or(answer.length >= 0 ? requestedFrom_ + answer.length : 0);
    if (auto fits = cap_.checkAnnounced(total); !fits) return std::unexpected(fits.error());
    if (resumable_) {
      // Other bytes than the journal's: drop this body and fetch the whole file anew.
      if (!sameValidator(journal_, answer)) return false;
      if (auto recorded = recordValidator(answer, total); !recorded) {
        return std::unexpected(recorded.error());
      }
    }
    controls_.total.store(total);
    return true;
  }

  hostAcceptsRanges_ = hostAcceptsRanges_ || answer.acceptsRanges;
  if (requestedFrom_ > 0) {
    // The whole body came instead of the rest: never append it to what is there.
    if (auto cleared = dropEverything(); !cleared) return std::unexpected(cleared.error());
    requestedFrom_ = 0;
  }
  if (auto fits = cap_.checkAnnounced(answer.length); !fits) return std::unexpected(fits.error());
  controls_.total.store(answer.length >= 0 ? answer.length : 0);
  if (resumable_) {
    if (auto recorded = recordValidator(answer, answer.length >= 0 ? answer.length : 0);
        !recorded) {
      return std::unexpected(recorded.error());
    }
  }
  return true;
}

// One window of a file: exactly the range it asked for, from the file it expects, or nothing.
// Its bytes are checked by the files they unpack to, not by a digest.
class WindowSession final : public FileSession {
 public:
  WindowSession(CURLM* multi, const std::string& url, fs::path destination, http::SizeCap cap,
                ByteWindow window, ConnectionSettings connection, Controls controls)
      : FileSession(multi, url, std::move(destination), cap, std::move(connection), controls),
        window_(window) {}

 private:
  Result<> keepEarlierBytes(std::int64_t& size) override;
  bool alreadyWhole() override;
  Ask nextAsk() override;
  Result<> wrote(const char*, std::size_t) override { return {}; }
  Result<> checkComplete() override;
  Result<bool> accept(const Answer& answer) override;

  ByteWindow window_;
};

// What an earlier attempt left of the window's own part is continued; anything past it goes.
Result<> WindowSession::keepEarlierBytes(std::int64_t& size) {
  const std::int64_t kept = std::clamp<std::int64_t>(size - window_.fileOffset, 0, window_.length);
  auto cut = truncateStream(file_.get(), static_cast<std::uint64_t>(window_.fileOffset + kept),
                            destination_.string());
  if (!cut) return cut;
  size = kept;
  return {};
}

bool WindowSession::alreadyWhole() {
  if (position() != window_.length) return false;
  controls_.total.store(window_.length);
  return true;
}

Ask WindowSession::nextAsk() {
  return {.url = url_,
          .first = window_.first + position(),
          .last = window_.first + window_.length - 1,
          .ifRange = {}};
}

Result<> WindowSession::checkComplete() {
  if (position() != window_.length) {
    return failf("server sent {} of the {} bytes asked for", position(), window_.length);
  }
  return {};
}

Result<bool> WindowSession::accept(const Answer& answer) {
  const std::int64_t first = window_.first + requestedFrom_;
  const std::int64_t asked = window_.length - requestedFrom_;
  const auto& range = answer.contentRange;
  if (answer.status != 206) {
    return fail(kRangeRefused,
                fmt::format("server answered a range request with status {}", answer.status));
  }
  if (!range || range->first != first || (answer.length >= 0 && answer.length != asked)) {
    return fail(kRangeRefused,
                fmt::format("server sent a range other than the {} bytes from byte {} asked for",
                            asked, first));
  }
  if (window_.wholeSize > 0 && range->completeLength &&
      *range->completeLength != window_.wholeSize) {
    return fail(kRangeRefused, fmt::format("the file on the server has {} bytes, not {}",
                                           *range->completeLength, window_.wholeSize));
  }
  hostAcceptsRanges_ = true;
  controls_.total.store(window_.length);
  return true;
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
      rateLimit_(request.rateLimit()),
      spread_(request.spread()),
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
  const Controls controls{received_, resumed_, total_, pauseWanted_, stopWanted_};
  const ConnectionSettings connection{.userAgent = userAgent_, .rateLimit = rateLimit_};
  Result<> outcome;
  const auto keepDigest = [this](std::string digest) {
    const std::lock_guard lock(mutex_);
    sha256_ = std::move(digest);
  };
  if (window_) {
    WindowSession session(engine_->multi, url_, destination_, http::SizeCap(maxBytes_), *window_,
                          connection, controls);
    outcome = session.run();
  } else if (resumable_ && spread_) {
    ParallelSession session(engine_->multi, url_, destination_, http::SizeCap(maxBytes_),
                            *resumable_, *spread_, connection, controls);
    outcome = session.run();
    if (outcome) keepDigest(session.digest());
  } else {
    WholeFileSession session(engine_->multi, url_, destination_, http::SizeCap(maxBytes_),
                             resumable_, connection, controls);
    outcome = session.run();
    if (outcome) keepDigest(session.digest());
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
