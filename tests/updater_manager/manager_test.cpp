/*
 * Runs the updater's Manager end to end against a local web host and a throwaway install
 * directory, checking error texts, log lines, requests and files on disk. The fixture zips a small
 * release and publishes it with a manifest; a test then alters manifest, routes or install
 * directory before calling the Manager. Parameterized suites cover failures, resuming within one
 * run and resuming a partial left by an earlier run. manager() reads the fixture's paths when
 * called, so changes to them must come first, while routes and manifest may change between calls.
 */
#include "updater/manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vaelmoor/product.h>
#include <nlohmann/json.hpp>

#include "base/inflate.h"
#include "base/paths.h"
#include "logger/logger.h"
#include "support/folder_owner.h"
#include "support/log_capture.h"
#include "support/refusing_port.h"
#include "support/test_files.h"
#include "support/test_web_host.h"
#include "support/zip_writer.h"

namespace vm::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LogCursor;
using test::LogDirectory;
using test::readFile;
using test::RefusingPort;
using test::Route;
using test::sha256Hex;
using test::TestWebHost;
using test::writeFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Short waits keep the stall and retry tests quick. The values also show in expectations: the
// first retry waits one backoffUnit, which ManagerResume looks for in the log as "retrying in
// 10ms... (attempt 2/4)".
constexpr Timings kFast{.tick = 10ms, .stallLimit = 300ms, .backoffUnit = 10ms};
constexpr const char* kManifestPath = "/downloads/version.json";
constexpr const char* kPackagePath = "/downloads/game-1.4.0.zip";

constexpr auto snapshot = test::snapshotTree;

// Registered during static initialisation because GoogleTest needs its environments before
// RUN_ALL_TESTS starts. GoogleTest takes ownership of the pointer, so nothing here may delete it.
const auto* const kLogEnvironment = ::testing::AddGlobalTestEnvironment(new test::LogDirectory);

// A published release: its files, the package made of them and the manifest that describes both.
struct Release {
  std::string version = "1.4.0";
  // Sizes and order are relied on further down. The three files hold 15 + 204800 + 7 = 204822
  // bytes, a number that the archive bound tests spell out in their error texts. The map sorts by
  // path, so data/b.pak comes second, before data/levels/a.pak.
  std::map<std::string, std::string> files = {
      {"bin/vaelmoor", "game executable"},
      {"data/levels/a.pak", std::string(200 * 1024, 'a')},
      {"data/b.pak", "level b"},
  };

  std::string package() const {
    std::vector<test::ZipEntrySpec> entries;
    for (const auto& [path, content] : files) entries.push_back(test::zipFile(path, content));
    return *test::zipBytes(entries);
  }

  // The package's bytes are passed in rather than built again, so the digest describes exactly
  // what the host serves. Files are listed in the map's order, which lets a test address one by
  // index, and total_size_bytes is the sum of the unpacked sizes, not the size of the zip.
  nlohmann::json manifest(const std::string& packageUrl, const std::string& package) const {
    nlohmann::json listed = nlohmann::json::array();
    std::size_t total = 0;
    for (const auto& [path, content] : files) {
      listed.push_back({{"path", path}, {"sha256", sha256Hex(content)}, {"bytes", content.size()}});
      total += content.size();
    }
    return {{"version", version},         {"build_number", 140},
            {"download_url", packageUrl}, {"sha256", sha256Hex(package)},
            {"total_size_bytes", total},  {"files", listed}};
  }
};

class ManagerTest : public ::testing::Test {
 public:
  // The temporary directory is redirected before a test can create a Manager, so working folders
  // land under root_ where leftovers() can see them. Each test starts with an empty install
  // directory and an unaltered release already published.
  void SetUp() override {
    root_ = *makeTempDir("vaelmoor-test-");
    tmp_ = root_ / "tmp";
    install_ = root_ / "install";
    tmpOverride_.emplace(tmp_);
    fs::create_directories(install_);
    publish(release_);
  }

  void TearDown() override {
    // The override ends before the directory it points to is removed, so later code is not left
    // with a temporary path that no longer exists.
    tmpOverride_.reset();
    removeAllQuietly(root_);
  }

  // Serves `release` and returns its manifest, which `change` may alter before it is served.
  nlohmann::json publish(const Release& release,
                         const std::function<void(nlohmann::json&)>& change = {}) {
    // package_ is set and served before `change` runs. A change may therefore read
    // package_.size(), or serve other bytes at kPackagePath and have them stay, while the manifest
    // goes out last with whatever the change made of it.
    package_ = release.package();
    host_.serve(kPackagePath, package_);
    auto manifest = release.manifest(host_.httpUrl(kPackagePath), package_);
    if (change) change(manifest);
    host_.serve(kManifestPath, manifest.dump());
    return manifest;
  }

  // Serves `package` in place of the release's own, under a manifest that names its digest.
  void publishPackage(const std::string& package) {
    // The replacement is served from inside the change, after publish has served the release's own
    // package, so it wins. Because the digest is rewritten to match, the download verifies and a
    // bad archive gets as far as extraction. package_ keeps the release's own bytes.
    publish(release_, [&](nlohmann::json& m) {
      host_.serve(kPackagePath, package);
      m["sha256"] = sha256Hex(package);
    });
  }

  // Builds a new configuration from the current install_ each time. A test that points install_
  // elsewhere must do so before this call; a Manager made earlier keeps the configuration it was
  // given.
  Manager manager() const {
    auto config = std::make_shared<config::Config>();
    config->InstallDir = install_.string();
    config->VersionURL = host_.httpUrl(kManifestPath);
    return Manager(config, kFast);
  }

  // Temporary directories that an operation left behind.
  std::vector<std::string> leftovers() const { return test::entryNames(tmp_); }

  // The install directory's files, without a package download kept there for the next attempt.
  std::map<std::string, std::string> gameFiles() const {
    // A failed update may keep its download in the install directory so that the next attempt can
    // continue it. Leaving that folder out lets a before and after comparison speak of the game's
    // files alone.
    auto files = snapshot(install_);
    std::erase_if(files,
                  [](const auto& file) { return file.first.starts_with(".vaelmoor-download/"); });
    return files;
  }

  void expectInstalled(const Release& release) const {
    // Looks at the release's files and no others, so extra files in the install directory go
    // unnoticed. EXPECT rather than ASSERT lets one run report each file that differs.
    for (const auto& [path, content] : release.files) {
      EXPECT_EQ(readFile(install_ / path), content) << path;
    }
  }

  TestWebHost host_;
  RefusingPort refusing_;
  Release release_;
  std::string package_;
  fs::path root_;
  fs::path tmp_;
  fs::path install_;
  // Held in an optional so that SetUp can start the override once the path is known and TearDown
  // can end it ahead of the directory's removal.
  std::optional<test::TmpDirOverride> tmpOverride_;
};

