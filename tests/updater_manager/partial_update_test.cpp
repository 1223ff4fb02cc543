// Updates and repairs that fetch only the changed files' entries of the package by range
// requests, against the loopback test host serving real zip packages.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vaelmoor/product.h>
#include <nlohmann/json.hpp>

#include "base/paths.h"
#include "support/log_capture.h"
#include "support/test_files.h"
#include "support/test_web_host.h"
#include "support/zip_writer.h"
#include "updater/manager.h"
#include "updater_manager/range_requests.h"

namespace vm::updater {
namespace {

namespace fs = std::filesystem;
using test::bytesAskedFor;
using test::rangeStart;
using namespace std::chrono_literals;
using test::LogCursor;
using test::readFile;
using test::Route;
using test::sha256Hex;
using test::TestWebHost;
using test::writeFile;
using ::testing::HasSubstr;

constexpr Timings kFast{.tick = 10ms, .stallLimit = 300ms, .backoffUnit = 10ms};
constexpr const char* kManifestPath = "/downloads/version.json";
constexpr const char* kPackagePath = "/downloads/game.zip";
constexpr std::size_t kFileBytes = 96 * 1024;

const auto* const kLogEnvironment = ::testing::AddGlobalTestEnvironment(new test::LogDirectory);

struct Release {
  std::string version = "1.0.0";
  std::map<std::string, std::string> files;

  static Release first() {
    Release release;
    for (std::uint32_t i = 0; i < 8; ++i) {
      release.files[fmt::format("data/part{}.pak", i)] = test::randomBytes(kFileBytes, i);
    }
    release.files["bin/vaelmoor"] = "game executable";
    return release;
  }
  // The same release with new content for the named files.
  Release changing(std::string newVersion, const std::vector<std::string>& paths) const {
    Release next = *this;
    next.version = std::move(newVersion);
    std::uint32_t seed = 1000;
    for (const std::string& path : paths)
      next.files[path] = test::randomBytes(kFileBytes + 7, seed++);
    return next;
  }
  std::string package() const {
    std::vector<test::ZipEntrySpec> entries;
    for (const auto& [path, content] : files) entries.push_back(test::zipFile(path, content));
    return *test::zipBytes(entries);
  }
  nlohmann::json manifest(const std::string& url, const std::string& package) const {
    nlohmann::json listed = nlohmann::json::array();
    std::size_t total = 0;
    for (const auto& [path, content] : files) {
      listed.push_back({{"path", path}, {"sha256", sha256Hex(content)}, {"bytes", content.size()}});
      total += content.size();
    }
    return {{"version", version},           {"download_url", url},
            {"sha256", sha256Hex(package)}, {"package_size_bytes", package.size()},
            {"total_size_bytes", total},    {"files", listed}};
  }
};

std::uint64_t little(const std::string& bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;)
    value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}
void putLittle(std::string& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
// A zip64 locator that points at a zip64 end record `at`.
std::string zip64Locator(std::uint64_t at) {
  std::string out;
  putLittle(out, 0x07064b50, 4);
  putLittle(out, 0, 4);
  putLittle(out, at, 8);
  putLittle(out, 1, 4);
  return out;
}

// The package of a plain archive writer made sound zip64 in its end records, its last directory
// record given a comment whose last bytes spell a zip64 locator that points past the package.
std::string withLocatorInLastComment(const std::string& package) {
  const std::size_t end = package.rfind(std::string("PK\x05\x06", 4));
  const std::uint64_t count = little(package, end + 10, 2);
  const std::uint64_t offset = little(package, end + 16, 4);
  std::string directory = package.substr(offset, little(package, end + 12, 4));
  std::size_t last = 0;
  for (std::size_t at = 0, i = 0; i < count; ++i) {
    last = at;
    at += 46 + little(directory, at + 28, 2) + little(directory, at + 30, 2) +
          little(directory, at + 32, 2);
  }
  const std::string comment = zip64Locator(package.size() * 4);
  const std::uint64_t commentLength = little(directory, last + 32, 2) + comment.size();
  directory[last + 32] = static_cast<char>(commentLength & 0xFF);
  directory[last + 33] = static_cast<char>(commentLength >> 8);
  directory += comment;

  std::string out = package.substr(0, offset) + directory;
  const std::uint64_t zip64End = out.size();
  putLittle(out, 0x06064b50, 4);
  putLittle(out, 44, 8);
  putLittle(out, 45, 2);
  putLittle(out, 45, 2);
  putLittle(out, 0, 8);
  putLittle(out, count, 8);
  putLittle(out, count, 8);
  putLittle(out, directory.size(), 8);
  putLittle(out, offset, 8);
  out += zip64Locator(zip64End);
  putLittle(out, 0x06054b50, 4);
  putLittle(out, 0, 4);
  putLittle(out, 0xFFFFFFFF, 4);
  putLittle(out, 0xFFFFFFFFFFFFFFFF, 8);
  putLittle(out, 0, 2);
  return out;
}

class PartialUpdateTest : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = *makeTempDir("vaelmoor-test-");
    install_ = root_ / "install";
    tmpOverride_.emplace(root_ / "tmp");
    fs::create_directories(install_);
    publish(Release::first());
    ASSERT_TRUE(manager().PerformUpdate(nullptr, nullptr, nullptr));
    installed_ = Release::first();
    host_.clearRequests();
  }
  void TearDown() override {
    tmpOverride_.reset();
    removeAllQuietly(root_);
  }

