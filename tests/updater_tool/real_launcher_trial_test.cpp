// The real launcher on trial, under a private X server: a healthy one proves itself once its page
// has called in; one whose window shows but whose page never runs its script (the page's script
// engine given too little stack to run anything) is put back at the watch's limit.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/eventually.h"
#include "support/private_network.h"
#include "support/virtual_display.h"
#include "updater_process.h"

namespace vm::updater_tool::test {
namespace {

using namespace std::chrono_literals;

// Each test's launchers in a network of their own, so that two of these tests running at once
// never meet in the single-instance guard (see enterPrivateNetwork).
class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override { (void)vm::test::enterPrivateNetwork(); }
};
[[maybe_unused]] const auto* const kPrivateNetwork =
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

class RealLauncherTrialTest : public LauncherFolderTest {
 protected:
  void SetUp() override {
    LauncherFolderTest::SetUp();
    ASSERT_FALSE(display_.name().empty()) << display_.error();
    // The launcher's settings, log and web data stay in the test's folder; its game check
    // finds nothing to reach.
    writeFile(app / "launcher_config.json",
              R"({"install_dir": ")" + (root / "game").string() +
                  R"(", "version_url": "http://127.0.0.1:1/version.json"})");
    fs::create_directories(root / "home" / "runtime");
    fs::permissions(root / "home" / "runtime", fs::perms::owner_all);
  }

  std::vector<std::string> launcherEnvironment(std::vector<std::string> extra) const {
    extra.push_back("DISPLAY=" + display_.name());
    extra.push_back("HOME=" + (root / "home").string());
    extra.push_back("XDG_RUNTIME_DIR=" + (root / "home" / "runtime").string());
    extra.push_back("NO_AT_BRIDGE=1");
    return extra;
  }

  vm::test::VirtualDisplay display_;
};

TEST_F(RealLauncherTrialTest, AHealthyLauncherProvesItselfOnceItsPageCallsIn) {
  const std::string realLauncher = readFile(VM_TEST_LAUNCHER_BINARY);
  publish("0.8.0", packageOf(realLauncher));

  const ProcessResult run = runUpdater({"--check", "--apply", "--silent"}, launcherEnvironment({}));

  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("Launcher 0.8.0 started and showed its page\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(readFile(app / "launcher.proof"), "0.8.0");
  EXPECT_FALSE(fs::exists(app / "launcher.pending"));
  EXPECT_NE(readFile(root / "game" / "logs" / "launcher.log")
                .find("Launcher 0.8.0 started and its page called in"),
            std::string::npos);
}

TEST_F(RealLauncherTrialTest, AWindowWhosePageNeverCallsInIsPutBackAtTheLimit) {
  const std::string realLauncher = readFile(VM_TEST_LAUNCHER_BINARY);
  publish("0.8.0", packageOf(realLauncher));

  const ProcessResult run = runUpdater({"--check", "--apply", "--silent"},
                                       launcherEnvironment({"VMUPDATER_TEST_PROOF_LIMIT_MS=20000",
                                                            "JSC_maxPerThreadStackUsage=1000"}));

  const std::string reason = "it did not show its page within 20s";
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_TRUE(run.out.ends_with("Error applying update: launcher update to 0.8.0 failed: " +
                                reason + "; launcher 0.7.0 was put back\n"))
      << run.out;
  // The window was up: the launcher had started and opened its log.
  EXPECT_NE(readFile(root / "game" / "logs" / "launcher.log").find("Logger initialized"),
            std::string::npos);
  EXPECT_TRUE(vm::test::eventually([&] { return startsOf("original") == 1; }, 5s));
  EXPECT_EQ(readFile(launcher), originalLauncher);
  EXPECT_EQ(std::string(trimSpace(readFile(app / "launcher.version"))), "0.7.0");
  EXPECT_EQ(readFile(app / "releases" / "launcher-0.7.0" / "VaelmoorLauncher"), originalLauncher);
  EXPECT_FALSE(fs::exists(app / "launcher.pending"));
  const ProcessResult check = runUpdater({"--check"});
  EXPECT_NE(check.out.find("Launcher 0.8.0 failed here before (" + reason + ")"), std::string::npos)
      << check.out;
}

}  // namespace
}  // namespace vm::updater_tool::test
