/*
 * Runs HTTP requests on a shared curl multi handle and passes each answer to a receiver. start
 * sets up the easy handle; runRound then steers the connections, lets curl work and turns finished
 * transfers into ends. While curl works, header lines fill answer_, and the first body bytes make
 * write ask the receiver through decide before any reach take. write can stop a transfer only by
 * returning an error to curl, so it leaves the reason in the request's flags, and finish looks at
 * those before curl's own code. start clears them for the next request.
 */
#include "updater/connection.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace vm::updater {
namespace {

constexpr long kReceiveBufferBytes = 512 * 1024;

// Accepts plain digits only: an empty string, a sign or a "*" gives no value.
std::optional<std::int64_t> parseCount(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before multiplying, so the sum below cannot overflow. With value 922337203685477580,
    // a 7 still fits and gives exactly the maximum, while an 8 lowers the bound to
    // 922337203685477579 and is refused.
    if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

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

Connection::Connection(CURLM* multi, ConnectionSettings settings)
    : multi_(multi),
      settings_(std::move(settings)),
      easy_(curl_easy_init()),
      stall_(settings_.stallLimit),
      pacer_(settings_.rateLimit) {}

// A running easy handle has to leave the multi handle before easy_ is cleaned up, so the multi
// handle must still exist here if a request is running.
Connection::~Connection() {
  abandon();
}

Result<> Connection::start(const Ask& ask, BodyReceiver& receiver) {
  if (!easy_) return fail("failed to set up the transfer");
  CURL* easy = easy_.get();
  // The handle is reused from request to request; the reset drops every option of the last one, so
  // all of them, callbacks included, are set again below.
  curl_easy_reset(easy);
  http::prepareRequest(easy, ask.url,
                       {.connectLimit = {}, .overallLimit = {}, .userAgent = settings_.userAgent});
  // One connection per request: pausing it holds the sender through TCP flow control, which
  // multiplexed streams would not.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, message_);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Connection::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Connection::onWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  // first 100 with last 199 asks for "100-199", first 100 alone for "100-", and first 0 without a
  // last passes null, so no range is sent.
  const bool ranged = ask.first > 0 || ask.last.has_value();
  range_ = ask.last ? fmt::format("{}-{}", ask.first, *ask.last) : fmt::format("{}-", ask.first);
  curl_easy_setopt(easy, CURLOPT_RANGE, ranged ? range_.c_str() : nullptr);
  requestHeaders_.reset();
  if (ranged && !ask.ifRange.empty()) {
    const std::string header = "If-Range: " + ask.ifRange;
    requestHeaders_.reset(curl_slist_append(nullptr, header.c_str()));
  }
  // curl keeps the pointer and does not copy the list, which is why a member owns it until the
  // next start.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, requestHeaders_.get());
  if (settings_.stallLimit.count() > 0) stall_.attach(easy);

  receiver_ = &receiver;
  answer_ = {};
  decided_ = declined_ = satisfied_ = pausedMeanwhile_ = heldByPlayer_ = false;
  failure_.reset();
  message_[0] = '\0';
  pacer_.reset();
  // running_ turns true only once the handle is added, so after a failure here abandon and the
  // destructor have nothing to remove.
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) return fail("failed to start the transfer");
  running_ = true;
  return {};
}

std::optional<Connection::Clock::time_point> Connection::steer(bool pausedByPlayer,
                                                               Clock::time_point now) {
  if (!running_) return std::nullopt;
  if (pausedByPlayer != heldByPlayer_) {
    heldByPlayer_ = pausedByPlayer;
    if (pausedByPlayer) pausedMeanwhile_ = true;
  }
  // The stall watch hears only of changes, hence the comparison of the pacer's state before and
  // after steering.
  const bool wasPaused = pacer_.paused();
  auto restEnds = pacer_.steer(easy_.get(), pausedByPlayer, now);
  if (pacer_.paused() != wasPaused) setHeld(pacer_.paused());
  if (pacer_.paused()) pausedMeanwhile_ = true;
  return restEnds;
}

void Connection::setHeld(bool held) {
  if (settings_.stallLimit.count() > 0) stall_.setHeld(held);
}

// The order of the checks matters: an answer that was declined, satisfied or failed in write
// reaches this point with a curl write error, which would otherwise be reported as a transfer
// failure. The stall watch comes before the general error for the same reason, since it knows why
// the transfer was ended.
RequestEnd Connection::finish(CURLcode code) {
  curl_multi_remove_handle(multi_, easy_.get());
  running_ = false;
  RequestEnd end;
  end.code = code;
  end.pausedMeanwhile = pausedMeanwhile_;
  if (code == CURLE_OK && !decided_) {
    // A body-less answer: the write callback never ran.
    if (auto keep = decide(); !keep) {
      end.error = keep.error();
      return end;
    }
  }
  if (failure_) {
    end.error = *failure_;
    return end;
  }
  if (declined_) {
    end.how = RequestEnd::How::declined;
    return end;
  }
  if (satisfied_) {
    end.how = RequestEnd::How::satisfied;
    return end;
  }
  if (code == CURLE_OK) {
    end.how = RequestEnd::How::complete;
    return end;
  }
  if (settings_.stallLimit.count() > 0 && stall_.fired()) {
    end.error = stall_.error();
    return end;
  }
  end.error = http::transferError(easy_.get(), code, message_);
  return end;
}

void Connection::abandon() {
  if (!running_) return;
  curl_multi_remove_handle(multi_, easy_.get());
  running_ = false;
}

Result<bool> Connection::decide() {
  // Set before the receiver is asked, so that accept runs once per request even when it returns an
  // error or refuses.
  decided_ = true;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &answer_.status);
  curl_off_t length = -1;
  curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  answer_.length = length;
  auto keep = receiver_->accept(answer_);
  if (keep && !*keep) declined_ = true;
  return keep;
}

