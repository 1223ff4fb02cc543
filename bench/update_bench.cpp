// The engine's side of the update benchmark (run_update_bench.sh drives it):
//   vm-update-bench generate --out DIR --files N --mib M [--seed S] [--first-mib F]
//                                                          a game tree of N files, M MiB in all
//                                                          (the first one F MiB when given)
//   vm-update-bench rewrite --file PATH --seed S           new content of the same size
//   vm-update-bench checklist --manifest FILE              "digest  path" lines for sha256sum -c
//   vm-update-bench field --manifest FILE --name KEY       one text member of the manifest
//   vm-update-bench update --manifest-url URL --install-dir DIR [--log 1]
//                                                          one PerformUpdate into DIR (with
//                                                          --log, its launcher.log there too)
//   vm-update-bench verify --manifest-url URL --install-dir DIR
//                                                          "Verify Game Files" of an intact DIR
//   vm-update-bench inflate --package FILE                 every deflated entry decoded in memory
//                                                          by zlib, libdeflate and ISA-L, timed
//   vm-update-bench repair --manifest-url URL --install-dir DIR
//                                                          one RepairInstallation of DIR
//   vm-update-bench entries --package ZIP --names A,B,...  the named entries' compressed bytes
//   vm-update-bench fetch --url URL --out FILE --connections N [--limit BYTES_PER_S]
//                   [--new-limit BYTES_PER_S --change-after-ms MS] [--sample-ms MS]
//                                                        one package download with a journal
//                                                        (FILE.journal), N connections at once
//                                                        (1: the one-connection download); prints
//                                                        "sample <ms> <bytes done>" lines, then
//                                                        "kept <bytes> fetched <bytes> seconds <s>"
//                                                          and the central directory's size

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/rate_limit.h"
#include "base/time_zone.h"
#include "base/zip_directory.h"
#include "config/config.h"
#include "inflate_bench.h"
#include "logger/logger.h"
#include "updater/download.h"
#include "updater/manager.h"

namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> parseOptions(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    if (name.starts_with("--")) name.remove_prefix(2);
    options[std::string(name)] = argv[i + 1];
  }
  return options;
}

// Game-like data: runs of text from a small alphabet mixed with incompressible noise, so deflate
// has real work on both kinds.
void writeGameFile(const fs::path& path, std::uint64_t size, std::mt19937_64& random) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;:\n";
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(std::min<std::uint64_t>(1 << 20, std::max<std::uint64_t>(size, 1)));
  for (std::uint64_t written = 0; written < size;) {
    const bool noise = (random() & 3) == 0;
    for (std::size_t i = 0; i < block.size(); i += 8) {
      std::uint64_t word = random();
      for (std::size_t j = 0; j < 8 && i + j < block.size(); ++j, word >>= 8) {
        const auto byte = static_cast<unsigned char>(word & 0xff);
        block[i + j] = noise ? static_cast<char>(byte) : kAlphabet[byte % kAlphabet.size()];
      }
    }
    const std::uint64_t n = std::min<std::uint64_t>(block.size(), size - written);
    out.write(block.data(), static_cast<std::streamsize>(n));
    written += n;
  }
}

int generate(const std::map<std::string, std::string>& options) {
  const fs::path out = options.at("out");
  const std::uint64_t files = std::stoull(options.at("files"));
  const std::uint64_t total = std::stoull(options.at("mib")) << 20;
  const auto seed = options.contains("seed") ? std::stoull(options.at("seed")) : 20240501;
  std::mt19937_64 random(seed);
  for (std::uint64_t i = 0; i < files; ++i) {
    const fs::path path = out / fmt::format("data/pack{:02}/asset{:04}.pak", i % 16, i);
    fs::create_directories(path.parent_path());
    // Sizes vary from half to one and a half times the mean.
    const std::uint64_t mean = total / files;
    std::uint64_t size = mean / 2 + random() % (mean + 1);
    if (i == 0 && options.contains("first-mib")) size = std::stoull(options.at("first-mib")) << 20;
    writeGameFile(path, size, random);
  }
  return 0;
}

int rewrite(const std::map<std::string, std::string>& options) {
  const fs::path path = options.at("file");
  std::mt19937_64 random(std::stoull(options.at("seed")));
  writeGameFile(path, fs::file_size(path), random);
  return 0;
}

int entries(const std::map<std::string, std::string>& options) {
  auto spans = vm::zip::readEntrySpans(options.at("package"));
  auto place = vm::zip::locateCentralDirectory(fs::path(options.at("package")));
  if (!spans || !place) {
    fmt::print(stderr, "cannot read the package\n");
    return 1;
  }
  std::string names = "," + options.at("names") + ",";
  std::uint64_t compressed = 0;
  for (const auto& span : *spans) {
    if (names.find("," + span.name + ",") != std::string::npos) compressed += span.compressedSize;
  }
  fmt::print("{} {}\n", compressed, place->size);
  return 0;
}

