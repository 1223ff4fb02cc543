/*
 * Writes archives through libzip, then edits the finished bytes for what libzip won't write
 * itself. writeZip adds the entries in order and closes the archive; patchRecords then reads the
 * file back, finds the records with forEachRecord and overwrites names and sizes.
 * overlappingEntries uses the same walk on an archive held in memory. These edits keep every
 * field's length, so the offsets stored in the archive stay right.
 */
#include "support/zip_writer.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "base/files.h"
#include "base/paths.h"

namespace vm::test {
namespace {

// Zip numbers are little-endian: the bytes 34 12 read as 0x1234. Going through unsigned char keeps
// a byte of 0x80 or more from sign-extending over the other half. Both bytes must lie inside
// `bytes`.
std::uint16_t read16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

std::uint32_t read32(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(read16(bytes, at)) |
         (static_cast<std::uint32_t>(read16(bytes, at + 2)) << 16);
}

Result<> writeAll(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) return failf("cannot write {}", path.string());
  return {};
}

// The inverse of read32: 0x01020304 is stored as 04 03 02 01. It overwrites four existing bytes
// and never grows the string.
void write32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Calls `visit` with the offset of every central-directory record, in order.
template <class Visit>
Result<> forEachRecord(std::string& data, Visit visit) {
  // Searched from the back because the end record comes last, while the same four bytes may also
  // turn up earlier in an entry's data.
  const std::size_t eocd = data.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos) return fail("no end of central directory");
  const std::uint16_t count = read16(data, eocd + 10);
  std::size_t entry = read32(data, eocd + 16);
  for (std::uint16_t i = 0; i < count; ++i) {
    // A record is 46 fixed bytes, then the name, extra field and comment, whose lengths are at 28,
    // 30 and 32. With a five-byte name and nothing else, the next one starts 51 bytes on. It is
    // worked out before the visit, so a visitor's edits can't derail the walk.
    const std::size_t next =
        entry + 46 + read16(data, entry + 28) + read16(data, entry + 30) + read16(data, entry + 32);
    visit(i, entry);
    entry = next;
  }
  return {};
}

// What libzip can't be told: a repeated name (libzip keeps names unique, so it is written under a
// stand-in of the same length and put back here) and a declared size other than the true one,
// both in the local header and in the central directory.
Result<> patchRecords(const std::filesystem::path& path, const std::vector<ZipEntrySpec>& entries,
                      const std::vector<std::pair<std::string, std::string>>& standIns) {
  const bool anyDeclared = std::ranges::any_of(
      entries, [](const ZipEntrySpec& e) { return e.declaredSize.has_value(); });
  if (standIns.empty() && !anyDeclared) return {};
  auto bytes = readWholeFile(path);
  if (!bytes) return std::unexpected(bytes.error());
  std::string& data = *bytes;
  auto patched = forEachRecord(data, [&](std::size_t index, std::size_t entry) {
    const std::size_t local = read32(data, entry + 42);
    const std::uint16_t nameLength = read16(data, entry + 28);
    const std::string name = data.substr(entry + 46, nameLength);
    for (const auto& [standIn, real] : standIns) {
      if (name != standIn) continue;
      data.replace(entry + 46, nameLength, real);
      data.replace(local + 30, nameLength, real);
    }
    // Relies on the central directory listing entries in the order they were added. Only the
    // uncompressed size changes, at 24 in the central record and 22 in the local header; checksum
    // and compressed size stay.
    if (index < entries.size() && entries[index].declaredSize) {
      write32(data, entry + 24, *entries[index].declaredSize);
      write32(data, local + 22, *entries[index].declaredSize);
    }
  });
  if (!patched) return patched;
  return writeAll(path, data);
}