std::size_t Connection::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  return static_cast<Connection*>(self)->header(std::string_view(data, size * count));
}

std::size_t Connection::header(std::string_view line) {
  if (startsWithNoCase(line, "http/")) {
    // Without this, an ETag or Content-Range of a redirect would pass for one of the final answer.
    answer_ = {};  // a new answer begins (after a redirect or an interim answer)
  } else if (startsWithNoCase(line, "content-range:")) {
    answer_.contentRange = parseContentRange(trimSpace(line.substr(14)));
  } else if (startsWithNoCase(line, "accept-ranges:")) {
    answer_.acceptsRanges = trimSpace(line.substr(14)) == "bytes";
  } else if (startsWithNoCase(line, "etag:")) {
    answer_.etag = std::string(trimSpace(line.substr(5)));
  } else if (startsWithNoCase(line, "last-modified:")) {
    answer_.lastModified = std::string(trimSpace(line.substr(14)));
  }
  // curl treats any other count as a failure and ends the transfer, so ignored lines are reported
  // as consumed too.
  return line.size();
}

std::size_t Connection::onWrite(char* data, std::size_t size, std::size_t count, void* self) {
  return static_cast<Connection*>(self)->write(data, size * count);
}

std::size_t Connection::write(const char* data, std::size_t bytes) {
  // Pausing comes before anything is consumed: curl keeps these bytes and delivers them again once
  // the transfer resumes, so neither the receiver nor the pacer may have counted them yet.
  if (heldByPlayer_ || !pacer_.admit()) {
    pausedMeanwhile_ = true;
    pacer_.pausedByCallback();
    // steer compares the pacer only around its own call, so a pause that begins here has to be
    // passed to the stall watch here.
    setHeld(true);
    return CURL_WRITEFUNC_PAUSE;
  }
  if (!decided_) {
    auto keep = decide();
    if (!keep) {
      failure_ = keep.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  // An answer not meant for the destination is not read on: a host that ignores If-Range would
  // otherwise send the whole rest of another file first.
  if (declined_) return CURL_WRITEFUNC_ERROR;
  auto taken = receiver_->take(data, bytes);
  if (!taken) {
    failure_ = taken.error();
    return CURL_WRITEFUNC_ERROR;
  }
  pacer_.took(*taken);
  // If the receiver wants 1000 bytes and gets 1500, it takes 1000 and the request ends here. If a
  // block ends exactly at its limit, the request ends at the next block, of which it takes 0.
  if (*taken < bytes) {
    satisfied_ = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

bool isSuccessStatus(long status) {
  return status >= 200 && status <= 299;
}

bool isDroppedConnection(CURLcode code) {
  return code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
         code == CURLE_GOT_NOTHING;
}

std::vector<Ended> runRound(CURLM* multi, std::span<Connection* const> connections,
                            bool pausedByPlayer, std::chrono::milliseconds idle) {
  const auto steered = Connection::Clock::now();
  for (Connection* connection : connections) connection->steer(pausedByPlayer, steered);
  std::vector<Ended> ended;
  int running = 0;
  if (curl_multi_perform(multi, &running) != CURLM_OK) {
    // No message will come for these requests, so each running one is finished here and the caller
    // gets an end for it.
    for (Connection* connection : connections) {
      if (connection->running())
        ended.push_back({connection, connection->finish(CURLE_FAILED_INIT)});
    }
    return ended;
  }
  // A message lives only until its handle leaves the multi handle: read them all first.
  std::vector<std::pair<CURL*, CURLcode>> done;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE) done.emplace_back(message->easy_handle, message->data.result);
  }
  for (const auto& [easy, code] : done) {
    for (Connection* connection : connections) {
      // finish clears running(), so a connection yields at most one end per message, and idle
      // connections are passed over.
      if (connection->running() && connection->handle() == easy) {
        ended.push_back({connection, connection->finish(code)});
      }
    }
  }
  // A rest may have begun inside curl_multi_perform (the write callback asked for it): the wait
  // ends with the nearest one.
  const auto now = Connection::Clock::now();
  auto wait = idle;
  for (Connection* connection : connections) {
    if (auto restEnds = connection->restEnds()) {
      // Rounded up: a rest with 0.4 ms left waits 1 ms, where rounding down would give 0 and spin
      // until it ends. A rest already over waits 0.
      wait =
          std::min(wait, std::max(std::chrono::milliseconds{0},
                                  std::chrono::ceil<std::chrono::milliseconds>(*restEnds - now)));
    }
  }
  // When a request has ended, the wait is skipped so that the caller can act on it at once.
  if (ended.empty()) {
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)),
                    nullptr);
  }
  return ended;
}

}  // namespace vm::updater
