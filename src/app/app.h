#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/events.h"
#include "app/progress.h"
#include "base/error.h"
#include "base/release_trust.h"
#include "config/config.h"
#include "shell/embedded.h"
#include "shell/shell.h"
#include "updater/timings.h"
#include "vaelmoor/product.h"

namespace vm {

namespace updater {
class Manager;
}

// The launcher window's title; a second start finds the running launcher's window by it.
inline constexpr std::string_view kWindowTitle = "Vaelmoor Launcher";
// The name that marks a running launcher for the single-instance guard.
inline constexpr std::string_view kInstanceName = "HvhsseesFtvfsdzk_Jsjmt_M6X5I6Y3";

// While the install directory holds the marker of an install that did not finish.
inline constexpr std::string_view kInterruptedInstallStatus = "Finishing interrupted install...";
inline constexpr std::string_view kIncompleteInstallText =
    "game install is incomplete: an update was interrupted and must finish before the game can "
    "start";

// Every wait of the App's own flows. The defaults are the values the launcher ships with; tests
// shorten them.
struct AppDurations {
  // The game's process must show up in the process list before the first look.
  std::chrono::milliseconds gameFirstWait{std::chrono::seconds(2)};
  std::chrono::milliseconds gamePoll{std::chrono::seconds(1)};
  // How long the restored window stays on top, which brings it in front of other windows.
  std::chrono::milliseconds onTopPeriod{100};
  // How long a successful verification's result stays on screen.
  std::chrono::milliseconds verifyReset{std::chrono::seconds(3)};
  std::chrono::milliseconds signalPoll{500};
  // The whole exchange with the launcher manifest, connection to last byte.
  std::chrono::milliseconds launcherCheckLimit{std::chrono::seconds(5)};
};

// What the product fixes and tests replace: where the launcher manifest lives, the update
// engine's waits, the App's own waits.
struct AppOptions {
  std::string launcherManifestURL{product::kLauncherManifestURL};
  // Keys the game manifest must be signed with; empty: manifests are taken unsigned.
  signature::ReleaseKeys releaseKeys{signature::builtInReleaseKeys()};
  updater::Timings engineTimings{};
  AppDurations durations{};
  // The start-up update check and the signal-file watch. Only tests of single operations turn
  // them off, so that what they record is the operation's alone.
  bool backgroundTasks = true;
};

// The launcher's one application object: the page's bound operations, the lifecycle hooks the
// shell calls, and the running state they share. Bound operations run on threads of their own
// and may overlap; see the field comments for what guards what.
class App : public std::enable_shared_from_this<App> {
 public:
  // `launcherFolder` is where the settings file lives: the executable's folder in the product.
  explicit App(config::LauncherFolder launcherFolder, AppOptions options = {});

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Lifecycle hooks (not bound). `startup` runs once on a thread the shell starts for it while
  // the page loads; `shutdown` once as the application quits, after `startup` has finished.
  void startup(std::shared_ptr<shell::Shell> ctx);
  void shutdown(const std::shared_ptr<shell::Shell>& ctx);

  // Bound operations. GetStatus never waits; the others wait for `startup` to have stored what
  // they use, since the page can call before `startup` has finished.
  nlohmann::json GetStatus() const;
  void PauseDownload();
  void ResumeDownload();
  void CancelDownload();
  void MinimizeWindow();
  void CloseWindow();
  // The address goes to the shell unchanged; the shell opens only http and https addresses.
  Result<> OpenURL(std::string_view url);

  // The game update (update.cpp). At most one flow that writes the install directory runs
  // at a time: a DownloadUpdate that arrives while another runs joins it and returns its result;
  // one that arrives during a verification is refused, and so is a verification during an
  // update.
  Result<> CheckForUpdates();
  Result<> DownloadUpdate();

  // Verification and repair of the installed files (verify.cpp). True when files were
  // repaired.
  Result<bool> VerifyGameFiles();

  // Starts the game and hides the window until it has ended (game.cpp).
  Result<> LaunchGame();

  // The launcher's own update (selfupdate.cpp). The availability check answers false on
  // every failure and never returns an error. CheckForLauncherUpdates answers when the updater
  // has ended with the launcher still running (it switched nothing), with the updater's end on
  // the status line and, when it failed, as the error; when the updater switches the launcher,
  // the launcher quits first.
  Result<bool> CheckLauncherUpdateAvailable();
  Result<> CheckForLauncherUpdates();