  // Serves `release`; `change` may alter its manifest or the route of its package first.
  void publish(const Release& release,
               const std::function<void(nlohmann::json&, Route&)>& change = {}) {
    package_ = release.package();
    auto manifest = release.manifest(host_.httpUrl(kPackagePath), package_);
    Route route{.body = package_};
    if (change) change(manifest, route);
    host_.set(kPackagePath, route);
    host_.serve(kManifestPath, manifest.dump());
  }

  Manager manager(const Timings& timings = kFast) const {
    auto config = std::make_shared<config::Config>();
    config->InstallDir = install_.string();
    config->VersionURL = host_.httpUrl(kManifestPath);
    return Manager(config, timings);
  }

  std::uint64_t packageBytesFetched() const {
    std::uint64_t total = 0;
    for (const auto& request : host_.requestsFor(kPackagePath)) {
      total += bytesAskedFor(request, package_.size());
    }
    return total;
  }
  bool everyPackageRequestRanged() const {
    const auto requests = host_.requestsFor(kPackagePath);
    return !requests.empty() && std::ranges::all_of(requests, [](const auto& request) {
      return !request.range.empty();
    });
  }

  void expectInstalled(const Release& release) const {
    for (const auto& [path, content] : release.files) {
      EXPECT_TRUE(readFile(install_ / path) == content) << path << " differs";
    }
  }
  // Nothing of an unfinished operation in the install directory.
  void expectNoWorkLeft() const {
    for (const std::string& name : test::entryNames(install_)) {
      EXPECT_FALSE(name.starts_with(".vaelmoor-install-")) << name;
      EXPECT_NE(name, ".vminstalling");
    }
    EXPECT_FALSE(fs::exists(install_ / ".vaelmoor-download" / "parts.zip"));
  }

  TestWebHost host_;
  fs::path root_;
  fs::path install_;
  std::optional<test::TmpDirOverride> tmpOverride_;
  std::string package_;
  Release installed_;
};

TEST_F(PartialUpdateTest, UpdateFetchesOnlyTheChangedEntries) {
  const Release next = installed_.changing("1.1.0", {"data/part2.pak", "data/part5.pak"});
  publish(next);
  LogCursor log;

  auto updated = manager().PerformUpdate(nullptr, nullptr, nullptr);

  ASSERT_TRUE(updated) << updated.error().text();
  expectInstalled(next);
  EXPECT_EQ(manager().GetCurrentVersion(), "1.1.0");
  EXPECT_TRUE(everyPackageRequestRanged());
  // Two entries of about 96 KiB each, and the end of the package with its directory.
  EXPECT_LT(packageBytesFetched(), 2 * (kFileBytes + 1024) + 64 * 1024 + 200);
  EXPECT_LE(host_.requestsFor(kPackagePath).size(), 3u);
  EXPECT_THAT(log.added(), HasSubstr("Fetched 2 changed files"));
  expectNoWorkLeft();
  EXPECT_FALSE(fs::exists(install_ / ".vaelmoor-download"));
}

