/*
 * Decides how much of a partial download can be kept. takeOverJournal weighs the journal against
 * the expected digest and the file's size and gives a count of bytes to keep; digestKeptBytes
 * reads that many back, feeds them to the write-behind and may lower the count; sameValidator
 * compares a later answer from the host with the journal. The run identifier from thisRun ties a
 * journal to this process.
 */
#include "updater/resume_policy.h"

#include <algorithm>
#include <random>
#include <span>

#include <fmt/format.h>

#include "base/files.h"
#include "base/inflate.h"
#include "base/transport.h"

namespace vm::updater {
namespace {

constexpr std::size_t kReadBlockBytes = 512 * 1024;

}  // namespace

// Built once, on the first call, from four random values of eight hexadecimal digits each, so it
// stays the same until the process ends.
const std::string& thisRun() {
  static const std::string id = [] {
    std::random_device source;
    return fmt::format("{:08x}{:08x}{:08x}{:08x}", source(), source(), source(), source());
  }();
  return id;
}

TakenOver takeOverJournal(const Resumable& resumable, const std::string& url,
                          std::int64_t fileSize) {
  const std::optional<TransferJournal> found = TransferJournal::load(resumable.journal);
  const bool vouched = found && (!found->rangeValidator().empty() || found->writer == thisRun());
  // The digest identifies the file, not the address, which may differ. A file shorter than
  // safeBytes has lost counted bytes, so nothing of it is kept.
  const bool continuable =
      vouched && found->sha256 == resumable.sha256 && found->safeBytes <= fileSize;
  if (!continuable) {
    return {TransferJournal{url, resumable.sha256, "", "", 0, 0, thisRun(), {}, {}}, 0, false};
  }
  TakenOver taken{*found, found->safeBytes, true};
  taken.journal.url = url;
  taken.journal.writer = thisRun();
  return taken;
}

Result<std::int64_t> digestKeptBytes(const std::filesystem::path& file, std::int64_t size,
                                     const std::vector<std::uint32_t>& crcs, WriteBehind& behind,
                                     const std::atomic<bool>& stopWanted) {
  if (size == 0) return 0;
  // A journal of an earlier version has no CRC-32s; its bytes were flushed before they counted.
  const bool checked = !crcs.empty();
  const auto chunks =
      static_cast<std::size_t>((size + kJournalChunkBytes - 1) / kJournalChunkBytes);
  if (checked && crcs.size() != chunks) return 0;  // a journal that does not add up
  auto kept = openForReading(file);
  if (!kept) return std::unexpected(std::move(kept.error()));
  std::vector<char> block(kReadBlockBytes);
  std::uint32_t crc = 0;
  for (std::int64_t at = 0; at < size;) {
    // Gigabytes may be kept: a cancel must not wait for all of them to be read.
    if (stopWanted.load()) return fail(http::kCancelled, "transfer stopped");
    // Reads stop at the chunk's end, so `crc` never mixes two chunks, even when a read returns
    // less than asked.
    const std::int64_t chunkEnd =
        std::min(size, (at / kJournalChunkBytes + 1) * kJournalChunkBytes);
    const auto want =
        static_cast<std::size_t>(std::min<std::int64_t>(chunkEnd - at, std::ssize(block)));
    auto got = readSomeAt(*kept, static_cast<std::uint64_t>(at), std::span(block).first(want),
                          file.string());
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return fail(fmt::format("read {}: the file ends early", file.string()));
    if (auto added = behind.add(block.data(), *got); !added) return std::unexpected(added.error());
    crc = crc32Update(crc, block.data(), *got);
    at += static_cast<std::int64_t>(*got);
    if (checked && at == chunkEnd) {
      const auto chunk = static_cast<std::size_t>((at - 1) / kJournalChunkBytes);
      // `at` is one past the chunk, hence the minus one: at two full chunks the index is 1, and a
      // mismatch keeps one chunk. `behind` has already taken the failing chunk's bytes by then.
      if (crc != crcs[chunk]) return static_cast<std::int64_t>(chunk) * kJournalChunkBytes;
      crc = 0;
    }
  }
  return size;
}

// Dates count only when either side lacks an etag; with nothing to compare, the answer is
// accepted.
bool sameValidator(const TransferJournal& journal, const Answer& answer) {
  if (!journal.etag.empty() && !answer.etag.empty()) return journal.etag == answer.etag;
  if (!journal.lastModified.empty() && !answer.lastModified.empty()) {
    return journal.lastModified == answer.lastModified;
  }
  return true;
}

}  // namespace vm::updater
