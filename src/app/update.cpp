/*
 * Looks for a game update and carries one out, from the claim on the install directory to the
 * events the page gets. DownloadUpdate claims the flow under flowMutex_, runClaimedUpdate gives it
 * back at the end, runUpdate drives the engine through callbacks for progress, pause and cancel,
 * and reportUpdateOutcome turns the result into a status, events and a return value. A second
 * caller during an update waits for the first one's result, while one during a verification is
 * refused. Exceptions become error values on the way, so they end in the same failure paths.
 */
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/app.h"
#include "app/guard.h"
#include "app/outcome.h"
#include "launcher/game.h"
#include "logger/logger.h"
#include "updater/manager.h"

namespace vm {

namespace {
constexpr std::string_view kGameRunningText =
    "Cannot update while game is running. Please close Vaelmoor and try again.";
constexpr std::string_view kDownloadingStatus = "Downloading update...";
}  // namespace

UpdateOutcome sortUpdateOutcome(const Result<>& outcome) {
  if (outcome) return UpdateOutcome::Completed;
  const Error& error = outcome.error();
  if (error.is(updater::kDownloadCancelled)) return UpdateOutcome::Cancelled;
  if (error.is(updater::kNetworkLost)) return UpdateOutcome::NetworkLost;
  if (error.is(updater::kDiskFull)) return UpdateOutcome::DiskSpace;
  return UpdateOutcome::Failed;
}

// The result can be dropped because CheckForUpdates has already logged a failure and shown it as
// the status.
void App::startUpdateCheck() {
  // Holds the App until the check is done; nothing waits for it.
  (void)startTask("Update check", [app = shared_from_this()] { (void)app->CheckForUpdates(); });
}

Result<> App::CheckForUpdates() {
  const Result<> checked = guarded([this] { return lookForUpdate(); });
  if (!checked) {
    logger::Error("Update check failed: {}", checked.error().text());
    // A half-installed game cannot be finished without the manifest; the player must know why
    // the game is not ready.
    setStatus(manager()->InstallIncomplete() ? "Install incomplete - update check failed"
                                             : "Update check failed");
  }
  return checked;
}

Result<> App::lookForUpdate() {
  logger::Info("Checking for game updates");
  setStatus("Checking for updates...");
  const updater::Manager::CheckResult check = manager()->CheckForUpdate();
  if (check.error) return std::unexpected(*check.error);
  if (check.updateAvailable && check.manifest) {
    const std::string& version = check.manifest->Version;
    logger::Info("Update available: {}", version);
    const bool incomplete = manager()->InstallIncomplete();
    setStatus(fmt::format(
        "{}: {}", incomplete ? "Finishing interrupted install" : "Update available", version));
    shell().Emit(page_event::kUpdateAvailable, version);
    return {};
  }
  logger::Info("Game is up to date");
  setStatus(std::string(page_status::kUpToDate.text));
  return {};
}

// Must be called with flowMutex_ held. A returned promise means the caller owns the update and has
// to fulfil it; null with `running` set means an update is under way, and null with `running` left
// empty means a verification holds the install directory.
App::UpdatePromise App::claimUpdateLocked(std::shared_future<Result<>>& running) {
  if (runningFlow_ == InstallFlow::Update) {
    running = runningUpdate_;
    return nullptr;
  }
  if (runningFlow_ == InstallFlow::Verify) return nullptr;
  auto claim = std::make_shared<std::promise<Result<>>>();
  runningFlow_ = InstallFlow::Update;
  runningUpdate_ = claim->get_future().share();
  lastUpdateLostNetwork_ = false;
  // A new download starts unpaused and uncancelled, whatever an earlier one left behind; from
  // here on a cancel belongs to this update, however early it comes.
  isPaused_ = false;
  isCancelled_ = false;
  return claim;
}

Result<> App::DownloadUpdate() {
  // The claim comes before anything is reset, so a second call can never undo the first one's
  // cancel request or speed fields.
  std::shared_future<Result<>> running;
  UpdatePromise claim;
  {
    std::lock_guard lock(flowMutex_);
    claim = claimUpdateLocked(running);
  }
  if (!claim) {
    // Blocks until the running update fulfils its promise. The lock is already released here,
    // which matters because that update needs flowMutex_ to finish.
    if (running.valid()) return running.get();
    return fail("cannot update while the game files are being verified");
  }
  return runClaimedUpdate(claim);
}

Result<> App::runClaimedUpdate(const UpdatePromise& claim) {
  bool lostNetwork = false;
  // The engine's failures, thrown ones included, are reported by runUpdate; what escapes its own
  // reports still ends the update here, so the install directory is never left claimed.
  Result<> result = guarded([&] { return runUpdate(lostNetwork); });
  {
    // The flow is freed before the promise is fulfilled, so a caller woken by the result can claim
    // a new update at once instead of finding the old one still registered.
    std::lock_guard lock(flowMutex_);
    runningFlow_ = InstallFlow::None;
    lastUpdateLostNetwork_ = lostNetwork;
  }
  claim->set_value(result);
  return result;
}

// Refuses while the game runs, before the speed is restarted or the engine is called;
// `lostNetwork` then keeps the caller's false.
Result<> App::runUpdate(bool& lostNetwork) {
  if (launcher::IsGameRunning(configuration())) {
    logger::Warn("Download blocked: Game is currently running");
    setStatus("Update blocked: Game is running");
    shell().Emit(page_event::kGameRunningError, kGameRunningText);
    return fail(std::string(kGameRunningText));
  }
  logger::Info("Starting game update download");
  setStatus(std::string(kDownloadingStatus));
  speed_.restart(DownloadSpeed::Clock::now());

  const Result<> outcome = guarded([this] {
    return manager()->PerformUpdate(
        [this](std::int64_t done, std::int64_t total, double percent) {
          reportProgress(done, total, percent);
        },
        [this] { return downloadPaused(); }, [this] { return downloadCancelled(); });
  });
  // Taken from the engine's raw outcome, since the report below returns success for a lost network
  // and would hide it from runClaimedUpdate.
  lostNetwork = sortUpdateOutcome(outcome) == UpdateOutcome::NetworkLost;
  return reportUpdateOutcome(outcome);
}

// Returns success for a cancellation and a lost network as well as for completion: the page learns
// of those through the status or an event, and only real failures come back as errors.
Result<> App::reportUpdateOutcome(const Result<>& outcome) {
  switch (sortUpdateOutcome(outcome)) {
    case UpdateOutcome::Completed:
      logger::Info("Game update completed successfully");
      {
        std::lock_guard lock(statusMutex_);
        currentStatus_ = "Update complete!";
        downloadProgress_ = 0;
      }
      emitStatusUpdate();
      shell().Emit(page_event::kUpdateComplete);
      return {};
    case UpdateOutcome::Cancelled: {
      std::lock_guard lock(statusMutex_);
      currentStatus_ = "Download cancelled";
      downloadProgress_ = 0;
    }
      // The request has been honoured, so it is withdrawn here and not left standing until the
      // next claim.
      isCancelled_ = false;
      emitStatusUpdate();
      return {};
    case UpdateOutcome::NetworkLost:
      logger::Warn("Network connection lost, auto-pausing download");
      // Shown as a pause and not as a failure; the next claim clears the flag. Unlike completion
      // and cancellation, this path leaves downloadProgress_ where it was.
      isPaused_ = true;
      setStatus("Connection lost - Download paused");
      shell().Emit(page_event::kNetworkLost);
      return {};
    case UpdateOutcome::DiskSpace: {
      const std::string& text = outcome.error().text();
      logger::Error("Download failed: {}", text);
      setStatus("Insufficient disk space");
      shell().Emit(page_event::kDiskSpaceError, text);
      // A full disk sends both events: the specific one and the general failure that other errors
      // send too.
      shell().Emit(page_event::kDownloadFailed, text);
      return outcome;
    }
    case UpdateOutcome::Failed:
      break;
  }
  const std::string& text = outcome.error().text();
  logger::Error("Update failed: {}", text);
  setStatus("Update failed");
  shell().Emit(page_event::kDownloadFailed, text);
  return outcome;
}

// Called by the engine during the download. With 40 MB of 100 MB done at 5 MB/s, etaSeconds is 60
// / 5 = 12; until a first speed sample exists it is 0.
void App::reportProgress(std::int64_t done, std::int64_t total, double percent) {
  double shown = 0;
  {
    std::lock_guard lock(statusMutex_);
    // If 60 % was shown and a retry reports 10 %, the page still gets 60.
    downloadProgress_ = raisedPercent(downloadProgress_, percent);
    shown = downloadProgress_;
    currentStatus_ = kDownloadingStatus;
  }
  speed_.report(done, DownloadSpeed::Clock::now());
  shell().Emit(page_event::kDownloadProgress,
               nlohmann::json{{"percent", shown},
                              {"speedBytes", speed_.downloadSpeed},
                              {"etaSeconds", speed_.secondsLeft(done, total)},
                              {"limitMBps", speedLimitMBps_.load()}});
  emitStatusUpdate();
}

}  // namespace vm
