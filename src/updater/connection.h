#pragma once

// One request of a download: the transport's side of it (curl's easy handle on the transfer's
// multi handle, the answer's headers, pause, speed limit and stall limit), with the bytes handed
// to a receiver that decides what they are for. A download is made of one or more of these, one
// after another or several at once, all driven by one thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>

#include "base/error.h"
#include "base/rate_limit.h"
#include "base/transfer_guard.h"
#include "base/transport.h"

namespace vm::updater {

// "bytes <first>-<last>/<complete length or *>"
struct ContentRange {
  std::int64_t first = 0;
  std::optional<std::int64_t> completeLength;
};

std::optional<ContentRange> parseContentRange(std::string_view value);

// The final answer's headers (after redirects and interim answers).
struct Answer {
  long status = 0;
  std::int64_t length = -1;  // the body's length as announced; negative: not announced
  std::optional<ContentRange> contentRange;
  bool acceptsRanges = false;  // "Accept-Ranges: bytes"
  std::string etag;
  std::string lastModified;
};

// What one request asks for: the bytes from `first` on, up to `last` (inclusive) when given. A
// request for the whole file (from 0, no last) carries no Range header at all.
struct Ask {
  std::string url;
  std::int64_t first = 0;
  std::optional<std::int64_t> last;
  // Sent as If-Range with a range, when not empty.
  std::string ifRange;
};

// Where a request's body goes. Called on the transfer's thread only.
class BodyReceiver {
 public:
  virtual ~BodyReceiver() = default;
  // The final answer's headers are in (once per request, before the first byte of its body, or
  // at its end for an answer without a body). False: the answer is not for this download; it is
  // ended at once. An error ends the request with it.
  virtual Result<bool> accept(const Answer& answer) = 0;
  // The body's next bytes. Fewer taken than given ends the request there: the receiver has what
  // it asked for. An error ends the request with it.
  virtual Result<std::size_t> take(const char* data, std::size_t size) = 0;
};

// How a request ended.
struct RequestEnd {
  enum class How {
    complete,   // the whole answer came
    declined,   // the receiver did not want the answer (see BodyReceiver::accept)
    satisfied,  // the receiver took what it wanted and ended the answer early
    failed,     // see `error`
  };
  How how = How::failed;
  std::optional<Error> error;
  bool pausedMeanwhile = false;  // the request was paused at some time (player or limit)
  CURLcode code = CURLE_OK;
};

struct ConnectionSettings {
  std::string userAgent;
  // Shared by every connection of the download (and of the program); none: no limit.
  http::RateLimit* rateLimit = nullptr;
  // No byte of the answer for this long ends the request (not counted while paused); zero: the
  // owner watches for stalls itself.
  std::chrono::milliseconds stallLimit{0};
};

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(CURLM* multi, ConnectionSettings settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts the request on the multi handle; the receiver must outlive it.
  Result<> start(const Ask& ask, BodyReceiver& receiver);
  bool running() const { return running_; }
  CURL* handle() const { return easy_.get(); }

  // Before each round of the multi handle: applies the player's pause and the speed limit's
  // rests. The moment a rest ends, when this connection rests for the limit.
  std::optional<Clock::time_point> steer(bool pausedByPlayer, Clock::time_point now);

  // When the rest this connection takes for the speed limit ends, when it takes one (a rest may
  // begin inside curl's call of the write callback).
  std::optional<Clock::time_point> restEnds() const {
    return running_ && !heldByPlayer_ ? pacer_.restEnds() : std::nullopt;
  }

  // The multi handle reported this request done with `code`; takes it off the multi handle.
  RequestEnd finish(CURLcode code);
  // Takes a running request off the multi handle without an outcome (the download ends).
  void abandon();

 private:
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onWrite(char* data, std::size_t size, std::size_t count, void* self);
  std::size_t header(std::string_view line);
  std::size_t write(const char* data, std::size_t bytes);
  Result<bool> decide();
  void setHeld(bool held);

  struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
  };
  struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };

  CURLM* multi_;
  ConnectionSettings settings_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<curl_slist, HeaderListDeleter> requestHeaders_;
  std::string range_;
  http::StallWatch stall_;
  http::ReceivePacer pacer_;
  BodyReceiver* receiver_ = nullptr;
  Answer answer_;
  bool running_ = false;
  bool decided_ = false;
  bool declined_ = false;
  bool satisfied_ = false;
  bool pausedMeanwhile_ = false;
  bool heldByPlayer_ = false;
  std::optional<Error> failure_;  // set by a callback that ended the request
  char message_[CURL_ERROR_SIZE] = {};
};

bool isSuccessStatus(long status);
// The connection went away in the middle of a body: worth asking for the rest after a pause.
bool isDroppedConnection(CURLcode code);

// Runs the multi handle once round: every connection is steered, curl moves what it can, and the
// thread then waits for the network, at most `idle` or until the nearest rest ends, or until
// curl_multi_wakeup. The requests that ended, with their ends.
struct Ended {
  Connection* connection;
  RequestEnd end;
};
std::vector<Ended> runRound(CURLM* multi, std::span<Connection* const> connections,
                            bool pausedByPlayer, std::chrono::milliseconds idle);

}  // namespace vm::updater