mode_t permissionsOf(const fs::path& path) {
  // Zeroed first, so a path that cannot be read yields mode 0 and fails the comparisons with 0600
  // or 0644. The mask 07777 drops the file type bits from st_mode.
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

mode_t currentUmask() {
  // POSIX offers no plain read of the umask: it has to be replaced to learn the old value, then
  // put back. The mask belongs to the whole process, so a file made by another thread in between
  // would get wider permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// A player who keeps their files private (umask 077) gets a private version record too.
TEST_F(ManagerTest, VersionRecordHonoursTheUmask) {
  // The umask is put back before the first assertion, because a failed ASSERT returns at once and
  // would leave 077 in force for the tests that follow. Under 077 the usual 0644 loses its group
  // and other bits: 0644 & ~077 = 0600.
  const mode_t previous = ::umask(077);
  const auto saved = manager().SaveVersion("1.4.0");
  ::umask(previous);

  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(permissionsOf(install_ / "version.txt"), 0600u);
  EXPECT_EQ(permissionsOf(install_ / ".vmversion"), 0600u);
  EXPECT_EQ(manager().GetCurrentVersion(), "1.4.0");
}

TEST_F(ManagerTest, FreshInstallIsUpdatedOnceAndThenCurrent) {
  const Manager updater = manager();
  ::testing::internal::CaptureStdout();
  // Standard output is captured around the check because an install without any record must not
  // print a tampering notice. It reads as version 0.0.0, so release 1.4.0 is on offer.
  const auto before = updater.CheckForUpdate();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "a fresh install is no tampering";
  ASSERT_FALSE(before.error);
  ASSERT_TRUE(before.manifest);
  EXPECT_TRUE(before.updateAvailable);
  EXPECT_EQ(before.manifest->Version, "1.4.0");
  LogCursor log;

  auto result = updater.PerformUpdate(nullptr, nullptr, nullptr);

  ASSERT_TRUE(result) << result.error().text();
  expectInstalled(release_);
  EXPECT_EQ(readFile(install_ / "version.txt"), "1.4.0");
  // The second file holds the lower case hex SHA-256 of the version text. GetCurrentVersion
  // accepts version.txt when the two agree.
  EXPECT_EQ(readFile(install_ / ".vmversion"), sha256Hex("1.4.0"));
  EXPECT_EQ(permissionsOf(install_ / "version.txt"), 0644u & ~currentUmask());
  EXPECT_EQ(permissionsOf(install_ / ".vmversion"), 0644u & ~currentUmask());
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
  const std::string lines = log.added();
  // Unpacked once, beside the install, and that checked copy is what moved into place.
  EXPECT_THAT(lines, HasSubstr("[INFO] Cleaning up extraction temp directory: " +
                               (install_ / ".vaelmoor-install-").string()));
  EXPECT_THAT(lines, HasSubstr("[INFO] Cleaning up download temp directory: " +
                               (install_ / ".vaelmoor-download").string()));
  EXPECT_FALSE(fs::exists(install_ / ".vaelmoor-download"));
  // The extraction folder goes first and the downloaded package after it, as the positions of the
  // two messages in the log show.
  EXPECT_LT(lines.find("extraction temp directory"), lines.find("download temp directory"));

  EXPECT_EQ(updater.GetCurrentVersion(), "1.4.0");
  // As a launcher killed after the version record but before its download was removed leaves it.
  writeFile(install_ / product::kGameDownloadFolderName / product::kGamePackageFileName,
            "the whole package");
  // The check itself removes the leftover download when the install is current. PerformUpdate then
  // answers with an error, "no update available", rather than with success, so callers must tell
  // that case from a real failure.
  const auto after = updater.CheckForUpdate();
  EXPECT_FALSE(after.error);
  EXPECT_FALSE(after.updateAvailable);
  EXPECT_FALSE(fs::exists(install_ / ".vaelmoor-download"))
      << "a current install keeps no download";
  auto again = updater.PerformUpdate(nullptr, nullptr, nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "no update available");
}

TEST_F(ManagerTest, VersionRecordCountsOnlyWhenItsHashMatches) {
  const std::string tampered = "[WARN] version.txt has been tampered with, forcing update...\n";
  // `arrange` prepares the record, `version` is what GetCurrentVersion must return, and `logged`
  // is the end of the expected log text; an empty `logged` demands that nothing was logged at all.
  struct Case {
    const char* name;
    std::function<void(const Manager&, const fs::path&)> arrange;
    const char* version;
    std::string logged;
  };
  // The hash covers the exact content of version.txt. White space that goes through SaveVersion is
  // accepted and reads back as 1.4.0, while a single line end added by hand breaks the match and
  // gives 0.0.0. The stored digest is just as strict: upper case letters or a trailing line end
  // count as tampering. A missing record is a fresh install and logs nothing, but a version
  // without its hash file is reported.
  const std::vector<Case> cases = {
      {"missing record", [](const Manager&, const fs::path&) {}, "0.0.0", ""},
      {"saved", [](const Manager& m, const fs::path&) { ASSERT_TRUE(m.SaveVersion("1.4.0")); },
       "1.4.0", ""},
      {"white space around a saved version",
       [](const Manager& m, const fs::path&) { ASSERT_TRUE(m.SaveVersion(" 1.4.0\t\r\n\u00a0")); },
       "1.4.0", ""},
      {"line end added by hand",
       [](const Manager& m, const fs::path& dir) {
         ASSERT_TRUE(m.SaveVersion("1.4.0"));
         writeFile(dir / "version.txt", "1.4.0\n");
       },
       "0.0.0", tampered},
      {"hash file deleted",
       [](const Manager& m, const fs::path& dir) {
         ASSERT_TRUE(m.SaveVersion("1.4.0"));
         fs::remove(dir / ".vmversion");
       },
       "0.0.0", "[WARN] Version integrity file missing, forcing update...\n"},
      {"hash in upper case",
       [](const Manager& m, const fs::path& dir) {
         ASSERT_TRUE(m.SaveVersion("1.4.0"));
         std::string digest = readFile(dir / ".vmversion");
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         writeFile(dir / ".vmversion", digest);
       },
       "0.0.0", tampered},
      {"hash with a line end",
       [](const Manager& m, const fs::path& dir) {
         ASSERT_TRUE(m.SaveVersion("1.4.0"));
         writeFile(dir / ".vmversion", readFile(dir / ".vmversion") + "\n");
       },
       "0.0.0", tampered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty directory; otherwise a record saved by the case before would
    // hide what a missing file does.
    fs::remove_all(install_);
    fs::create_directories(install_);
    const Manager updater = manager();
    c.arrange(updater, install_);

    const LogCursor log;
    const std::string version = updater.GetCurrentVersion();
    const std::string logged = log.added();
    if (c.logged.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      // Compares the end only, since a log line may carry other text ahead of its level.
      EXPECT_THAT(logged, ::testing::EndsWith(c.logged));
    }
    EXPECT_EQ(version, c.version);
  }
}

TEST_F(ManagerTest, TamperedRecordMakesTheReleaseInstallAgain) {
  const Manager updater = manager();
  ASSERT_TRUE(updater.SaveVersion("1.4.0"));
  // The added line end makes the hash disagree, so the version reads as 0.0.0 although the text
  // still names 1.4.0. That is what puts the same release on offer again.
  writeFile(install_ / "version.txt", "1.4.0\n");

  ::testing::internal::CaptureStdout();
  auto result = updater.PerformUpdate(nullptr, nullptr, nullptr);
  ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(result) << result.error().text();
  expectInstalled(release_);
  EXPECT_EQ(updater.GetCurrentVersion(), "1.4.0");
}

TEST_F(ManagerTest, PublishedZeroVersionIsCurrentForAnInstallWithoutRecord) {
  // An install without a record also reads as 0.0.0. The two versions are equal, so no update is
  // offered even though no game file is there.
  Release zero = release_;
  zero.version = "0.0.0";
  publish(zero);
  const auto check = manager().CheckForUpdate();
  EXPECT_FALSE(check.error);
  EXPECT_FALSE(check.updateAvailable);
}

TEST_F(ManagerTest, MaintenanceStopsUpdatesButNotRepairs) {
  publish(release_, [](nlohmann::json& m) {
    m["maintenance_mode"] = true;
    m["maintenance_message"] = "Back at noon";
  });
  const Manager updater = manager();

  // Maintenance yields both a manifest and an error in one result, so a caller can still read the
  // release's details. PerformUpdate passes the same text on and writes nothing.
  const auto check = updater.CheckForUpdate();
  ASSERT_TRUE(check.manifest);
  EXPECT_FALSE(check.updateAvailable);
  ASSERT_TRUE(check.error);
  EXPECT_EQ(check.error->text(), "server is in maintenance mode: Back at noon");
  auto update = updater.PerformUpdate(nullptr, nullptr, nullptr);
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().text(), "server is in maintenance mode: Back at noon");
  EXPECT_TRUE(snapshot(install_).empty());

  // A repair does not heed the maintenance flag. The install directory is empty here, so every
  // listed file fails verification and the whole release is fetched; a result of true means that
  // files were reinstalled, false that they were already right.
  auto repaired = updater.RepairInstallation(nullptr);
  ASSERT_TRUE(repaired) << repaired.error().text();
  EXPECT_TRUE(*repaired);
  expectInstalled(release_);
}

// One way for an update to fail: what to break, and what PerformUpdate must answer.
struct FailureCase {
  const char* name;
  std::function<void(ManagerTest&)> arrange;
  std::string text;  // the whole error text, or its beginning when `prefixOnly`
  bool prefixOnly = false;
  bool installTouched = false;
  const char* logged = nullptr;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the type's own
// namespace. Without it a failing case is printed as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* out) {
  *out << c.name;
}

class ManagerFailure : public ManagerTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ManagerFailure, ReportsTheChainAndLeavesNoTemporaryDirectory) {
  const FailureCase& c = GetParam();
  // An older install with a file of the player's own is set up first, and then the case breaks
  // something. The snapshot is taken after `arrange`, so changes made by the case itself are not
  // mistaken for changes made by the update. The Manager comes after `arrange` too, because one
  // case moves install_.
  writeFile(install_ / "bin/vaelmoor", "old executable");
  writeFile(install_ / "keep.txt", "player's own file");
  ASSERT_TRUE(manager().SaveVersion("1.3.0"));
  c.arrange(*this);
  const auto before = gameFiles();
  const Manager updater = manager();
  LogCursor log;

  ::testing::internal::CaptureStdout();
  auto result = updater.PerformUpdate(nullptr, nullptr, nullptr);
  ::testing::internal::GetCapturedStdout();

  ASSERT_FALSE(result);
  if (c.prefixOnly) {
    EXPECT_THAT(result.error().text(), StartsWith(c.text));
  } else {
    EXPECT_EQ(result.error().text(), c.text);
  }
  if (fs::exists(tmp_)) {
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
  }
  if (!c.installTouched) {
    EXPECT_EQ(gameFiles(), before);
  }
  if (c.logged) {
    EXPECT_THAT(log.added(), HasSubstr(c.logged));
  }
}

INSTANTIATE_TEST_SUITE_P(
    PerformUpdate, ManagerFailure,
    ::testing::Values(
        FailureCase{
            "ManifestNotFetched",
            [](ManagerTest& fixture) { fixture.host_.set(kManifestPath, Route{.status = 404}); },
            "failed to fetch manifest: manifest fetch returned status 404"},
        FailureCase{"FreeSpaceNotLearnt",
                    [](ManagerTest& fixture) { fixture.install_ = fixture.install_ / "absent"; },
                    "disk space check failed: failed to check disk space: ", true},
        FailureCase{"DiskSpaceShort",
                    [](ManagerTest& fixture) {
                      // 1LL << 60 bytes is exactly 1.0 EB in binary units, more than a test
                      // machine has free. The free amount varies by machine, hence the prefix.
                      fixture.publish(fixture.release_,
                                      [](nlohmann::json& m) { m["total_size_bytes"] = 1LL << 60; });
                    },
                    "insufficient disk space: need 1.0 EB, have ", true},
        FailureCase{
            "PackageMissing",
            [](ManagerTest& fixture) { fixture.host_.set(kPackagePath, Route{.status = 404}); },
            "download failed: download failed after 4 attempts: download failed: server "
            "returned status 404",
            false, false, "[INFO] Download failed, cleaning up temp directory: "},
        FailureCase{
            "NetworkLost",
            [](ManagerTest& fixture) {
              fixture.publish(fixture.release_, [&fixture](nlohmann::json& m) {
                m["download_url"] = fixture.refusing_.url("/game.zip");
              });
            },
            "download failed: download failed after 4 attempts: network connection lost: ", true},
        FailureCase{"PackageDigestWrong",
                    [](ManagerTest& fixture) {
                      // The digest named here belongs to other content, so the download completes
                      // and then fails its verification. The digest actually found follows "got"
                      // and is not spelt out.
                      fixture.publish(fixture.release_,
                                      [](nlohmann::json& m) { m["sha256"] = sha256Hex("other"); });
                    },
                    "download failed: download verification failed: SHA256 mismatch: expected " +
                        sha256Hex("other") + ", got ",
                    true, false, "[WARN] Verification failed, cleaning up temp directory: "},
        FailureCase{"PackageNotAZip",
                    [](ManagerTest& fixture) {
                      // The manifest's digest is changed to match the text being served. Otherwise
                      // the download would already fail its verification and the archive would
                      // never be opened.
                      fixture.publish(fixture.release_, [&fixture](nlohmann::json& m) {
                        fixture.host_.serve(kPackagePath, "not a zip archive");
                        m["sha256"] = sha256Hex("not a zip archive");
                      });
                    },
                    "failed to apply update: extraction failed: failed to open zip: ", true},
        FailureCase{"PackageLargerThanItsManifestSays",
                    [](ManagerTest& fixture) {
                      // The manifest's package size acts as the download's cap. Set one byte below
                      // the real size, it stops the download even though the digest is right.
                      fixture.publish(fixture.release_, [&fixture](nlohmann::json& m) {
                        m["package_size_bytes"] = fixture.package_.size() - 1;
                      });
                    },
                    "download failed: download failed: package exceeds its size limit of ", true},
        FailureCase{"EntryLargerThanItDeclares",
                    [](ManagerTest& fixture) {
                      // The entry really holds 204800 bytes but declares 1000. The declared sum is
                      // below the release's 204822, so the bound on the whole archive lets it
                      // pass, and the refusal comes during extraction once the data runs past 1000
                      // bytes.
                      test::ZipEntrySpec lying =
                          test::zipFile("data/levels/a.pak", std::string(200 * 1024, 'a'));
                      lying.declaredSize = 1000;
                      fixture.publishPackage(*test::zipBytes({lying}));
                    },
                    "failed to apply update: extraction failed: failed to extract "
                    "data/levels/a.pak: data runs past the declared size of 1000 bytes"},
        FailureCase{"FilesLargerThanTheReleaseTotal",
                    [](ManagerTest& fixture) {
                      // The declared sizes add up to 15 + 204800 + 7 = 204822, over the 1024 that
                      // the manifest now allows. The low total also keeps the disk space check
                      // satisfied, so extraction is what refuses the package.
                      fixture.publish(fixture.release_,
                                      [](nlohmann::json& m) { m["total_size_bytes"] = 1024; });
                    },
                    "failed to apply update: extraction failed: archive refused: its files "
                    "declare 204822 bytes in all, more than the 1024 allowed"},
        FailureCase{"FilesLargerThanTheListedSizes",
                    [](ManagerTest& fixture) {
                      // total_size_bytes still says 204822, but the listed sizes now add up to 1 +
                      // 1 + 1 = 3. The smaller of the two bounds decides, as the 3 in the message
                      // shows.
                      fixture.publish(fixture.release_, [](nlohmann::json& m) {
                        for (auto& file : m["files"]) file["bytes"] = 1;
                      });
                    },
                    "failed to apply update: extraction failed: archive refused: its files "
                    "declare 204822 bytes in all, more than the 3 allowed"},
        FailureCase{"OverlappingEntries",
                    [](ManagerTest& fixture) {
                      // Three entries of 64 KiB declare 196608 bytes, within the 204822 allowed.
                      // The size bound therefore has nothing to object to and the refusal rests on
                      // the overlap.
                      const std::string same(64 * 1024, 'x');
                      fixture.publishPackage(*test::overlappingEntries(*test::zipBytes(
                          {test::zipFile("a.pak", same), test::zipFile("b.pak", same),
                           test::zipFile("c.pak", same)})));
                    },
                    "failed to apply update: extraction failed: archive refused: overlapping "
                    "entries \"a.pak\" and \"b.pak\": they share bytes of the archive"},
        FailureCase{"ListedFileDiffers",
                    [](ManagerTest& fixture) {
                      // Index 1 is data/b.pak, because the manifest lists the files in path order.
                      // The package and its own digest stay right, so the mismatch shows up when
                      // the extracted files are checked, before any of them reaches the install.
                      fixture.publish(fixture.release_, [](nlohmann::json& m) {
                        m["files"][1]["sha256"] = sha256Hex("other");
                      });
                    },
                    "failed to apply update: extracted files verification failed: verification "
                    "failed for data/b.pak: SHA256 mismatch: expected " +
                        sha256Hex("other") + ", got " + sha256Hex("level b")},
        FailureCase{
            "ContentsWrong",
            [](ManagerTest& fixture) {
              // The manifest promises a file that the package lacks. Verification of the extracted
              // copy finds this first, so the install directory stays as it was.
              fixture.publish(fixture.release_, [](nlohmann::json& m) {
                m["files"].push_back({{"path", "data/missing.pak"}, {"sha256", sha256Hex("")}});
              });
            },
            "failed to apply update: extracted files verification failed: file missing: "
            "data/missing.pak"},
        FailureCase{"InstallStepFailed",
                    [](ManagerTest& fixture) {
                      // A non-empty directory stands where the release puts a file.
                      writeFile(fixture.install_ / "data/b.pak/inner", "x");
                    },
                    "failed to apply update: failed to apply update: ", true, true},
        FailureCase{"VersionNotRecorded",
                    [](ManagerTest& fixture) {
                      // A directory in place of version.txt cannot be written as a file. The
                      // record is saved after the files have moved into place, so by this failure
                      // the install has changed.
                      fs::remove(fixture.install_ / "version.txt");
                      fs::create_directories(fixture.install_ / "version.txt");
                    },
                    "failed to apply update: failed to save version: ", true, true}),
    [](const auto& param) { return std::string(param.param.name); });

// A host that sends without end, or announces more than an answer may hold, is refused with the
// cap named, before anything is installed.
TEST_F(ManagerTest, AnswersPastTheirCapsAreRefusedWithNothingInstalled) {
  struct Case {
    const char* name;
    std::function<void(ManagerTest&)> arrange;
    std::string cap;
  };
  // A chunked answer has no Content-Length, so the size cannot be refused up front and the cap has
  // to be enforced while the bytes arrive.
  const auto endless = [](std::string start) {
    return Route{.body = std::move(start), .framing = Route::Framing::Chunked, .endless = true};
  };
  const std::vector<Case> cases = {
      {"endless manifest",
       [&](ManagerTest& fixture) { fixture.host_.set(kManifestPath, endless("{\"files\": [")); },
       "manifest exceeds its size limit of 67108864 bytes"},
      {"manifest larger than any",
       [](ManagerTest& fixture) {
         // One byte over the cap: 64 << 20 = 67108864, plus 1. This answer has its length
         // announced, so the error can quote the 67108865 from the server.
         fixture.host_.serve(kManifestPath, std::string((64 << 20) + 1, ' '));
       },
       "manifest exceeds its size limit of 67108864 bytes (the server announces 67108865)"},
      {"endless package",
       [&](ManagerTest& fixture) {
         // Declaring the package's exact size puts the cap right at its end. The endless answer
         // begins with the genuine bytes, so it is the data after them that passes the cap. The
         // route is set after publish, which would otherwise serve the normal package over it.
         fixture.publish(fixture.release_, [&fixture](nlohmann::json& m) {
           m["package_size_bytes"] = fixture.package_.size();
         });
         fixture.host_.set(kPackagePath, endless(fixture.package_));
       },
       fmt::format("package exceeds its size limit of {} bytes", package_.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    fs::create_directories(install_);
    // Publishing again restores the routes that the previous case replaced, so each case breaks
    // one answer only.
    publish(release_);
    c.arrange(*this);

    auto result = manager().PerformUpdate(nullptr, nullptr, nullptr);

    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(http::kCapPassed)) << result.error().text();
    EXPECT_THAT(result.error().text(), HasSubstr(c.cap));
    EXPECT_FALSE(fs::exists(install_ / "version.txt"));
    EXPECT_FALSE(fs::exists(install_ / "bin/vaelmoor"));
  }
}

TEST_F(ManagerTest, UpdateNeedsNoTemporaryDirectory) {
  // Both the download folder and the unpacking folder live inside the install directory, so an
  // update works even when the system's temporary directory is missing.
  fs::remove_all(tmp_);
  auto result = manager().PerformUpdate(nullptr, nullptr, nullptr);
  ASSERT_TRUE(result) << result.error().text();
  expectInstalled(release_);
}

TEST_F(ManagerTest, FailedInstallStepKeepsTheUpdateOnOffer) {
  const Manager updater = manager();
  ASSERT_TRUE(updater.SaveVersion("1.3.0"));
  // The non-empty directory blocks the file that belongs at this path. Since the version is
  // recorded after the files are in place, the record stays at 1.3.0 and the release remains on
  // offer.
  writeFile(install_ / "data/b.pak/inner", "x");

  auto result = updater.PerformUpdate(nullptr, nullptr, nullptr);

  ASSERT_FALSE(result);
  EXPECT_EQ(updater.GetCurrentVersion(), "1.3.0");
  EXPECT_TRUE(updater.CheckForUpdate().updateAvailable);
}

TEST_F(ManagerTest, CancelAndNetworkLossAreRecognisableThroughTheWrapping) {
  const Manager updater = manager();
  ::testing::internal::CaptureStdout();
  // The third callback is asked whether to stop; returning true at once cancels before the package
  // is requested.
  auto cancelled = updater.PerformUpdate(nullptr, nullptr, [] { return true; });
  ::testing::internal::GetCapturedStdout();

  ASSERT_FALSE(cancelled);
  // Called off before the manifest came: nothing more is asked of the host.
  EXPECT_EQ(cancelled.error().text(), "download cancelled by user");
  EXPECT_EQ(host_.requestsFor(kPackagePath).size(), 0u);
  // is() finds the kind of an error beneath the texts wrapped around it. Callers can branch on
  // cancellation or network loss without comparing messages, and the two kinds must not overlap.
  EXPECT_TRUE(cancelled.error().is(kDownloadCancelled));
  EXPECT_FALSE(cancelled.error().is(kNetworkLost));
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());

  publish(release_, [this](nlohmann::json& m) { m["download_url"] = refusing_.url("/game.zip"); });
  ::testing::internal::CaptureStdout();
  auto lost = updater.PerformUpdate(nullptr, nullptr, nullptr);
  ::testing::internal::GetCapturedStdout();

  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().is(kNetworkLost));
  EXPECT_FALSE(lost.error().is(kDownloadCancelled));
}