// A large changed file is fetched in pieces over several connections, beside the small changed
// files, and installs as if the pieces had come one after another.
TEST_F(PartialUpdateTest, LargeChangedFileComesOverSeveralConnectionsAtOnce) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // A held answer ends only when the test releases it.
  constexpr Timings kPatient{.tick = 10ms, .stallLimit = 20s, .backoffUnit = 10ms};
  Release large = installed_;
  large.version = "1.1.0";
  large.files["data/ballast.pak"] = test::randomBytes(10 * kMiB, 301);
  large.files["data/big.pak"] = test::randomBytes(9 * kMiB, 302);
  publish(large);
  ASSERT_TRUE(manager().PerformUpdate(nullptr, nullptr, nullptr));
  Release next = large.changing("1.2.0", {"data/part2.pak"});
  next.files["data/big.pak"] = test::randomBytes(9 * kMiB + 77, 303);
  publish(next);
  // Sent in pieces, so that the host counts it among the answers at once.
  const Route quick{.body = package_, .throttleBytes = 256 * 1024, .throttleInterval = 1ms};
  Route held = quick;
  held.stallAfter = 1000;
  // The end of the package, then the first piece, held until a second one is answered beside it.
  host_.setSequence(kPackagePath, {Route{.body = package_}, held, quick});
  host_.clearRequests();
  const std::uint64_t sentBefore = host_.bodyBytesSent(kPackagePath);

  auto updated = manager(kPatient).PerformUpdate(
      [&](std::int64_t, std::int64_t, double) {
        if (host_.mostConcurrentAnswers(kPackagePath) >= 2) host_.releaseStalls();
      },
      nullptr, nullptr);

  ASSERT_TRUE(updated) << updated.error().text();
  expectInstalled(next);
  EXPECT_EQ(manager().GetCurrentVersion(), "1.2.0");
  EXPECT_GE(host_.mostConcurrentAnswers(kPackagePath), 2);
  EXPECT_TRUE(everyPackageRequestRanged());
  // The big entry in pieces, the small one and the end of the package, nothing twice; the second
  // piece was asked for while the first was held, not after it.
  const auto requests = host_.requestsFor(kPackagePath);
  ASSERT_GE(requests.size(), 5u);
  EXPECT_GT(rangeStart(requests[2]), rangeStart(requests[1]) + held.stallAfter.value());
  EXPECT_LT(host_.bodyBytesSent(kPackagePath) - sentBefore,
            (9 * kMiB + 77) + (kFileBytes + 7) + 64 * 1024 + 4096);
  expectNoWorkLeft();
}

// Files of the package that the manifest does not list (a manifest written by hand, or one
// without "files") are vouched for by the package digest alone: the whole package comes, and
// every file of it is installed.
TEST_F(PartialUpdateTest, FilesTheManifestDoesNotListComeWithTheWholePackage) {
  struct Case {
    const char* name;
    std::function<void(Release&)> change;
    std::function<void(nlohmann::json&)> unlist;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a new file not in the list",
       [](Release& next) { next.files["data/new.pak"] = test::randomBytes(4096, 501); },
       // Written by hand: paths and digests only, so the stated total bounds the release.
       [](nlohmann::json& manifest) {
         auto& files = manifest["files"];
         files.erase(std::ranges::find_if(
             files, [](const auto& file) { return file["path"] == "data/new.pak"; }));
         for (auto& file : files) file.erase("bytes");
       },
       "the package holds data/new.pak, which the manifest does not list"},
      {"no file list at all",
       [](Release& next) { next.files["data/part4.pak"] = test::randomBytes(kFileBytes, 502); },
       [](nlohmann::json& manifest) { manifest.erase("files"); }, "the manifest lists no files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Release next = installed_;
    next.version = c.name[0] == 'a' ? "1.1.0" : "1.2.0";
    c.change(next);
    publish(next, [&](nlohmann::json& manifest, Route&) { c.unlist(manifest); });
    const LogCursor log;

    auto updated = manager().PerformUpdate(nullptr, nullptr, nullptr);

    ASSERT_TRUE(updated) << updated.error().text();
    expectInstalled(next);
    EXPECT_EQ(manager().GetCurrentVersion(), next.version);
    EXPECT_THAT(log.added(), HasSubstr("Fetching the whole package: " + c.reason));
    expectNoWorkLeft();
    installed_ = next;
  }
}

TEST_F(PartialUpdateTest, ProgressCountsTheBytesFetched) {
  publish(installed_.changing("1.1.0", {"data/part1.pak"}));
  std::int64_t lastDone = 0;
  std::int64_t lastTotal = 0;
  auto updated = manager().PerformUpdate(
      [&](std::int64_t done, std::int64_t total, double) {
        lastDone = done;
        lastTotal = total;
      },
      nullptr, nullptr);

  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(lastDone, lastTotal);
  EXPECT_GT(lastTotal, static_cast<std::int64_t>(kFileBytes));
  EXPECT_LT(lastTotal, static_cast<std::int64_t>(kFileBytes + 1024));
}

