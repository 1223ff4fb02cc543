#include "updater/parallel_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/inflate.h"
#include "base/transport.h"
#include "logger/logger.h"
#include "updater/connection_ramp.h"
#include "updater/resume_policy.h"
#include "updater/write_behind.h"

namespace vm::updater {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The transfer thread sleeps at most this long when nothing happens; stop and pause wake it early.
constexpr std::chrono::milliseconds kIdleWait{1000};
// A stretch shorter than this is not split for another connection: the new request would cost
// more than it saves.
constexpr std::int64_t kSmallestSplit = 2 * kStretchStepBytes;
constexpr std::int64_t kUnbounded = std::numeric_limits<std::int64_t>::max();

// The bytes of the file that are in it: disjoint stretches, joined where they touch.
class Stretches {
 public:
  void add(std::int64_t first, std::int64_t end) {
    if (first >= end) return;
    auto at = map_.upper_bound(first);
    if (at != map_.begin()) {
      auto before = std::prev(at);
      if (before->second >= first) {
        first = before->first;
        end = std::max(end, before->second);
        at = map_.erase(before);
      }
    }
    while (at != map_.end() && at->first <= end) {
      end = std::max(end, at->second);
      at = map_.erase(at);
    }
    map_.emplace(first, end);
  }
  // The end of the stretch that holds `at`; `at` itself when none does.
  std::int64_t coveredFrom(std::int64_t at) const {
    auto next = map_.upper_bound(at);
    if (next == map_.begin()) return at;
    auto holding = std::prev(next);
    return holding->second > at ? holding->second : at;
  }
  // The first byte at or after `at` that is in the file; kUnbounded when none is.
  std::int64_t nextCovered(std::int64_t at) const {
    if (coveredFrom(at) > at) return at;
    auto next = map_.upper_bound(at);
    return next == map_.end() ? kUnbounded : next->first;
  }
  std::int64_t count() const {
    std::int64_t bytes = 0;
    for (const auto& [first, end] : map_) bytes += end - first;
    return bytes;
  }
  void clear() { map_.clear(); }

 private:
  std::map<std::int64_t, std::int64_t> map_;
};

}  // namespace

struct ParallelSession::State {
  struct Lane;

  State(CURLM* multiHandle, std::string url, fs::path into, http::SizeCap sizeCap,
        Resumable journalled, Spread spreadOver, ConnectionSettings connection,
        TransferControls shared)
      : multi(multiHandle),
        destination(std::move(into)),
        cap(sizeCap),
        resumable(std::move(journalled)),
        spread(std::move(spreadOver)),
        connectionSettings(std::move(connection)),
        controls(shared),
        ramp(spread.mostConnections) {
    hosts.push_back(std::move(url));
    for (std::string& mirror : spread.mirrors) hosts.push_back(std::move(mirror));
    hostDown.assign(hosts.size(), false);
    connectionSettings.stallLimit = spread.stallLimit;
  }

  Result<> run();
  Result<> openFile();
  Result<> keepEarlierBytes(std::int64_t size);
  Result<> startOver();
  Result<> startLane(Lane& lane);
  Result<> handleEnd(Lane& lane, RequestEnd end);
  Result<> hostFailed(Lane& lane, Error error);
  Result<> moveStalledLanes(Clock::time_point now);
  Result<> giveWork(Lane& lane);
  bool findFreeStretch(std::int64_t& first, std::int64_t& end) const;
  bool splitFor(Lane& lane);
  Result<> openLanes(int count);
  void watchGrowth(Clock::time_point now);
  Result<bool> acceptFirst(Lane& lane, const Answer& answer);
  Result<bool> acceptLater(Lane& lane, const Answer& answer);
  Result<> recordValidator(const Answer& answer, std::int64_t totalBytes, std::size_t host);
  Result<> advanceDigest();
  void closePiece(Lane& lane);
  void askForRecord();
  Result<> checkpoint();
  bool whole() const { return total > 0 && done.coveredFrom(0) >= total; }
  std::size_t preferredHost() const {
    for (std::size_t host = 0; host < hosts.size(); ++host) {
      if (!hostDown[host]) return host;
    }
    return 0;
  }
  std::size_t runningLanes() const;

