// Release signatures and the minisign tool agree both ways: what a studio signs with the
// `minisign` command verifies in the programs' reader, and what the publisher signs verifies
// with `minisign -V`.
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/signature.h"
#include "tool_runner.h"

namespace vm::tools_test {
namespace {

using signature::DocumentKind;
using ::testing::HasSubstr;

constexpr const char* kHost = "https://127.0.0.1:8443";

// The key line of a minisign .pub file.
std::string publicKeyOf(const fs::path& pubFile) {
  const std::string text = readFile(pubFile);
  // The first line of a .pub file is an untrusted comment, so the key starts after the first
  // newline. In a text with no newline find gives npos, npos + 1 wraps to 0, and the whole text is
  // returned.
  const std::size_t start = text.find('\n') + 1;
  return text.substr(start, text.find('\n', start) - start);
}

// Gives each test a temporary folder and a key pair made there by the tool itself, so the key
// files the publisher reads are real minisign output. Signing, publishing and checking all use
// that one pair.
class MinisignInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    minisign_ = findProgram("minisign");
    // Skipping here also keeps the test body from running, so minisign() can dereference minisign_
    // without a check.
    if (!minisign_)
      GTEST_SKIP() << "the minisign tool is not installed (scripts/setup installs it)";
    // -W makes a key without a password; otherwise the tool would ask for one here and at each
    // signing.
    const RunResult made =
        test::run({*minisign_, "-G", "-W", "-p", temp_ / "studio.pub", "-s", temp_ / "studio.key"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    studioKey_ = publicKeyOf(temp_ / "studio.pub");
  }

  RunResult minisign(std::vector<std::string> args) const {
    args.insert(args.begin(), minisign_->string());
    return test::run(args);
  }

  // The signature is looked for beside the document under the name the tool gives it,
  // version.json.minisig for version.json. The studio key is the one trusted key, so a pass also
  // shows who signed.
  Result<signature::ReleaseComment> verify(const fs::path& document, DocumentKind kind) const {
    const std::vector<std::string> keys{studioKey_};
    return signature::verifyRelease(readFile(document), readFile(document.string() + ".minisig"),
                                    {.kind = kind, .trustedKeys = keys});
  }

  // The extra options go after the fixed ones, and the key is passed in each run, so tests add
  // just --serial or --expires. The caller must fill the game folder first.
  RunResult publishGame(const fs::path& out, std::vector<std::string> extra) const {
    std::vector<std::string> argv = {publisherPath(), "game",  "--source",   temp_ / "game",
                                     "--version",     "1.0.0", "--base-url", kHost,
                                     "--out",         out,     "--sign-key", temp_ / "studio.key"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return test::run(argv);
  }

  TempFolder temp_;
  std::optional<fs::path> minisign_;
  std::string studioKey_;
};

TEST_F(MinisignInterop, ManifestSignedWithTheMinisignToolVerifies) {
  const fs::path manifest = temp_ / "version.json";
  writeFile(manifest, R"({"version": "1.0.0"})"
                      "\n");
  // Text given with -t becomes the trusted comment, which the signature covers along with the
  // file; the reader takes kind, serial and expiry from it.
  const RunResult signedByTool =
      minisign({"-S", "-s", temp_ / "studio.key", "-m", manifest, "-t",
                "vaelmoor-release kind=game-manifest serial=7 expires=2099-01-01T00:00:00Z"});
  ASSERT_EQ(signedByTool.exitCode, 0) << signedByTool.err;

  auto comment = verify(manifest, DocumentKind::GameManifest);
  ASSERT_TRUE(comment) << comment.error().text();
  EXPECT_EQ(comment->serial, 7u);
  ASSERT_TRUE(comment->expires);
  EXPECT_EQ(signature::formatUtcTime(*comment->expires), "2099-01-01T00:00:00Z");

  // Same bytes, same valid signature: what fails is the kind. Without that check a signed game
  // manifest could stand in for a launcher manifest.
  auto asLauncher = verify(manifest, DocumentKind::LauncherManifest);
  ASSERT_FALSE(asLauncher);
  EXPECT_EQ(asLauncher.error().text(),
            "signature is for the game manifest, not the launcher manifest");

  // The tool's own trusted comment, and its legacy form, are refused.
  ASSERT_EQ(minisign({"-S", "-s", temp_ / "studio.key", "-m", manifest}).exitCode, 0);
  // Without -t the tool writes a trusted comment of its own. The signature still holds, so the
  // refusal comes from the comment's wording.
  auto plain = verify(manifest, DocumentKind::GameManifest);
  ASSERT_FALSE(plain);
  EXPECT_THAT(plain.error().text(), HasSubstr("is not a release comment"));
  // Each signing replaces the .minisig file, so verify() sees the newest one. This comment is well
  // formed, which leaves the legacy form (-l) as the reason for the refusal.
  ASSERT_EQ(minisign({"-S", "-l", "-s", temp_ / "studio.key", "-m", manifest, "-t",
                      "vaelmoor-release kind=game-manifest serial=7"})
                .exitCode,
            0);
  auto legacy = verify(manifest, DocumentKind::GameManifest);
  ASSERT_FALSE(legacy);
  EXPECT_THAT(legacy.error().text(), HasSubstr("legacy form"));
}

TEST_F(MinisignInterop, PublisherSignaturesVerifyWithTheMinisignTool) {
  writeFile(temp_ / "game/Vaelmoor", "game");
  writeFile(temp_ / "launcher-exe", "launcher");
  const fs::path out = temp_ / "site";

  const RunResult game = publishGame(out, {"--expires", "30d"});
  ASSERT_EQ(game.exitCode, 0) << game.err;
  // No --expires here, in contrast to the game, so the two runs cover a trusted comment with and
  // without an expiry.
  const RunResult launcher = test::run(
      {publisherPath(), "launcher", "--launcher", temp_ / "launcher-exe", "--version", "0.8.0",
       "--base-url", kHost, "--out", out, "--sign-key", temp_ / "studio.key", "--serial", "12"});
  ASSERT_EQ(launcher.exitCode, 0) << launcher.err;
  EXPECT_THAT(launcher.out,
              HasSubstr("wrote " + (out / "downloads/launcher-manifest.json.minisig").string()));
  EXPECT_THAT(launcher.out, HasSubstr("signed, serial 12\n"));

  const fs::path gameManifest = out / "downloads/version.json";
  const RunResult gameChecked = minisign({"-V", "-p", temp_ / "studio.pub", "-m", gameManifest});
  ASSERT_EQ(gameChecked.exitCode, 0) << gameChecked.err << gameChecked.out;
  // The closing newline makes the expiry the last field on the line. The group catches the serial
  // for the time check below.
  const std::regex gameComment(
      "Trusted comment: vaelmoor-release kind=game-manifest serial=([0-9]+) "
      "expires=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\n");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(gameChecked.out, found, gameComment)) << gameChecked.out;
  // The serial is the time of publishing.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Seconds since 1970 are far below 2^53, so the doubles hold them exactly. The 120 seconds leave
  // room for the runs between publishing and this reading of the clock.
  EXPECT_NEAR(std::stod(found[1]), static_cast<double>(now), 120.0);

  const RunResult launcherChecked =
      minisign({"-V", "-p", temp_ / "studio.pub", "-m", out / "downloads/launcher-manifest.json"});
  ASSERT_EQ(launcherChecked.exitCode, 0) << launcherChecked.err << launcherChecked.out;
  // The newline right after 12 shows that no expiry was added.
  EXPECT_THAT(launcherChecked.out,
              HasSubstr("Trusted comment: vaelmoor-release kind=launcher-manifest serial=12\n"));
  auto comment = verify(out / "downloads/launcher-manifest.json", DocumentKind::LauncherManifest);
  ASSERT_TRUE(comment) << comment.error().text();
}

TEST_F(MinisignInterop, PublishingAgainRaisesTheSerial) {
  writeFile(temp_ / "game/Vaelmoor", "game");
  const fs::path out = temp_ / "site";
  // Far above a serial taken from the clock in seconds, which has about ten digits, so a second
  // run that used the time would go backwards. It must start from the published serial and reach
  // 4000000000001.
  const std::uint64_t farAhead = 4'000'000'000'000;
  ASSERT_EQ(publishGame(out, {"--serial", std::to_string(farAhead)}).exitCode, 0);

  const RunResult again = publishGame(out, {});

  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("signed, serial " + std::to_string(farAhead + 1) + "\n"));
  auto comment = verify(out / "downloads/version.json", DocumentKind::GameManifest);
  ASSERT_TRUE(comment) << comment.error().text();
  EXPECT_EQ(comment->serial, farAhead + 1);

