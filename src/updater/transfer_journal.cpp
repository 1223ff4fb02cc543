/*
 * Stores a download's progress as a JSON object and reads it back. load treats a journal it cannot
 * fully understand like an absent one, so callers have a single case for starting over, and save
 * writes the same keys that load expects. rangeValidator picks which stored header can guard a
 * continued request.
 */
#include "updater/transfer_journal.h"

#include <tuple>

#include <nlohmann/json.hpp>

#include "base/files.h"

namespace vm::updater {

std::string TransferJournal::rangeValidator() const {
  // A weak tag may not guard a range: equal weak tags do not promise equal bytes.
  if (!etag.empty() && !etag.starts_with("W/")) return etag;
  // Also reached with a weak tag, so W/"a" plus a date yields the date; without a date the result
  // is empty.
  return lastModified;
}

std::optional<TransferJournal> TransferJournal::load(const std::filesystem::path& path) {
  const Result<std::string> text = readWholeFile(path);
  if (!text) return std::nullopt;
  // With exceptions off, malformed text gives a discarded value, which the object test below turns
  // away.
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  try {
    TransferJournal journal;
    journal.url = json.at("url").get<std::string>();
    journal.sha256 = json.at("sha256").get<std::string>();
    journal.etag = json.at("etag").get<std::string>();
    journal.lastModified = json.at("last_modified").get<std::string>();
    journal.safeBytes = json.at("safe_bytes").get<std::int64_t>();
    journal.totalBytes = json.at("total_bytes").get<std::int64_t>();
    // Optional, unlike the keys above: without it the writer is empty and matches no run's
    // identifier.
    journal.writer = json.value("writer", "");
    if (json.contains("chunk_crc32")) {
      journal.chunkCrcs = json.at("chunk_crc32").get<std::vector<std::uint32_t>>();
    }
    if (json.contains("pieces")) {
      for (const auto& piece : json.at("pieces")) {
        const auto [first, length, crc] =
            piece.get<std::tuple<std::int64_t, std::int64_t, std::uint32_t>>();
        // One impossible stretch discards the whole journal, not just that piece.
        if (first < 0 || length <= 0) return std::nullopt;
        journal.pieces.push_back({first, length, crc});
      }
    }
    if (journal.safeBytes < 0 || journal.totalBytes < 0) return std::nullopt;
    return journal;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

Result<> TransferJournal::save(const std::filesystem::path& path) const {
  nlohmann::json json = {
      {"url", url},
      {"sha256", sha256},
      {"etag", etag},
      {"last_modified", lastModified},
      {"safe_bytes", safeBytes},
      {"total_bytes", totalBytes},
      {"writer", writer},
      {"chunk_crc32", chunkCrcs},
  };
  // Left out when there are none, so that a journal of one connection reads as it always has.
  if (!pieces.empty()) {
    auto& list = json["pieces"] = nlohmann::json::array();
    // Each piece becomes an array of three numbers, in the order load unpacks them.
    for (const Piece& piece : pieces) list.push_back({piece.first, piece.length, piece.crc});
  }
  // Appends to the file name, so the temporary file lies beside the journal.
  std::filesystem::path partial = path;
  partial += ".new";
  return replaceWholeFile(path, json.dump(), 0600, partial, Durability::onDisk);
}

}  // namespace vm::updater
