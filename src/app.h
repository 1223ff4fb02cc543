#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "config/config.h"
#include "shell/embedded.h"
#include "shell/shell.h"

namespace vm {

namespace updater {
class Manager;
}

// The launcher window's title; a second start finds the running launcher's window by it.
inline constexpr std::string_view kWindowTitle = "Vaelmoor Launcher";
// The name that marks a running launcher for the single-instance guard.
inline constexpr std::string_view kInstanceName = "HvhsseesFtvfsdzk_Jsjmt_M6X5I6Y3";

inline constexpr std::string_view kReadyStatus = "Ready to play";

// The launcher's one application object: the page's bound operations, the lifecycle hooks the
// shell calls, and the running state they share. Bound operations run on threads of their own
// and may overlap; see the field comments for what guards what.
class App : public std::enable_shared_from_this<App> {
 public:
  // `launcherFolder` is where the settings file lives: the executable's folder in the product.
  explicit App(config::LauncherFolder launcherFolder);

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

  // The pause and cancel checks a running download polls (not bound).
  bool downloadPaused() const { return isPaused_; }
  bool downloadCancelled() const { return isCancelled_; }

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

  const config::LauncherFolder launcherFolder_;

  // Written once by `startup` under `startMutex_`, then only read.
  mutable std::mutex startMutex_;
  mutable std::condition_variable startStored_;
  std::shared_ptr<shell::Shell> ctx_;
  std::shared_ptr<const config::Config> config_;
  std::shared_ptr<updater::Manager> updateManager_;
  bool started_ = false;

  // Read and written whole under `statusMutex_`, held for nothing else.
  mutable std::mutex statusMutex_;
  std::string currentStatus_{kReadyStatus};
  double downloadProgress_ = 0;

  std::atomic<bool> isPaused_{false};
  std::atomic<bool> isCancelled_{false};

  // Owned by the running download and its progress reports.
  std::int64_t lastBytes_ = 0;
  std::chrono::steady_clock::time_point lastUpdateTime_;
  double downloadSpeed_ = 0;
};

// A new App in its initial state; settings from the executable's folder.
std::shared_ptr<App> NewApp();
std::shared_ptr<App> NewApp(config::LauncherFolder launcherFolder);

// The App's operations as the page calls them, by name.
shell::Operations BoundOperations(const std::shared_ptr<App>& app);

// Writes one line to the standard error stream with the local date and time in front
// ("2025/01/31 08:05:09 text").
void writeStderrLine(std::string_view text);

}  // namespace vm
