/*
 * Asks whether a newer launcher is published, starts the separate updater program, and quits the
 * launcher when a signal file appears in its folder. The updater is started detached, so its
 * result is not waited for here. Without a known launcher folder, neither the updater nor the
 * signal watch starts.
 */
#include <string>
#include <system_error>
#include <thread>

#include <sys/stat.h>
#include <cerrno>

#include <fmt/format.h>

#include "app.h"
#include "base/http.h"
#include "launcher/process.h"
#include "logger/logger.h"

namespace vm {

// A failed request, a status other than 200 or an unusable manifest all answer "no update" and not
// an error.
Result<bool> App::CheckLauncherUpdateAvailable() {
  Result<http::Response> response =
      http::get(options_.launcherManifestURL,
                {.timeout = options_.durations.launcherCheckLimit, .userAgent = {}});
  if (!response || response->status != 200 || response->bodyError) return false;
  // With exceptions switched off, malformed JSON gives a discarded value, which the object check
  // turns away.
  const nlohmann::json manifest = nlohmann::json::parse(response->body, nullptr, false);
  if (!manifest.is_object()) return false;
  const auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_string()) return false;
  // Compares for difference only, not for order.
  return version->get_ref<const std::string&>() != product::kLauncherVersion;
}

Result<> App::CheckForLauncherUpdates() {
  if (!launcherFolder_) return fail("cannot find the launcher's own folder");
  const std::string updater = (*launcherFolder_ / product::kUpdaterExeName).string();
  struct stat info {};
  // Only a plain "does not exist" stops here; any other answer lets the start itself report.
  if (::stat(updater.c_str(), &info) != 0 && errno == ENOENT) {
    return failf("{} not found. Please reinstall Vaelmoor.", product::kUpdaterExeName);
  }
  return launcher::startDetached(updater, {"--check", "--apply", "--silent"}, std::nullopt);
}

void App::startSignalWatch() {
  if (!launcherFolder_) return;
  const std::filesystem::path signalFile = *launcherFolder_ / product::kUpdateSignalFileName;
  // The watch holds the App only for one look at a time, so it ends with the App.
  std::thread([weak = weak_from_this(), signalFile, period = options_.durations.signalPoll] {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      // Stepping the deadline by the period keeps the time each look takes from adding up.
      next += period;
      std::this_thread::sleep_until(next);
      const std::shared_ptr<App> app = weak.lock();
      if (!app || app->actOnUpdateSignal(signalFile)) return;
    }
  }).detach();
}

bool App::actOnUpdateSignal(const std::filesystem::path& signalFile) {
  std::error_code ec;
  if (!std::filesystem::exists(signalFile, ec)) return false;
  logger::Info("Update signal detected, closing launcher for update");
  // Removed before quitting, so that the next start does not find the same signal and close again.
  std::filesystem::remove(signalFile, ec);
  shell().Quit();
  return true;
}

}  // namespace vm
