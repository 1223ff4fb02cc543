#include <fstream>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/guard.h"
#include "base/files.h"
#include "base/http.h"
#include "base/launcher_trial.h"
#include "base/rate_limit.h"
#include "launcher/process.h"
#include "logger/logger.h"
#include "updater/manager.h"

namespace vm {
namespace {

// The last record of the updater's log without its date and time, or nothing.
std::string lastUpdaterRecord(const std::filesystem::path& log) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::ifstream in(log, std::ios::binary);
  std::string last;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) last = std::move(line);
  }
  return std::regex_replace(last, stamp, "", std::regex_constants::format_first_only);
}

// What the player is told when the updater has ended and the launcher still runs: how it ended
// and the last thing it logged.
std::string updaterEndText(const launcher::ProgramEnd& end, const std::string& record) {
  std::string text = end.signal != 0
                         ? fmt::format("Launcher updater ended (signal {})", end.signal)
                         : fmt::format("Launcher updater ended (status {})", end.exitStatus);
  if (!record.empty()) text += ": " + record;
  return text;
}

}  // namespace

Result<bool> App::CheckLauncherUpdateAvailable() {
  Result<http::Response> response =
      http::get(options_.launcherManifestURL, {.timeout = options_.durations.launcherCheckLimit,
                                               .maxBytes = http::kLauncherManifestCap,
                                               .what = "launcher manifest",
                                               .userAgent = {}});
  // The page is only told "no update"; a host that sends more than a launcher manifest may hold
  // is worth a line of the log, since nothing else would tell of it.
  if (!response && response.error().is(http::kCapPassed)) {
    logger::Warn("Launcher update check: {}", response.error().text());
  }
  if (!response || response->status != 200 || response->bodyError) return false;
  const nlohmann::json manifest = nlohmann::json::parse(response->body, nullptr, false);
  if (!manifest.is_object()) return false;
  const auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_string()) return false;
  const std::string& published = version->get_ref<const std::string&>();
  if (launcherFolder_) {
    // The release that failed its first start here is not offered again; a later one is.
    const auto digest = manifest.find("sha256");
    const std::string releaseSha256 =
        digest != manifest.end() && digest->is_string() ? digest->get<std::string>() : "";
    if (launcher_trial::isRefused(*launcherFolder_, published, releaseSha256)) return false;
  }
  return published != product::kLauncherVersion;
}

Result<> App::CheckForLauncherUpdates() {
  if (!launcherFolder_) return fail("cannot find the launcher's own folder");
  const std::string updater = (*launcherFolder_ / product::kUpdaterExeName).string();
  // Only a plain "does not exist" stops here; any other answer lets the start itself report.
  if (isMissing(updater)) {
    return failf("{} not found. Please reinstall Vaelmoor.", product::kUpdaterExeName);
  }
  // The launcher's own update keeps to the player's speed limit too.
  std::vector<std::string> arguments{"--check", "--apply", "--silent"};
  // The limit in force, which the player may have changed since the settings were read.
  if (const std::int64_t limit = manager()->rateLimit().bytesPerSecond(); limit > 0) {
    arguments.insert(arguments.end(), {"--limit-rate", std::to_string(limit)});
  }
  const Result<launcher::ProgramEnd> ended =
      launcher::runDetachedToEnd(updater, arguments, std::nullopt);
  if (!ended) return std::unexpected(ended.error());

  // Still running here, so the updater has switched nothing: nothing newer, or it failed. Left
  // untold, the page would wait for the switch for good.
  const std::string text =
      updaterEndText(*ended, lastUpdaterRecord(*launcherFolder_ / product::kUpdaterLogFileName));
  const bool succeeded = ended->signal == 0 && ended->exitStatus == 0;
  if (succeeded) {
    logger::Info("{}", text);
  } else {
    logger::Error("{}", text);
  }
  setStatus(text);
  if (!succeeded) return fail(text);
  return {};
}

void App::startSignalWatch() {
  if (!launcherFolder_) return;
  const std::filesystem::path signalFile = *launcherFolder_ / product::kUpdateSignalFileName;
  // The watch holds the App only for one look at a time, so it ends with the App.
  (void)startTask("Update signal watch",
                  [weak = weak_from_this(), signalFile, period = options_.durations.signalPoll] {
                    auto next = std::chrono::steady_clock::now();
                    for (;;) {
                      next += period;
                      std::this_thread::sleep_until(next);
                      const std::shared_ptr<App> app = weak.lock();
                      if (!app || app->actOnUpdateSignal(signalFile)) return;
                    }
                  });
}

bool App::actOnUpdateSignal(const std::filesystem::path& signalFile) {
  std::error_code ec;
  if (!std::filesystem::exists(signalFile, ec)) return false;
  logger::Info("Update signal detected, closing launcher for update");
  std::filesystem::remove(signalFile, ec);
  shell().Quit();
  return true;
}

}  // namespace vm
