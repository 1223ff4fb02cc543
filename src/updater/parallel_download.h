#pragma once

// A whole file fetched over several connections at once, from one host or from several that serve
// the same file (mirrors), each connection asking for a stretch of it with a range request.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "base/error.h"
#include "base/transfer_guard.h"
#include "updater/connection.h"
#include "updater/transfer_journal.h"

namespace vm::updater {

// The counters and flags a running transfer shares with its owner.
struct TransferControls {
  std::atomic<std::int64_t>& received;
  std::atomic<std::int64_t>& resumed;
  std::atomic<std::int64_t>& total;
  const std::atomic<bool>& pauseWanted;
  const std::atomic<bool>& stopWanted;
};

// How a download may spread over the network.
struct Spread {
  // Further addresses of the same file, tried in turn when a host fails a stretch (an error
  // status, a wrong range, a stall, a lost connection). The file's digest checks their bytes.
  std::vector<std::string> mirrors;
  // Connections at the start once the host has shown that it answers ranges; more are opened
  // while the total rate still grows, up to `mostConnections`.
  int firstConnections = 1;
  int mostConnections = 1;
  // A connection that receives nothing for this long is given up (and its stretch asked of the
  // next host); not counted while paused.
  std::chrono::milliseconds stallLimit{std::chrono::minutes(1)};
  // A connection that receives nothing for this long, while another host has not failed, gives
  // its stretch to that host: waiting out the stall limit for each connection would hold the
  // download for minutes. Not counted while paused or resting for the speed limit.
  std::chrono::milliseconds hostSwitch{std::chrono::seconds(10)};
};

// Stretches are handed out, and recorded in the journal, in steps of this size: a crash loses at
// most one step in flight per connection.
inline constexpr std::int64_t kStretchStepBytes = 1024 * 1024;
// A connection never opens more than this many connections to one host.
inline constexpr int kMostConnectionsPerHost = 8;

// Fetches the file at `url` (then its mirrors) into `destination` with a journal, as a whole
// download does (see Transfer), over up to `spread.mostConnections` connections. The digest is
// still taken over the bytes in order: what arrives at its front as it arrives, what arrived ahead
// of it read back from the file once, when the front reaches it. A host that does not answer
// ranges gets one connection. Runs on the transfer's thread.
class ParallelSession {
 public:
  ParallelSession(CURLM* multi, std::string url, std::filesystem::path destination,
                  http::SizeCap cap, Resumable resumable, Spread spread,
                  ConnectionSettings connection, TransferControls controls);
  ~ParallelSession();
  ParallelSession(const ParallelSession&) = delete;
  ParallelSession& operator=(const ParallelSession&) = delete;

  Result<> run();
  // The SHA-256 of the whole file, once run() has succeeded.
  std::string digest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vm::updater
