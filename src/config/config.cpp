#include "config/config.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include <vaelmoor/product.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_reader.h"
#include "base/paths.h"
#include "base/text.h"

namespace vm::config {
namespace {

namespace fs = std::filesystem;
using Json = json::Document;

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

constexpr std::string_view kSpeedLimitKey = "download_speed_limit_mbps";
constexpr std::string_view kMirrorKey = "download_mirror";
// How much of an ignored value the log repeats: enough to recognise it, never a whole document.
constexpr std::size_t kShownValueLength = 80;

fs::path getConfigPath(const LauncherFolder& folder) {
  return folder ? *folder / product::kLauncherConfigFileName
                : fs::path(product::kLauncherConfigFileName);
}

std::string getDefaultInstallDir(const LauncherFolder& folder) {
  if (folder) return folder->string();
  const char* localAppData = std::getenv("LOCALAPPDATA");
  if (localAppData != nullptr && *localAppData != '\0')
    return joinLexical(localAppData, "Vaelmoor");
  return ".";
}

// A relative install directory lies in the folder that holds the settings file. It is made
// absolute once, here, because the game starts with the install directory as its working
// directory: a relative path would be resolved a second time from inside it.
void anchorInstallDir(Config& config, const LauncherFolder& folder) {
  if (config.InstallDir.starts_with('/')) return;
  std::error_code ec;
  const fs::path base = folder ? *folder : fs::current_path(ec);
  if (ec) return;
  config.InstallDir = resolveFrom(base.string(), config.InstallDir);
}

// Texts travel with <, > and & escaped, so the file can be pasted into a web page unchanged.
// Outside strings the serialised form holds none of the three, so a plain replacement is safe.
std::string escapeMarkupCharacters(std::string_view json) {
  std::string escaped;
  escaped.reserve(json.size());
  for (const char c : json) {
    switch (c) {
      case '<':
        escaped += "\\u003c";
        break;
      case '>':
        escaped += "\\u003e";
        break;
      case '&':
        escaped += "\\u0026";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string shownValue(const Json& value) {
  std::string shown = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (shown.size() > kShownValueLength) shown = shown.substr(0, kShownValueLength) + "...";
  return shown;
}

// The member that fills `key` by the shared key rule, whatever it holds: an unusable value of an
// optional setting is ignored rather than refusing the file. Nullptr when missing or null.
const Json* optionalMember(const Json& object, std::string_view key) {
  auto found = json::findMember(object, key, [](const Json&) { return true; });
  return found ? *found : nullptr;
}

void readSpeedLimit(const Json& object, Config& config, IgnoredValues& ignored) {
  const Json* value = optionalMember(object, kSpeedLimitKey);
  if (value == nullptr) return;
  if (value->is_number() && isSpeedLimit(value->get<double>())) {
    config.DownloadSpeedLimitMBps = value->get<double>();
    return;
  }
  ignored.push_back(
      fmt::format("Ignored {} {} in the settings: the limit must be a number of MB/s, 0 or more; "
                  "downloads are not limited",
                  kSpeedLimitKey, shownValue(*value)));
}

void readMirror(const Json& object, Config& config, IgnoredValues& ignored) {
  const Json* value = optionalMember(object, kMirrorKey);
  if (value == nullptr) return;
  if (value->is_string()) {
    const auto& address = value->get_ref<const std::string&>();
    if (address.empty()) return;
    if (isAbsoluteWebAddress(address)) {
      config.DownloadMirror = address;
      return;
    }
  }
  ignored.push_back(
      fmt::format("Ignored {} {} in the settings: a further package address must be an absolute "
                  "http or https address",
                  kMirrorKey, shownValue(*value)));
}

Result<> readFields(const Json& object, Config& config, IgnoredValues& ignored) {
  const json::MemberReader reader(object);
  Result<> read = json::firstFailure({
      reader.text("install_dir", config.InstallDir),
      reader.text("version_url", config.VersionURL),
      reader.text("game_exe", config.GameExe),
      reader.text("launcher_version", config.LauncherVersion),
      reader.flag("auto_update", config.AutoUpdate),
      reader.flag("minimize_to_tray", config.MinimizeToTray),
  });
  if (!read) return read;
  readSpeedLimit(object, config, ignored);
  readMirror(object, config, ignored);
  return {};
}

Result<Config> parseConfig(const std::string& content, IgnoredValues& ignored) {
  auto document = json::parse(content);
  if (!document) return std::unexpected(document.error());
  return json::readRecord<Config>(*document, "settings",
                                  [&ignored](const Json& object, Config& config) {
                                    return readFields(object, config, ignored);
                                  });
}

// Strict: a text that is not UTF-8 (a folder name in another encoding) must not reach the file in
// a mangled form that would point the next start elsewhere.
Result<std::string> dumpSettings(const Json& document) {
  try {
    return escapeMarkupCharacters(document.dump(2, ' ', false, Json::error_handler_t::strict));
  } catch (const Json::exception& e) {
    return fail(fmt::format("cannot serialise settings: {}", withoutJsonTag(e.what())));
  }
}

Result<std::string> serialise(const Config& config) {
  Json document;
  document["install_dir"] = config.InstallDir;
  document["version_url"] = config.VersionURL;
  document["game_exe"] = config.GameExe;
  document["auto_update"] = config.AutoUpdate;
  document["minimize_to_tray"] = config.MinimizeToTray;
  document["launcher_version"] = config.LauncherVersion;
  document[kSpeedLimitKey] = config.DownloadSpeedLimitMBps;
  document[kMirrorKey] = config.DownloadMirror;
  return dumpSettings(document);
}

// The settings document with the speed limit set in the one member that names it; other
// spellings of the key go, so that no later reader finds an older value under them.
Result<std::string> withSpeedLimit(const std::string& content, double megabytesPerSecond) {
  auto document = json::parse(content);
  if (!document) return std::unexpected(document.error());
  if (document->is_null()) *document = Json::object();
  if (!document->is_object()) {
    return std::unexpected(json::wrongKind("settings", json::Kind::Object, *document));
  }
  for (auto member = document->begin(); member != document->end();) {
    member = json::keyNamesField(member.key(), kSpeedLimitKey) ? document->erase(member)
                                                               : std::next(member);
  }
  (*document)[kSpeedLimitKey] = megabytesPerSecond;
  return dumpSettings(*document);
}

}  // namespace

std::string Config::GetUserDataDir() const {
  return joinLexical(InstallDir, "UserData");
}
std::string Config::GetLogsDir() const {
  return joinLexical(InstallDir, "Logs");
}
std::string Config::GetGamePath() const {
  return joinLexical(InstallDir, GameExe);
}
std::string Config::GetVersionFilePath() const {
  return joinLexical(InstallDir, product::kGameVersionFileName);
}

LauncherFolder runningLauncherFolder() {
  auto executable = executablePath();
  if (!executable) return std::nullopt;
  return executable->parent_path();
}

Config Default() {
  return Default(runningLauncherFolder());
}

Config Default(const LauncherFolder& folder) {
  return Config{
      .InstallDir = getDefaultInstallDir(folder),
      .VersionURL = std::string(product::kGameManifestURL),
      .GameExe = std::string(kDefaultGameExe),
      .AutoUpdate = true,
      .MinimizeToTray = true,
      .LauncherVersion = std::string(product::kFirstLauncherVersion),
  };
}

Result<Config> Load() {
  return Load(runningLauncherFolder());
}

Result<Config> Load(const LauncherFolder& folder) {
  IgnoredValues ignored;
  return Load(folder, ignored);
}

Result<Config> Load(const LauncherFolder& folder, IgnoredValues& ignored) {
  const fs::path path = getConfigPath(folder);
  if (isMissing(path)) {
    Config defaults = Default(folder);
    (void)Save(defaults, folder);
    anchorInstallDir(defaults, folder);
    return defaults;
  }
  auto content = readWholeFile(path);
  if (!content) return std::unexpected(std::move(content.error()));
  auto config = parseConfig(*content, ignored);
  if (!config) return config;
  // Filled for this run only; the file keeps what the user wrote.
  if (config->VersionURL.empty()) config->VersionURL = std::string(product::kGameManifestURL);
  if (config->GameExe.empty()) config->GameExe = std::string(kDefaultGameExe);
  if (config->InstallDir.empty()) config->InstallDir = getDefaultInstallDir(folder);
  anchorInstallDir(*config, folder);
  return config;
}

Result<> Save(const Config& config) {
  return Save(config, runningLauncherFolder());
}

Result<> Save(const Config& config, const LauncherFolder& folder) {
  const fs::path path = getConfigPath(folder);
  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    if (auto made = makeDirectories(dir, kDirMode); !made) return made;
  }
  auto bytes = serialise(config);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return writeWholeFile(path, *bytes, kFileMode);
}

Result<> SaveDownloadSpeedLimit(double megabytesPerSecond, const LauncherFolder& folder) {
  if (!isSpeedLimit(megabytesPerSecond)) {
    return failf("download speed limit must be a number of MB/s, 0 or more, got {}",
                 megabytesPerSecond);
  }
  const fs::path path = getConfigPath(folder);
  if (isMissing(path)) {
    Config defaults = Default(folder);
    defaults.DownloadSpeedLimitMBps = megabytesPerSecond;
    return Save(defaults, folder);
  }
  // Replacing the file by rename would pass over a read-only file, which the player keeps as it
  // is on purpose. The mode is read too, since the system lets an administrator write anyway.
  std::error_code ec;
  const fs::perms mode = fs::status(path, ec).permissions();
  constexpr fs::perms kAnyWrite =
      fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  if (::access(path.c_str(), W_OK) != 0 || (!ec && (mode & kAnyWrite) == fs::perms::none)) {
    return failf("cannot save the download speed limit: {} is not writable", path.string());
  }
  auto content = readWholeFile(path);
  if (!content) return std::unexpected(std::move(content.error()));
  auto bytes = withSpeedLimit(*content, megabytesPerSecond);
  if (!bytes) {
    return failf("cannot save the download speed limit: {} is unusable: {}", path.string(),
                 bytes.error().text());
  }
  fs::path partial = path;
  partial += ".partial";
  return replaceWholeFile(path, *bytes, kFileMode, partial);
}

bool isSpeedLimit(double megabytesPerSecond) {
  return std::isfinite(megabytesPerSecond) && megabytesPerSecond >= 0;
}

bool isAbsoluteWebAddress(std::string_view address) {
  std::string_view rest;
  if (startsWithNoCase(address, "https://")) {
    rest = address.substr(8);
  } else if (startsWithNoCase(address, "http://")) {
    rest = address.substr(7);
  } else {
    return false;
  }
  const bool hasHost = !rest.empty() && rest.front() != '/' && rest.front() != '?' &&
                       rest.front() != '#' && rest.front() != '@' && rest.front() != ':';
  const bool plain = std::ranges::none_of(address, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
  return hasHost && plain;
}

}  // namespace vm::config