// A package answer that breaks off half way, then the attempt after it.
struct ResumeCase {
  const char* name;
  // A non-zero stallAfter or resetAfter merely marks which fault is wanted. The test replaces it
  // with half the package's size, which is unknown when the cases are built.
  Route first;
  bool rangesHonoured;
};

void PrintTo(const ResumeCase& c, std::ostream* out) {
  *out << c.name;
}

class ManagerResume : public ManagerTest, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ManagerResume, NextAttemptCompletesThePackageAndItVerifies) {
  release_.files["data/big.pak"] = std::string(3 * 1024 * 1024, '\0');
  // Every seventh byte gets the low byte of i * 31, so i = 7 gives 217 and i = 14 gives 434 - 256
  // = 178. The file is thus not one long run of zeros. The release has changed since SetUp, so it
  // must be published again before package_ is measured.
  for (std::size_t i = 0; i < release_.files["data/big.pak"].size(); i += 7) {
    release_.files["data/big.pak"][i] = static_cast<char>(i * 31);
  }
  publish(release_);
  const std::size_t half = package_.size() / 2;
  Route first = GetParam().first;
  first.body = package_;
  first.honourRanges = GetParam().rangesHonoured;
  if (first.stallAfter) first.stallAfter = half;
  if (first.resetAfter) first.resetAfter = half;
  // The first request gets the broken answer and the next one the whole package. With
  // rangesHonoured false, the second answer ignores the requested range and starts from byte 0, so
  // the bytes already held must not be joined to it.
  host_.setSequence(kPackagePath,
                    {first, Route{.body = package_, .honourRanges = GetParam().rangesHonoured}});
  std::int64_t lastDone = 0;
  double lastPercent = 0;

