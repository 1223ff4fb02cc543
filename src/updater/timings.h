#pragma once

#include <chrono>

namespace vm::updater {

// Every duration the download and update path waits on, in one place so tests can run the same
// code with short waits. The defaults are the values the launcher ships with.
struct Timings {
  // How often a running download is looked at (progress report, stall check, pause/cancel poll).
  std::chrono::milliseconds tick{100};
  // A download that has not grown for longer than this is given up.
  std::chrono::milliseconds stallLimit{std::chrono::minutes(1)};
  // A stretch of a download that has received nothing from its host for this long is asked of
  // another host, when the download has one that has not failed (see Spread).
  std::chrono::milliseconds hostSwitch{std::chrono::seconds(10)};
  // The pause before the second attempt; it doubles before each attempt after that.
  std::chrono::milliseconds backoffUnit{std::chrono::seconds(1)};
};

}  // namespace vm::updater
