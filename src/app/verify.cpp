#include <string>
#include <thread>

#include "app/app.h"
#include "app/guard.h"
#include "logger/logger.h"
#include "updater/manager.h"

namespace vm {

bool App::claimVerification() {
  std::lock_guard lock(flowMutex_);
  if (runningFlow_ != InstallFlow::None) return false;
  runningFlow_ = InstallFlow::Verify;
  return true;
}

void App::releaseVerification() {
  std::lock_guard lock(flowMutex_);
  runningFlow_ = InstallFlow::None;
}

Result<bool> App::VerifyGameFiles() {
  // A repair installs the whole release: it must not meet an update, or another repair, in the
  // install directory.
  if (!claimVerification()) {
    return fail("cannot verify game files while an update or a verification is running");
  }
  const Result<bool> repaired = guarded([this] { return verifyAndRepair(); });
  releaseVerification();

  if (!repaired) {
    const std::string& text = repaired.error().text();
    logger::Error("Game files verification failed: {}", text);
    setStatus("Verification failed");
    shell().Emit(page_event::kVerifyFailed, text);
    return repaired;
  }
  logger::Info("Game files verification completed successfully");
  const std::string done = *repaired ? "Game files repaired" : "All files verified";
  setStatus(done);
  shell().Emit(page_event::kVerifyComplete);
  resetStatusLater(done);
  return repaired;
}

Result<bool> App::verifyAndRepair() {
  logger::Info("Starting game files verification");
  setStatus("Verifying game files...");
  shell().Emit(page_event::kVerifyStarted);
  return manager()->RepairInstallation([this](const std::string& text) {
    logger::Info(text);
    setStatus(text);
  });
}

void App::resetStatusLater(std::string shown) {
  (void)startTask("Status reset", [app = shared_from_this(), shown = std::move(shown)] {
    std::this_thread::sleep_for(app->options_.durations.verifyReset);
    // Only the verification's own result gives way: a game started or an update begun meanwhile
    // keeps the status it set.
    {
      std::lock_guard lock(app->statusMutex_);
      if (app->currentStatus_ != shown) return;
      app->currentStatus_ = page_status::kReady.text;
    }
    app->emitStatusUpdate();
  });
}

}  // namespace vm
