#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vaelmoor/product.h>

#include "base/paths.h"
#include "support/test_files.h"

namespace vm::config {

void PrintTo(const Config& c, std::ostream* out) {
  *out << "{" << c.InstallDir << ", " << c.VersionURL << ", " << c.GameExe << ", " << c.AutoUpdate
       << ", " << c.MinimizeToTray << ", " << c.LauncherVersion << "}";
}

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using test::readFile;
using test::writeFile;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = makeTempDir("vaelmoor-config-test-");
    ASSERT_TRUE(made) << made.error().text();
    root_ = *made;
  }
  void TearDown() override { removeAllQuietly(root_); }

  fs::path root_;
};

TEST_F(ConfigTest, FirstStartCreatesTheFileWithTheDefaultsByteForByte) {
  // A folder name with characters that the file must escape.
  const fs::path folder = root_ / "Games <A&B> \"x\\y\"";
  ASSERT_TRUE(fs::create_directory(folder));

  auto loaded = Load(folder);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, Default(folder));
  EXPECT_EQ(loaded->InstallDir, folder.string());

  const std::string expected =
      "{\n"
      "  \"install_dir\": \"" +
      root_.string() +
      "/Games \\u003cA\\u0026B\\u003e \\\"x\\\\y\\\"\",\n"
      "  \"version_url\": \"" +
      std::string(product::kGameManifestURL) +
      "\",\n"
      "  \"game_exe\": \"Vaelmoor.exe\",\n"
      "  \"auto_update\": true,\n"
      "  \"minimize_to_tray\": true,\n"
      "  \"launcher_version\": \"0.1.0\"\n"
      "}";
  const fs::path file = folder / "launcher_config.json";
  EXPECT_EQ(readFile(file), expected);

  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

  // The next start reads the same record back.
  auto again = Load(folder);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *loaded);
}

struct ReadCase {
  const char* name;
  const char* content;
  // Nothing when the file must be refused.
  std::optional<Config> expected;
};

TEST_F(ConfigTest, ReadsWhatTheFileSaysAndNeverRewritesIt) {
  const std::string manifest(product::kGameManifestURL);
  const std::string folder = root_.string();
  const ReadCase cases[] = {
      {"empty object", "{}", Config{folder, manifest, "Vaelmoor.exe", false, false, ""}},
      {"null document", "null", Config{folder, manifest, "Vaelmoor.exe", false, false, ""}},
      {"empty and null texts are filled in",
       R"({"install_dir": "", "version_url": null, "game_exe": "", "launcher_version": ""})",
       Config{folder, manifest, "Vaelmoor.exe", false, false, ""}},
      {"keys in any letter case, unknown keys ignored",
       R"({"INSTALL_DIR": "/games/vm", "Version_Url": "https://cdn.test/v.json",
           "Game_EXE": "bin/game", "Auto_Update": true, "MINIMIZE_TO_TRAY": true,
           "launcher_VERSION": "9.9", "window": {"w": 1}, "extra": 5})",
       Config{"/games/vm", "https://cdn.test/v.json", "bin/game", true, true, "9.9"}},
      {"the exact key wins over another spelling", R"({"game_exe": "a", "GAME_EXE": "b"})",
       Config{folder, manifest, "a", false, false, ""}},
      {"whichever comes first", R"({"GAME_EXE": "b", "game_exe": "a"})",
       Config{folder, manifest, "a", false, false, ""}},
      {"without it the last other spelling counts", R"({"Game_Exe": "b", "GAME_EXE": "c"})",
       Config{folder, manifest, "c", false, false, ""}},
      {"a relative install folder lies in the launcher folder", R"({"install_dir": "Game"})",
       Config{folder + "/Game", manifest, "Vaelmoor.exe", false, false, ""}},
      {"and may climb out of it", R"({"install_dir": "../Shared/./Game/"})",
       Config{root_.parent_path().string() + "/Shared/Game", manifest, "Vaelmoor.exe", false, false,
              ""}},
      {"a backslash belongs to the folder's name", R"({"install_dir": "Games\\old"})",
       Config{folder + "/Games\\old", manifest, "Vaelmoor.exe", false, false, ""}},
      {"an absolute install folder is kept as written", R"({"install_dir": "/games//vm/"})",
       Config{"/games//vm/", manifest, "Vaelmoor.exe", false, false, ""}},
      {"syntax error", R"({"install_dir": "/x",)", std::nullopt},
      {"empty file", "", std::nullopt},
      {"flag given as a string", R"({"install_dir": "/x", "auto_update": "true"})", std::nullopt},
      {"path given as a number", R"({"install_dir": 5})", std::nullopt},
      {"flag given as a number", R"({"MINIMIZE_TO_TRAY": 1})", std::nullopt},
      {"array instead of object", "[]", std::nullopt},
  };
  const fs::path file = root_ / "launcher_config.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(file, c.content);
    auto loaded = Load(root_);
    if (c.expected) {
      ASSERT_TRUE(loaded) << loaded.error().text();
      EXPECT_EQ(*loaded, *c.expected);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_FALSE(loaded.error().text().empty());
    }
    EXPECT_EQ(readFile(file), c.content);
  }
}

