// The launcher's whole-package download, driven as the launcher drives it (updater::Manager:
// manifest check, then DownloadUpdate into the install folder's download folder), measured for
// run_network_bench.sh.
//
//   vm-net-bench download --manifest-url URL --install-dir DIR [--limit-mbps N]
//                [--change-at SECONDS --change-to MBPS] [--progress-file FILE]
//
// Prints one line of figures, "name=value" separated by spaces: bytes, seconds, rate (bytes/s),
// and under a limit: average (bytes/s over the time before any change), worst_second (the most
// bytes of any one-second window in that time, per second), effect_seconds (from the change to
// the end of the first one-second window whose rate is within 10 % of the new limit; "none" when
// the download ended first). --progress-file is rewritten with "done total" as bytes arrive, for
// a driver that stops the program in the middle.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/time_zone.h"
#include "config/config.h"
#include "updater/manager.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
  double seconds;
  std::int64_t done;
};

// Every progress report, in order, and the latest one written where a driver can read it.
class ProgressLog {
 public:
  ProgressLog(Clock::time_point start, std::string file) : start_(start), file_(std::move(file)) {}

  void record(std::int64_t done, std::int64_t total) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    samples_.push_back({std::chrono::duration<double>(now - start_).count(), done});
    if (!file_.empty() && now - lastWrite_ >= std::chrono::milliseconds(100)) {
      lastWrite_ = now;
      // Written aside and renamed, so that a reader never sees half a line.
      const std::string partial = file_ + ".partial";
      std::FILE* out = std::fopen(partial.c_str(), "w");
      if (out != nullptr) {
        fmt::print(out, "{} {}\n", done, total);
        if (std::fclose(out) == 0) std::rename(partial.c_str(), file_.c_str());
      }
    }
  }

  std::vector<Sample> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  const Clock::time_point start_;
  const std::string file_;
  mutable std::mutex mutex_;
  std::vector<Sample> samples_;
  Clock::time_point lastWrite_{};
};

// Bytes received in the second before each sample from `from` to `to` (seconds since the start);
// only windows that lie wholly in that span.
std::vector<std::pair<double, double>> secondRates(const std::vector<Sample>& samples, double from,
                                                   double to) {
  std::vector<std::pair<double, double>> rates;
  std::size_t back = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double end = samples[i].seconds;
    if (end - 1.0 < from || end > to) continue;
    while (back + 1 < i && samples[back + 1].seconds <= end - 1.0) ++back;
    // The bytes at the window's start, interpolated between the two samples around it.
    const Sample& a = samples[back];
    const Sample& b = samples[std::min(back + 1, i)];
    const double at = end - 1.0;
    double startBytes = static_cast<double>(a.done);
    if (b.seconds > a.seconds && at > a.seconds) {
      startBytes +=
          (at - a.seconds) / (b.seconds - a.seconds) * static_cast<double>(b.done - a.done);
    }
    rates.emplace_back(end, static_cast<double>(samples[i].done) - startBytes);
  }
  return rates;
}

std::map<std::string, std::string> parseOptions(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 2; i + 1 < argc; i += 2) options[std::string(argv[i]).substr(2)] = argv[i + 1];
  return options;
}

int download(const std::map<std::string, std::string>& options) {
  auto config = std::make_shared<vm::config::Config>();
  config->VersionURL = options.at("manifest-url");
  config->InstallDir = options.at("install-dir");
  std::filesystem::create_directories(config->InstallDir);
  const auto manager = vm::updater::NewManager(config);

  const double limit = options.contains("limit-mbps") ? std::stod(options.at("limit-mbps")) : 0;
  manager->rateLimit().set(vm::http::bytesPerSecondOf(limit));

  const auto check = manager->CheckForUpdate();
  if (!check.manifest) {
    fmt::print(stderr, "manifest: {}\n", check.error ? check.error->text() : "none");
    return 1;
  }

  const Clock::time_point start = Clock::now();
  ProgressLog log(start, options.contains("progress-file") ? options.at("progress-file") : "");
  std::optional<double> changeAt;
  double changeTo = 0;
  if (options.contains("change-at")) {
    changeAt = std::stod(options.at("change-at"));
    changeTo = std::stod(options.at("change-to"));
  }
  std::jthread changer;
  if (changeAt) {
    changer = std::jthread([&](std::stop_token stop) {
      const auto at = start + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(*changeAt));
      while (!stop.stop_requested() && Clock::now() < at) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!stop.stop_requested()) {
        manager->rateLimit().set(vm::http::bytesPerSecondOf(changeTo));
      }
    });
  }

  auto package = manager->DownloadUpdate(
      *check.manifest,
      [&](std::int64_t done, std::int64_t total, double) { log.record(done, total); }, nullptr,
      nullptr);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  changer = {};
  if (!package) {
    fmt::print(stderr, "download failed: {}\n", package.error().text());
    return 1;
  }
  const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(*package));
  std::string line = fmt::format("bytes={} seconds={:.3f} rate={:.0f}", bytes, seconds,
                                 static_cast<double>(bytes) / seconds);
  if (limit > 0) {
    const std::vector<Sample> samples = log.samples();
    const double limitedUntil = changeAt ? std::min(*changeAt, seconds) : seconds;
    std::int64_t doneBefore = 0;
    for (const Sample& s : samples) {
      if (s.seconds <= limitedUntil) doneBefore = s.done;
    }
    double worst = 0;
    for (const auto& [end, rate] : secondRates(samples, 0, limitedUntil))
      worst = std::max(worst, rate);
    line += fmt::format(" average={:.0f} worst_second={:.0f}",
                        static_cast<double>(doneBefore) / limitedUntil, worst);
    if (changeAt) {
      std::string effect = "none";
      const double target = changeTo * vm::http::kBytesPerMegabyte;
      for (const auto& [end, rate] : secondRates(samples, *changeAt, seconds)) {
        if (rate <= 1.1 * target && rate >= 0.9 * target) {
          effect = fmt::format("{:.2f}", end - *changeAt);
          break;
        }
      }
      line += " effect_seconds=" + effect;
    }
  }
  fmt::print("{}\n", line);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vm::pinTimeZone();
  if (argc < 2 || std::string_view(argv[1]) != "download") {
    fmt::print(stderr,
               "usage: vm-net-bench download --manifest-url URL --install-dir DIR "
               "[--limit-mbps N] [--change-at S --change-to N] [--progress-file FILE]\n");
    return 2;
  }
  try {
    return download(parseOptions(argc, argv));
  } catch (const std::exception& e) {
    fmt::print(stderr, "vm-net-bench: {}\n", e.what());
    return 1;
  }
}