  const LogCursor log;
  auto result = manager().PerformUpdate(
      [&](std::int64_t done, std::int64_t, double percent) {
        lastDone = done;
        lastPercent = percent;
      },
      nullptr, nullptr);

  ASSERT_TRUE(result) << result.error().text();
  expectInstalled(release_);
  EXPECT_THAT(log.added(),
              HasSubstr("[WARN] Download failed, retrying in 10ms... (attempt 2/4)\n"));
  // Progress ends at the package's size exactly. Counting the first half again after a whole
  // answer would give about one and a half times that.
  EXPECT_EQ(lastDone, static_cast<std::int64_t>(package_.size()));
  EXPECT_EQ(lastPercent, 100.0);
  const auto requests = host_.requestsFor(kPackagePath);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[1].range, StartsWith("bytes="));
  // The retry must ask for the rest, not start over. This holds even for the server that ignores
  // ranges, since the client cannot know that beforehand.
  EXPECT_NE(requests[1].range, "bytes=0-");
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

// A stall ends when the 300 ms stall limit runs out, a reset when the connection breaks. The reset
// cases are paced at 64 KiB per 2 ms because a TCP reset can discard bytes not read yet; with
// nothing kept, the retry would have no remainder to ask for.
INSTANTIATE_TEST_SUITE_P(
    PerformUpdate, ManagerResume,
    ::testing::Values(
        ResumeCase{"Stall", Route{.stallAfter = 1}, true},
        ResumeCase{"Reset",
                   Route{.throttleBytes = 64 * 1024, .throttleInterval = 2ms, .resetAfter = 1},
                   true},
        ResumeCase{"ResetRangesIgnored",
                   Route{.throttleBytes = 64 * 1024, .throttleInterval = 2ms, .resetAfter = 1},
                   false}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(ManagerTest, RepairReinstallsTheReleaseWhenOneFileIsDamaged) {
  const Manager updater = manager();
  ASSERT_TRUE(updater.PerformUpdate(nullptr, nullptr, nullptr));
  std::vector<std::string> statuses;
  auto record = [&](const std::string& text) { statuses.push_back(text); };

  // With every file right the repair returns false and reports no status, so a caller may stay
  // silent.
  auto intact = updater.RepairInstallation(record);
  ASSERT_TRUE(intact) << intact.error().text();
  EXPECT_FALSE(*intact);
  EXPECT_TRUE(statuses.empty());

  writeFile(install_ / "data/b.pak", "damaged");
  // An outdated record is planted so that the check for 1.4.0 below proves that a repair also
  // records the version it installed.
  ASSERT_TRUE(updater.SaveVersion("0.9.0"));
  LogCursor log;
  auto repaired = updater.RepairInstallation(record);

  ASSERT_TRUE(repaired) << repaired.error().text();
  EXPECT_TRUE(*repaired);
  expectInstalled(release_);
  EXPECT_EQ(updater.GetCurrentVersion(), "1.4.0");
  // The exact sequence is checked, including the download text that arrives twice, so adding,
  // dropping or merging a notice fails here.
  EXPECT_THAT(statuses, ::testing::ElementsAre("Repairing game files: downloading fresh copy...",
                                               "Repairing game files: downloading fresh copy...",
                                               "Repairing game files: applying files..."));
  const std::string lines = log.added();
  EXPECT_THAT(lines, HasSubstr("[WARN] Local files failed verification: verification failed for "
                               "data/b.pak: SHA256 mismatch: expected " +
                               sha256Hex("level b") + ", got " + sha256Hex("damaged") +
                               ". Attempting repair download.\n"));
  EXPECT_THAT(lines, HasSubstr("[INFO] Cleaning up repair temp directory: " +
                               (install_ / ".vaelmoor-download").string()));
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());

  writeFile(install_ / "bin/vaelmoor", "damaged");
  // The status callback is optional: a repair that has work to do must run without one.
  auto withoutCallback = manager().RepairInstallation(nullptr);
  ASSERT_TRUE(withoutCallback) << withoutCallback.error().text();
  EXPECT_TRUE(*withoutCallback);
  expectInstalled(release_);
}

// On Linux a backslash is an ordinary character of a folder name: the install folder and the
// temporary folder are used as named, and only the names inside the package and the manifest
// split at it.
TEST_F(ManagerTest, FoldersWithABackslashInTheirNameAreUsedAsNamed) {
  install_ = root_ / "Games\\old";
  // TMPDIR is set by hand below because SetUp's override was given the former tmp_. The manager
  // has to be created after install_ changes as well.
  tmp_ = root_ / "tmp\\x";
  fs::create_directories(install_);
  fs::create_directories(tmp_);
  ::setenv("TMPDIR", tmp_.c_str(), 1);
  Release release = release_;
  release.files["data\\c.pak"] = "level c";  // lands in data/c.pak
  publish(release);
  const Manager updater = manager();

  auto updated = updater.PerformUpdate(nullptr, nullptr, nullptr);
  ASSERT_TRUE(updated) << updated.error().text();
  EXPECT_EQ(readFile(install_ / "data/c.pak"), "level c");
  // expectInstalled would look for a file literally named data\c.pak, but the update put it in
  // data/c.pak. The entry is checked on its own above and then dropped from this local copy; the
  // published manifest still lists it.
  release.files.erase("data\\c.pak");
  expectInstalled(release);
  EXPECT_EQ(updater.GetCurrentVersion(), "1.4.0");

  writeFile(install_ / "data/b.pak", "damaged");
  auto repaired = updater.RepairInstallation(nullptr);
  ASSERT_TRUE(repaired) << repaired.error().text();
  EXPECT_TRUE(*repaired);
  expectInstalled(release);
  // The second repair finds nothing to do, although the manifest spells one path with a backslash.
  // Were that name not split during verification too, each repair would miss the file and download
  // the release again.
  auto intact = updater.RepairInstallation(nullptr);
  ASSERT_TRUE(intact) << intact.error().text();
  EXPECT_FALSE(*intact);

  EXPECT_FALSE(fs::exists(root_ / "Games")) << "the install folder's name was split";
  EXPECT_FALSE(fs::exists(root_ / "tmp" / "x")) << "the temporary folder's name was split";
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
}

TEST_F(ManagerTest, RepairFailuresNameTheStepThatFailed) {
  // One damaged file, with the others absent, makes verification fail in each case, so the repair
  // goes on to fetch the package. The same damaged content at the end shows that a failed repair
  // replaced nothing.
  writeFile(install_ / "data/b.pak", "damaged");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string text;
  };
  // The cases share one host and run in order. Each one after the first publishes again, which
  // undoes the status 500 or 404 set by the case before. The outer texts differ from those of an
  // update: "repair download failed" and "repair apply failed".
  const std::vector<Case> cases = {
      {"manifest", [&] { host_.set(kManifestPath, Route{.status = 500}); },
       "failed to fetch manifest: manifest fetch returned status 500"},
      {"download",
       [&] {
         publish(release_);
         host_.set(kPackagePath, Route{.status = 404});
       },
       "repair download failed: download failed after 4 attempts: download failed: server "
       "returned status 404"},
      {"apply",
       [&] {
         publish(release_, [](nlohmann::json& m) {
           m["files"].push_back({{"path", "data/missing.pak"}, {"sha256", sha256Hex("")}});
         });
       },
       "repair apply failed: extracted files verification failed: file missing: "
       "data/missing.pak"},
      {"bounds",
       [&] { publish(release_, [](nlohmann::json& m) { m["total_size_bytes"] = 1024; }); },
       "repair apply failed: extraction failed: archive refused: its files declare 204822 bytes "
       "in all, more than the 1024 allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ::testing::internal::CaptureStdout();
    auto result = manager().RepairInstallation(nullptr);
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.text);
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
    EXPECT_EQ(readFile(install_ / "data/b.pak"), "damaged");
  }
}

