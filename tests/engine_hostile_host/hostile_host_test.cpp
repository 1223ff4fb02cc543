// The engine of a signed launcher against a host that sends without end or announces more than
// an answer may hold, for the game manifest, its signature and the package: each is refused with
// its cap named, the installed release stays as it was and playable, and the engine's memory
// stays near what any refusal costs. The engine runs in a child process (hostile_host_probe) so
// that its memory is weighed alone.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vaelmoor/product.h>
#include <nlohmann/json.hpp>

#include "base/paths.h"
#include "base/transport.h"
#include "support/child_process.h"
#include "support/test_files.h"
#include "support/test_release.h"
#include "support/test_signing.h"
#include "support/test_web_host.h"

namespace vm::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using signature::DocumentKind;
using test::Route;
using ::testing::HasSubstr;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

constexpr const char* kManifestPath = "/downloads/version.json";
constexpr const char* kSignaturePath = "/downloads/version.json.minisig";
constexpr std::int64_t kMiB = 1024;  // in KiB, the unit of a peak resident size

Route endless(std::string start) {
  return Route{.body = std::move(start), .framing = Route::Framing::Chunked, .endless = true};
}

struct ProbeOutcome {
  nlohmann::json report;
  long peakResidentKiB = 0;  // the probe's own count: see hostile_host_probe
};

class HostileHostTest : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = *makeTempDir("vaelmoor-hostile-test-");
    install_ = root_ / "install";
    fs::create_directories(install_);
    fs::create_directories(root_ / "tmp");
  }

  void TearDown() override { removeAllQuietly(root_); }

  // Serves release `version` signed with `serial`; returns its package.
  std::string publish(const std::string& version, std::uint64_t serial) {
    test::ServedRelease release = test::serveRelease(host_, version, kManifestPath);
    packagePath_ = release.packagePath;
    manifest_ = release.manifest;
    host_.serve(kSignaturePath, studio_.sign(manifest_, DocumentKind::GameManifest, serial));
    return release.package;
  }

  ProbeOutcome runProbe() const {
    test::ChildOptions options;
    options.environment = {{"TMPDIR", (root_ / "tmp").string()}};
    options.output = root_ / "probe.out";
    options.error = root_ / "probe.err";
    ProbeOutcome outcome;
    {
      test::ChildProcess probe({VM_TEST_HOSTILE_HOST_PROBE, install_.string(),
                                host_.httpUrl(kManifestPath), studio_.publicKey()},
                               options);
      // The refusal comes within seconds; the limit only keeps a broken engine from hanging CI.
      EXPECT_EQ(probe.waitForExit(60s), 0) << test::readFile(root_ / "probe.err");
    }
    outcome.report = nlohmann::json::parse(test::readFile(root_ / "probe.out"), nullptr, false);
    if (outcome.report.is_object())
      outcome.peakResidentKiB = outcome.report.value("peakResidentKiB", 0L);
    return outcome;
  }

  test::TestWebHost host_;
  test::TestSigningKey studio_;
  fs::path root_;
  fs::path install_;
  std::string manifest_;
  std::string packagePath_;
};

TEST_F(HostileHostTest, AnswersPastTheirCapsLeaveTheInstalledGamePlayable) {
  publish("1.3.0", 10);
  {
    const ProbeOutcome installed = runProbe();
    ASSERT_EQ(installed.report["error"], "") << installed.report.dump();
  }
  // What is installed, without what an update keeps for its next attempt.
  const auto installedFiles = [this] {
    auto files = test::snapshotTree(install_);
    std::erase_if(files, [](const auto& file) {
      return file.first.starts_with(product::kGameDownloadFolderName);
    });
    return files;
  };
  const auto before = installedFiles();
  ASSERT_EQ(test::readFile(install_ / "bin/vaelmoor"), "game 1.3.0");

  struct Case {
    const char* name;
    std::function<void(HostileHostTest&)> arrange;
    std::string cap;
    // The most of the answer the engine may hold in memory: its cap, or nothing for an answer
    // refused on its announced size or written to the disk.
    std::int64_t heldKiB;
  };
  const std::string signatureCap = "signature exceeds its size limit of 65536 bytes";
  const std::string manifestCap = "manifest exceeds its size limit of 67108864 bytes";
  const std::vector<Case> cases = {
      {"endless manifest",
       [](HostileHostTest& t) { t.host_.set(kManifestPath, endless("{\"files\": [")); },
       manifestCap, http::kGameManifestCap / 1024},
      {"manifest larger than any",
       [](HostileHostTest& t) {
         t.host_.serve(kManifestPath, std::string(http::kGameManifestCap + 1, ' '));
       },
       manifestCap + " (the server announces 67108865)", 0},
      {"endless signature",
       [](HostileHostTest& t) { t.host_.set(kSignaturePath, endless("untrusted comment: ")); },
       signatureCap, http::kSignatureCap / 1024},
      {"signature larger than any",
       [](HostileHostTest& t) {
         t.host_.serve(kSignaturePath, std::string(http::kSignatureCap + 1, ' '));
       },
       signatureCap + " (the server announces 65537)", 0},
      {"endless package",
       [](HostileHostTest& t) {
         t.host_.set(t.packagePath_, endless(test::readFile(t.root_ / "package")));
       },
       "package exceeds its size limit of ", 0},
      {"package larger than its manifest says",
       [](HostileHostTest& t) {
         t.host_.serve(t.packagePath_, test::readFile(t.root_ / "package") + "trailing bytes");
       },
       "package exceeds its size limit of ", 0},
  };
  // What a refusal costs without a large answer: the engine as it starts, checks and gives up.
  host_.set(kManifestPath, Route{.status = 503});
  const long refusalKiB = runProbe().peakResidentKiB;
  ASSERT_GT(refusalKiB, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(root_ / "package", publish("1.4.0", 11));
    c.arrange(*this);

    const ProbeOutcome run = runProbe();

    EXPECT_THAT(run.report["error"].get<std::string>(), HasSubstr(c.cap));
    EXPECT_TRUE(run.report["capPassed"]) << run.report.dump();
    EXPECT_EQ(run.report["version"], "1.3.0");
    EXPECT_EQ(run.report["incomplete"], false);
    EXPECT_EQ(installedFiles(), before);
    EXPECT_THAT(test::entryNames(root_ / "tmp"), ::testing::IsEmpty());
    // A sanitizer's build holds freed memory back on purpose, so only a plain build's memory
    // tells what the engine keeps.
    if (!kSanitizedBuild) {
      EXPECT_LT(run.peakResidentKiB, refusalKiB + c.heldKiB + 8 * kMiB)
          << "KiB held at the most; a refusal costs " << refusalKiB;
    }
  }
}

}  // namespace
}  // namespace vm::updater