  // "Limit download speed" in MB/s (0: none). Setting it applies at once to every download of
  // the game, running or not, and saves it in the settings file; a limit that cannot be saved
  // still holds until the launcher closes, and the error says so. The getter waits for start-up,
  // which applies the saved limit.
  Result<> SetDownloadSpeedLimit(double megabytesPerSecond);
  double GetDownloadSpeedLimit() const;

  // The pause and cancel checks a running download polls (not bound).
  bool downloadPaused() const { return isPaused_; }
  bool downloadCancelled() const { return isCancelled_; }
  // The bytes per second every game download is held to (0: none); waits for start-up.
  std::int64_t downloadRateLimit() const;

 private:
  // What `startup` stores once and everything later only reads.
  shell::Shell& shell() const;                               // waits for `ctx`
  const config::Config& configuration() const;               // waits for `config`
  const std::shared_ptr<updater::Manager>& manager() const;  // waits for `updateManager`

  // The status pattern: store the text, then emit "statusUpdate" with the status read back (a
  // newer text set meanwhile by another task wins).
  void setStatus(std::string text);
  void storeStatus(std::string text);
  void emitStatusUpdate();
  std::string readStatus() const;

  // The two background tasks that run beside the page from start-up on.
  void startUpdateCheck();
  void startSignalWatch();
  // One look for the signal file; true when it was there and the launcher is quitting.
  bool actOnUpdateSignal(const std::filesystem::path& signalFile);

  // The install-writing flows and which one runs.
  enum class InstallFlow { None, Update, Verify };
  using UpdatePromise = std::shared_ptr<std::promise<Result<>>>;
  // Takes the install directory for an update; empty when another update or a verification has
  // it (then `running` is the update to join, or empty for a verification).
  // With `flowMutex_` held.
  UpdatePromise claimUpdateLocked(std::shared_future<Result<>>& running);
  // The update flow proper, for a caller holding the claim; releases it and settles `claim`.
  Result<> runClaimedUpdate(const UpdatePromise& claim);
  Result<> runUpdate(bool& lostNetwork);
  Result<> lookForUpdate();
  Result<> reportUpdateOutcome(const Result<>& outcome);
  void reportProgress(std::int64_t done, std::int64_t total, double percent);
  void applySpeedLimit(updater::Manager& manager, double megabytesPerSecond);
  bool claimVerification();
  void releaseVerification();
  Result<bool> verifyAndRepair();

  // The game monitor (game.cpp) and the status reset after a verification (verify.cpp),
  // each on a task of its own.
  void monitorGameProcess();
  void waitForGameToEnd() const;
  void resetStatusLater(std::string shown);

  const config::LauncherFolder launcherFolder_;
  const AppOptions options_;

  // Written once by `startup` under `startMutex_`, then only read.
  mutable std::mutex startMutex_;
  mutable std::condition_variable startStored_;
  std::shared_ptr<shell::Shell> ctx_;
  std::shared_ptr<const config::Config> config_;
  std::shared_ptr<updater::Manager> updateManager_;
  bool started_ = false;

  // Read and written whole under `statusMutex_`, held for nothing else.
  mutable std::mutex statusMutex_;
  std::string currentStatus_{page_status::kReady.text};
  double downloadProgress_ = 0;

  // The pause belongs to one download: a cancel and the start of a new download clear it.
  std::atomic<bool> isPaused_{false};
  std::atomic<bool> isCancelled_{false};

  // Owned by the running download and its progress reports.
  DownloadSpeed speed_;

  // The limit in force, as the player gave it, for the progress reports; the manager's rate
  // limit holds the same in bytes. `settingsWriteMutex_` keeps two changes from writing the
  // settings file at once, and the last applied limit the one saved.
  std::atomic<double> speedLimitMBps_{0};
  std::mutex settingsWriteMutex_;

  // Which install-writing flow runs, the running update's result for callers that join it, and
  // whether the last update ended with a lost connection (a resume then starts it again).
  std::mutex flowMutex_;
  InstallFlow runningFlow_ = InstallFlow::None;
  std::shared_future<Result<>> runningUpdate_;
  bool lastUpdateLostNetwork_ = false;
};

// A new App in its initial state; settings from the executable's folder.
std::shared_ptr<App> NewApp();
std::shared_ptr<App> NewApp(config::LauncherFolder launcherFolder, AppOptions options = {});

// The App's operations as the page calls them, by name.
shell::Operations BoundOperations(const std::shared_ptr<App>& app);

// Writes one line to the standard error stream with the local date and time in front
// ("2025/01/31 08:05:09 text").
void writeStderrLine(std::string_view text);

}  // namespace vm
