#include "config/config.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>

#include <vaelmoor/product.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_keys.h"
#include "base/paths.h"

namespace vm::config {
namespace {

namespace fs = std::filesystem;
using Json = json::Document;

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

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

// nlohmann's exception texts start with a "[json.exception.<kind>.<id>] " tag.
std::string withoutExceptionTag(std::string_view what) {
  if (what.starts_with('[')) {
    if (const auto end = what.find("] "); end != std::string_view::npos)
      what.remove_prefix(end + 2);
  }
  return std::string(what);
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

// One member of the file: its key and where its value goes in the record.
struct TextMember {
  std::string_view key;
  std::string Config::*field;
};
struct FlagMember {
  std::string_view key;
  bool Config::*field;
};
constexpr std::array kTextMembers{
    TextMember{"install_dir", &Config::InstallDir},
    TextMember{"version_url", &Config::VersionURL},
    TextMember{"game_exe", &Config::GameExe},
    TextMember{"launcher_version", &Config::LauncherVersion},
};
constexpr std::array kFlagMembers{
    FlagMember{"auto_update", &Config::AutoUpdate},
    FlagMember{"minimize_to_tray", &Config::MinimizeToTray},
};

Error wrongType(std::string_view key, std::string_view expected, const Json& value) {
  return Error(
      fmt::format("cannot read {}: expected {}, found {}", key, expected, value.type_name()));
}

// Sets each field from the member that fills it (the shared key rule). Unknown keys and null
// values leave the record as it is; a value of the wrong type is an error.
template <class MemberList, class Accepts>
Result<> readMembers(Config& config, const Json& document, const MemberList& members,
                     std::string_view expected, Accepts accepts) {
  for (const auto& member : members) {
    auto found = json::findMember(document, member.key, accepts);
    if (!found) return std::unexpected(wrongType(member.key, expected, *found.error().value));
    using Field = std::remove_reference_t<decltype(config.*member.field)>;
    if (*found != nullptr) config.*member.field = (*found)->template get<Field>();
  }
  return {};
}

Result<Config> parseConfig(const std::string& content) {
  Json document;
  try {
    document = Json::parse(content);
  } catch (const Json::exception& e) {
    return fail(withoutExceptionTag(e.what()));
  }
  Config config;
  if (document.is_null()) return config;
  if (!document.is_object()) return std::unexpected(wrongType("settings", "an object", document));
  if (auto read = readMembers(config, document, kTextMembers, "a string",
                              [](const Json& value) { return value.is_string(); });
      !read) {
    return std::unexpected(std::move(read.error()));
  }
  if (auto read = readMembers(config, document, kFlagMembers, "a boolean",
                              [](const Json& value) { return value.is_boolean(); });
      !read) {
    return std::unexpected(std::move(read.error()));
  }
  return config;
}

Result<std::string> serialise(const Config& config) {
  Json document;
  document["install_dir"] = config.InstallDir;
  document["version_url"] = config.VersionURL;
  document["game_exe"] = config.GameExe;
  document["auto_update"] = config.AutoUpdate;
  document["minimize_to_tray"] = config.MinimizeToTray;
  document["launcher_version"] = config.LauncherVersion;
  try {
    // Strict: a text that is not UTF-8 (a folder name in another encoding) must not reach the
    // file in a mangled form that would point the next start elsewhere.
    return escapeMarkupCharacters(document.dump(2, ' ', false, Json::error_handler_t::strict));
  } catch (const Json::exception& e) {
    return fail(fmt::format("cannot serialise settings: {}", withoutExceptionTag(e.what())));
  }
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
      .LauncherVersion = std::string(kDefaultLauncherVersion),
  };
}

Result<Config> Load() {
  return Load(runningLauncherFolder());
}

Result<Config> Load(const LauncherFolder& folder) {
  const fs::path path = getConfigPath(folder);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    Config defaults = Default(folder);
    (void)Save(defaults, folder);
    anchorInstallDir(defaults, folder);
    return defaults;
  }
  auto content = readWholeFile(path);
  if (!content) return std::unexpected(std::move(content.error()));
  auto config = parseConfig(*content);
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

}  // namespace vm::config
