#pragma once

// What a download keeps of an earlier attempt's bytes, and what it asks the host for next: the
// rules shared by a download over one connection and one over several.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "updater/connection.h"
#include "updater/transfer_journal.h"
#include "updater/write_behind.h"

namespace vm::updater {

// Names this run of the program in the journals it writes.
const std::string& thisRun();

// What a journal found beside a partial file vouches for.
struct TakenOver {
  TransferJournal journal;  // to go on with (a fresh one when nothing is kept)
  std::int64_t kept = 0;    // bytes at the start of the file to keep
  bool continued = false;   // the journal named this very file
};

// Keeps of a partial file of `fileSize` bytes only what its journal vouches for: the bytes known
// to be on the disk, of this very file, with a validator the host can confirm (or written by this
// run of the program). Anything else starts over.
TakenOver takeOverJournal(const Resumable& resumable, const std::string& url,
                          std::int64_t fileSize);

// Reads the first `size` bytes of `file` once, handing them to `behind` in order, and checks them
// chunk by chunk against `crcs` when there are any (a crash of the machine can have lost or
// garbled what was written but not yet on the disk). How many bytes agree: `size`, or the whole
// chunks before the first that does not. A stop request ends the reading with kCancelled.
Result<std::int64_t> digestKeptBytes(const std::filesystem::path& file, std::int64_t size,
                                     const std::vector<std::uint32_t>& crcs, WriteBehind& behind,
                                     const std::atomic<bool>& stopWanted);

// A continuation whose answer names other bytes than the journal's (a host that ignored If-Range)
// must not be joined to them.
bool sameValidator(const TransferJournal& journal, const Answer& answer);

}  // namespace vm::updater