int checklist(const std::map<std::string, std::string>& options) {
  std::ifstream in(options.at("manifest"));
  const auto manifest = nlohmann::json::parse(in);
  for (const auto& file : manifest.at("files")) {
    fmt::print("{}  {}\n", file.at("sha256").get<std::string>(),
               file.at("path").get<std::string>());
  }
  return 0;
}

int field(const std::map<std::string, std::string>& options) {
  std::ifstream in(options.at("manifest"));
  const auto manifest = nlohmann::json::parse(in);
  fmt::print("{}\n", manifest.at(options.at("name")).get<std::string>());
  return 0;
}

std::shared_ptr<vm::updater::Manager> managerFor(
    const std::map<std::string, std::string>& options) {
  auto config = std::make_shared<vm::config::Config>();
  config->VersionURL = options.at("manifest-url");
  config->InstallDir = options.at("install-dir");
  return vm::updater::NewManager(config);
}

int update(const std::map<std::string, std::string>& options) {
  if (options.contains("log")) (void)vm::logger::Init(options.at("install-dir"));
  auto result = managerFor(options)->PerformUpdate(nullptr, nullptr, nullptr);
  if (!result) {
    fmt::print(stderr, "update failed: {}\n", result.error().text());
    return 1;
  }
  return 0;
}

int verify(const std::map<std::string, std::string>& options) {
  auto repaired = managerFor(options)->RepairInstallation(nullptr);
  if (!repaired || *repaired) {
    fmt::print(stderr, "verify: {}\n", repaired ? "files were repaired" : repaired.error().text());
    return 1;
  }
  return 0;
}

int repair(const std::map<std::string, std::string>& options) {
  auto result = managerFor(options)->RepairInstallation(nullptr);
  if (!result) {
    fmt::print(stderr, "repair failed: {}\n", result.error().text());
    return 1;
  }
  return 0;
}

// One package download as the launcher makes it, with a speed limit that may change half way.
int fetch(const std::map<std::string, std::string>& options) {
  using Clock = std::chrono::steady_clock;
  const auto number = [&](const std::string& name, std::int64_t fallback) {
    const auto found = options.find(name);
    return found == options.end() ? fallback : std::stoll(found->second);
  };
  const int connections = static_cast<int>(number("connections", 1));
  const fs::path out = options.at("out");
  vm::http::RateLimit limit;
  limit.set(number("limit", 0));
  const std::int64_t newLimit = number("new-limit", 0);
  const auto changeAfter = std::chrono::milliseconds(number("change-after-ms", -1));
  const auto sampleEvery = std::chrono::milliseconds(number("sample-ms", 100));

  const auto started = Clock::now();
  std::optional<std::int64_t> kept;
  std::int64_t lastDone = 0;
  auto nextSample = started;
  bool changed = false;
  const vm::updater::ProgressCallback progress = [&](std::int64_t done, std::int64_t, double) {
    const auto now = Clock::now();
    if (!kept) kept = done;
    lastDone = done;
    if (!changed && changeAfter.count() >= 0 && now - started >= changeAfter) {
      limit.set(newLimit);
      changed = true;
      fmt::print("changed {}\n",
                 std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
    }
    if (now >= nextSample) {
      fmt::print("sample {} {}\n",
                 std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count(),
                 done);
      nextSample += sampleEvery;
    }
  };
  vm::updater::Timings timings;
  timings.tick = std::chrono::milliseconds(10);
  // Any digest: the bench measures the transfer, not the check.
  const vm::updater::Resumable journal{fs::path(out) += ".journal", "bench"};
  auto result = vm::updater::DownloadFile(
      options.at("url"), out, progress, {}, {}, timings, std::nullopt, journal,
      {.rateLimit = &limit, .firstConnections = connections, .mostConnections = connections});
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (!result) {
    fmt::print(stderr, "fetch failed: {}\n", result.error().text());
    return 1;
  }
  fmt::print("kept {} fetched {} seconds {:.3f}\n", kept.value_or(0), lastDone - kept.value_or(0),
             seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vm::pinTimeZone();
  if (argc < 2) {
    fmt::print(stderr,
               "usage: vm-update-bench "
               "generate|rewrite|checklist|field|update|verify|inflate|repair|entries|fetch "
               "[--name value]...\n");
    return 2;
  }
  const std::string_view command = argv[1];
  const auto options = parseOptions(argc, argv);
  try {
    if (command == "generate") return generate(options);
    if (command == "checklist") return checklist(options);
    if (command == "field") return field(options);
    if (command == "update") return update(options);
    if (command == "verify") return verify(options);
    if (command == "inflate") return inflateBench(options);
    if (command == "repair") return repair(options);
    if (command == "rewrite") return rewrite(options);
    if (command == "entries") return entries(options);
    if (command == "fetch") return fetch(options);
  } catch (const std::exception& e) {
    fmt::print(stderr, "vm-update-bench {}: {}\n", command, e.what());
    return 1;
  }
  fmt::print(stderr, "vm-update-bench: unknown command {}\n", command);
  return 2;
}
