#include "updater/manifest.h"

#include <optional>
#include <string>
#include <utility>

#include "base/http.h"
#include "base/json_keys.h"

namespace vm::updater {
namespace {

using Json = json::Document;

enum class Kind { Text, Integer, Flag, List, Record };

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return "a string";
    case Kind::Integer:
      return "an integer";
    case Kind::Flag:
      return "true or false";
    case Kind::List:
      return "an array";
    case Kind::Record:
      return "an object";
  }
  return "";
}

bool hasKind(const Json& value, Kind kind) {
  if (value.is_null()) return true;
  switch (kind) {
    case Kind::Text:
      return value.is_string();
    case Kind::Integer:
      return json::fitsInt64(value);
    case Kind::Flag:
      return value.is_boolean();
    case Kind::List:
      return value.is_array();
    case Kind::Record:
      return value.is_object();
  }
  return false;
}

std::string describe(const Json& value) {
  if (value.is_number_float()) return "number " + value.dump();
  if (value.is_number_unsigned()) return "number " + value.dump() + " (out of range)";
  return value.type_name();
}

// The member that fills field `key`, or nullptr when none does (the shared key rule). Every
// member that names the field must have the field's type, used or not.
Result<const Json*> member(const Json& object, std::string_view key, Kind kind,
                           std::string_view where) {
  auto found =
      json::findMember(object, key, [kind](const Json& value) { return hasKind(value, kind); });
  if (!found) {
    return failf("member \"{}\"{} must be {}, got {}", found.error().key, where, kindName(kind),
                 describe(*found.error().value));
  }
  return *found;
}

class Reader {
 public:
  Reader(const Json& object, std::string where) : object_(object), where_(std::move(where)) {}

  Result<> text(std::string_view key, std::string& field) {
    return read(key, Kind::Text, [&](const Json& v) { field = v.get<std::string>(); });
  }
  Result<> integer(std::string_view key, std::int64_t& field) {
    return read(key, Kind::Integer, [&](const Json& v) { field = v.get<std::int64_t>(); });
  }
  Result<> flag(std::string_view key, bool& field) {
    return read(key, Kind::Flag, [&](const Json& v) { field = v.get<bool>(); });
  }

  template <class Assign>
  Result<> read(std::string_view key, Kind kind, Assign assign) {
    auto found = member(object_, key, kind, where_);
    if (!found) return std::unexpected(found.error());
    if (*found != nullptr) assign(**found);
    return {};
  }

 private:
  const Json& object_;
  std::string where_;
};

Result<FileEntry> readFileEntry(const Json& value, std::size_t index) {
  FileEntry entry;
  if (value.is_null()) return entry;
  Reader reader(value, " of files[" + std::to_string(index) + "]");
  if (auto r = reader.text("path", entry.Path); !r) return std::unexpected(r.error());
  if (auto r = reader.text("sha256", entry.SHA256); !r) return std::unexpected(r.error());
  if (auto r = reader.read("bytes", Kind::Integer,
                           [&](const Json& v) {
                             entry.Bytes = v.get<std::int64_t>();
                             entry.BytesGiven = true;
                           });
      !r) {
    return std::unexpected(r.error());
  }
  return entry;
}

Result<> readFiles(const Json& list, std::vector<FileEntry>& files) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!hasKind(list[i], Kind::Record)) {
      return failf("files[{}] must be an object, got {}", i, describe(list[i]));
    }
    auto entry = readFileEntry(list[i], i);
    if (!entry) return std::unexpected(entry.error());
    files.push_back(std::move(*entry));
  }
  return {};
}

Result<Manifest> readManifest(const Json& document) {
  Manifest manifest;
  if (document.is_null()) return manifest;
  if (!document.is_object()) return failf("manifest must be an object, got {}", describe(document));

  Reader reader(document, "");
  for (auto step : {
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
       }) {
    if (!step) return std::unexpected(step.error());
  }
  auto files = member(document, "files", Kind::List, "");
  if (!files) return std::unexpected(files.error());
  if (*files != nullptr) {
    if (auto read = readFiles(**files, manifest.Files); !read) return std::unexpected(read.error());
  }
  return manifest;
}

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
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !twoDigits(text, 0, century) ||
      !twoDigits(text, 2, yearInCentury) || !twoDigits(text, 5, monthNumber) ||
      !twoDigits(text, 8, dayNumber)) {
    return failf("parsing time \"{}\": want YYYY-MM-DD", text);
  }
  if (monthNumber < 1 || monthNumber > 12) {
    return failf("parsing time \"{}\": month out of range", text);
  }
  const year_month_day date{year{static_cast<int>(century * 100 + yearInCentury)},
                            month{monthNumber}, day{dayNumber}};
  if (!date.ok()) return failf("parsing time \"{}\": day out of range", text);
  return sys_seconds{sys_days{date}};
}

Result<Manifest> ParseManifest(std::string_view document) {
  Json parsed;
  try {
    parsed = Json::parse(document);
  } catch (const Json::exception& error) {
    // The library's own words, without its "[json.exception...] " tag.
    std::string what = error.what();
    if (const auto end = what.find("] "); what.starts_with("[json.") && end != std::string::npos) {
      what.erase(0, end + 2);
    }
    return fail(std::move(what));
  }
  return readManifest(parsed);
}

Result<std::string> FetchManifestDocument(std::string_view url, std::chrono::milliseconds timeout,
                                          const std::function<bool()>& cancelled) {
  auto response = http::get(url, {.timeout = timeout,
                                  .maxBytes = http::kGameManifestCap,
                                  .what = "manifest",
                                  .cancelled = cancelled,
                                  .userAgent = {}});
  if (!response) return wrapf(response.error(), "failed to fetch manifest");
  if (response->status != 200) {
    return fail(http::kStatusRefused,
                fmt::format("manifest fetch returned status {}", response->status));
  }
  if (response->bodyError) return wrapf(*response->bodyError, "failed to read manifest");
  return std::move(response->body);
}

Result<Manifest> FetchManifest(std::string_view url, std::chrono::milliseconds timeout,
                               const std::function<bool()>& cancelled) {
  auto document = FetchManifestDocument(url, timeout, cancelled);
  if (!document) return std::unexpected(document.error());
  auto manifest = ParseManifest(*document);
  if (!manifest) return wrapf(manifest.error(), "failed to parse manifest");
  return manifest;
}

}  // namespace vm::updater