  CURLM* multi;
  std::vector<std::string> hosts;
  std::vector<bool> hostDown;
  fs::path destination;
  http::SizeCap cap;
  Resumable resumable;
  Spread spread;
  ConnectionSettings connectionSettings;
  TransferControls controls;

  UniqueFd file;
  TransferJournal journal;
  std::string ifRange;
  std::optional<std::size_t> validatorHost;  // the host whose validator the journal holds
  std::int64_t total = 0;                    // 0 while unknown
  bool confirmed = false;                    // this attempt has taken an answer
  bool rangesWork = false;
  bool startedOver = false;
  Stretches done;
  std::vector<TransferJournal::Piece> pieces;
  bool piecesToRecord = false;
  std::int64_t digestedTo = 0;  // bytes handed to the digest, in order
  WriteBehind behind;
  std::vector<std::unique_ptr<Lane>> lanes;
  int lanesWanted = 0;  // opened by the loop: a callback may not add a handle

  ConnectionRamp ramp;
  std::int64_t bytesSinceLook = 0;  // received since the ramp last looked
  std::int64_t limitSeen = 0;       // the speed limit the ramp last ran under
};

// One connection's share of the download: the stretch [next, end) it fetches now.
struct ParallelSession::State::Lane final : BodyReceiver {
  Lane(State& session, CURLM* multi, const ConnectionSettings& settings)
      : owner(session), connection(multi, settings) {}

  Result<bool> accept(const Answer& answer) override;
  Result<std::size_t> take(const char* data, std::size_t size) override;

  State& owner;
  Connection connection;
  std::size_t host = 0;
  std::int64_t next = 0;
  std::int64_t end = kUnbounded;
  std::int64_t askedFrom = 0;
  // The piece of the journal this lane is writing: from `pieceFirst` to `next`, and its CRC-32.
  std::int64_t pieceFirst = 0;
  std::uint32_t pieceCrc = 0;
  // Hosts that failed this stretch in a row.
  std::size_t failures = 0;
  // When this lane last received a byte, or began to wait for one.
  Clock::time_point lastByteAt{};
  // The failure was this program's (the disk), not the host's.
  bool localFailure = false;
};

std::size_t ParallelSession::State::runningLanes() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(lanes, [](const auto& lane) { return lane->connection.running(); }));
}

Result<bool> ParallelSession::State::Lane::accept(const Answer& answer) {
  return owner.confirmed ? owner.acceptLater(*this, answer) : owner.acceptFirst(*this, answer);
}

Result<std::size_t> ParallelSession::State::Lane::take(const char* data, std::size_t size) {
  State& s = owner;
  if (s.controls.stopWanted.load()) return fail("transfer stopped");
  const std::int64_t room = end == kUnbounded ? static_cast<std::int64_t>(size) : end - next;
  const auto taken =
      static_cast<std::size_t>(std::clamp<std::int64_t>(room, 0, static_cast<std::int64_t>(size)));
  if (taken == 0) return 0;
  if (auto fits = s.cap.checkGrowth(next, taken); !fits) return std::unexpected(fits.error());
  const std::int64_t first = next;
  for (std::size_t written = 0; written < taken;) {
    const ssize_t wrote = ::pwrite(s.file.get(), data + written, taken - written,
                                   static_cast<off_t>(first + static_cast<std::int64_t>(written)));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      localFailure = true;
      return std::unexpected(systemError("write", s.destination.string(), errno));
    }
    written += static_cast<std::size_t>(wrote);
  }
  for (std::size_t at = 0; at < taken;) {
    const std::int64_t stepEnd = (next / kStretchStepBytes + 1) * kStretchStepBytes;
    const auto piece = static_cast<std::size_t>(
        std::min<std::int64_t>(stepEnd - next, static_cast<std::int64_t>(taken - at)));
    pieceCrc = crc32Update(pieceCrc, data + at, piece);
    next += static_cast<std::int64_t>(piece);
    at += piece;
    if (next == stepEnd) s.closePiece(*this);
  }
  s.done.add(first, next);
  lastByteAt = Clock::now();
  if (first == s.digestedTo) {
    if (auto added = s.behind.add(data, taken); !added) return std::unexpected(added.error());
    s.digestedTo = next;
  }
  if (auto advanced = s.advanceDigest(); !advanced) return std::unexpected(advanced.error());
  s.controls.received.fetch_add(static_cast<std::int64_t>(taken));
  s.bytesSinceLook += static_cast<std::int64_t>(taken);
  return taken;
}

