#include "app/app.h"
#include "app/guard.h"

#include <cstdio>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "base/launcher_trial.h"
#include "logger/logger.h"
#include "updater/manager.h"
#include "vaelmoor/product.h"

namespace vm {

App::App(config::LauncherFolder launcherFolder, AppOptions options)
    : launcherFolder_(std::move(launcherFolder)), options_(std::move(options)) {}

std::shared_ptr<App> NewApp() {
  return NewApp(config::runningLauncherFolder());
}

std::shared_ptr<App> NewApp(config::LauncherFolder launcherFolder, AppOptions options) {
  return std::make_shared<App>(std::move(launcherFolder), std::move(options));
}

void writeStderrLine(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  // Not fmt::print, which throws when the write fails: a console that has gone away (a closed
  // pipe) costs this line and nothing else.
  const std::string line = fmt::format("{} {}\n", stamp, text);
  if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size() || std::fflush(stderr) != 0) {
    std::clearerr(stderr);
  }
}

void App::startup(std::shared_ptr<shell::Shell> ctx) {
  {
    std::lock_guard lock(startMutex_);
    ctx_ = std::move(ctx);
  }
  startStored_.notify_all();

  config::Config loaded;
  config::IgnoredValues ignored;
  if (Result<config::Config> fromFile = config::Load(launcherFolder_, ignored)) {
    loaded = std::move(*fromFile);
  } else {
    // The defaults stay in memory; a damaged file is left as the user has it.
    writeStderrLine(
        fmt::format("Warning: Could not load config, using defaults: {}", fromFile.error().text()));
    loaded = config::Default(launcherFolder_);
  }
  auto config = std::make_shared<const config::Config>(std::move(loaded));

  if (Result<> opened = logger::Init(config->InstallDir); !opened) {
    writeStderrLine(fmt::format("Warning: Failed to initialize logger: {}", opened.error().text()));
  }
  logger::Info("Vaelmoor Launcher starting - version {}", product::kLauncherVersion);
  logger::Info("Install directory: {}", config->InstallDir);
  for (const std::string& sentence : ignored) logger::Warn(sentence);

  auto manager = updater::NewManager(config, options_.engineTimings, options_.releaseKeys);
  applySpeedLimit(*manager, config->DownloadSpeedLimitMBps);
  if (config->DownloadSpeedLimitMBps > 0) {
    logger::Info("Download speed limit: {} MB/s", config->DownloadSpeedLimitMBps);
  }
  if (manager->InstallIncomplete()) {
    // Shown before the page's first look at the status: the game is not ready to play.
    logger::Warn("The last game install did not finish; finishing it before the game can start");
    storeStatus(std::string(kInterruptedInstallStatus));
  }
  // Logged before start-up counts as done: a shutdown waiting for it must find the log complete.
  logger::Info("Starting auto-check for game updates");
  {
    std::lock_guard lock(startMutex_);
    config_ = std::move(config);
    updateManager_ = std::move(manager);
    started_ = true;
  }
  startStored_.notify_all();

  // What an earlier run could not tidy up because it was killed; never what a live run uses.
  updateManager_->SweepStaleWorkFolders();

  if (options_.backgroundTasks) {
    startUpdateCheck();
    startSignalWatch();
  }
}

void App::applySpeedLimit(updater::Manager& manager, double megabytesPerSecond) {
  manager.rateLimit().set(http::bytesPerSecondOf(megabytesPerSecond));
  speedLimitMBps_ = megabytesPerSecond;
}

Result<> App::SetDownloadSpeedLimit(double megabytesPerSecond) {
  if (!config::isSpeedLimit(megabytesPerSecond)) {
    return failf("download speed limit must be a number of MB/s, 0 or more, got {}",
                 megabytesPerSecond);
  }
  std::lock_guard lock(settingsWriteMutex_);
  applySpeedLimit(*manager(), megabytesPerSecond);
  if (megabytesPerSecond > 0) {
    logger::Info("Download speed limit set to {} MB/s", megabytesPerSecond);
  } else {
    logger::Info("Download speed limit removed");
  }
  if (Result<> saved = config::SaveDownloadSpeedLimit(megabytesPerSecond, launcherFolder_);
      !saved) {
    logger::Warn("The download speed limit holds until the launcher closes but was not saved: {}",
                 saved.error().text());
    return failf("the limit holds until the launcher closes but was not saved: {}",
                 saved.error().text());
  }
  return {};
}

