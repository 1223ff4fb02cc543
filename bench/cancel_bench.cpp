// How soon the player's cancel takes effect, at every point of an update where the screen offers
// it: from the click ("Yes, Cancel", App::CancelDownload from a thread of its own, as the page's
// calls come) to the screen's "Download cancelled", and to the install directory free again (the
// update's call has returned and its download folder can be claimed). Each point runs against the
// loopback test host with the shipped engine timings; beside the download row, a plain `curl`
// download of the same package interrupted the same way (SIGINT) until it has exited.
//
//   vm-cancel-bench [runs] [package MiB]     (defaults: 5 runs, 128 MiB)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <vaelmoor/product.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/work_folder.h"
#include "support/recording_shell.h"
#include "support/test_files.h"
#include "support/test_web_host.h"
#include "support/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vm::test::Route;
using vm::test::TestWebHost;

constexpr const char* kManifestPath = "/downloads/version.json";
constexpr const char* kPackagePath = "/downloads/game.zip";
constexpr auto kGoal = 1s;

std::string noise(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

// A release of two files: a large one that does not compress, and a small one.
struct Release {
  std::string version;
  std::map<std::string, std::string> files;
  std::string package;

  std::string manifest(const std::string& packageUrl, bool partial) const {
    nlohmann::json listed = nlohmann::json::array();
    std::size_t total = 0;
    for (const auto& [path, content] : files) {
      listed.push_back(
          {{"path", path}, {"sha256", vm::test::sha256Hex(content)}, {"bytes", content.size()}});
      total += content.size();
    }
    nlohmann::json manifest{{"version", version},
                            {"download_url", packageUrl},
                            {"sha256", vm::test::sha256Hex(package)},
                            {"total_size_bytes", total},
                            {"files", listed}};
    if (partial) manifest["package_size_bytes"] = package.size();
    return manifest.dump();
  }
};

Release makeRelease(std::string version, std::map<std::string, std::string> files) {
  std::vector<vm::test::ZipEntrySpec> entries;
  for (const auto& [path, content] : files) {
    auto entry = vm::test::zipFile(path, content);
    entry.deflate = false;
    entries.push_back(std::move(entry));
  }
  Release release{std::move(version), std::move(files), ""};
  release.package = *vm::test::zipBytes(entries);
  return release;
}

// One launcher on its own install directory, as the product runs it but for a recording shell.
struct Launcher {
  fs::path folder;
  fs::path install;
  std::shared_ptr<vm::test::RecordingShell> shell = std::make_shared<vm::test::RecordingShell>();
  std::shared_ptr<vm::App> app;

  Launcher(const fs::path& root, const std::string& manifestUrl) : folder(root / "launcher") {
    install = folder / "game";
    fs::create_directories(install);
    const nlohmann::json settings = {{"install_dir", install.string()},
                                     {"version_url", manifestUrl},
                                     {"game_exe", "cancel-bench-game"},
                                     {"auto_update", false}};
    vm::test::writeFile(folder / "launcher_config.json", settings.dump(2));
  }

  void start() {
    vm::AppOptions options;
    options.releaseKeys = {};
    options.backgroundTasks = false;
    app = vm::NewApp(folder, options);
    app->startup(shell);
  }

  void stop() {
    if (app) app->shutdown(shell);
    app.reset();
  }
};

struct Sample {
  double toCancelledStatus = 0;  // seconds from the click
  double toFree = 0;
  bool reached = false;
};

// One point: what the host and the install look like, and at which event of the update the
// player's click comes (on a thread of its own, once the event has passed).
struct Point {
  std::string name;
  std::function<void(TestWebHost&, Launcher&)> arrange;
  std::function<bool(Launcher&, const std::string& described)> clickAfter;
  // Polled instead of an event when set.
  std::function<bool(Launcher&)> clickWhen;
};

std::string logText(const Launcher& launcher) {
  return vm::test::readFile(launcher.install / "logs" / "launcher.log");
}

Sample measure(const Point& point, TestWebHost& host, const fs::path& root) {
  vm::removeAllQuietly(root / "launcher");
  Launcher launcher(root, host.httpUrl(kManifestPath));
  point.arrange(host, launcher);
  std::promise<void> reachedPromise;
  auto reached = reachedPromise.get_future();
  std::atomic<bool> passed = false;
  std::mutex timesMutex;
  std::optional<Clock::time_point> cancelledStatusAt;
  launcher.shell->onEmit = [&](const std::string& described) {
    if (described == "statusUpdate Download cancelled") {
      std::lock_guard lock(timesMutex);
      cancelledStatusAt = Clock::now();
    }
    if (point.clickAfter && !passed && point.clickAfter(launcher, described)) {
      passed = true;
      reachedPromise.set_value();
    }
  };
  launcher.start();
  auto update = std::async(std::launch::async, [&] { return launcher.app->DownloadUpdate(); });
  Sample sample;
  if (point.clickWhen) {
    const auto until = Clock::now() + 60s;
    while (!point.clickWhen(launcher) && Clock::now() < until) std::this_thread::sleep_for(5ms);
    sample.reached = point.clickWhen(launcher);
  } else {
    sample.reached = reached.wait_for(60s) == std::future_status::ready;
  }
  const auto click = Clock::now();
  launcher.app->CancelDownload();
  const bool ended = update.wait_for(120s) == std::future_status::ready;
  // Free: the update's call has returned and nothing holds its download folder.
  while (ended) {
    auto claimed = vm::WorkFolder::claim(launcher.install / vm::product::kGameDownloadFolderName);
    if (claimed) break;
    std::this_thread::sleep_for(1ms);
  }
  const auto free = Clock::now();
  if (ended) (void)update.get();
  {
    std::lock_guard lock(timesMutex);
    const auto status = cancelledStatusAt.value_or(free);
    sample.toCancelledStatus = std::chrono::duration<double>(status - click).count();
  }
  sample.toFree = std::chrono::duration<double>(free - click).count();
  sample.reached =
      sample.reached && ended && launcher.app->GetStatus()["status"] == "Download cancelled";
  launcher.shell->onEmit = nullptr;
  launcher.stop();
  return sample;
}

double progressShown(Launcher& launcher) {
  return launcher.app->GetStatus()["progress"].get<double>();
}

// `curl` fetching the package, interrupted once a fifth has arrived: seconds to its exit.
std::optional<double> curlInterrupted(const std::string& url, const fs::path& root,
                                      std::size_t size) {
  const fs::path out = root / "curl.out";
  fs::remove(out);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("curl", "curl", "-s", "-o", out.c_str(), url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return std::nullopt;
  const auto until = Clock::now() + 60s;
  std::error_code ec;
  while (Clock::now() < until) {
    const auto have = fs::file_size(out, ec);
    if (!ec && have > size / 5) break;
    std::this_thread::sleep_for(2ms);
  }
  const auto click = Clock::now();
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double>(Clock::now() - click).count();
}

}  // namespace

int main(int argc, char** argv) {
  // The table on standard output; the launcher's log lines, which it also writes there, go.
  std::FILE* table = ::fdopen(::dup(STDOUT_FILENO), "w");
  if (table == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr) return 2;
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 128;
  const fs::path root = *vm::makeTempDir("vaelmoor-cancel-bench-");
  TestWebHost::trustTestCa();
  TestWebHost host;

  const std::size_t size = mib << 20;
  const Release first = makeRelease(
      "1.0.0", {{"data/big.pak", noise(size, 1)}, {"data/changed.pak", noise(size / 4, 2)}});
  const Release next = makeRelease("1.1.0", {{"data/big.pak", first.files.at("data/big.pak")},
                                             {"data/changed.pak", noise(size / 4, 3)}});
  const auto publish = [&](const Release& release, bool partial) {
    host.serve(kPackagePath, release.package);
    host.serve(kManifestPath, release.manifest(host.httpUrl(kPackagePath), partial));
  };
  // A paced answer: 64 KiB every 2 ms, about 32 MiB/s.
  const auto paced = [](const Release& release) {
    return Route{.body = release.package, .throttleBytes = 64 * 1024, .throttleInterval = 2ms};
  };
  const auto onProgress = [](auto atLeast) {
    return [atLeast](Launcher& launcher, const std::string& described) {
      return described == "downloadProgress" && progressShown(launcher) >= atLeast;
    };
  };
  // Runs an update of `release` to its end on `launcher`'s install.
  const auto install = [&](const Release& release, Launcher& launcher) {
    publish(release, true);
    launcher.start();
    (void)launcher.app->DownloadUpdate();
    launcher.stop();
  };

  const std::vector<Point> points = {
      {"connecting",
       [&](TestWebHost& h, Launcher&) {
         publish(first, false);
         h.set(kPackagePath, Route{.body = first.package, .delay = 10min});
       },
       onProgress(0.0),
       {}},
      {"downloading",
       [&](TestWebHost& h, Launcher&) {
         publish(first, false);
         h.set(kPackagePath, paced(first));
       },
       onProgress(20.0),
       {}},
      {"re-reading kept bytes",
       [&](TestWebHost& h, Launcher& launcher) {
         // A download cut short at 90 % leaves its bytes for the next attempt to read again.
         publish(first, false);
         launcher.shell->onEmit = [&launcher, done = false](const std::string& described) mutable {
           if (!done && described == "downloadProgress" && progressShown(launcher) >= 90) {
             done = true;
             launcher.app->CancelDownload();
           }
         };
         launcher.start();
         (void)launcher.app->DownloadUpdate();
         launcher.stop();
         launcher.shell = std::make_shared<vm::test::RecordingShell>();
         h.set(kPackagePath, paced(first));
       },
       // The first report comes while the kept bytes are read again.
       onProgress(0.0),
       {}},
      {"the pause before a retry",
       [&](TestWebHost& h, Launcher&) {
         publish(first, false);
         h.setSequence(kPackagePath, {Route{.status = 503}, Route{.body = first.package}});
       },
       {},
       [](Launcher& launcher) {
         return logText(launcher).find("Download failed, retrying in") != std::string::npos;
       }},
      {"a partial update's entries",
       [&](TestWebHost& h, Launcher& launcher) {
         install(first, launcher);
         publish(next, true);
         h.set(kPackagePath, paced(next));
       },
       [&](Launcher&, const std::string& described) {
         return described == "downloadProgress" &&
                std::ranges::any_of(host.requestsFor(kPackagePath),
                                    [](const auto& request) { return !request.range.empty(); });
       },
       {}},
      {"unpacking", [&](TestWebHost&, Launcher&) { publish(first, false); }, onProgress(100.0), {}},
  };

  fmt::print(table,
             "Cancel, click to the screen's \"Download cancelled\" and to the install directory "
             "free again: {} runs of each point, {} MiB package, goal {} s\n\n",
             runs, mib, std::chrono::duration<double>(kGoal).count());
  fmt::print(table, "{:<28} {:>14} {:>14} {:>10}\n", "point", "worst status s", "worst free s",
             "reached");
  bool met = true;
  for (const Point& point : points) {
    double worstStatus = 0;
    double worstFree = 0;
    int reached = 0;
    for (int run = 0; run < runs; ++run) {
      host.clearRequests();
      const Sample sample = measure(point, host, root);
      worstStatus = std::max(worstStatus, sample.toCancelledStatus);
      worstFree = std::max(worstFree, sample.toFree);
      reached += sample.reached ? 1 : 0;
    }
    met = met && worstFree <= std::chrono::duration<double>(kGoal).count() && reached == runs;
    fmt::print(table, "{:<28} {:>14.3f} {:>14.3f} {:>7}/{}\n", point.name, worstStatus, worstFree,
               reached, runs);
    std::fflush(table);
  }
  publish(first, false);
  double worstCurl = 0;
  for (int run = 0; run < runs; ++run) {
    worstCurl =
        std::max(worstCurl, curlInterrupted(host.httpUrl(kPackagePath), root, size).value_or(-1));
  }
  fmt::print(table, "{:<28} {:>14} {:>14.3f}\n", "baseline: curl, SIGINT", "-", worstCurl);
  fmt::print(table, "\n{}\n", met ? "goal met at every point" : "GOAL MISSED");
  vm::removeAllQuietly(root);
  return met ? 0 : 1;
}