TEST_F(ConfigTest, UnreadableFileIsAnErrorAndStaysInPlace) {
  ASSERT_TRUE(fs::create_directory(root_ / "launcher_config.json"));
  auto loaded = Load(root_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(),
            "read " + (root_ / "launcher_config.json").string() + ": is a directory");
  EXPECT_TRUE(fs::is_directory(root_ / "launcher_config.json"));
}

TEST_F(ConfigTest, FailedFirstWriteStillGivesTheDefaults) {
  // A plain file where a folder should be: nothing can be created below it.
  writeFile(root_ / "blocker", "");
  const fs::path folder = root_ / "blocker" / "launcher";
  auto saved = Save(Default(folder), folder);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(), "mkdir " + (root_ / "blocker").string() + ": not a directory");

  // The settings file points into a folder that does not exist: it counts as missing, and its
  // creation fails (also for root, whom permissions would not stop).
  const fs::path file = root_ / "launcher_config.json";
  fs::create_symlink(root_ / "gone" / "launcher_config.json", file);
  auto loaded = Load(root_);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, Default(root_));
  EXPECT_FALSE(fs::exists(root_ / "gone"));
}

TEST_F(ConfigTest, WithoutTheExecutablePathTheWorkingDirectoryAndLocalAppDataServe) {
  const fs::path previous = fs::current_path();
  fs::current_path(root_);
  const char* saved = std::getenv("LOCALAPPDATA");
  const std::optional<std::string> savedValue =
      saved ? std::optional<std::string>(saved) : std::nullopt;

  ::setenv("LOCALAPPDATA", "/data/local/", 1);
  EXPECT_EQ(Default(std::nullopt).InstallDir, "/data/local/Vaelmoor");
  ::setenv("LOCALAPPDATA", "", 1);
  EXPECT_EQ(Default(std::nullopt).InstallDir, ".");

  // The file is written with the default as it stands; the record holds it resolved against
  // the working directory, where the file was found.
  auto loaded = Load(std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->InstallDir, fs::current_path().string());
  ASSERT_TRUE(fs::exists(root_ / "launcher_config.json"));
  EXPECT_THAT(readFile(root_ / "launcher_config.json"), HasSubstr(R"("install_dir": ".",)"));

  if (savedValue) {
    ::setenv("LOCALAPPDATA", savedValue->c_str(), 1);
  } else {
    ::unsetenv("LOCALAPPDATA");
  }
  fs::current_path(previous);
}

TEST(ConfigPaths, AccessorsJoinBelowTheInstallDirectory) {
  Config config = Default(fs::path("/opt/vaelmoor/"));
  config.GameExe = "bin//../Vaelmoor.exe";
  EXPECT_EQ(config.GetUserDataDir(), "/opt/vaelmoor/UserData");
  EXPECT_EQ(config.GetLogsDir(), "/opt/vaelmoor/Logs");
  EXPECT_EQ(config.GetGamePath(), "/opt/vaelmoor/Vaelmoor.exe");
  EXPECT_EQ(config.GetVersionFilePath(), "/opt/vaelmoor/version.txt");

  config.InstallDir = "/home/p/Games\\old";
  EXPECT_EQ(config.GetGamePath(), "/home/p/Games\\old/Vaelmoor.exe");
  EXPECT_EQ(config.GetVersionFilePath(), "/home/p/Games\\old/version.txt");

  config.InstallDir.clear();
  EXPECT_EQ(config.GetVersionFilePath(), "version.txt");
}

TEST(ConfigPaths, LauncherFolderIsTheExecutablesFolder) {
  auto executable = executablePath();
  ASSERT_TRUE(executable);
  EXPECT_EQ(runningLauncherFolder(), executable->parent_path());
}

}  // namespace
}  // namespace vm::config
