// The update engine on a disk that fills up: a small tmpfs in a private mount namespace holds the
// install directory and the temporary directory, and fills during the download, the extraction
// or the install. The engine runs in a child process (full_disk_probe), since the mount exists
// only in that process's namespace.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vaelmoor/product.h>
#include <nlohmann/json.hpp>

#include "base/paths.h"
#include "support/test_files.h"
#include "support/test_web_host.h"
#include "support/zip_writer.h"

namespace vm::updater {
namespace {

namespace fs = std::filesystem;
using test::sha256Hex;

constexpr std::size_t kTmpfsBytes = 16 * 1024 * 1024;

struct Release {
  std::string version;
  std::map<std::string, std::string> files;

  std::string package() const {
    std::vector<test::ZipEntrySpec> entries;
    for (const auto& [path, content] : files) entries.push_back(test::zipFile(path, content));
    return *test::zipBytes(entries);
  }
  std::size_t unpackedBytes() const {
    std::size_t total = 0;
    for (const auto& [path, content] : files) total += content.size();
    return total;
  }
  std::string manifest(const std::string& packageUrl, const std::string& package) const {
    nlohmann::json listed = nlohmann::json::array();
    for (const auto& [path, content] : files) {
      listed.push_back({{"path", path}, {"sha256", sha256Hex(content)}, {"bytes", content.size()}});
    }
    return nlohmann::json{{"version", version},         {"build_number", 1},
                          {"download_url", packageUrl}, {"sha256", sha256Hex(package)},
                          {"total_size_bytes", 0},      {"files", listed}}
        .dump();
  }
};

std::string randomBytes(std::size_t size) {
  std::mt19937 generator(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

// The command that runs `inner` with a mount namespace of its own: as root a plain one, else
// inside a user namespace that maps this user to root.
std::string inPrivateMounts(const std::string& inner) {
  return fmt::format("unshare {} sh -c '{}'", ::geteuid() == 0 ? "-m" : "-rm", inner);
}

struct ProbeRun {
  int status = -1;
  std::string out;
};

ProbeRun run(const std::string& command) {
  ProbeRun result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
    result.out.append(buffer, got);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    mount_ = *makeTempDir("vaelmoor-fulldisk-");
    if (run(inPrivateMounts("mount -t tmpfs -o size=1m tmpfs " + mount_.string())).status != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace here";
    }
    old_.version = "1.3.0";
    old_.files = {{"bin/vaelmoor", "old game"}, {"data/a.pak", "old level"}};
    next_.version = "1.4.0";
    // Incompressible bytes make the package large; zeros make the unpacked tree larger still.
    next_.files = {{"bin/vaelmoor", "new game"},
                   {"data/a.pak", randomBytes(2 * 1024 * 1024)},
                   {"data/zeros.pak", std::string(3 * 1024 * 1024, '\0')}};
    serve("/old", old_);
    serve("/next", next_);
  }
  void TearDown() override {
    if (!mount_.empty()) removeAllQuietly(mount_);
  }

  void serve(const std::string& prefix, const Release& release) {
    const std::string package = release.package();
    host_.serve(prefix + "/game.zip", package);
    host_.serve(prefix + "/version.json",
                release.manifest(host_.httpUrl(prefix + "/game.zip"), package));
  }

  nlohmann::json probe(std::size_t freeBytes) {
    const std::string inner = fmt::format(
        "mount -t tmpfs -o size={} tmpfs {} && exec {} {} {} {} {}", kTmpfsBytes, mount_.string(),
        VM_TEST_FULL_DISK_PROBE, mount_.string(), host_.httpUrl("/old/version.json"),
        host_.httpUrl("/next/version.json"), freeBytes);
    const ProbeRun result = run(inPrivateMounts(inner));
    EXPECT_EQ(result.status, 0) << result.out;
    // The report is the last line; the retries announce themselves before it.
    const std::string out = result.out.substr(0, result.out.find_last_not_of('\n') + 1);
    auto report = nlohmann::json::parse(out.substr(out.rfind('\n') + 1), nullptr, false);
    EXPECT_TRUE(report.is_object()) << result.out;
    return report;
  }

  nlohmann::json oldInstall() const {
    nlohmann::json files = nlohmann::json::object();
    files["bin"] = "folder";
    files["data"] = "folder";
    for (const auto& [path, content] : old_.files) files[path] = sha256Hex(content);
    files["version.txt"] = sha256Hex("1.3.0");
    files[".vmversion"] = sha256Hex(sha256Hex("1.3.0"));
    return files;
  }

  test::TestWebHost host_;
  fs::path mount_;
  Release old_;
  Release next_;
};

TEST_F(FullDisk, EachPhaseEndsWithTheDiskNamedAndTheOldInstallWorking) {
  const std::size_t package = next_.package().size();
  const std::size_t unpacked = next_.unpackedBytes();
  struct Case {
    const char* phase;
    std::size_t freeBytes;
    const char* failedWriting;  // where the write that met the full disk went
  };
  // The download keeps the package; the install unpacks it once, into the install directory.
  const Case cases[] = {
      {"download", package / 2, "/game/.vaelmoor-download/"},
      {"install", package + unpacked / 2, "/game/.vaelmoor-install-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    const nlohmann::json report = probe(c.freeBytes);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["first"], "");
    const std::string error = report["error"];
    EXPECT_THAT(error, ::testing::StartsWith(fmt::format(
                           "insufficient disk space: the disk mounted at {} (which holds ",
                           mount_.string())));
    EXPECT_THAT(error, ::testing::HasSubstr(mount_.string() + c.failedWriting));
    EXPECT_THAT(error, ::testing::EndsWith("no space left on device"));
    EXPECT_TRUE(report["diskFull"]);
    EXPECT_FALSE(report["incomplete"]);
    EXPECT_EQ(report["version"], "1.3.0");
    nlohmann::json kept = oldInstall();
    kept[std::string(product::kGameIndexFileName)] = report["firstIndex"];
    EXPECT_EQ(report["install"], kept);
    EXPECT_EQ(report["temp"], nlohmann::json::object());
  }
}

}  // namespace
}  // namespace vm::updater