// What an earlier run of the launcher, killed during the download, left in the install
// directory: part of the package and its journal.
struct LeftPartial {
  // What the journal holds of the chunks' CRC-32s: none (a journal of an earlier version), those
  // of the bytes left, or those of bytes that the file no longer holds (as after a power cut).
  enum class Checks { none, agreeing, garbled };

  std::size_t fileBytes;     // how much of the package lies in the partial file
  std::size_t journalBytes;  // how much the journal says is safe
  // Compared with the digest in the current manifest: a partial made for another package is
  // dropped, however well its other fields fit.
  std::string journalDigest;
  // Sent back as If-Range when it is a strong tag; otherwise lastModified takes its place, and
  // with neither the download starts over.
  std::string etag;
  std::string lastModified;
  Checks checks = Checks::none;
};

// How the next run's download must go.
struct ResumeAcrossRunsCase {
  const char* name;
  std::function<LeftPartial(const std::string& package)> left;
  Route route;  // what the server answers now (its body is the package)
  bool rangeAsked;
  std::string ifRange;  // the If-Range the request carries when a range is asked
  // False when the partial already holds the whole package, in which case no request for it may be
  // sent.
  bool packageFetched = true;
};

void PrintTo(const ResumeAcrossRunsCase& c, std::ostream* out) {
  *out << c.name;
}

