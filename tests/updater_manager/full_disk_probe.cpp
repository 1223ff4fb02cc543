// Runs inside a private mount namespace whose small tmpfs holds the install directory and the
// temporary directory: installs one release with room to spare, fills the disk up to a given
// free space, tries the next release and prints what the update answered and what it left, as
// one JSON object. The test that starts it checks the answer.
//
//   full_disk_probe <tmpfs folder> <first manifest URL> <next manifest URL> <free bytes>
#include <sys/statvfs.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <vaelmoor/product.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "support/test_files.h"
#include "updater/manager.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr vm::updater::Timings kFast{.tick = 10ms, .stallLimit = 2s, .backoffUnit = 10ms};

vm::updater::Manager managerFor(const fs::path& installDir, const std::string& manifestUrl) {
  auto config = std::make_shared<vm::config::Config>();
  config->InstallDir = installDir.string();
  config->VersionURL = manifestUrl;
  // The space check runs before the download; this probe is about what comes after it.
  return vm::updater::Manager(config, kFast, {}, [](const fs::path&) -> vm::Result<std::uint64_t> {
    return std::uint64_t{1} << 50;
  });
}

// Fills the disk until `freeBytes` remain.
void fillUpTo(const fs::path& mount, std::uint64_t freeBytes) {
  struct statvfs info {};
  ::statvfs(mount.c_str(), &info);
  const std::uint64_t available = std::uint64_t{info.f_bavail} * info.f_frsize;
  if (available <= freeBytes) return;
  std::ofstream filler(mount / "filler", std::ios::binary);
  const std::string block(64 * 1024, '\xff');
  for (std::uint64_t left = available - freeBytes; left > 0;) {
    const std::uint64_t piece = std::min<std::uint64_t>(left, block.size());
    filler.write(block.data(), static_cast<std::streamsize>(piece));
    left -= piece;
  }
}

nlohmann::json listing(const fs::path& dir) {
  nlohmann::json files = nlohmann::json::object();
  if (!fs::exists(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string relative = fs::relative(entry.path(), dir).string();
    files[relative] = entry.is_regular_file()
                          ? vm::test::sha256Hex(vm::test::readFile(entry.path()))
                          : std::string("folder");
  }
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const fs::path mount = argv[1];
  const fs::path installDir = mount / "game";
  const fs::path tempDir = mount / "tmp";
  fs::create_directories(installDir);
  fs::create_directories(tempDir);
  ::setenv("TMPDIR", tempDir.c_str(), 1);

  nlohmann::json report;
  auto first = managerFor(installDir, argv[2]).PerformUpdate(nullptr, nullptr, nullptr);
  report["first"] = first ? "" : first.error().text();
  // The record of installed files that the first install left, which a failed update keeps.
  report["firstIndex"] =
      vm::test::sha256Hex(vm::test::readFile(installDir / vm::product::kGameIndexFileName));

  fillUpTo(mount, std::strtoull(argv[4], nullptr, 10));
  const auto next = managerFor(installDir, argv[3]);
  auto outcome = next.PerformUpdate(nullptr, nullptr, nullptr);
  report["error"] = outcome ? "" : outcome.error().text();
  report["diskFull"] = !outcome && outcome.error().is(vm::updater::kDiskFull);
  report["incomplete"] = next.InstallIncomplete();
  report["version"] = next.GetCurrentVersion();
  report["install"] = listing(installDir);
  report["temp"] = listing(tempDir);
  std::puts(report.dump().c_str());
  return 0;
}
