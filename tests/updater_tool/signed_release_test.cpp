// VMUpdater with release keys, run as a program against hostile hosts: every way a published
// launcher manifest can lack a good signature ends the check and the install before the package
// is fetched, with the reason on the output and in updater.log, and the launcher folder as it
// was. A correctly signed release installs as before and records its serial.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/signature.h"
#include "support/test_signing.h"
#include "updater_process.h"

namespace vm::updater_tool::test {
namespace {

using signature::DocumentKind;
using vm::test::TestSigningKey;

constexpr const char* kSignaturePath = "/downloads/launcher-manifest.json.minisig";

class SignedLauncherTest : public LauncherFolderTest {
 public:
  // Publishes launcher `version` and returns its manifest's bytes; the test decides what
  // signature, if any, goes beside it.
  std::string publishUnsigned(const std::string& version) {
    const std::string package = releasePackage(version);
    publish(version, package);
    return manifestJson(version, host.httpUrl("/downloads/launcher-" + version + ".zip"),
                        sha256Hex(package), static_cast<long long>(package.size()));
  }

  void publishSigned(const std::string& version, std::uint64_t serial) {
    host.serve(kSignaturePath,
               studio.sign(publishUnsigned(version), DocumentKind::LauncherManifest, serial));
  }

  ProcessResult runKeyed(const std::vector<std::string>& args) {
    return runUpdater(
        args, {"VMUPDATER_TEST_RELEASE_KEYS=" + retired.publicKey() + "," + studio.publicKey()});
  }

  TestSigningKey studio;
  TestSigningKey retired;  // an older key of the studio's, still accepted
  TestSigningKey stranger;
};

TEST_F(SignedLauncherTest, SignedReleaseInstallsAndRecordsItsSerial) {
  publishSigned("0.8.0", 30);

  const ProcessResult check = runKeyed({"--check"});
  EXPECT_EQ(check.exitCode, 0) << check.out;
  EXPECT_NE(check.out.find("Update available: 0.7.0 → 0.8.0"), std::string::npos) << check.out;
  const ProcessResult run = runKeyed({"--apply", "--silent"});

  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(readFile(launcher), standinRelease("0.8.0"));
  EXPECT_EQ(readFile(app / "launcher.version"), "0.8.0");
  EXPECT_EQ(readFile(app / "launcher.serial"), "30");
}

TEST_F(SignedLauncherTest, ReleaseSignedWithTheRetiredKeyInstalls) {
  host.serve(kSignaturePath,
             retired.sign(publishUnsigned("0.8.0"), DocumentKind::LauncherManifest, 30));
  const ProcessResult run = runKeyed({"--apply", "--silent"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(readFile(launcher), standinRelease("0.8.0"));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

struct HostileHost {
  const char* name;
  std::function<void()> arrange;
  std::string refusal;  // the beginning of what follows "manifest signature refused: "
  // Set for a signature past its cap: the end of the error line, which names the cap. The
  // updater's memory then stays near what the first row's refusal costs.
  std::string capNamed = {};
};

TEST_F(SignedLauncherTest, HostileHostsAreRefusedBeforeTheDownload) {
  const std::vector<HostileHost> hosts = {
      {"unsigned",
       [this] {
         publishUnsigned("6.6.6");
         host.set(kSignaturePath, vm::test::Route{.status = 404});
       },
       "signature is missing: "},
      {"signature by an unknown key",
       [this] {
         host.serve(kSignaturePath,
                    stranger.sign(publishUnsigned("6.6.6"), DocumentKind::LauncherManifest, 99));
       },
       "signature is by an unknown key (key id "},
      {"signature of the other kind",
       [this] {
         host.serve(kSignaturePath,
                    studio.sign(publishUnsigned("6.6.6"), DocumentKind::GameManifest, 99));
       },
       "signature is for the game manifest, not the launcher manifest"},
      {"valid signature over another manifest",
       [this] {
         const std::string genuine = publishUnsigned("0.8.0");
         publishUnsigned("6.6.6");
         host.serve(kSignaturePath, studio.sign(genuine, DocumentKind::LauncherManifest, 99));
       },
       "signature does not match the document"},
      {"expired signature",
       [this] {
         const auto lastWeek = std::chrono::floor<std::chrono::seconds>(
             std::chrono::system_clock::now() - std::chrono::days(7));
         host.serve(kSignaturePath, studio.sign(publishUnsigned("0.8.0"),
                                                DocumentKind::LauncherManifest, 99, lastWeek));
       },
       "signature expired at "},
      {"replayed older serial",
       [this] {
         // What an install of a release signed with serial 10 left behind.
         writeFile(app / "launcher.serial", "10");
         publishSigned("0.6.0", 9);
       },
       "signature serial 9 is lower than 10, the highest already accepted here"},
      {"endless signature",
       [this] {
         publishUnsigned("6.6.6");
         host.set(kSignaturePath, vm::test::Route{.body = "untrusted comment: ",
                                                  .framing = vm::test::Route::Framing::Chunked,
                                                  .endless = true});
       },
       "failed to fetch signature: GET ", ": signature exceeds its size limit of 65536 bytes"},
      {"signature larger than any",
       [this] {
         publishUnsigned("6.6.6");
         host.serve(kSignaturePath, std::string((64 << 10) + 1, ' '));
       },
       "failed to fetch signature: GET ",
       ": signature exceeds its size limit of 65536 bytes (the server announces 65537)"},
  };
  long refusalKiB = 0;  // what the first row's refusal costs
  for (const HostileHost& hostile : hosts) {
    SCOPED_TRACE(hostile.name);
    hostile.arrange();
    host.clearRequests();
    writeFile(app / "updater.log", "");
    const std::vector<std::string> before = entriesOf(app);

    for (const auto& [args, words] :
         {std::pair<std::vector<std::string>, std::string>{{"--check"}, "checking for updates"},
          {{"--apply", "--silent"}, "applying update"}}) {
      const ProcessResult run = runKeyed(args);

      EXPECT_EQ(run.exitCode, 1);
      const std::string errorLine =
          "Error " + words +
          ": failed to fetch manifest: manifest signature refused: " + hostile.refusal;
      EXPECT_NE(run.out.find("\n" + errorLine), std::string::npos) << run.out;
      ASSERT_FALSE(logRecords().empty());
      EXPECT_TRUE(logRecords().back().starts_with(errorLine)) << logRecords().back();
      if (refusalKiB == 0) refusalKiB = run.peakResidentKiB;
      if (!hostile.capNamed.empty()) {
        EXPECT_TRUE(logRecords().back().ends_with(hostile.capNamed)) << logRecords().back();
        // A sanitizer's build holds freed memory back on purpose.
        if (!kSanitizedBuild) {
          EXPECT_LT(run.peakResidentKiB, refusalKiB + 8 * 1024)
              << "KiB held at the most; a refusal costs " << refusalKiB;
        }
      }
    }
    EXPECT_EQ(readFile(launcher), originalLauncher);
    EXPECT_EQ(readFile(app / "launcher.version"), "0.7.0\n");
    EXPECT_EQ(entriesOf(app), before);
    for (const vm::test::RequestRecord& request : host.requests()) {
      EXPECT_FALSE(request.path.ends_with(".zip")) << "the package was requested";
    }
    removeAllQuietly(app / "launcher.serial");
  }
  EXPECT_TRUE(standinLines().empty()) << "no launcher was started";
}

}  // namespace
}  // namespace vm::updater_tool::test