class ManagerResumeAcrossRuns : public ManagerTest,
                                public ::testing::WithParamInterface<ResumeAcrossRunsCase> {};

TEST_P(ManagerResumeAcrossRuns, ContinuesOnlyTheSamePackageWithTheSameValidator) {
  const ResumeAcrossRunsCase& c = GetParam();
  const LeftPartial left = c.left(package_);
  const fs::path folder = install_ / product::kGameDownloadFolderName;
  // Lays down what a killed run would leave: a partial file and its journal, which may disagree
  // about the length. For a 1000 byte package, BytesBeyondTheSafeLengthAreDropped writes 750 bytes
  // and a journal that vouches for 250.
  std::string partial = package_.substr(0, std::min(left.fileBytes, package_.size()));
  if (left.fileBytes > package_.size())
    partial += std::string(left.fileBytes - package_.size(), 'x');
  std::vector<std::uint32_t> chunkCrcs;
  if (left.checks != LeftPartial::Checks::none) {
    // The test's package is a single chunk.
    chunkCrcs.push_back(crc32Update(0, partial.data(), left.journalBytes));
    if (left.checks == LeftPartial::Checks::garbled) partial[left.journalBytes / 2] ^= 0x20;
  }
  writeFile(folder / product::kGamePackageFileName, partial);
  // The fields are given by position, so their order must follow the struct's. The address,
  // digest, validators and lengths are what the cases vary or match; a saved length comes before
  // the package's full length.
  TransferJournal journal{host_.httpUrl(kPackagePath),
                          left.journalDigest,
                          left.etag,
                          left.lastModified,
                          static_cast<std::int64_t>(left.journalBytes),
                          static_cast<std::int64_t>(package_.size()),
                          "an earlier run",
                          chunkCrcs};
  ASSERT_TRUE(journal.save(folder / product::kGamePackageJournalFileName));
  Route route = c.route;
  // The body is filled in here because the cases are built before any package exists.
  route.body = package_;
  host_.set(kPackagePath, route);

  auto result = manager().PerformUpdate(nullptr, nullptr, nullptr);

  ASSERT_TRUE(result) << result.error().text();
  expectInstalled(release_);
  EXPECT_FALSE(fs::exists(folder));
  const auto requests = host_.requestsFor(kPackagePath);
  if (!c.packageFetched) {
    EXPECT_TRUE(requests.empty());
    return;
  }
  // Exactly one request means that the choice between continuing and starting over was made
  // beforehand, not after a failed attempt.
  ASSERT_EQ(requests.size(), 1u);
  if (c.rangeAsked) {
    // The range starts at the length the journal vouches for, not at the file's end. With 750
    // bytes on disk and 250 recorded it reads "bytes=250-", and the 500 bytes in between are
    // fetched again.
    EXPECT_EQ(requests[0].range, fmt::format("bytes={}-", left.journalBytes));
    EXPECT_EQ(requests[0].ifRange, c.ifRange);
  } else {
    EXPECT_EQ(requests[0].range, "");
    EXPECT_EQ(requests[0].ifRange, "");
  }
}

