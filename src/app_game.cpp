/*
 * Starts the game, hides the launcher window and brings it back when the game has ended.
 * LaunchGame refuses an incomplete install, and hides the window only after a successful start, so
 * a failed one leaves its status visible. The wait runs on a detached thread.
 */
#include <string>
#include <thread>

#include "app.h"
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
  // The thread's shared pointer keeps the App alive until the game has closed and the window is
  // back.
  std::thread([app = shared_from_this()] { app->monitorGameProcess(); }).detach();
  return {};
}

void App::monitorGameProcess() {
  const AppDurations& waits = options_.durations;
  // Without this first wait, a game not yet seen as running would end the loop at once.
  std::this_thread::sleep_for(waits.gameFirstWait);
  while (launcher::IsGameRunning(configuration())) {
    std::this_thread::sleep_for(waits.gamePoll);
  }
  shell::Shell& window = shell();
  window.Show();
  window.Unminimise();
  // A moment on top brings the window in front of whatever the player used meanwhile.
  window.SetAlwaysOnTop(true);
  std::this_thread::sleep_for(waits.onTopPeriod);
  window.SetAlwaysOnTop(false);
  setStatus(std::string(kReadyStatus));
  logger::Info("Game closed, launcher restored");
}

}  // namespace vm
