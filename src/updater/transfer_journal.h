#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vm::updater {

// What a download keeps beside its partial file so that a later run, even after a crash, can
// continue it instead of starting over: which file it is (address and expected digest), the
// server's validator for the bytes already fetched, and how many of them were written, with
// checksums that tell whether they still are.
struct TransferJournal {
  std::string url;
  std::string sha256;           // the digest the whole file must have
  std::string etag;             // as the server sent it, quotes included; empty when none
  std::string lastModified;     // the Last-Modified header's value; empty when none
  std::int64_t safeBytes = 0;   // bytes at the start of the file that were written to it
  std::int64_t totalBytes = 0;  // full size of the file; 0 while unknown
  // Which run of the program wrote it. Within one run a partial file is continued even without a
  // validator, as between the attempts of one download; a later run needs the validator.
  std::string writer;
  // The CRC-32 of each chunk of the first safeBytes (kJournalChunkBytes each, the last one
  // possibly short): what a later run checks the file's bytes against before it keeps them, since
  // a crash of the machine can lose or garble what was written without being flushed. Empty in a
  // journal of an earlier version, whose bytes were flushed before they were counted.
  std::vector<std::uint32_t> chunkCrcs;
  // Stretches past the first safeBytes that are in the file too, each with the CRC-32 of its
  // bytes: what a download over several connections had fetched ahead. A later run keeps those
  // whose bytes still agree. Empty in a journal of one connection, and in one of an earlier
  // version, which a later run continues from its first safeBytes alone.
  struct Piece {
    std::int64_t first = 0;
    std::int64_t length = 0;
    std::uint32_t crc = 0;
    bool operator==(const Piece&) const = default;
  };
  std::vector<Piece> pieces{};

  // A validator the server can check an If-Range request against: a strong entity tag, else the
  // modification date. Empty when the server gave neither (such a download cannot be continued).
  std::string rangeValidator() const;
  bool isComplete() const { return totalBytes > 0 && safeBytes == totalBytes; }

  // The journal at `path`, or nothing when there is none or it cannot be read whole.
  static std::optional<TransferJournal> load(const std::filesystem::path& path);
  // Replaces the journal at `path` so that a crash leaves either the old or the new one.
  Result<> save(const std::filesystem::path& path) const;
};

// Asks a download to keep a journal at `journal` for the file whose digest is `sha256`: a partial
// file is then continued only when its journal names the same file and the server confirms with
// If-Range that its bytes have not changed; otherwise the download starts over from byte 0.
struct Resumable {
  std::filesystem::path journal;
  std::string sha256;
};

}  // namespace vm::updater
