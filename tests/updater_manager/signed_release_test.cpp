// The engine built with release keys against hostile hosts: every way a published game manifest
// can lack a good signature ends the update and the repair before anything is downloaded, with
// the reason in the error, nothing installed and no temporary directory left. A correctly signed
// release installs as before, and its serial guards against replays of older manifests.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/paths.h"
#include "base/signature.h"
#include "support/test_files.h"
#include "support/test_release.h"
#include "support/test_signing.h"
#include "support/test_web_host.h"
#include "updater/manager.h"

namespace vm::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using signature::DocumentKind;
using test::readFile;
using test::TestSigningKey;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* kManifestPath = "/downloads/version.json";
// The manager is given only the manifest's address, so it finds the signature by adding ".minisig"
// to it. The two paths have to keep that relation.
constexpr const char* kSignaturePath = "/downloads/version.json.minisig";
constexpr Timings kFast{.tick = 10ms, .stallLimit = 300ms, .backoffUnit = 10ms};

constexpr auto snapshot = test::snapshotTree;

// The members are public because the HostileHost lambdas are not part of the fixture and reach
// host_, the keys and the publish methods through a reference.
class SignedReleaseTest : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = *makeTempDir("vaelmoor-signed-test-");
    tmp_ = root_ / "tmp";
    install_ = root_ / "install";
    // root_ is made before the override starts, so it lies in the ordinary temporary directory.
    // What the manager creates as temporary afterwards lands in tmp_, where leftovers() looks.
    tmpOverride_.emplace(tmp_);
    fs::create_directories(install_);
  }

  void TearDown() override {
    // The override ends first, so that it never points into a tree that is already deleted.
    tmpOverride_.reset();
    removeAllQuietly(root_);
  }

  // Serves release `version` (its package and its manifest) and returns the manifest's bytes,
  // unsigned: the test decides what signature, if any, goes beside it.
  std::string publishUnsigned(const std::string& version) {
    // Publishing again replaces the manifest at the same path but leaves the signature route as it
    // was. A test that publishes twice has to deal with the older signature itself.
    test::ServedRelease release = test::serveRelease(host_, version, kManifestPath);
    // The paths add up over all releases of a test, so packageRequests() also notices a download
    // of an earlier package.
    packagePaths_.push_back(release.packagePath);
    return release.manifest;
  }

  // Serves release `version` signed by the studio's key with `serial`.
  void publishSigned(const std::string& version, std::uint64_t serial) {
    // The signature is made over the exact bytes that publishUnsigned() has just served. Any
    // change to the manifest after this needs a new signature.
    host_.serve(kSignaturePath,
                studio_.sign(publishUnsigned(version), DocumentKind::GameManifest, serial));
  }

  // Each call builds a fresh manager over the same install folder, so the version and serial it
  // knows must come from disk and not from an earlier object. It accepts the studio's key alone.
  Manager manager() const {
    auto config = std::make_shared<config::Config>();
    config->InstallDir = install_.string();
    config->VersionURL = host_.httpUrl(kManifestPath);
    return Manager(config, kFast, {studio_.publicKey()});
  }

  // Counts the requests since the host's last clearRequests(), which is how a test leaves out the
  // downloads of its own preparation.
  std::size_t packageRequests() const {
    std::size_t count = 0;
    for (const std::string& path : packagePaths_) count += host_.requestsFor(path).size();
    return count;
  }

  std::vector<std::string> leftovers() const { return test::entryNames(tmp_); }

  test::TestWebHost host_;
  TestSigningKey studio_;
  // Makes well-formed signatures with a key that manager() never passes on.
  TestSigningKey stranger_;
  std::vector<std::string> packagePaths_;
  fs::path root_;
  fs::path tmp_;
  fs::path install_;
  // Optional, so that the override can begin after root_ exists and end before root_ is removed.
  std::optional<test::TmpDirOverride> tmpOverride_;
};

TEST_F(SignedReleaseTest, SignedReleaseInstallsAndRecordsItsSerial) {
  publishSigned("1.4.0", 20);
  const Manager updater = manager();

  const auto check = updater.CheckForUpdate();
  ASSERT_FALSE(check.error) << check.error->text();
  EXPECT_TRUE(check.updateAvailable);
  auto result = updater.PerformUpdate(nullptr, nullptr, nullptr);

  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(readFile(install_ / "bin/vaelmoor"), "game 1.4.0");
  EXPECT_EQ(updater.GetCurrentVersion(), "1.4.0");
  // The serial is kept as plain decimal text inside the install folder, beside the game's files.
  EXPECT_EQ(readFile(install_ / ".vmserial"), "20");
  EXPECT_THAT(leftovers(), IsEmpty());
  // The same signed manifest checked again is no replay.
  auto again = updater.PerformUpdate(nullptr, nullptr, nullptr);
  // The recorded serial and the manifest's are both 20, and an equal serial passes. The update
  // ends only because 1.4.0 is already installed.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "no update available");
}

