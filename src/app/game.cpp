#include <string>
#include <thread>

#include "app/app.h"
#include "app/guard.h"
#include "launcher/game.h"
#include "logger/logger.h"
#include "updater/manager.h"

namespace vm {

Result<> App::LaunchGame() {
  if (manager()->InstallIncomplete()) {
    logger::Warn("Launch refused: the game install is incomplete");
    setStatus("Install incomplete - finish the update to play");
    return fail(std::string(kIncompleteInstallText));
  }
  logger::Info("Launching game");
  setStatus("Launching game...");
  if (Result<> started = launcher::LaunchGame(configuration()); !started) {
    logger::Error("Failed to launch game: {}", started.error().text());
    setStatus("Launch failed");
    return started;
  }
  logger::Info("Game started successfully");
  setStatus("Game running...");
  shell().Hide();
  const std::shared_ptr<App> app = shared_from_this();
  // Without a thread of its own the watch runs on this call's: the page waits for its answer
  // rather than the window staying hidden for good.
  if (!startTask("Game watch", [app] { app->monitorGameProcess(); })) monitorGameProcess();
  return {};
}

void App::monitorGameProcess() {
  // A watch that fails ends the wait early, as when the process list can't be read: the player
  // gets the window back.
  if (Result<> waited = guarded([this] { waitForGameToEnd(); }); !waited) {
    logger::Error("Game watch failed: {}", waited.error().text());
  }
  shell::Shell& window = shell();
  window.Show();
  window.Unminimise();
  // A moment on top brings the window in front of whatever the player used meanwhile.
  window.SetAlwaysOnTop(true);
  std::this_thread::sleep_for(options_.durations.onTopPeriod);
  window.SetAlwaysOnTop(false);
  setStatus(std::string(page_status::kReady.text));
  logger::Info("Game closed, launcher restored");
}

void App::waitForGameToEnd() const {
  const AppDurations& waits = options_.durations;
  std::this_thread::sleep_for(waits.gameFirstWait);
  while (launcher::IsGameRunning(configuration())) {
    std::this_thread::sleep_for(waits.gamePoll);
  }
}

}  // namespace vm
