/*
 * Checks how the launcher's settings file becomes a Config record, how a record gets back into the
 * file, and which paths and speeds follow from it. Most tests put launcher_config.json into a
 * fresh temporary folder, hand that folder to Load and compare the record as well as the bytes
 * left on disk. A missing file is created from Default, a file that cannot be parsed is refused,
 * and an unusable download setting is dropped with a sentence in IgnoredValues while the load goes
 * on. SaveDownloadSpeedLimit is checked by reading the same file back.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <vaelmoor/product.h>
#include <nlohmann/json.hpp>

#include "base/paths.h"
#include "base/rate_limit.h"
#include "support/test_files.h"

namespace vm::config {

// GoogleTest finds this printer by argument-dependent lookup, so it must stay in the namespace of
// Config and outside the unnamed one. It lets a failed EXPECT_EQ on two records show their field
// values.
void PrintTo(const Config& c, std::ostream* out) {
  *out << "{" << c.InstallDir << ", " << c.VersionURL << ", " << c.GameExe << ", " << c.AutoUpdate
       << ", " << c.MinimizeToTray << ", " << c.LauncherVersion << ", " << c.DownloadSpeedLimitMBps
       << ", " << c.DownloadMirror << "}";
}

namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;
using ::testing::HasSubstr;

// Gives each test an empty folder of its own, so a settings file left by one test can never be
// read by the next.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = makeTempDir("vaelmoor-config-test-");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an unset
    // root_.
    ASSERT_TRUE(made) << made.error().text();
    root_ = *made;
  }
  void TearDown() override { removeAllQuietly(root_); }

  // Plays the launcher's folder in most tests: the place where Load and the save functions look
  // for launcher_config.json.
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
      "  \"launcher_version\": \"0.1.0\",\n"
      "  \"download_speed_limit_mbps\": 0.0,\n"
      "  \"download_mirror\": \"\"\n"
      "}";
  const fs::path file = folder / "launcher_config.json";
  EXPECT_EQ(readFile(file), expected);

  // The umask can only be read by setting it, so it is set to 0 and put back at once. The expected
  // mode follows from it: a mask of 022 leaves 0644, a mask of 077 leaves 0600.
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

// One settings file and the record it must give. A Config listed with six values leaves the speed
// limit and the mirror at the defaults of their members.
struct ReadCase {
  const char* name;
  const char* content;
  // Nothing when the file must be refused.
  std::optional<Config> expected;
};

// Every case overwrites the same file, so the cases do not depend on each other. Load may fill in
// or resolve values in the record, but the text on disk has to stay as written, even when it is
// refused.
TEST_F(ConfigTest, ReadsWhatTheFileSaysAndNeverRewritesIt) {
  const std::string manifest(product::kGameManifestURL);
  const std::string folder = root_.string();
  // Only the install folder, the manifest URL and the executable name are filled in when absent or
  // empty. A missing flag reads as false although Default has true, and a missing launcher_version
  // stays empty although Default has 0.1.0. Resolving a relative install folder also normalizes
  // it: "../Shared/./Game/" loses its dot and its last slash, whereas the absolute "/games//vm/"
  // keeps its double slash.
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
      // Past what a double holds: the reader refuses such a number wherever it stands.
      {"a number too large for any key", R"({"download_speed_limit_mbps": 1e999})", std::nullopt},
  };
  const fs::path file = root_ / "launcher_config.json";
  for (const auto& c : cases) {
    // Adds the case's name to any failure below, since all cases share the same assertion lines. A
    // failed ASSERT ends the whole test, so later cases then do not run.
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
  // A directory under the file's name exists but cannot be read as a file, and this holds for root
  // too, unlike a file without read permission. Load must not take it for a missing file and try
  // to create the defaults.
  ASSERT_TRUE(fs::create_directory(root_ / "launcher_config.json"));
  auto loaded = Load(root_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(),
            "read " + (root_ / "launcher_config.json").string() + ": is a directory");
  EXPECT_TRUE(fs::is_directory(root_ / "launcher_config.json"));
}

// Covers both sides of a failed write: Save reports it to its caller, while Load, which only
// wanted to create the missing file, still returns the defaults.
TEST_F(ConfigTest, FailedFirstWriteStillGivesTheDefaults) {
  // A plain file where a folder should be: nothing can be created below it.
  writeFile(root_ / "blocker", "");
  const fs::path folder = root_ / "blocker" / "launcher";
  auto saved = Save(Default(folder), folder);
  ASSERT_FALSE(saved);
  // The error names the blocker, the first part of the path that is no folder, and not the deeper
  // folder that was asked for.
  EXPECT_EQ(saved.error().text(), "mkdir " + (root_ / "blocker").string() + ": not a directory");

  // The settings file points into a folder that does not exist: it counts as missing, and its
  // creation fails (also for root, whom permissions would not stop).
  const fs::path file = root_ / "launcher_config.json";
  fs::create_symlink(root_ / "gone" / "launcher_config.json", file);
  auto loaded = Load(root_);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, Default(root_));
  // Writing through the link must not create the folder it points to.
  EXPECT_FALSE(fs::exists(root_ / "gone"));
}

// Passes no launcher folder, so the result depends on the working directory and the environment.
// Both belong to the whole process and are put back at the end for the tests that follow.
TEST_F(ConfigTest, WithoutTheExecutablePathTheWorkingDirectoryAndLocalAppDataServe) {
  const fs::path previous = fs::current_path();
  fs::current_path(root_);
  const char* saved = std::getenv("LOCALAPPDATA");
  // Copied into a string because the pointer from getenv may become invalid with the setenv calls
  // below. An empty optional keeps "was not set" apart from "was set to an empty text".
  const std::optional<std::string> savedValue =
      saved ? std::optional<std::string>(saved) : std::nullopt;

  ::setenv("LOCALAPPDATA", "/data/local/", 1);
  // The slash at the end of the variable must not be doubled in the result.
  EXPECT_EQ(Default(std::nullopt).InstallDir, "/data/local/Vaelmoor");
  ::setenv("LOCALAPPDATA", "", 1);
  // An empty variable counts like a missing one, which leaves the working directory, written as a
  // dot.
  EXPECT_EQ(Default(std::nullopt).InstallDir, ".");

  // The file is written with the default as it stands; the record holds it resolved against
  // the working directory, where the file was found.
  auto loaded = Load(std::nullopt);
  ASSERT_TRUE(loaded) << loaded.error().text();
  // Compared with current_path() and not with root_, because the system reports the working
  // directory with symbolic links resolved, and the temporary path may contain some.
  EXPECT_EQ(loaded->InstallDir, fs::current_path().string());
  ASSERT_TRUE(fs::exists(root_ / "launcher_config.json"));
  // The closing quote and the comma belong to the searched text, so a longer path that merely
  // begins with a dot would not match.
  EXPECT_THAT(readFile(root_ / "launcher_config.json"), HasSubstr(R"("install_dir": ".",)"));

  if (savedValue) {
    ::setenv("LOCALAPPDATA", savedValue->c_str(), 1);
  } else {
    ::unsetenv("LOCALAPPDATA");
  }
  // Has to happen before TearDown deletes root_, or the process would be left in a folder that no
  // longer exists.
  fs::current_path(previous);
}

// One set of download members, the limit and mirror that must come out of it, and the start of
// each sentence expected in IgnoredValues.
struct DownloadSettingsCase {
  const char* name;
  const char* members;  // the object's members besides the install folder
  double limit;
  std::string mirror;
  // What the ignored values' sentences must hold, in order; empty when nothing is ignored.
  std::vector<std::string> ignored;
};

// Unlike a wrongly typed flag or path, which fails the whole load, a bad limit or mirror falls
// back to 0 or an empty text and adds one sentence.
TEST_F(ConfigTest, DownloadSettingsTakeUsableValuesAndIgnoreTheRestWithoutFailingTheLoad) {
  const std::string limitIgnored = "Ignored download_speed_limit_mbps ";
  const std::string mirrorIgnored = "Ignored download_mirror ";
  // The expected beginnings include the rejected value in its JSON form: the text "5" appears with
  // its quotes, the flag as true. The blank after a value makes sure it ends there, so "-5 " would
  // not match -50. In the last case the mirror stands first in the file, yet the sentence about
  // the limit must come first.
  const DownloadSettingsCase cases[] = {
      {"an older file without either key", "", 0, "", {}},
      {"null means not set",
       R"("download_speed_limit_mbps": null, "download_mirror": null)",
       0,
       "",
       {}},
      {"a whole number", R"("download_speed_limit_mbps": 5)", 5, "", {}},
      {"a fraction", R"("download_speed_limit_mbps": 0.25)", 0.25, "", {}},
      {"zero is no limit", R"("download_speed_limit_mbps": 0)", 0, "", {}},
      {"by the key rule, in any letter case", R"("Download_Speed_Limit_MBps": 12.5)", 12.5, "", {}},
      {"negative", R"("download_speed_limit_mbps": -5)", 0, "", {limitIgnored + "-5 "}},
      {"a text", R"("download_speed_limit_mbps": "5")", 0, "", {limitIgnored + "\"5\" "}},
      {"a flag", R"("download_speed_limit_mbps": true)", 0, "", {limitIgnored + "true "}},
      {"an object", R"("download_speed_limit_mbps": {"mbps": 5})", 0, "", {limitIgnored}},
      {"https mirror",
       R"("download_mirror": "https://mirror.example.net/vm/Vaelmoor.zip?k=1")",
       0,
       "https://mirror.example.net/vm/Vaelmoor.zip?k=1",
       {}},
      {"http mirror, scheme in capitals",
       R"("download_mirror": "HTTP://10.0.0.2:8080/p.zip")",
       0,
       "HTTP://10.0.0.2:8080/p.zip",
       {}},
      {"an empty mirror is none", R"("download_mirror": "")", 0, "", {}},
      {"a relative mirror",
       R"("download_mirror": "/downloads/p.zip")",
       0,
       "",
       {mirrorIgnored + "\"/downloads/p.zip\""}},
      {"another scheme",
       R"("download_mirror": "ftp://mirror.example.net/p.zip")",
       0,
       "",
       {mirrorIgnored}},
      {"a file address", R"("download_mirror": "file:///srv/p.zip")", 0, "", {mirrorIgnored}},
      {"no host", R"("download_mirror": "https:///p.zip")", 0, "", {mirrorIgnored}},
      {"white space inside",
       R"("download_mirror": "https://mirror.example.net/a b.zip")",
       0,
       "",
       {mirrorIgnored}},
      {"a line break inside",
       R"("download_mirror": "https://a.example/p.zip\nhttps://b")",
       0,
       "",
       {mirrorIgnored}},
      {"a number as mirror", R"("download_mirror": 7)", 0, "", {mirrorIgnored + "7 "}},
      {"both bad: two sentences, the limit first",
       R"("download_mirror": "mirror", "download_speed_limit_mbps": -1)",
       0,
       "",
       {limitIgnored + "-1 ", mirrorIgnored + "\"mirror\" "}},
  };
  const fs::path file = root_ / "launcher_config.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comma is added only when members follow, as JSON allows none before the closing brace.
    // An empty entry gives {"install_dir": "/games/vm"}.
    const std::string members = *c.members ? std::string(", ") + c.members : "";
    const std::string content = R"({"install_dir": "/games/vm")" + members + "}";
    writeFile(file, content);
    // New for each case, so the count below holds only this load's sentences.
    IgnoredValues ignored;
    auto loaded = Load(root_, ignored);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->DownloadSpeedLimitMBps, c.limit);
    EXPECT_EQ(loaded->DownloadMirror, c.mirror);
    EXPECT_EQ(loaded->InstallDir, "/games/vm") << "the other settings are read as ever";
    // Must be fatal: the loop below indexes c.ignored by the size of the other list.
    ASSERT_EQ(ignored.size(), c.ignored.size()) << ::testing::PrintToString(ignored);
    for (std::size_t i = 0; i < ignored.size(); ++i) {
      EXPECT_THAT(ignored[i], ::testing::StartsWith(c.ignored[i]));
    }
    EXPECT_EQ(readFile(file), content);
  }
}

// A mirror of 500 characters must not fill the message: the whole sentence stays under 250
// characters, and the dots mark where the value was cut.
TEST_F(ConfigTest, AnIgnoredValueIsShownShortened) {
  const std::string longText(500, 'x');
  writeFile(root_ / "launcher_config.json", R"({"download_mirror": ")" + longText + R"("})");
  IgnoredValues ignored;
  ASSERT_TRUE(Load(root_, ignored));
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_LT(ignored[0].size(), 250u);
  EXPECT_THAT(ignored[0], HasSubstr("xxx..."));
}

TEST_F(ConfigTest, SavingTheSpeedLimitChangesThatMemberAlone) {
  const fs::path file = root_ / "launcher_config.json";
  // Written by hand: own order and spacing, an unknown member, the key in another spelling.
  writeFile(file, R"({"version_url": "https://cdn.test/v.json", "window": {"w": 1},
    "DOWNLOAD_SPEED_LIMIT_MBPS": 3, "install_dir": "Game", "download_mirror": "https://m.test/p.zip"})");

  ASSERT_TRUE(SaveDownloadSpeedLimit(7.5, root_));
  const nlohmann::ordered_json written = nlohmann::ordered_json::parse(readFile(file));
  // Comparing ordered_json values takes the order of members into account, though not the spacing.
  // The capitalized key disappears from its third place and the exact key is appended at the end,
  // so the file never holds the limit in two spellings.
  EXPECT_EQ(written, nlohmann::ordered_json::parse(R"({"version_url": "https://cdn.test/v.json",
    "window": {"w": 1}, "install_dir": "Game", "download_mirror": "https://m.test/p.zip",
    "download_speed_limit_mbps": 7.5})"));
  // No partial file may remain beside the finished one.
  EXPECT_FALSE(fs::exists(root_ / "launcher_config.json.partial"));

  auto loaded = Load(root_);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->DownloadSpeedLimitMBps, 7.5);
  EXPECT_EQ(loaded->InstallDir, (root_ / "Game").string()) << "still relative in the file";
  EXPECT_EQ(loaded->DownloadMirror, "https://m.test/p.zip");

  // Zero is a valid value to save and means no limit, so it must replace the 7.5.
  ASSERT_TRUE(SaveDownloadSpeedLimit(0, root_));
  EXPECT_EQ(Load(root_)->DownloadSpeedLimitMBps, 0);

  // Without a file: the defaults with the limit.
  fs::remove(file);
  ASSERT_TRUE(SaveDownloadSpeedLimit(2, root_));
  Config expected = Default(root_);
  expected.DownloadSpeedLimitMBps = 2;
  EXPECT_EQ(*Load(root_), expected);
}

// A file that cannot be read as a JSON object gives no members to keep, so saving must fail and
// leave the text for the user to repair.
TEST_F(ConfigTest, SavingTheSpeedLimitLeavesAnUnusableFileAsItIs) {
  const fs::path file = root_ / "launcher_config.json";
  // The first content breaks off in the middle; the other two are valid JSON, but an array and a
  // string have no members to set.
  for (const char* content : {R"({"install_dir": )", "[1, 2]", "\"text\""}) {
    SCOPED_TRACE(content);
    writeFile(file, content);
    auto saved = SaveDownloadSpeedLimit(5, root_);
    ASSERT_FALSE(saved);
    EXPECT_THAT(saved.error().text(), HasSubstr("cannot save the download speed limit: "));
    EXPECT_EQ(readFile(file), content);
  }

  writeFile(file, "{}");
  // Leaves the file at mode 0400 in a folder that is still writable. A rename over it would
  // succeed there, so the save has to respect the file's own permission.
  fs::permissions(file, fs::perms::owner_read);
  auto saved = SaveDownloadSpeedLimit(5, root_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(),
            "cannot save the download speed limit: " + file.string() + " is not writable");
  EXPECT_EQ(readFile(file), "{}");

  // JSON has no number for infinity or NaN, and a negative limit would only be ignored by the next
  // load.
  for (const double refused :
       {-1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_FALSE(SaveDownloadSpeedLimit(refused, root_)) << refused;
  }
}

TEST(SpeedLimit, MegabytesPerSecondBecomeWholeBytesPerSecond) {
  // A megabyte counts as 1048576 bytes, and the product is rounded to the nearest byte: 0.1 gives
  // 104857.6 and so 104858. For 1e-9 the product is about 0.001, which would round to 0 and lift
  // the limit, so 1 is expected. Negative values give 0, and huge ones stop at half the largest
  // 64-bit value.
  const std::pair<double, std::int64_t> cases[] = {
      {0, 0},
      {-3, 0},
      {5, 5'242'880},
      {0.1, 104'858},
      {12.3456789, 12'945'383},
      // A positive limit never rounds to "no limit".
      {1e-9, 1},
      // Far past any line: it never binds, and the product never overflows.
      {1e300, std::numeric_limits<std::int64_t>::max() / 2},
  };
  for (const auto& [megabytes, bytes] : cases) {
    EXPECT_EQ(http::bytesPerSecondOf(megabytes), bytes) << megabytes;
  }
}

TEST(ConfigPaths, AccessorsJoinBelowTheInstallDirectory) {
  Config config = Default(fs::path("/opt/vaelmoor/"));
  // The path is normalized as text: "bin//.." cancels out without any bin folder on disk, and the
  // slash at the end of the install folder is not doubled.
  config.GameExe = "bin//../Vaelmoor.exe";
  EXPECT_EQ(config.GetUserDataDir(), "/opt/vaelmoor/UserData");
  EXPECT_EQ(config.GetLogsDir(), "/opt/vaelmoor/Logs");
  EXPECT_EQ(config.GetGamePath(), "/opt/vaelmoor/Vaelmoor.exe");
  EXPECT_EQ(config.GetVersionFilePath(), "/opt/vaelmoor/version.txt");

  // A backslash is an ordinary character in a folder name here, so it is neither turned into a
  // slash nor treated as a separator.
  config.InstallDir = "/home/p/Games\\old";
  EXPECT_EQ(config.GetGamePath(), "/home/p/Games\\old/Vaelmoor.exe");
  EXPECT_EQ(config.GetVersionFilePath(), "/home/p/Games\\old/version.txt");

  // An empty install folder has to give a relative name; "/version.txt" would point to the root of
  // the file system.
  config.InstallDir.clear();
  EXPECT_EQ(config.GetVersionFilePath(), "version.txt");
}

// The running executable is the test program itself, so the folder that holds it is the expected
// answer.
TEST(ConfigPaths, LauncherFolderIsTheExecutablesFolder) {
  auto executable = executablePath();
  ASSERT_TRUE(executable);
  EXPECT_EQ(runningLauncherFolder(), executable->parent_path());
}

}  // namespace
}  // namespace vm::config