// The version falls from 1.4.0 to 1.3.0 while the serial rises from 20 to 21. Only the serial
// tells an old manifest from a new one, so the studio can withdraw a release by signing an older
// version with a higher serial.
TEST_F(SignedReleaseTest, RollBackWithAHigherSerialInstalls) {
  publishSigned("1.4.0", 20);
  ASSERT_TRUE(manager().PerformUpdate(nullptr, nullptr, nullptr));
  publishSigned("1.3.0", 21);

  auto result = manager().PerformUpdate(nullptr, nullptr, nullptr);

  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(manager().GetCurrentVersion(), "1.3.0");
  EXPECT_EQ(readFile(install_ / "bin/vaelmoor"), "game 1.3.0");
  EXPECT_EQ(readFile(install_ / ".vmserial"), "21");
}

// The manifest is correctly signed and the failure comes later, while files are put in place. A
// serial written before that point would count a release as accepted that was never installed.
TEST_F(SignedReleaseTest, FailedInstallRecordsNoSerial) {
  publishSigned("1.4.0", 20);
  // A non-empty directory stands where the release puts a file.
  test::writeFile(install_ / "data/a.pak/inner", "x");

  ASSERT_FALSE(manager().PerformUpdate(nullptr, nullptr, nullptr));

  EXPECT_FALSE(fs::exists(install_ / ".vmserial"));
}

// No update runs first: the folder holds nothing but one damaged file. The repair works from the
// published manifest and has to record the serial itself, as an update does.
TEST_F(SignedReleaseTest, RepairOfASignedReleaseRecordsItsSerial) {
  publishSigned("1.4.0", 20);
  test::writeFile(install_ / "data/a.pak", "damaged");

  auto repaired = manager().RepairInstallation(nullptr);

  ASSERT_TRUE(repaired) << repaired.error().text();
  // The result holds two answers: whether the repair ran without an error, and, inside it, whether
  // it had anything to mend.
  EXPECT_TRUE(*repaired);
  EXPECT_EQ(readFile(install_ / "data/a.pak"), "level a of 1.4.0");
  EXPECT_EQ(readFile(install_ / ".vmserial"), "20");
}

