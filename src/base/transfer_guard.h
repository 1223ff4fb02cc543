#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "base/error.h"

namespace vm::http {

// Holds the body of a transfer to at most `limit` bytes, so that a host can't make a program
// take more than the release says it has. Without a limit it allows everything.
class SizeCap {
 public:
  explicit SizeCap(std::optional<std::int64_t> limit, std::string_view what = "package")
      : limit_(limit), what_(what) {}

  // Fails when the body announced at `length` bytes (negative: not announced) passes the cap.
  Result<> checkAnnounced(std::int64_t length) const;
  // Fails when `more` bytes after the `done` ones would pass the cap; nothing is to be written
  // then. Error: "<what> exceeds its size limit of <n> bytes", tagged kCapPassed.
  Result<> checkGrowth(std::int64_t done, std::size_t more) const;

 private:
  std::optional<std::int64_t> limit_;
  std::string what_;
};

// Ends a transfer that receives no byte of its body for `limit`, from its start (connecting and
// waiting for the answer included) or from the last byte that came. Attach it to an easy handle
// before the transfer runs; it must outlive the transfer.
class StallWatch {
 public:
  explicit StallWatch(std::chrono::milliseconds limit) : limit_(limit) {}

  void attach(CURL* easy);
  // True when the watch ended the transfer.
  bool fired() const { return fired_; }
  // While held (the receiver paused it: the player's pause, a speed limit), no wait counts; the
  // limit runs again from the moment the hold ends.
  void setHeld(bool held);
  // "download timeout: no progress for <limit>", the words the game download uses too.
  std::string describe() const;
  // The same, tagged kStalled.
  Error error() const;

 private:
  static int onProgress(void* self, curl_off_t downloadTotal, curl_off_t downloadNow,
                        curl_off_t uploadTotal, curl_off_t uploadNow);

  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds limit_;
  curl_off_t lastSeen_ = 0;
  Clock::time_point lastGrowth_{};
  bool fired_ = false;
  bool held_ = false;
};

}  // namespace vm::http
