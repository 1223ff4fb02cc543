/*
 * Turns the JSON text of a published game release into a Manifest, from a string or straight from
 * a URL. A fetch passes the source description to http::fetchDocument and the body to
 * ParseManifest, which reads the plain members, then the mirror list, then the file entries. Each
 * step hands its error up through Result, so the first one reported ends the read. The release
 * date is kept as text here and checked only when ParseReleaseDate is called.
 */
#include "updater/manifest.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/http.h"
#include "base/json_reader.h"

namespace vm::updater {
namespace {

using json::firstFailure;
using json::Kind;
using json::MemberReader;
using Json = json::Document;

// Fills `entry` in place, so after an error it may hold some fields; readFiles appends an entry
// only once its read has succeeded.
Result<> readFileEntry(const Json& object, std::size_t index, FileEntry& entry) {
  const MemberReader reader(object, fmt::format(" of files[{}]", index));
  if (auto read =
          firstFailure({reader.text("path", entry.Path), reader.text("sha256", entry.SHA256)});
      !read) {
    return read;
  }
  auto bytes = reader.member("bytes", Kind::Integer);
  if (!bytes) return std::unexpected(bytes.error());
  // A null pointer here is no error: both fields keep their defaults. A "bytes" of 0 instead sets
  // BytesGiven and leaves Bytes at 0.
  if (*bytes != nullptr) {
    entry.Bytes = (*bytes)->get<std::int64_t>();
    entry.BytesGiven = true;
  }
  return {};
}

Result<> readFiles(const Json& list, std::vector<FileEntry>& files) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto entry = json::readRecord<FileEntry>(
        list[i], fmt::format("files[{}]", i),
        [i](const Json& object, FileEntry& read) { return readFileEntry(object, i, read); });
    if (!entry) return std::unexpected(entry.error());
    files.push_back(std::move(*entry));
  }
  return {};
}

// Unlike a null member, a null element is an error: ["a", null] fails at mirror_urls[1], with "a"
// already appended.
Result<> readMirrors(const Json& list, std::vector<std::string>& mirrors) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_string()) {
      return std::unexpected(
          json::wrongKind(fmt::format("mirror_urls[{}]", i), Kind::Text, list[i]));
    }
    mirrors.push_back(list[i].get<std::string>());
  }
  return {};
}

Result<> readManifestFields(const Json& object, Manifest& manifest) {
  const MemberReader reader(object);
  // Every read in the braces runs, in the order written, before firstFailure looks at the results,
  // so one bad member doesn't keep the later reads from running.
  if (auto read = firstFailure({
          reader.text("version", manifest.Version),
          reader.integer("build_number", manifest.BuildNumber),
          reader.text("required_min_version", manifest.RequiredMinVersion),
          reader.text("required_min_launcher", manifest.RequiredMinLauncher),
          reader.text("release_date", manifest.ReleaseDate),
          reader.integer("total_size_bytes", manifest.TotalSizeBytes),
          reader.text("download_url", manifest.DownloadURL),
          reader.text("sha256", manifest.SHA256),
          reader.text("changelog_url", manifest.ChangelogURL),
          reader.flag("maintenance_mode", manifest.MaintenanceMode),
          reader.text("maintenance_message", manifest.MaintenanceMessage),
          reader.integer("package_size_bytes", manifest.PackageSizeBytes),
          reader.text("chunk_index_url", manifest.ChunkIndexURL),
          reader.integer("chunk_index_size_bytes", manifest.ChunkIndexSizeBytes),
          reader.text("chunk_index_sha256", manifest.ChunkIndexSHA256),
      });
      !read) {
    return read;
  }
  auto mirrors = reader.member("mirror_urls", Kind::List);
  if (!mirrors) return std::unexpected(mirrors.error());
  if (*mirrors != nullptr) {
    if (auto read = readMirrors(**mirrors, manifest.MirrorURLs); !read) return read;
  }
  auto files = reader.member("files", Kind::List);
  if (!files) return std::unexpected(files.error());
  // The file list is read last, so its absence ends the read successfully; a member read added
  // below this line would be skipped whenever there is no list.
  if (*files == nullptr) return {};
  return readFiles(**files, manifest.Files);
}

// Needs `at + 1` to be inside `text`, which the caller must check first. `value` is set only on
// success: "07" gives 7.
bool twoDigits(std::string_view text, std::size_t at, unsigned& value) {
  const char a = text[at];
  const char b = text[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return false;
  value = static_cast<unsigned>((a - '0') * 10 + (b - '0'));
  return true;
}

}  // namespace

bool Manifest::IsNewerThan(std::string_view installed) const {
  return Version != installed;
}

Result<std::chrono::sys_seconds> Manifest::ParseReleaseDate() const {
  using namespace std::chrono;
  const std::string_view text = ReleaseDate;
  unsigned century = 0;
  unsigned yearInCentury = 0;
  unsigned monthNumber = 0;
  unsigned dayNumber = 0;
  // The length test must stay first, since the short circuit keeps the indexing after it in
  // bounds; an empty date fails here too. "2024-02-29" yields 20, 24, 2 and 29.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !twoDigits(text, 0, century) ||
      !twoDigits(text, 2, yearInCentury) || !twoDigits(text, 5, monthNumber) ||
      !twoDigits(text, 8, dayNumber)) {
    return failf("parsing time \"{}\": want YYYY-MM-DD", text);
  }
  // Checked apart from the day so that the error names the right part; date.ok() alone couldn't
  // tell them apart.
  if (monthNumber < 1 || monthNumber > 12) {
    return failf("parsing time \"{}\": month out of range", text);
  }
  const year_month_day date{year{static_cast<int>(century * 100 + yearInCentury)},
                            month{monthNumber}, day{dayNumber}};
  // Knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 and day 00 fail. Without it,
  // the conversion below would turn 2023-02-29 into 1 March.
  if (!date.ok()) return failf("parsing time \"{}\": day out of range", text);
  return sys_seconds{sys_days{date}};
}

Result<Manifest> ParseManifest(std::string_view document) {
  auto parsed = json::parse(document);
  if (!parsed) return std::unexpected(parsed.error());
  return json::readRecord<Manifest>(*parsed, "manifest", readManifestFields);
}

http::DocumentSource GameManifestSource(std::string_view url, std::chrono::milliseconds timeout,
                                        const std::function<bool()>& cancelled) {
  return {.url = std::string(url),
          .request = {.timeout = timeout,
                      .maxBytes = http::kGameManifestCap,
                      .what = "manifest",
                      .cancelled = cancelled,
                      .userAgent = {}},
          .unreachable = "failed to fetch manifest",
          .unreadable = "failed to read manifest",
          .refusedStatus = [](long status) {
            // Carries kStatusRefused besides the text, so callers can test for the kind of error
            // instead of comparing messages.
            return Error(fmt::format("manifest fetch returned status {}", status),
                         &http::kStatusRefused);
          }};
}

Result<Manifest> FetchManifest(std::string_view url, std::chrono::milliseconds timeout,
                               const std::function<bool()>& cancelled) {
  auto document = http::fetchDocument(GameManifestSource(url, timeout, cancelled));
  // Passed on unchanged because the source already words fetch errors; only a parse error gets its
  // prefix here.
  if (!document) return std::unexpected(document.error());
  auto manifest = ParseManifest(*document);
  if (!manifest) return wrapf(manifest.error(), "failed to parse manifest");
  return manifest;
}

}  // namespace vm::updater