// A host that serves something other than a good signature by the studio beside the manifest.
struct HostileHost {
  // Also becomes the last part of the test's name, where GoogleTest allows only letters, digits
  // and underscores, and each name once.
  const char* name;
  // Runs when 1.3.0 is already installed, and replaces what the host serves before the test's own
  // requests begin.
  std::function<void(SignedReleaseTest&)> arrange;
  std::string refusal;  // the beginning of what follows "manifest signature refused: "
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it, a
// failure would show the struct's raw bytes.
void PrintTo(const HostileHost& c, std::ostream* out) {
  *out << c.name;
}

class SignedReleaseRefusal : public SignedReleaseTest,
                             public ::testing::WithParamInterface<HostileHost> {
 protected:
  void SetUp() override {
    SignedReleaseTest::SetUp();
    // A player who has release 1.3.0, signed with serial 10, and a damaged file for the repair
    // to find.
    publishSigned("1.3.0", 10);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no refusal is judged on a
    // half-prepared folder.
    ASSERT_TRUE(manager().PerformUpdate(nullptr, nullptr, nullptr));
    test::writeFile(install_ / "data/a.pak", "damaged");
    GetParam().arrange(*this);
    // The 1.3.0 package was downloaded a moment ago. Without this, packageRequests() would count
    // that download and the check for zero would fail.
    host_.clearRequests();
    // Taken last, after the damage is done, so the damaged file has to stay damaged too: a refused
    // repair may not mend even part of the folder.
    before_ = snapshot(install_);
  }

  // Compares only the start of the text, because some reasons go on with an address, a key id or a
  // time. For the unsigned host the start is "failed to fetch manifest: manifest signature
  // refused: signature is missing: ".
  void expectNothingHappened(const Error& error) const {
    EXPECT_THAT(error.text(), StartsWith("failed to fetch manifest: manifest signature refused: " +
                                         GetParam().refusal));
    EXPECT_EQ(packageRequests(), 0u) << "a package was requested";
    EXPECT_EQ(snapshot(install_), before_);
    EXPECT_THAT(leftovers(), IsEmpty());
  }

  std::map<std::string, std::string> before_;
};

TEST_P(SignedReleaseRefusal, UpdateStopsBeforeTheDownload) {
  const Manager updater = manager();
  const auto check = updater.CheckForUpdate();
  ASSERT_TRUE(check.error);
  // The refused manifest is not handed out beside the error, so a caller that overlooks the error
  // has nothing to act on.
  EXPECT_FALSE(check.manifest);
  EXPECT_FALSE(check.updateAvailable);
  expectNothingHappened(*check.error);

  // The update fetches and judges the manifest again, so its refusal is checked separately from
  // that of CheckForUpdate().
  auto result = updater.PerformUpdate(nullptr, nullptr, nullptr);
  ASSERT_FALSE(result);
  expectNothingHappened(result.error());
}

// The damaged file gives the repair real work, so an untouched folder means that it was refused
// and not that nothing needed mending.
TEST_P(SignedReleaseRefusal, RepairStopsBeforeTheDownload) {
  auto repaired = manager().RepairInstallation(nullptr);
  ASSERT_FALSE(repaired);
  expectNothingHappened(repaired.error());
}

// Each case spoils one thing and keeps the rest good, so that the expected reason is the one that
// applies. The forged or outdated signatures carry serial 99, above the accepted 10, which keeps
// the replay check out of their way; only the replay case goes below it, with 9.
INSTANTIATE_TEST_SUITE_P(
    HostileHosts, SignedReleaseRefusal,
    ::testing::Values(
        HostileHost{"Unsigned",
                    [](SignedReleaseTest& fixture) {
                      fixture.publishUnsigned("6.6.6");
                      // The signature of 1.3.0 from SetUp would otherwise still be served, and the
                      // case would test a mismatch instead of a missing signature.
                      fixture.host_.set(kSignaturePath, test::Route{.status = 404});
                    },
                    "signature is missing: "},
        HostileHost{"UnknownKey",
                    [](SignedReleaseTest& fixture) {
                      fixture.host_.serve(kSignaturePath,
                                          fixture.stranger_.sign(fixture.publishUnsigned("6.6.6"),
                                                                 DocumentKind::GameManifest, 99));
                    },
                    "signature is by an unknown key (key id "},
        HostileHost{"OtherKind",
                    [](SignedReleaseTest& fixture) {
                      // Key, bytes and serial are all good here. Only the kind of document
                      // differs, so a launcher signature can't be used for a game manifest.
                      fixture.host_.serve(kSignaturePath,
                                          fixture.studio_.sign(fixture.publishUnsigned("6.6.6"),
                                                               DocumentKind::LauncherManifest, 99));
                    },
                    "signature is for the launcher manifest, not the game manifest"},
        HostileHost{"SignatureOfAnotherManifest",
                    [](SignedReleaseTest& fixture) {
                      // The first manifest is published only to obtain bytes the studio really
                      // signed. The second call then takes its place at the manifest path, leaving
                      // a real signature beside a manifest it was not made for.
                      const std::string genuine = fixture.publishUnsigned("1.4.0");
                      fixture.publishUnsigned("6.6.6");
                      fixture.host_.serve(
                          kSignaturePath,
                          fixture.studio_.sign(genuine, DocumentKind::GameManifest, 99));
                    },
                    "signature does not match the document"},
        HostileHost{"Expired",
                    [](SignedReleaseTest& fixture) {
                      // Rounded down to whole seconds, since the system clock may tick more finely
                      // than the time point passed to sign().
                      const auto lastYear = std::chrono::floor<std::chrono::seconds>(
                          std::chrono::system_clock::now() - std::chrono::days(365));
                      fixture.host_.serve(
                          kSignaturePath,
                          fixture.studio_.sign(fixture.publishUnsigned("1.4.0"),
                                               DocumentKind::GameManifest, 99, lastYear));
                    },
                    "signature expired at "},
        HostileHost{"EndlessSignature",
                    [](SignedReleaseTest& fixture) {
                      fixture.publishUnsigned("6.6.6");
                      // Chunked framing announces no length, so the client can't refuse the answer
                      // by its size in advance. It has to stop reading by itself, and the error is
                      // therefore one of fetching, not of a bad signature.
                      fixture.host_.set(kSignaturePath,
                                        test::Route{.body = "untrusted comment: ",
                                                    .framing = test::Route::Framing::Chunked,
                                                    .endless = true});
                    },
                    "failed to fetch signature: GET "},
        HostileHost{"ReplayedOlderSerial",
                    [](SignedReleaseTest& fixture) { fixture.publishSigned("1.2.0", 9); },
                    "signature serial 9 is lower than 10, the highest already accepted here"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vm::updater