void ParallelSession::State::closePiece(Lane& lane) {
  if (lane.next > lane.pieceFirst) {
    pieces.push_back({lane.pieceFirst, lane.next - lane.pieceFirst, lane.pieceCrc});
    piecesToRecord = true;
  }
  lane.pieceFirst = lane.next;
  lane.pieceCrc = 0;
}

// Bytes that arrived ahead of the digest are read back from the file once the digest reaches
// them, on the digest's thread.
Result<> ParallelSession::State::advanceDigest() {
  const std::int64_t reach = done.coveredFrom(digestedTo);
  if (reach <= digestedTo) return {};
  auto added = behind.addFromFile(file.get(), digestedTo, reach - digestedTo);
  digestedTo = reach;
  return added;
}

void ParallelSession::State::askForRecord() {
  if (!piecesToRecord) return;
  piecesToRecord = false;
  (void)behind.recordUpTo(
      digestedTo,
      [snapshot = journal, kept = pieces, path = resumable.journal](
          std::int64_t bytes, std::vector<std::uint32_t> crcs) mutable {
        snapshot.safeBytes = bytes;
        snapshot.chunkCrcs = std::move(crcs);
        snapshot.pieces.clear();
        for (const auto& piece : kept) {
          if (piece.first + piece.length > bytes) snapshot.pieces.push_back(piece);
        }
        return snapshot.save(path);
      },
      true);
}

// Whatever ended the transfer, the next one continues from what is in the file now.
Result<> ParallelSession::State::checkpoint() {
  for (auto& lane : lanes) closePiece(*lane);
  if (auto drained = behind.drain(); !drained) return drained;
  journal.safeBytes = digestedTo;
  journal.chunkCrcs = behind.chunkCrcs();
  journal.pieces.clear();
  for (const auto& piece : pieces) {
    if (piece.first + piece.length > digestedTo) journal.pieces.push_back(piece);
  }
  return journal.save(resumable.journal);
}

