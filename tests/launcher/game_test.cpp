#include "launcher/game.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "support/eventually.h"

namespace fs = std::filesystem;

namespace vm::launcher {
namespace {

using test::eventually;

class GameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installDir_ = *makeTempDir("vm-game-test-");
    // A name no other process on the machine carries.
    imageName_ = "Vm Fake Game " + std::to_string(::getpid());
    fs::create_directories(installDir_ / "bin");
    fs::copy_file(FAKE_GAME_PATH, installDir_ / "bin" / imageName_);
    config_.InstallDir = installDir_.string();
    config_.GameExe = "bin/" + imageName_;
  }
  void TearDown() override { removeAllQuietly(installDir_); }

  void setRunTime(int ms) { std::ofstream(installDir_ / "run_ms") << ms; }

  fs::path installDir_;
  std::string imageName_;
  config::Config config_;
};

TEST_F(GameTest, StartsInInstallDirInItsOwnSessionAndIsSeenUntilItEnds) {
  setRunTime(600);
  EXPECT_FALSE(IsGameRunning(config_));
  ASSERT_TRUE(LaunchGame(config_));

  ASSERT_TRUE(eventually([&] { return fs::exists(installDir_ / "started.txt"); }));
  EXPECT_TRUE(IsGameRunning(config_));

  std::ifstream started(installDir_ / "started.txt");
  std::string cwd;
  int argc = 0;
  pid_t sid = 0;
  started >> std::ws;
  std::getline(started, cwd);
  started >> argc >> sid;
  EXPECT_EQ(cwd, installDir_.string());
  EXPECT_EQ(argc, 1) << "the game gets no arguments";
  EXPECT_NE(sid, ::getsid(0)) << "the game must live in a session of its own";

  // Once it ends it is reaped, so the process list no longer shows it.
  EXPECT_TRUE(eventually([&] { return !IsGameRunning(config_); }));
}

TEST_F(GameTest, NameMatchIsExactAndCaseSensitive) {
  setRunTime(3000);
  ASSERT_TRUE(LaunchGame(config_));
  ASSERT_TRUE(eventually([&] { return IsGameRunning(config_); }));

  for (const std::string& other : {std::string("vm fake game ") + std::to_string(::getpid()),
                                   std::string("Vm Fake Game"), std::string("Fake")}) {
    config::Config lookalike = config_;
    lookalike.GameExe = "bin/" + other;
    EXPECT_FALSE(IsGameRunning(lookalike)) << other;
  }
}

TEST_F(GameTest, ReportsAMissingOrUnstartableExecutable) {
  config::Config missing = config_;
  missing.GameExe = "nope/Vaelmoor";
  auto result = LaunchGame(missing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "game executable not found: " + (installDir_ / "nope/Vaelmoor").string());

  std::ofstream(installDir_ / "notes.txt") << "not a program";
  config::Config notAProgram = config_;
  notAProgram.GameExe = "notes.txt";
  result = LaunchGame(notAProgram);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("failed to start game: ")) << result.error().text();
}

}  // namespace
}  // namespace vm::launcher