// Changes only the last byte, so `name` must not be empty. For the entries "same", "same", "samA",
// the second is written as "samA"; the third then finds its name taken and becomes "samB", and
// patching restores both.
std::string standInFor(const std::string& name, const std::set<std::string>& used) {
  std::string candidate = name;
  for (char c = 'A';; ++c) {
    candidate.back() = c;
    if (!used.contains(candidate)) return candidate;
  }
}

}  // namespace

// Adds the type bits of a regular file, so 0644 becomes 0100644.
ZipEntrySpec zipFile(std::string name, std::string content, std::uint32_t permissions) {
  return ZipEntrySpec{std::move(name), std::move(content), 0100000u | permissions};
}

ZipEntrySpec zipDirectory(std::string name, std::uint32_t permissions) {
  return ZipEntrySpec{std::move(name), "", 0040000u | permissions};
}

ZipEntrySpec zipSymlink(std::string name, std::string target) {
  return ZipEntrySpec{std::move(name), std::move(target), 0120777u};
}

Result<> writeZip(const std::filesystem::path& path, const std::vector<ZipEntrySpec>& entries) {
  // libzip writes no file for an archive without entries; an empty archive is its end record.
  if (entries.empty()) return writeAll(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) return failf("zip_open {}: error {}", path.string(), code);

  std::set<std::string> used;
  std::vector<std::pair<std::string, std::string>> standIns;
  for (const ZipEntrySpec& spec : entries) {
    std::string name = spec.name;
    if (used.contains(name) && !name.empty()) {
      name = standInFor(spec.name, used);
      standIns.emplace_back(name, spec.name);
    }
    used.insert(name);
    // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so the
    // specs must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, spec.content.data(), spec.content.size(), 0);
    const zip_int64_t index =
        source == nullptr ? -1 : zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_RAW);
    if (index < 0) {
      // zip_file_add takes over the source only when it succeeds. The error text belongs to the
      // archive, so it is copied before the discard.
      if (source != nullptr) zip_source_free(source);
      const std::string why = zip_strerror(archive);
      zip_discard(archive);
      return failf("zip_file_add {}: {}", spec.name, why);
    }
    const auto at = static_cast<zip_uint64_t>(index);
    zip_set_file_compression(archive, at, spec.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    if (spec.unixMode) {
      // The mode goes in the upper 16 bits: 0100644 is 0x81A4 and is stored as 0x81A40000.
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, *spec.unixMode << 16);
    } else {
      const std::uint32_t dos = (spec.dosReadOnly ? 0x01u : 0u) | (spec.dosDirectory ? 0x10u : 0u);
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_DOS, dos);
    }
  }
  // The file is written here, not by the calls above. A failed close leaves the archive open, so
  // it still has to be discarded.
  if (zip_close(archive) != 0) {
    const std::string why = zip_strerror(archive);
    zip_discard(archive);
    return failf("zip_close {}: {}", path.string(), why);
  }
  return patchRecords(path, entries, standIns);
}

Result<std::string> zipBytes(const std::vector<ZipEntrySpec>& entries) {
  auto dir = makeTempDir("vaelmoor-test-zip-");
  if (!dir) return std::unexpected(dir.error());
  const std::filesystem::path file = *dir / "archive.zip";
  auto written = writeZip(file, entries);
  // Read before the directory goes; the removal below runs whether writing and reading worked or
  // not.
  auto bytes = written ? readWholeFile(file) : std::unexpected(written.error());
  removeAllQuietly(*dir);
  return bytes;
}

Result<std::string> overlappingEntries(std::string archive) {
  // Optional rather than zero at the start, because 0 is a valid offset. With local headers at 0,
  // 60 and 120, the second and third records are rewritten to 0.
  std::optional<std::uint32_t> first;
  auto pointed = forEachRecord(archive, [&](std::size_t, std::size_t entry) {
    if (!first) {
      first = read32(archive, entry + 42);
    } else {
      write32(archive, entry + 42, *first);
    }
  });
  if (!pointed) return std::unexpected(pointed.error());
  return archive;
}

}  // namespace vm::test
