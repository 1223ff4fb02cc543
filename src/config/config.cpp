#include "config/config.h"

#include <cstdlib>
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

Result<Config> parseConfig(const std::string& content) {
  auto document = json::parse(content);
  if (!document) return std::unexpected(document.error());
  return json::readRecord<Config>(*document, "settings", [](const Json& object, Config& config) {
    const json::MemberReader reader(object);
    return json::firstFailure({
        reader.text("install_dir", config.InstallDir),
        reader.text("version_url", config.VersionURL),
        reader.text("game_exe", config.GameExe),
        reader.text("launcher_version", config.LauncherVersion),
        reader.flag("auto_update", config.AutoUpdate),
        reader.flag("minimize_to_tray", config.MinimizeToTray),
    });
  });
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
    return fail(fmt::format("cannot serialise settings: {}", withoutJsonTag(e.what())));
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
      .LauncherVersion = std::string(product::kFirstLauncherVersion),
  };
}

Result<Config> Load() {
  return Load(runningLauncherFolder());
}

Result<Config> Load(const LauncherFolder& folder) {
  const fs::path path = getConfigPath(folder);
  if (isMissing(path)) {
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
