#pragma once

#include <chrono>
#include <string>

#include "base/signature.h"

namespace vm::updater_tool {

// How long the switch-over waits for the launcher: attempts, each followed by a pause.
struct SwitchTimings {
  int closeAttempts = 30;
  std::chrono::milliseconds closeInterval{500};
  int lockAttempts = 20;
  std::chrono::milliseconds lockInterval{500};
};

// How long a newly installed launcher has to prove itself (its window shows the page and the
// page calls in) before the older launcher is put back. Generous: a busy machine may take long
// to bring a window up, and only a launcher that cannot is to be refused.
struct TrialTimings {
  std::chrono::milliseconds proofLimit{std::chrono::seconds(60)};
  std::chrono::milliseconds look{100};
};

// How long a request may wait on the network. A host that can't be reached, or that stops
// sending, must not hold the updater for ever.
struct NetworkTimings {
  std::chrono::milliseconds connectLimit{std::chrono::seconds(30)};
  // A request that receives no byte for this long fails; the game download's stall limit.
  std::chrono::milliseconds stallLimit{std::chrono::minutes(1)};
};

// What the updater takes from its build rather than from the command line.
struct Settings {
  std::string launcherManifestURL;
  SwitchTimings timings;
  NetworkTimings network;
  TrialTimings trial;
  // Keys the launcher manifest must be signed with; empty: it is taken unsigned.
  signature::ReleaseKeys releaseKeys;
};

// The product build returns the built-in address and the fixed timings; the build used by the
// test suites lets its environment point them elsewhere.
Settings loadSettings();

}  // namespace vm::updater_tool