Result<> ParallelSession::State::openFile() {
  const int fd = ::open(destination.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(systemError("open", destination.string(), errno));
  file.reset(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    return std::unexpected(systemError("stat", destination.string(), errno));
  }
  return keepEarlierBytes(status.st_size);
}

// Keeps what the journal vouches for: the first bytes as a download over one connection keeps
// them, and the pieces fetched ahead whose CRC-32 still agrees.
Result<> ParallelSession::State::keepEarlierBytes(std::int64_t size) {
  TakenOver taken = takeOverJournal(resumable, hosts.front(), size);
  journal = std::move(taken.journal);
  std::vector<TransferJournal::Piece> earlier = std::move(journal.pieces);
  journal.pieces.clear();
  if (!taken.continued) {
    if (::ftruncate(file.get(), 0) != 0) {
      return std::unexpected(systemError("truncate", destination.string(), errno));
    }
    if (auto saved = journal.save(resumable.journal); !saved) return saved;
    return behind.restart();
  }
  total = journal.totalBytes;
  std::int64_t prefix = taken.kept;
  for (;;) {
    if (auto restarted = behind.restart(); !restarted) return restarted;
    auto agreeing =
        digestKeptBytes(destination, prefix, journal.chunkCrcs, behind, controls.stopWanted);
    if (!agreeing) return std::unexpected(agreeing.error());
    if (*agreeing == prefix) break;
    prefix = *agreeing;
    journal.chunkCrcs.resize(static_cast<std::size_t>(prefix / kJournalChunkBytes));
  }
  done.add(0, prefix);
  digestedTo = prefix;
  std::vector<char> block(static_cast<std::size_t>(kStretchStepBytes));
  for (const auto& piece : earlier) {
    if (controls.stopWanted.load()) return fail(http::kCancelled, "transfer stopped");
    if (piece.first + piece.length > size || (total > 0 && piece.first + piece.length > total) ||
        piece.first + piece.length <= prefix) {
      continue;
    }
    std::uint32_t crc = 0;
    bool readWhole = true;
    for (std::int64_t at = 0; at < piece.length;) {
      const auto want =
          static_cast<std::size_t>(std::min<std::int64_t>(piece.length - at, std::ssize(block)));
      const ssize_t got = ::pread(file.get(), block.data(), want, piece.first + at);
      if (got <= 0) {
        readWhole = false;
        break;
      }
      crc = crc32Update(crc, block.data(), static_cast<std::size_t>(got));
      at += got;
    }
    if (!readWhole || crc != piece.crc) continue;
    done.add(piece.first, piece.first + piece.length);
    pieces.push_back(piece);
  }
  ifRange = done.count() > 0 ? journal.rangeValidator() : "";
  controls.resumed.store(done.count());
  controls.received.store(0);
  return advanceDigest();
}

Result<> ParallelSession::State::startOver() {
  if (auto restarted = behind.restart(); !restarted) return restarted;
  if (::ftruncate(file.get(), 0) != 0) {
    return std::unexpected(systemError("truncate", destination.string(), errno));
  }
  done.clear();
  pieces.clear();
  digestedTo = 0;
  total = 0;
  ifRange.clear();
  validatorHost.reset();
  journal = TransferJournal{journal.url, resumable.sha256, "", "", 0, 0, thisRun(), {}, {}};
  controls.resumed.store(0);
  controls.received.store(0);
  controls.total.store(0);
  for (auto& lane : lanes) {
    lane->next = lane->pieceFirst = 0;
    lane->pieceCrc = 0;
    lane->end = kUnbounded;
  }
  return {};
}

Result<> ParallelSession::State::recordValidator(const Answer& answer, std::int64_t totalBytes,
                                                 std::size_t host) {
  if (auto drained = behind.drain(); !drained) return drained;
  journal.etag = answer.etag;
  journal.lastModified = answer.lastModified;
  journal.totalBytes = totalBytes;
  journal.safeBytes = std::min(journal.safeBytes, digestedTo);
  journal.chunkCrcs.resize(static_cast<std::size_t>(journal.safeBytes / kJournalChunkBytes));
  journal.pieces = pieces;
  validatorHost = host;
  ifRange = journal.rangeValidator();
  return journal.save(resumable.journal);
}

// The first answer of this attempt settles what the host offers: the file's size, whether it
// answers ranges, and whether what is kept from before is of the same file.
Result<bool> ParallelSession::State::acceptFirst(Lane& lane, const Answer& answer) {
  if (answer.status == 416 && lane.askedFrom > 0) return false;
  if (!isSuccessStatus(answer.status)) return std::unexpected(http::statusError(answer.status));
  if (answer.status == 206) {
    const auto& range = answer.contentRange;
    if (!range || range->first != lane.askedFrom) {
      return fail(http::kRangeRefused,
                  fmt::format("server sent a range other than the one asked for (from byte {})",
                              lane.askedFrom));
    }
    const std::int64_t announced =
        range->completeLength.value_or(answer.length >= 0 ? lane.askedFrom + answer.length : 0);
    if (auto fits = cap.checkAnnounced(announced); !fits) return std::unexpected(fits.error());
    // Other bytes than the journal's: drop this body and fetch the whole file anew.
    if (!sameValidator(journal, answer) || (total > 0 && announced != total)) return false;
    if (auto recorded = recordValidator(answer, announced, lane.host); !recorded) {
      return std::unexpected(recorded.error());
    }
    total = announced;
    rangesWork = total > 0;
  } else {
    if (lane.askedFrom > 0) {
      // The whole body came instead of the rest: never join it to what is there.
      if (auto cleared = startOver(); !cleared) return std::unexpected(cleared.error());
    }
    if (auto fits = cap.checkAnnounced(answer.length); !fits) return std::unexpected(fits.error());
    total = answer.length >= 0 ? answer.length : 0;
    rangesWork = answer.acceptsRanges && total > 0;
    if (auto recorded = recordValidator(answer, total, lane.host); !recorded) {
      return std::unexpected(recorded.error());
    }
  }
  confirmed = true;
  controls.total.store(total);
  if (total > 0) lane.end = std::min(lane.end, total);
  if (rangesWork) lanesWanted += std::max(spread.firstConnections, 1) - 1;
  return true;
}

// Every later answer must be exactly the stretch asked for, of a file of the same size; from the
// host that gave the journal its validator, with the same validator. Anything else is the
// host's failure: the stretch is asked of the next host.
Result<bool> ParallelSession::State::acceptLater(Lane& lane, const Answer& answer) {
  if (!isSuccessStatus(answer.status)) return std::unexpected(http::statusError(answer.status));
  if (answer.status != 206) {
    if (lane.askedFrom == 0 && lane.end >= total && (answer.length < 0 || answer.length == total)) {
      return true;  // the whole file, as asked of a host without ranges
    }
    return fail(http::kRangeRefused,
                fmt::format("server answered a range request with status {}", answer.status));
  }
  const auto& range = answer.contentRange;
  if (!range || range->first != lane.askedFrom ||
      (range->completeLength && *range->completeLength != total)) {
    return fail(http::kRangeRefused,
                fmt::format("server sent a range other than the one asked for (from byte {} of {})",
                            lane.askedFrom, total));
  }
  if (validatorHost == lane.host && !sameValidator(journal, answer)) {
    return fail(http::kRangeRefused, "server sent a range of another version of the file");
  }
  return true;
}

Result<> ParallelSession::State::startLane(Lane& lane) {
  lane.askedFrom = lane.next;
  lane.pieceFirst = lane.next;
  lane.pieceCrc = 0;
  lane.localFailure = false;
  lane.lastByteAt = Clock::now();
  Ask ask{.url = hosts[lane.host], .first = lane.next, .last = std::nullopt, .ifRange = {}};
  // A stretch that runs to the end of the file asks for the rest, as a download of one
  // connection does; the answer's Content-Range must still name the file's size.
  if (lane.end != kUnbounded && lane.end != total) ask.last = lane.end - 1;
  if (validatorHost == lane.host || !validatorHost) ask.ifRange = ifRange;
  return lane.connection.start(ask, lane);
}

bool ParallelSession::State::findFreeStretch(std::int64_t& first, std::int64_t& end) const {
  const std::int64_t limit = total > 0 ? total : kUnbounded;
  std::int64_t at = done.coveredFrom(0);
  while (at < limit) {
    std::int64_t gapEnd = std::min(done.nextCovered(at), limit);
    // Parts of the gap already owned by a lane are not free.
    bool owned = false;
    for (const auto& lane : lanes) {
      if (lane->connection.running() && lane->next <= at && at < lane->end) {
        at = lane->end;
        owned = true;
        break;
      }
    }
    if (owned) {
      at = done.coveredFrom(at);
      continue;
    }
    for (const auto& lane : lanes) {
      if (lane->connection.running() && lane->next > at && lane->next < gapEnd) {
        gapEnd = lane->next;
      }
    }
    first = at;
    end = gapEnd;
    return true;
  }
  return false;
}

// Hands `lane` the second half of the longest stretch another lane still has to fetch.
bool ParallelSession::State::splitFor(Lane& lane) {
  Lane* longest = nullptr;
  for (const auto& other : lanes) {
    if (other.get() == &lane || !other->connection.running() || other->end == kUnbounded) continue;
    if (longest == nullptr || other->end - other->next > longest->end - longest->next) {
      longest = other.get();
    }
  }
  if (longest == nullptr || longest->end - longest->next < kSmallestSplit) return false;
  std::int64_t middle = longest->next + (longest->end - longest->next) / 2;
  middle = (middle + kStretchStepBytes - 1) / kStretchStepBytes * kStretchStepBytes;
  if (middle >= longest->end) return false;
  lane.next = middle;
  lane.end = longest->end;
  // Not necessarily the longest's host: that one may be the reason its stretch is still long.
  lane.host = preferredHost();
  longest->end = middle;
  return true;
}

Result<> ParallelSession::State::giveWork(Lane& lane) {
  lane.failures = 0;
  std::int64_t first = 0;
  std::int64_t end = 0;
  if (findFreeStretch(first, end)) {
    lane.next = first;
    lane.end = end;
    lane.host = preferredHost();
  } else if (!rangesWork || !splitFor(lane)) {
    return {};  // nothing left for it
  }
  return startLane(lane);
}

Result<> ParallelSession::State::openLanes(int count) {
  for (int i = 0; i < count; ++i) {
    if (static_cast<int>(runningLanes()) >= spread.mostConnections) return {};
    auto lane = std::make_unique<Lane>(*this, multi, connectionSettings);
    lane->host = preferredHost();
    Lane& added = *lane;
    lanes.push_back(std::move(lane));
    if (auto given = giveWork(added); !given) return given;
    if (!added.connection.running()) {
      lanes.pop_back();
      return {};
    }
  }
  return {};
}

// Opens further connections while they still raise the total rate (see ConnectionRamp).
void ParallelSession::State::watchGrowth(Clock::time_point now) {
  const std::int64_t bytes = std::exchange(bytesSinceLook, 0);
  // Under a speed limit more connections bring nothing, and the ramp stops; a change of the limit
  // makes more worth trying again.
  const std::int64_t limit =
      connectionSettings.rateLimit ? connectionSettings.rateLimit->bytesPerSecond() : 0;
  if (limit != limitSeen) {
    limitSeen = limit;
    ramp.reopen(now);
    return;
  }
  if (!rangesWork || controls.pauseWanted.load()) {
    ramp.restart(now);
    return;
  }
  lanesWanted += ramp.observe(now, bytes, static_cast<int>(runningLanes()));
}

Result<> ParallelSession::State::hostFailed(Lane& lane, Error error) {
  hostDown[lane.host] = true;
  if (++lane.failures >= hosts.size()) return std::unexpected(std::move(error));
  const std::size_t from = lane.host;
  lane.host = (lane.host + 1) % hosts.size();
  logger::Warn("Bytes {}-{} failed from {}: {}; asking {}", lane.next,
               lane.end == kUnbounded ? std::string() : std::to_string(lane.end - 1), hosts[from],
               error.text(), hosts[lane.host]);
  return startLane(lane);
}

// A lane whose host has sent nothing for a while gives its stretch to another host, when one has
// not failed yet; the host's other lanes follow as their own waits run out.
Result<> ParallelSession::State::moveStalledLanes(Clock::time_point now) {
  const bool paused = controls.pauseWanted.load();
  for (auto& each : lanes) {
    Lane& lane = *each;
    if (!lane.connection.running()) continue;
    if (paused || lane.connection.restEnds()) {
      lane.lastByteAt = now;
      continue;
    }
    if (now - lane.lastByteAt < spread.hostSwitch) continue;
    const bool otherHostUp =
        std::ranges::any_of(std::views::iota(std::size_t{0}, hosts.size()),
                            [&](std::size_t host) { return host != lane.host && !hostDown[host]; });
    if (!otherHostUp) continue;
    closePiece(lane);
    lane.connection.abandon();
    const double waited = std::chrono::duration<double>(now - lane.lastByteAt).count();
    Error stalled(fmt::format("no data for {:.1f} s", waited), &http::kStalled);
    if (auto moved = hostFailed(lane, std::move(stalled)); !moved) {
      return moved;
    }
  }
  return {};
}

Result<> ParallelSession::State::handleEnd(Lane& lane, RequestEnd end) {
  closePiece(lane);
  if (lane.next > lane.askedFrom) {
    logger::Info("Fetched bytes {}-{} of the download from {}", lane.askedFrom, lane.next - 1,
                 hosts[lane.host]);
  }
  switch (end.how) {
    case RequestEnd::How::declined:
      // The host refused the range, or sent part of another file: ask once more for the whole.
      if (startedOver) return fail("server refused the range request twice");
      startedOver = true;
      confirmed = false;
      if (auto cleared = startOver(); !cleared) return cleared;
      return startLane(lane);
    case RequestEnd::How::complete:
      if (total == 0 && !rangesWork) {
        total = lane.next;  // a body of unannounced length ends with the connection
        controls.total.store(total);
        return {};
      }
      if (lane.end != kUnbounded && lane.next < lane.end) {
        return hostFailed(
            lane, Error(fmt::format("server sent {} of the {} bytes asked for",
                                    lane.next - lane.askedFrom, lane.end - lane.askedFrom)));
      }
      return giveWork(lane);
    case RequestEnd::How::satisfied:
      return giveWork(lane);
    case RequestEnd::How::failed:
      break;
  }
  Error error = std::move(*end.error);
  if (end.pausedMeanwhile && rangesWork && isDroppedConnection(end.code) &&
      lane.next > lane.askedFrom) {
    // The connection did not outlive a pause (the player's, or the speed limit's); ask for the
    // rest again. One that brought nothing counts as the host's failure, so that a host that
    // drops every connection can't hold the download in a loop.
    return startLane(lane);
  }
  if (lane.localFailure || error.is(http::kCapPassed) || error.is(http::kCancelled)) {
    return std::unexpected(std::move(error));
  }
  return hostFailed(lane, std::move(error));
}

Result<> ParallelSession::State::run() {
  if (auto opened = openFile(); !opened) return opened;
  if (journal.isComplete() && whole()) {
    controls.total.store(total);
    return {};
  }
  auto first = std::make_unique<Lane>(*this, multi, connectionSettings);
  lanes.push_back(std::move(first));
  {
    std::int64_t from = 0;
    std::int64_t end = kUnbounded;
    findFreeStretch(from, end);
    Lane& lane = *lanes.front();
    lane.next = from;
    // Without a known size the first request asks for everything from its first byte on.
    lane.end = total > 0 ? end : kUnbounded;
    if (auto started = startLane(lane); !started) return started;
  }
  Result<> outcome;
  for (;;) {
    if (controls.stopWanted.load()) {
      outcome = fail("transfer stopped");
      break;
    }
    if (lanesWanted > 0) {
      const int wanted = std::exchange(lanesWanted, 0);
      if (outcome = openLanes(wanted); !outcome) break;
    }
    std::vector<Connection*> running;
    for (auto& lane : lanes) {
      if (lane->connection.running()) running.push_back(&lane->connection);
    }
    if (running.empty()) {
      if (whole() || (total > 0 && done.coveredFrom(0) >= total)) break;
      if (total == 0 && confirmed && !rangesWork) break;
      // Work is left and no lane has it (a lane found none when it ended): give it out again.
      lanes.resize(1);
      if (outcome = giveWork(*lanes.front()); !outcome) break;
      if (!lanes.front()->connection.running()) {
        outcome = fail("the download has no stretch left to fetch but is not whole");
        break;
      }
      continue;
    }
    auto ended = runRound(multi, running, controls.pauseWanted.load(), kIdleWait);
    for (auto& [connection, end] : ended) {
      auto lane = std::ranges::find_if(
          lanes, [&](const auto& each) { return &each->connection == connection; });
      if (outcome = handleEnd(**lane, std::move(end)); !outcome) break;
    }
    if (!outcome) break;
    if (outcome = moveStalledLanes(Clock::now()); !outcome) break;
    watchGrowth(Clock::now());
    askForRecord();
  }
  for (auto& lane : lanes) lane->connection.abandon();
  if (controls.stopWanted.load() && outcome) outcome = fail("transfer stopped");
  if (Result<> saved = checkpoint(); !saved && outcome) return saved;
  return outcome;
}

ParallelSession::ParallelSession(CURLM* multi, std::string url, fs::path destination,
                                 http::SizeCap cap, Resumable resumable, Spread spread,
                                 ConnectionSettings connection, TransferControls controls)
    : state_(std::make_unique<State>(multi, std::move(url), std::move(destination), cap,
                                     std::move(resumable), std::move(spread), std::move(connection),
                                     controls)) {}

ParallelSession::~ParallelSession() = default;

Result<> ParallelSession::run() {
  return state_->run();
}

std::string ParallelSession::digest() {
  return state_->behind.digestHex();
}

}  // namespace vm::updater
