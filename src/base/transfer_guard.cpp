/*
 * Guards a download against too many bytes and against silence. The size checks keep no running
 * total, so the caller passes in what it has; the stall watch keeps its own clock, which curl's
 * progress callback reads and resets.
 */
#include "base/transfer_guard.h"

#include <fmt/format.h>

#include "base/duration.h"
#include "base/transport.h"

namespace vm::http {
Result<> SizeCap::checkAnnounced(std::int64_t length) const {
  if (!limit_ || length <= *limit_) return {};
  return std::unexpected(capError(what_, *limit_, length));
}

Result<> SizeCap::checkGrowth(std::int64_t done, std::size_t more) const {
  if (!limit_) return {};
  // Testing `done` first keeps the subtraction from going negative before the cast. With a limit
  // of 100 and 90 done, 10 more pass and 11 fail.
  if (done > *limit_ || more > static_cast<std::uint64_t>(*limit_ - done)) {
    return std::unexpected(capError(what_, *limit_));
  }
  return {};
}

void StallWatch::attach(CURL* easy) {
  lastSeen_ = 0;
  lastGrowth_ = Clock::now();
  fired_ = false;
  held_ = false;
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &StallWatch::onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  // Curl leaves the progress callback uncalled unless this is turned off.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
}

void StallWatch::setHeld(bool held) {
  held_ = held;
  lastGrowth_ = Clock::now();
}

std::string StallWatch::describe() const {
  return fmt::format("download timeout: no progress for {}", formatDuration(limit_));
}

Error StallWatch::error() const {
  return Error(describe(), &kStalled);
}

// libcurl calls this often while bytes flow and about once a second while none do.
int StallWatch::onProgress(void* self, curl_off_t /*downloadTotal*/, curl_off_t downloadNow,
                           curl_off_t /*uploadTotal*/, curl_off_t /*uploadNow*/) {
  auto& watch = *static_cast<StallWatch*>(self);
  const auto now = Clock::now();
  if (downloadNow != watch.lastSeen_ || watch.held_) {
    watch.lastSeen_ = downloadNow;
    watch.lastGrowth_ = now;
    return 0;
  }
  if (now - watch.lastGrowth_ <= watch.limit_) return 0;
  // Tells a stall from a cancel, which ends with the same curl code.
  watch.fired_ = true;
  return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
}

}  // namespace vm::http
