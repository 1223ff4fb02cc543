#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include <vaelmoor/product.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/paths.h"

namespace vm::config {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

// Joins two path parts with the platform separator and cleans the result (no doubled or
// trailing separators, "." and ".." resolved).
std::string joinPath(std::string_view base, std::string_view name) {
  std::string joined(base);
  if (!joined.empty() && !name.empty()) joined += '/';
  joined += name;
  if (joined.empty()) return joined;
  std::string cleaned = fs::path(joined).lexically_normal().string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned.empty() ? "." : cleaned;
}

fs::path getConfigPath(const LauncherFolder& folder) {
  return folder ? *folder / product::kLauncherConfigFileName
                : fs::path(product::kLauncherConfigFileName);
}

std::string getDefaultInstallDir(const LauncherFolder& folder) {
  if (folder) return folder->string();
  const char* localAppData = std::getenv("LOCALAPPDATA");
  if (localAppData != nullptr && *localAppData != '\0') return joinPath(localAppData, "Vaelmoor");
  return ".";
}

Result<std::string> readWholeFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(systemError("open", path.native(), errno));
  std::string content;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(systemError("read", path.native(), err));
    }
    content.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

Result<> writeWholeFile(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
  if (fd < 0) return std::unexpected(systemError("open", path.native(), errno));
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(systemError("write", path.native(), err));
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  if (::close(fd) != 0) return std::unexpected(systemError("close", path.native(), errno));
  return {};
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

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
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

// Sets the field that `key` names (letter case aside) from `value`. Unknown keys and null values
// leave the record as it is; a value of the wrong type is an error.
Result<> assignMember(Config& config, std::string_view key, const Json& value) {
  if (value.is_null()) return {};
  for (const auto& member : kTextMembers) {
    if (!equalsIgnoringCase(key, member.key)) continue;
    if (!value.is_string()) return std::unexpected(wrongType(member.key, "a string", value));
    config.*member.field = value.get<std::string>();
    return {};
  }
  for (const auto& member : kFlagMembers) {
    if (!equalsIgnoringCase(key, member.key)) continue;
    if (!value.is_boolean()) return std::unexpected(wrongType(member.key, "a boolean", value));
    config.*member.field = value.get<bool>();
    return {};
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
  for (const auto& [key, value] : document.items()) {
    if (auto assigned = assignMember(config, key, value); !assigned) {
      return std::unexpected(std::move(assigned.error()));
    }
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
  return joinPath(InstallDir, "UserData");
}
std::string Config::GetLogsDir() const {
  return joinPath(InstallDir, "Logs");
}
std::string Config::GetGamePath() const {
  return joinPath(InstallDir, GameExe);
}
std::string Config::GetVersionFilePath() const {
  return joinPath(InstallDir, product::kGameVersionFileName);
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
  return writeWholeFile(path, *bytes);
}

}  // namespace vm::config