TEST_F(PartialUpdateTest, RepairFetchesOnlyTheDamagedOrMissingFile) {
  const std::vector<std::pair<const char*, std::function<void()>>> damages = {
      {"damaged", [&] { writeFile(install_ / "data/part3.pak", "damaged"); }},
      {"missing", [&] { fs::remove(install_ / "data/part6.pak"); }},
  };
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    damage();
    host_.clearRequests();
    std::vector<std::string> statuses;

    auto repaired =
        manager().RepairInstallation([&](const std::string& s) { statuses.push_back(s); });

    ASSERT_TRUE(repaired) << repaired.error().text();
    EXPECT_TRUE(*repaired);
    expectInstalled(installed_);
    EXPECT_TRUE(everyPackageRequestRanged());
    EXPECT_LT(packageBytesFetched(), kFileBytes + 1024 + 64 * 1024 + 200);
    EXPECT_EQ(statuses.back(), "Repairing game files: applying files...");
    expectNoWorkLeft();
  }
}

TEST_F(PartialUpdateTest, ServerWithoutRangesGetsTheWholePackageFetched) {
  const Release next = installed_.changing("1.1.0", {"data/part2.pak"});
  publish(next, [](nlohmann::json&, Route& route) { route.honourRanges = false; });
  LogCursor log;

  auto updated = manager().PerformUpdate(nullptr, nullptr, nullptr);

  ASSERT_TRUE(updated) << updated.error().text();
  expectInstalled(next);
  EXPECT_THAT(log.added(), HasSubstr("Fetching the whole package: download failed: server "
                                     "answered a range request with status 200"));
  expectNoWorkLeft();
}

// The archive of the fetched entries carries the package's directory records as they are, and
// the last one's comment can end in bytes that spell a zip64 locator: its own end records still
// lead to its own directory.
TEST_F(PartialUpdateTest, RecordCommentThatSpellsAZip64LocatorStillFetchesByParts) {
  // The package's last directory record, in the name order its writer was given.
  const Release next = installed_.changing("1.1.0", {"data/part7.pak"});
  publish(next, [](nlohmann::json& manifest, Route& route) {
    route.body = withLocatorInLastComment(route.body);
    manifest["sha256"] = sha256Hex(route.body);
    manifest["package_size_bytes"] = route.body.size();
  });
  LogCursor log;

  auto updated = manager().PerformUpdate(nullptr, nullptr, nullptr);

  ASSERT_TRUE(updated) << updated.error().text();
  expectInstalled(next);
  EXPECT_TRUE(everyPackageRequestRanged()) << log.added();
  EXPECT_THAT(log.added(), HasSubstr("Fetched 1 changed files"));
  expectNoWorkLeft();
}

// A manifest whose file list the package does not bear out: the changed file is never installed
// from the wrong bytes, neither by parts nor from the whole package.
TEST_F(PartialUpdateTest, DirectoryThatDisagreesWithTheManifestNeverInstallsAWrongFile) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json& files)> lie;
    std::string reason;
  };
  const std::string changed = test::randomBytes(kFileBytes, 77);
  const std::vector<Case> cases = {
      {"other digest", [&](nlohmann::json& files) { files[2]["sha256"] = sha256Hex(changed); },
       "a fetched file does not match the manifest: verification failed for data/part1.pak"},
      {"other size",
       [&](nlohmann::json& files) {
         files[2]["sha256"] = sha256Hex(changed);
         files[2]["bytes"] = kFileBytes + 1;
       },
       "the package's directory gives data/part1.pak 98304 bytes, the manifest 98305"},
      {"not in the package",
       [&](nlohmann::json& files) {
         files.push_back({{"path", "data/extra.pak"}, {"sha256", sha256Hex(changed)}});
       },
       "the package's directory does not list data/extra.pak"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_ / ".vaelmoor-download");  // the last case's package, kept for a retry
    Release same = installed_;
    same.version = "1.1.0";
    publish(same, [&](nlohmann::json& manifest, Route&) { c.lie(manifest["files"]); });
    LogCursor log;

    auto updated = manager().PerformUpdate(nullptr, nullptr, nullptr);

    ASSERT_FALSE(updated);
    EXPECT_THAT(updated.error().text(), HasSubstr("extracted files verification failed"));
    EXPECT_THAT(log.added(), HasSubstr("Fetching the whole package: " + c.reason));
    expectInstalled(installed_);
    EXPECT_EQ(manager().GetCurrentVersion(), "1.0.0");
    expectNoWorkLeft();
  }
}

