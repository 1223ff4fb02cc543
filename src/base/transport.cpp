#include "base/transport.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "base/curl_support.h"

namespace vm::http {
namespace {

// How often a running transfer looks at its cancel request when nothing else wakes it.
constexpr int kCancelLookMs = 50;

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

}  // namespace

void prepareRequest(CURL* easy, const std::string& url, const RequestSetup& setup) {
  ensureCurlInitialised();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  allowOnlyWebSchemes(easy);
  applyTrustStore(easy);
  if (!setup.userAgent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, setup.userAgent.c_str());
  if (setup.connectLimit.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(setup.connectLimit.count()));
  }
  if (setup.overallLimit.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(setup.overallLimit.count()));
  }
}

bool ReceivePacer::admit(Clock::time_point now) {
  if (now < restUntil_) {
    rest(restUntil_);
    return false;
  }
  // Another connection of the same limit may have run it into debt: then this one waits too, so
  // that several connections never burst above the limit together.
  if (limit_ != nullptr) {
    if (const auto owed = limit_->reserve(0, now); owed.count() > 0) {
      rest(now + std::min<Clock::duration>(owed, kLongestRest));
      return false;
    }
  }
  return true;
}

void ReceivePacer::took(std::size_t bytes, Clock::time_point now) {
  if (limit_ == nullptr) return;
  const auto owed = limit_->reserve(static_cast<std::int64_t>(bytes), now);
  if (owed.count() > 0) restUntil_ = now + std::min<Clock::duration>(owed, kLongestRest);
}

void ReceivePacer::rest(Clock::time_point until) {
  restUntil_ = until;
  paused_ = true;
  if (stall_ != nullptr) stall_->setHeld(true);
}

std::optional<ReceivePacer::Clock::time_point> ReceivePacer::steer(CURL* easy, bool held,
                                                                   Clock::time_point now) {
  const bool resting = now < restUntil_;
  const bool wanted = held || resting;
  if (wanted != paused_) {
    paused_ = wanted;
    if (stall_ != nullptr) stall_->setHeld(wanted);
    curl_easy_pause(easy, wanted ? CURLPAUSE_RECV : CURLPAUSE_CONT);
  }
  if (resting && !held) return restUntil_;
  return std::nullopt;
}

CURLcode perform(CURL* easy, const std::function<bool()>& cancelled, ReceivePacer* pacer) {
  if (!cancelled && pacer == nullptr) return curl_easy_perform(easy);
  // The easy interface looks at its progress callback about once a second while nothing
  // arrives; a multi handle of its own lets the wait end as soon as the cancel comes.
  const std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  for (bool finished = false; !finished;) {
    if (cancelled && cancelled()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        result = message->data.result;
        finished = true;
      }
    }
    if (finished) break;
    int waitMs = kCancelLookMs;
    if (pacer != nullptr) {
      const auto now = ReceivePacer::Clock::now();
      if (const auto restEnds = pacer->steer(easy, false, now)) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*restEnds - now).count();
        waitMs = static_cast<int>(std::clamp<std::int64_t>(left, 0, kCancelLookMs));
      }
    }
    curl_multi_poll(multi.get(), nullptr, 0, waitMs, nullptr);
  }
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

Error transferError(CURL* easy, CURLcode code, const char* message) {
  // Only a cancel ends a transfer from a callback here; a stall watch tells its own story.
  if (code == CURLE_ABORTED_BY_CALLBACK) return Error("request cancelled", &kCancelled);
  long osErrno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
  std::string text = describeCurlError(code, osErrno, message);
  const ErrorKind* kind = nullptr;
  if (code == CURLE_OPERATION_TIMEDOUT) {
    kind = &kTimedOut;
  } else if (isConnectionFailure(code, osErrno, message)) {
    kind = &kConnectionLost;
  }
  return Error(std::move(text), kind);
}

Error statusError(long status) {
  return Error(fmt::format("server returned status {}", status), &kStatusRefused);
}

Error capError(std::string_view what, std::int64_t cap, std::optional<std::int64_t> announced) {
  std::string text = fmt::format("{} exceeds its size limit of {} bytes", what, cap);
  if (announced) text += fmt::format(" (the server announces {})", *announced);
  return Error(std::move(text), &kCapPassed);
}

Result<> CappedBody::expect(std::int64_t length) {
  if (auto fits = guard_.checkAnnounced(length); !fits) return fits;
  if (length > 0) text_.reserve(static_cast<std::size_t>(length));
  return {};
}

Result<> CappedBody::append(const char* data, std::size_t size) {
  if (auto fits = guard_.checkGrowth(static_cast<std::int64_t>(text_.size()), size); !fits) {
    return fits;
  }
  const std::size_t needed = text_.size() + size;
  if (needed > text_.capacity()) {
    // Growing copies the text into a new buffer while the old one still holds it: a buffer past
    // half the cap goes straight to the cap, so that the two never hold more than the cap.
    const auto cap = static_cast<std::size_t>(cap_);
    const std::size_t doubled = std::max(needed, 2 * text_.capacity());
    text_.reserve(doubled > cap / 2 ? cap : doubled);
  }
  text_.append(data, size);
  return {};
}

}  // namespace vm::http