std::size_t half(const std::string& package) {
  return package.size() / 2;
}

INSTANTIATE_TEST_SUITE_P(
    PerformUpdate, ManagerResumeAcrossRuns,
    ::testing::Values(
        ResumeAcrossRunsCase{"SamePackageSameTag",
                             [](const std::string& p) {
                               return LeftPartial{half(p), half(p), sha256Hex(p), "\"v1\"", ""};
                             },
                             Route{.etag = "\"v1\""}, true, "\"v1\""},
        ResumeAcrossRunsCase{
            "BytesBeyondTheSafeLengthAreDropped",
            [](const std::string& p) {
              return LeftPartial{half(p) + half(p) / 2, half(p) / 2, sha256Hex(p), "\"v1\"", ""};
            },
            Route{.etag = "\"v1\""}, true, "\"v1\""},
        ResumeAcrossRunsCase{"ChunkChecksAgree",
                             [](const std::string& p) {
                               return LeftPartial{half(p),  half(p), sha256Hex(p),
                                                  "\"v1\"", "",      LeftPartial::Checks::agreeing};
                             },
                             Route{.etag = "\"v1\""}, true, "\"v1\""},
        // The machine went down before the system wrote the bytes out: they are fetched again.
        ResumeAcrossRunsCase{"BytesGarbledSinceTheyWereRecorded",
                             [](const std::string& p) {
                               return LeftPartial{half(p),  half(p), sha256Hex(p),
                                                  "\"v1\"", "",      LeftPartial::Checks::garbled};
                             },
                             Route{.etag = "\"v1\""}, false, ""},
        ResumeAcrossRunsCase{"DateOnlyValidator",
                             [](const std::string& p) {
                               return LeftPartial{half(p), half(p), sha256Hex(p), "",
                                                  "Tue, 01 Apr 2025 10:00:00 GMT"};
                             },
                             Route{.lastModified = "Tue, 01 Apr 2025 10:00:00 GMT"}, true,
                             "Tue, 01 Apr 2025 10:00:00 GMT"},
        ResumeAcrossRunsCase{
            "WeakTagFallsBackToTheDate",
            [](const std::string& p) {
              // HTTP does not let a weak tag, marked W/, vouch for a byte range, so the date is
              // sent as If-Range instead.
              return LeftPartial{half(p), half(p), sha256Hex(p), "W/\"v1\"",
                                 "Tue, 01 Apr 2025 10:00:00 GMT"};
            },
            Route{.etag = "W/\"v1\"", .lastModified = "Tue, 01 Apr 2025 10:00:00 GMT"}, true,
            "Tue, 01 Apr 2025 10:00:00 GMT"},
        // The file changed on the server: If-Range brings the whole of it.
        ResumeAcrossRunsCase{"ChangedValidator",
                             [](const std::string& p) {
                               return LeftPartial{half(p), half(p), sha256Hex(p), "\"v0\"", ""};
                             },
                             Route{.etag = "\"v1\""}, true, "\"v0\""},
        ResumeAcrossRunsCase{"ServerWithoutRanges",
                             [](const std::string& p) {
                               // The range is requested but the whole package comes back. The
                               // update must then discard the half it held, or the digest would
                               // not match.
                               return LeftPartial{half(p), half(p), sha256Hex(p), "\"v1\"", ""};
                             },
                             Route{.honourRanges = false, .etag = "\"v1\""}, true, "\"v1\""},
        ResumeAcrossRunsCase{
            "AnotherPackage",
            [](const std::string& p) {
              return LeftPartial{half(p), half(p), sha256Hex("an older release"), "\"v1\"", ""};
            },
            Route{.etag = "\"v1\""}, false, ""},
        ResumeAcrossRunsCase{"NoValidatorFromAnEarlierRun",
                             [](const std::string& p) {
                               return LeftPartial{half(p), half(p), sha256Hex(p), "", ""};
                             },
                             Route{}, false, ""},
        ResumeAcrossRunsCase{"JournalClaimsMoreThanTheFileHolds",
                             [](const std::string& p) {
                               // The journal vouches for one byte more than the file has, so
                               // neither can be relied on and the package is fetched from the
                               // start without a range.
                               return LeftPartial{half(p), half(p) + 1, sha256Hex(p), "\"v1\"", ""};
                             },
                             Route{.etag = "\"v1\""}, false, ""},
        ResumeAcrossRunsCase{"WholePackageAlreadyHere",
                             [](const std::string& p) {
                               return LeftPartial{p.size(), p.size(), sha256Hex(p), "\"v1\"", ""};
                             },
                             Route{.etag = "\"v1\""}, false, "", false}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(ManagerTest, InterruptedInstallIsFinishedBeforeAnythingElse) {
  const Manager updater = manager();
  ASSERT_TRUE(updater.PerformUpdate(nullptr, nullptr, nullptr));
  EXPECT_FALSE(updater.InstallIncomplete());

  // An install of the same release that fails half way leaves the marker and a mixed directory.
  ASSERT_TRUE(updater.SaveVersion("1.3.0"));
  fs::remove(install_ / "data/b.pak");
  writeFile(install_ / "data/b.pak/inner", "in the way");
  ASSERT_FALSE(updater.PerformUpdate(nullptr, nullptr, nullptr));
  EXPECT_TRUE(updater.InstallIncomplete());
  // The marker names the version being installed. It outlives the failure, which is how a later
  // run learns that the directory may hold a mix of two releases.
  EXPECT_EQ(readFile(install_ / ".vminstalling"), "1.4.0");

  // Even a record that names the published release does not make it current.
  fs::remove_all(install_ / "data/b.pak");
  // With a matching record the versions alone would say that the install is current. The marker
  // outranks them, so the update stays on offer until an install runs to its end and removes it.
  ASSERT_TRUE(updater.SaveVersion("1.4.0"));
  const auto check = updater.CheckForUpdate();
  EXPECT_TRUE(check.updateAvailable);
  ASSERT_TRUE(updater.PerformUpdate(nullptr, nullptr, nullptr));
  EXPECT_FALSE(updater.InstallIncomplete());
  expectInstalled(release_);
  EXPECT_FALSE(updater.CheckForUpdate().updateAvailable);

  // Cut short after the last file but before the record: a repair finds every file right and
  // only records the release.
  writeFile(install_ / ".vminstalling", "1.4.0");
  ASSERT_TRUE(updater.SaveVersion("1.3.0"));
  auto repaired = updater.RepairInstallation(nullptr);
  ASSERT_TRUE(repaired) << repaired.error().text();
  EXPECT_FALSE(updater.InstallIncomplete());
  EXPECT_EQ(updater.GetCurrentVersion(), "1.4.0");
  // The package the failed install kept served the finishing update; the repair fetched nothing.
  EXPECT_EQ(host_.requestsFor(kPackagePath).size(), 2u);
}

TEST_F(ManagerTest, StartUpSweepTakesOnlyFoldersWhoseOwnerHasGone) {
  // Left by killed runs: made, but nobody holds them any more.
  const auto leftBehind = [](const fs::path& parent, const std::string& prefix) {
    const fs::path folder = test::folderOfKilledOwner(parent, prefix);
    writeFile(folder / "file", "left");
    return folder;
  };
  // Covers the three kinds of working folder: downloads and unpacking in the temporary directory,
  // and staging inside the install directory.
  const fs::path staleDownload = leftBehind(tmp_, "vaelmoor-download-");
  const fs::path staleExtract = leftBehind(tmp_, "vaelmoor-update-");
  const fs::path staleStaging = leftBehind(install_, ".vaelmoor-install-");
  // This folder shares a prefix with a stale one but its owner is alive, so a sweep that went by
  // name alone would remove it. `live` has to stay in scope until the checks are done, since it is
  // what holds the folder.
  auto live = WorkFolder::createTemp("vaelmoor-update-");
  ASSERT_TRUE(live);
  // The partial download is meant to outlast runs, so the sweep must spare it even though nobody
  // holds it.
  writeFile(install_ / product::kGameDownloadFolderName / product::kGamePackageFileName,
            "partial, kept for the next update");
  writeFile(tmp_ / "vaelmoor-other" / "file", "not ours");
  LogCursor log;

  manager().SweepStaleWorkFolders();

  EXPECT_FALSE(fs::exists(staleDownload));
  EXPECT_FALSE(fs::exists(staleExtract));
  EXPECT_FALSE(fs::exists(staleStaging));
  EXPECT_TRUE(fs::is_directory(live->path()));
  EXPECT_EQ(readFile(install_ / product::kGameDownloadFolderName / product::kGamePackageFileName),
            "partial, kept for the next update");
  EXPECT_EQ(readFile(tmp_ / "vaelmoor-other" / "file"), "not ours");
  EXPECT_THAT(log.added(), HasSubstr("[INFO] Removed a working folder left by an earlier run: " +
                                     staleExtract.string()));
}

// Further hosts of the package, from the manifest or from the settings, serve what the package's
// own host fails to; which host served what goes to the log.
TEST_F(ManagerTest, MirrorsServeThePackageItsHostFails) {
  struct Case {
    const char* name;
    bool inManifest;
  };
  for (const Case& c : {Case{"manifest", true}, Case{"settings", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    fs::create_directories(install_);
    // Each round has its own mirror path because the host keeps counting requests across both
    // rounds; a shared path would show two in the second.
    const std::string mirrorPath = std::string("/mirror-") + c.name + "/game.zip";
    const std::string mirror = host_.httpUrl(mirrorPath);
    publish(release_, [&](nlohmann::json& m) {
      // Refused, and never asked: a mirror must be an http or https address.
      m["mirror_urls"] = c.inManifest ? nlohmann::json{"ftp://127.0.0.1/game.zip", mirror}
                                      : nlohmann::json{"ftp://127.0.0.1/game.zip"};
    });
    // Set after publish, which serves the package at this path. Every request to the package's own
    // host now fails, so success has to come from the mirror.
    host_.set(kPackagePath, Route{.status = 503});
    host_.serve(mirrorPath, package_);
    // Built by hand instead of through manager(), because the second round needs DownloadMirror
    // set in the settings.
    auto config = std::make_shared<config::Config>();
    config->InstallDir = install_.string();
    config->VersionURL = host_.httpUrl(kManifestPath);
    if (!c.inManifest) config->DownloadMirror = mirror;
    LogCursor log;

    auto result = Manager(config, kFast).PerformUpdate(nullptr, nullptr, nullptr);

    ASSERT_TRUE(result) << result.error().text();
    expectInstalled(release_);
    EXPECT_EQ(host_.requestsFor(mirrorPath).size(), 1u);
    const std::string added = log.added();
    EXPECT_THAT(added, HasSubstr("Ignoring package mirror: parse \"ftp://127.0.0.1/game.zip\""));
    EXPECT_THAT(added, HasSubstr("failed from " + host_.httpUrl(kPackagePath)));
    EXPECT_THAT(added, HasSubstr("of the download from " + mirror));
  }
}

// A host that answers the continuation of a download with other bytes than its file's (under
// the Content-Range asked for) is refused by the package's digest: nothing is installed.
TEST_F(ManagerTest, PackageRangesThatLieAreRefusedByTheDigestWithNothingInstalled) {
  // The first answer stops half way and leaves a partial. Both answers carry the same strong tag,
  // so the continuation looks like the same file and the client goes on from the middle.
  Route stalling{.body = package_, .etag = "\"p\"", .stallAfter = package_.size() / 2};
  std::string lie = package_;
  // One bit changes, 100 bytes before the end and so within the second half. The length and the
  // Content-Range still fit, which leaves the package's digest as the check that notices.
  lie[package_.size() - 100] ^= 0x01;
  host_.setSequence(kPackagePath,
                    {stalling, Route{.body = package_, .etag = "\"p\"", .rangeBody = lie}});

  auto result = manager().PerformUpdate(nullptr, nullptr, nullptr);

  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().text(), HasSubstr("download verification failed"));
  // Confirms that the last request really was the continuation from the middle; a fresh full
  // download would have received the genuine bytes and proved nothing.
  EXPECT_EQ(host_.requestsFor(kPackagePath).back().range,
            fmt::format("bytes={}-", package_.size() / 2));
  EXPECT_FALSE(fs::exists(install_ / "version.txt"));
  EXPECT_FALSE(fs::exists(install_ / "bin/vaelmoor"));
}

}  // namespace
}  // namespace vm::updater