// A range request that stalls or is reset is asked again from the first byte that did not come.
TEST_F(PartialUpdateTest, StalledOrResetRangeContinuesWhereItStopped) {
  constexpr std::size_t kCut = 10000;
  struct Fault {
    const char* name;
    Route route;
    const char* file;
  };
  const std::vector<Fault> faults = {
      {"stalled", Route{.stallAfter = kCut}, "data/part4.pak"},
      {"reset", Route{.resetAfter = kCut}, "data/part5.pak"},
  };
  for (const auto& [name, fault, file] : faults) {
    SCOPED_TRACE(name);
    const Release next = installed_.changing(fmt::format("1.1.{}", name), {file});
    publish(next);
    Route broken = fault;
    broken.body = package_;
    // The first request reads the end of the package; the second fetches the entry.
    host_.setSequence(kPackagePath, {Route{.body = package_}, broken, Route{.body = package_}});
    host_.clearRequests();
    ::testing::internal::CaptureStdout();

    auto updated = manager().PerformUpdate(nullptr, nullptr, nullptr);
    ::testing::internal::GetCapturedStdout();

    ASSERT_TRUE(updated) << updated.error().text();
    expectInstalled(next);
    installed_ = next;
    const auto requests = host_.requestsFor(kPackagePath);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(rangeStart(requests[2]), rangeStart(requests[1]) + kCut);
    expectNoWorkLeft();
  }
}

TEST_F(PartialUpdateTest, CancelInTheMiddleLeavesTheInstallAsItWas) {
  publish(installed_.changing("1.1.0", {"data/part0.pak", "data/part7.pak"}),
          [](nlohmann::json&, Route& route) {
            route.throttleBytes = 4096;
            route.throttleInterval = 5ms;
          });
  const auto before = test::snapshotTree(install_);
  std::atomic<bool> cancel{false};

  auto updated = manager().PerformUpdate(
      [&](std::int64_t done, std::int64_t, double) {
        if (done > 0) cancel = true;
      },
      nullptr, [&] { return cancel.load(); });

  ASSERT_FALSE(updated);
  EXPECT_TRUE(updated.error().is(kDownloadCancelled)) << updated.error().text();
  auto after = test::snapshotTree(install_);
  std::erase_if(after,
                [](const auto& file) { return file.first.starts_with(".vaelmoor-download/"); });
  EXPECT_EQ(after, before);
  EXPECT_FALSE(manager().InstallIncomplete());
  expectNoWorkLeft();
}

// The record of installed files saves reading them, but a file changed behind its back is found:
// by its size or time on an update, and by its digest on a repair whatever the record says.
TEST_F(PartialUpdateTest, FileChangedBehindTheRecordIsStillFound) {
  // Same size, new content; the time moves on as any write makes it.
  const std::string tampered = test::randomBytes(kFileBytes, 99);
  writeFile(install_ / "data/part6.pak", tampered);
  const Release next = installed_.changing("1.1.0", {"data/part1.pak"});
  publish(next);

  auto updated = manager().PerformUpdate(nullptr, nullptr, nullptr);

  ASSERT_TRUE(updated) << updated.error().text();
  expectInstalled(next);

  // Same size and the recorded time put back: only reading the file shows it.
  struct stat recorded {};
  ASSERT_EQ(::stat((install_ / "data/part3.pak").c_str(), &recorded), 0);
  writeFile(install_ / "data/part3.pak", tampered);
  const timespec times[2] = {recorded.st_atim, recorded.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (install_ / "data/part3.pak").c_str(), times, 0), 0);
  host_.clearRequests();

  auto repaired = manager().RepairInstallation(nullptr);

  ASSERT_TRUE(repaired) << repaired.error().text();
  EXPECT_TRUE(*repaired);
  expectInstalled(next);
  EXPECT_TRUE(everyPackageRequestRanged());
}

// A damaged record counts as none: every file is read and only the changed one is fetched.
TEST_F(PartialUpdateTest, DamagedRecordMeansReadingTheFiles) {
  writeFile(install_ / product::kGameIndexFileName, "{\"format\":1,\"files\":[{\"path\":");
  const Release next = installed_.changing("1.1.0", {"data/part0.pak"});
  publish(next);

  auto updated = manager().PerformUpdate(nullptr, nullptr, nullptr);

  ASSERT_TRUE(updated) << updated.error().text();
  expectInstalled(next);
  EXPECT_LT(packageBytesFetched(), kFileBytes + 1024 + 64 * 1024 + 200);
}

}  // namespace
}  // namespace vm::updater
