/*
 * Starts a copy of the fake game through LaunchGame and follows it with IsGameRunning until it
 * ends. The two sides talk through files in the game's working directory: the test writes run_ms
 * before the launch, and the game reports how it was started in started.txt. Further tests cover
 * similar names, executables that cannot start, and an install folder given relative to the
 * launcher's.
 */
#include "launcher/game.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "config/config.h"
#include "support/eventually.h"

namespace fs = std::filesystem;

namespace vm::launcher {
namespace {

using test::eventually;

// Installs the fake game under a name of its own for each test process and points config_ at it.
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
  // Linux lets a running program's file be deleted, so this works even while a copy of the game is
  // still asleep.
  void TearDown() override { removeAllQuietly(installDir_); }

  // The game reads this file once, at its start, so call this before LaunchGame. The stream is a
  // temporary and closes at the end of the statement, so the number is on disk by then.
  void setRunTime(int ms) { std::ofstream(installDir_ / "run_ms") << ms; }

  fs::path installDir_;
  std::string imageName_;
  config::Config config_;
};

TEST_F(GameTest, StartsInInstallDirInItsOwnSessionAndIsSeenUntilItEnds) {
  setRunTime(600);
  // As the launcher does for itself; the game must not inherit it.
  ::signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(IsGameRunning(config_));
  ASSERT_TRUE(LaunchGame(config_));

  // The game renames its finished record to this name, so once it exists it can be read whole.
  ASSERT_TRUE(eventually([&] { return fs::exists(installDir_ / "started.txt"); }));
  EXPECT_TRUE(IsGameRunning(config_));

  std::ifstream started(installDir_ / "started.txt");
  std::string cwd;
  int argc = 0;
  pid_t sid = 0;
  std::string brokenPipe;
  started >> std::ws;
  // Read as a line because a path may contain blanks, at which >> would stop.
  std::getline(started, cwd);
  started >> argc >> sid >> brokenPipe;
  EXPECT_EQ(cwd, installDir_.string());
  EXPECT_EQ(argc, 1) << "the game gets no arguments";
  EXPECT_NE(sid, ::getsid(0)) << "the game must live in a session of its own";
  EXPECT_EQ(brokenPipe, "default") << "SIGPIPE as a program started from a desktop has it";

  // Once it ends it is reaped, so the process list no longer shows it.
  EXPECT_TRUE(eventually([&] { return !IsGameRunning(config_); }));
}

TEST_F(GameTest, NameMatchIsExactAndCaseSensitive) {
  // Long enough to outlast the checks below: a "not running" answer proves something only while
  // the real game runs.
  setRunTime(3000);
  ASSERT_TRUE(LaunchGame(config_));
  ASSERT_TRUE(eventually([&] { return IsGameRunning(config_); }));

  // The same name in lower case, the name without its number, and a single word from its middle.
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

  // This file exists, so the check for a missing executable passes and the failure has to come
  // from the start itself.
  std::ofstream(installDir_ / "notes.txt") << "not a program";
  config::Config notAProgram = config_;
  notAProgram.GameExe = "notes.txt";
  result = LaunchGame(notAProgram);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("failed to start game: ")) << result.error().text();
}

// The settings file names the install folder relative to the launcher's folder, and the player
// starts the launcher from there: the game must start from that one folder, not from a folder
// of the same name below it.
TEST_F(GameTest, RelativeInstallFolderFromTheSettingsStartsTheGameInsideIt) {
  const fs::path launcherFolder = installDir_;
  const fs::path gameFolder = launcherFolder / "Game";
  fs::create_directories(gameFolder);
  fs::copy_file(FAKE_GAME_PATH, gameFolder / imageName_);
  // Placed in the game's folder, since that is the working directory it must get.
  std::ofstream(gameFolder / "run_ms") << 600;
  std::ofstream(launcherFolder / "launcher_config.json")
      << R"({"install_dir": "Game", "game_exe": ")" << imageName_ << R"("})";
  const fs::path previousDir = fs::current_path();
  // With this working directory a path left as "Game" could be applied twice, once for the folder
  // change and once for the program, and end up in Game/Game.
  fs::current_path(launcherFolder);

  auto config = config::Load(launcherFolder);
  ASSERT_TRUE(config) << config.error().text();
  const auto launched = LaunchGame(*config);
  // The old directory is restored before the launch result is checked, because a failed ASSERT
  // would leave the test at once.
  fs::current_path(previousDir);

  ASSERT_TRUE(launched) << launched.error().text();
  const fs::path started = gameFolder / "started.txt";
  ASSERT_TRUE(eventually([&] { return fs::exists(started) && fs::file_size(started) > 0; }));
  EXPECT_TRUE(IsGameRunning(*config));
  std::ifstream startedIn(started);
  std::string cwd;
  std::getline(startedIn, cwd);
  EXPECT_EQ(cwd, gameFolder.string());
  EXPECT_TRUE(eventually([&] { return !IsGameRunning(*config); }));
}

}  // namespace
}  // namespace vm::launcher