std::int64_t App::downloadRateLimit() const {
  return manager()->rateLimit().bytesPerSecond();
}

double App::GetDownloadSpeedLimit() const {
  manager();
  return speedLimitMBps_;
}

void App::shutdown(const std::shared_ptr<shell::Shell>&) {
  // A window closed while start-up still runs must not close the log before start-up opens it:
  // the last two lines of a run are always these.
  configuration();
  logger::Info("Launcher shutting down");
  (void)logger::Close();
}

shell::Shell& App::shell() const {
  std::unique_lock lock(startMutex_);
  startStored_.wait(lock, [this] { return ctx_ != nullptr; });
  return *ctx_;
}

const config::Config& App::configuration() const {
  std::unique_lock lock(startMutex_);
  startStored_.wait(lock, [this] { return started_; });
  return *config_;
}

const std::shared_ptr<updater::Manager>& App::manager() const {
  std::unique_lock lock(startMutex_);
  startStored_.wait(lock, [this] { return started_; });
  return updateManager_;
}

void App::storeStatus(std::string text) {
  std::lock_guard lock(statusMutex_);
  currentStatus_ = std::move(text);
}

std::string App::readStatus() const {
  std::lock_guard lock(statusMutex_);
  return currentStatus_;
}

void App::emitStatusUpdate() {
  shell().Emit(page_event::kStatusUpdate, readStatus());
}

void App::setStatus(std::string text) {
  storeStatus(std::move(text));
  emitStatusUpdate();
}

nlohmann::json App::GetStatus() const {
  std::string status;
  double progress = 0;
  {
    std::lock_guard lock(statusMutex_);
    status = currentStatus_;
    progress = downloadProgress_;
  }
  nlohmann::json answer{{"status", std::move(status)},
                        {"progress", progress},
                        {"launcherVersion", std::string(product::kLauncherVersion)}};
  if (launcherFolder_) {
    if (const auto refusal = launcher_trial::readRefusal(*launcherFolder_)) {
      answer["launcherUpdateFailure"] = {{"version", refusal->version},
                                         {"previous", refusal->previous},
                                         {"reason", refusal->reason}};
    }
  }
  return answer;
}

void App::PauseDownload() {
  isPaused_ = true;
  logger::Info("Download paused by user");
}

void App::ResumeDownload() {
  isPaused_ = false;
  logger::Info("Download resumed by user");
  // After a lost connection the update has ended, yet the page shows it downloading again: start
  // it anew, unless an update or a verification already has the install directory.
  UpdatePromise claim;
  {
    std::lock_guard lock(flowMutex_);
    if (!lastUpdateLostNetwork_ || runningFlow_ != InstallFlow::None) return;
    std::shared_future<Result<>> running;
    claim = claimUpdateLocked(running);
  }
  // Without a thread of its own the update runs on this call's.
  if (!startTask("Resumed update",
                 [app = shared_from_this(), claim] { (void)app->runClaimedUpdate(claim); })) {
    (void)runClaimedUpdate(claim);
  }
}

void App::CancelDownload() {
  isCancelled_ = true;
  // The pause ends with the download it belonged to; left set, it would hold up the next one.
  // The cancel is set first, so a paused download ends at its next look rather than going on.
  isPaused_ = false;
  logger::Info("Download cancelled by user");
  shell().Emit(page_event::kDownloadCancelled);
}

void App::MinimizeWindow() {
  shell().Minimise();
}

void App::CloseWindow() {
  shell().Quit();
}

Result<> App::OpenURL(std::string_view url) {
  return shell().OpenURL(url);
}

}  // namespace vm