  // Published unsigned afterwards: the old signature goes with the old manifest.
  ASSERT_EQ(test::run({publisherPath(), "game", "--source", temp_ / "game", "--version", "1.0.1",
                       "--base-url", kHost, "--out", out})
                .exitCode,
            0);
  EXPECT_FALSE(fs::exists(out / "downloads/version.json.minisig"));
}

TEST_F(MinisignInterop, BadSigningOptionsPublishNothing) {
  writeFile(temp_ / "game/Vaelmoor", "game");
  writeFile(temp_ / "not-a-key", "untrusted comment: x\nnot a key\n");
  struct Case {
    std::vector<std::string> args;
    // Exit code 1 stands for a key file that cannot be used, 2 for options that are wrong in
    // themselves.
    int exitCode;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"--sign-key", temp_ / "missing.key"}, 1, "cannot read the secret key file"},
      {{"--sign-key", temp_ / "not-a-key"}, 1, "not a minisign secret key file"},
      {{"--sign-key", temp_ / "studio.pub"}, 1, "not a minisign secret key file"},
      {{"--serial", "5"}, 2, "--serial and --expires need --sign-key"},
      {{"--sign-key", temp_ / "studio.key", "--serial", "-5"}, 2, "invalid serial"},
      {{"--sign-key", temp_ / "studio.key", "--expires", "tomorrow"}, 2, "invalid expiry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> argv = {publisherPath(), "game",        "--source",   temp_ / "game",
                                     "--version",     "1.0.0",       "--base-url", kHost,
                                     "--out",         temp_ / "site"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult run = test::run(argv);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_THAT(run.err, HasSubstr(c.error));
    // A manifest here would mean that files were written before the key and the options had been
    // checked. The cases share the output folder, so one left by an earlier case would fail the
    // later ones too.
    EXPECT_FALSE(fs::exists(temp_ / "site" / "downloads" / "version.json"));
  }
}

}  // namespace
}  // namespace vm::tools_test
