/*
 * Packs entries into a zip and reads a zip back to sizes and SHA-256 digests. addEntry only
 * registers a source with the archive; file data is read and compressed inside zip_close, so the
 * entries and the ChunkedEntry objects must live until then. Chunk records are complete only after
 * that close, which is why writeArchive collects them last. libzip errors come back as text in a
 * failed Result that names the archive.
 */
#include "publish/archive.h"

#include <zip.h>

#include <array>
#include <memory>

#include "base/sha256.h"
#include "base/text.h"
#include "publish/chunked_entry.h"

namespace vm::publish {
namespace {

// 1980-01-01 00:00:00, the first moment a zip timestamp can hold, in MS-DOS form.
constexpr zip_uint16_t kFixedDosTime = 0;
// The year since 1980 sits above bit 9, the month above bit 5 and the day below, giving 33; month
// and day count from 1, so 0 would be no valid date.
constexpr zip_uint16_t kFixedDosDate = (0u << 9) | (1u << 5) | 1u;

std::string archiveError(zip_t* archive) {
  return lowerFirst(zip_strerror(archive));
}

std::string openError(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = lowerFirst(zip_error_strerror(&error));
  zip_error_fini(&error);
  return text;
}

Result<> addEntry(zip_t* archive, const ArchiveEntry& entry, ChunkedEntry* chunked) {
  // The buffer source does not copy (last argument 0), so entry.bytes must stay unchanged until
  // the archive is closed; for a file, 0 and -1 mean from the start to the end.
  zip_source_t* source =
      chunked       ? chunked->source(archive)
      : entry.bytes ? zip_source_buffer(archive, entry.bytes->data(), entry.bytes->size(), 0)
                    : zip_source_file(archive, entry.file.c_str(), 0, -1);
  if (source == nullptr) return failf("{}: {}", entry.name, archiveError(archive));
  const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // The archive takes over the source only when the add succeeds, so it is freed here and must
    // not be freed on the later failure below.
    zip_source_free(source);
    return failf("{}: {}", entry.name, archiveError(archive));
  }
  const auto at = static_cast<zip_uint64_t>(index);
  // A Unix st_mode in the upper half: the regular-file type and the entry's permission bits.
  constexpr zip_uint32_t kUnixRegularFile = 0100000;
  // Mode 0644 gives 0100644, or 0x81A4, and so 0x81A40000 after the shift; the mask drops setuid,
  // setgid and sticky bits.
  const zip_uint32_t attributes = (kUnixRegularFile | (entry.mode & 0777u)) << 16;
  // A chunked entry's source is deflated already; the library copies it as it comes.
  if ((chunked == nullptr && zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, 0) != 0) ||
      zip_file_set_dostime(archive, at, kFixedDosTime, kFixedDosDate, 0) != 0 ||
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, attributes) != 0)
    return failf("{}: {}", entry.name, archiveError(archive));
  return {};
}

}  // namespace

Result<> writeArchive(const std::filesystem::path& target, std::span<const ArchiveEntry> entries,
                      std::vector<chunks::IndexedFile>* chunked) {
  const auto fail = [&](std::string cause) {
    return failf("failed to write archive {}: {}", target.string(), cause);
  };
  int code = 0;
  zip_t* archive = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) return fail(openError(code));
  std::vector<std::unique_ptr<ChunkedEntry>> chunkedEntries;
  for (const ArchiveEntry& entry : entries) {
    ChunkedEntry* chunkedEntry = nullptr;
    if (entry.chunked && !entry.bytes) {
      chunkedEntries.push_back(
          std::make_unique<ChunkedEntry>(entry.file, *entry.chunked, kDeflateLevel));
      chunkedEntry = chunkedEntries.back().get();
    }
    if (auto added = addEntry(archive, entry, chunkedEntry); !added) {
      // Drops the archive without writing, while the ChunkedEntry objects its sources point to
      // still exist.
      zip_discard(archive);
      return fail(added.error().text());
    }
  }
  // The sources are read here, one after another, and the archive replaces `target` only once
  // it is complete.
  if (zip_close(archive) != 0) {
    // The cause is copied out before zip_discard frees the archive that holds it; a chunked
    // entry's own failure text replaces libzip's more general one.
    std::string cause = archiveError(archive);
    for (const auto& entry : chunkedEntries) {
      if (!entry->failure().empty()) cause = entry->failure();
    }
    zip_discard(archive);
    return fail(std::move(cause));
  }
  if (chunked != nullptr) {
    std::size_t at = 0;
    for (const ArchiveEntry& entry : entries) {
      // This must mirror the condition that created the ChunkedEntry objects, or `at` would pair a
      // record with the wrong name.
      if (!entry.chunked || entry.bytes) continue;
      chunks::IndexedFile record = chunkedEntries[at++]->record();
      record.path = entry.name;
      chunked->push_back(std::move(record));
    }
  }
  return {};
}

Result<std::vector<ArchivedFile>> digestArchive(const std::filesystem::path& path) {
  const auto fail = [&](std::string cause) {
    return failf("failed to read archive {}: {}", path.string(), cause);
  };
  int code = 0;
  // Closing by zip_discard suits a read-only archive, as nothing is to be written; ZIP_CHECKCONS
  // makes opening fail on inconsistent headers.
  std::unique_ptr<zip_t, decltype(&zip_discard)> archive(
      zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code), &zip_discard);
  if (!archive) return fail(openError(code));

  std::vector<ArchivedFile> files;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::array<char, 64 * 1024> buffer{};
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    zip_stat_t stat;
    if (zip_stat_index(archive.get(), index, 0, &stat) != 0)
      return fail(archiveError(archive.get()));
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> member(
        zip_fopen_index(archive.get(), index, 0), &zip_fclose);
    if (!member) return fail(archiveError(archive.get()));
    Sha256 digest;
    std::int64_t total = 0;
    zip_int64_t read = 0;
    while ((read = zip_fread(member.get(), buffer.data(), buffer.size())) > 0) {
      digest.update(buffer.data(), static_cast<std::size_t>(read));
      total += read;
    }
    // Zero is the normal end of a member and a negative count an error, so a partly read member
    // never gets a digest.
    if (read < 0)
      return fail(fmt::format("{}: {}", stat.name, lowerFirst(zip_file_strerror(member.get()))));
    files.push_back({stat.name, digest.finishHex(), total});
  }
  return files;
}

}  // namespace vm::publish
