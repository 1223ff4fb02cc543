#include "launcher/game.h"

#include "base/files.h"
#include "base/paths.h"
#include "launcher/process.h"

namespace vm::launcher {

std::string gamePath(const config::Config& config) {
  return joinLexical(config.InstallDir, config.GameExe);
}

std::string gameImageName(const config::Config& config) {
  const std::string path = gamePath(config);
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<> LaunchGame(const config::Config& config) {
  const std::string path = gamePath(config);
  // Only a plain "does not exist" stops here; any other answer lets the start itself report.
  if (isMissing(path)) return failf("game executable not found: {}", path);
  if (auto started = startDetached(path, config.InstallDir); !started) {
    return wrapf(started.error(), "failed to start game");
  }
  return {};
}

bool IsGameRunning(const config::Config& config) {
  return isImageRunning(gameImageName(config));
}

}  // namespace vm::launcher
