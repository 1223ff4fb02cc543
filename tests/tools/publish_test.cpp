// The publisher, run as a program the way a studio's release script runs it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/zip.h"
#include "tool_runner.h"

namespace vm::tools_test {
namespace {

// Runs the publisher program on small made-up games and launchers, then opens what it wrote: the
// zip package, the JSON manifest and the release notes page. makeGameFolder builds the input,
// publishGame runs the game command with its required options, and readJson and keysOf read a
// manifest without losing its key order. The tests check that output repeats byte for byte, that
// manifest, package and source folder agree, and that bad input ends in a clear error with nothing
// published. This address is the base from which the expected links are built.
constexpr const char* kHost = "https://127.0.0.1:8443";

// A game folder with what real releases hold: nested folders, an executable, a private file, an
// empty file, a name outside ASCII and a symlink to another file of the game.
void makeGameFolder(const fs::path& game) {
  const auto plain = fs::perms(0644);
  writeFile(game / "Vaelmoor", "#!/bin/sh\necho game\n", fs::perms(0755));
  writeFile(game / "data/release.txt", "1.0.0\n", plain);
  // 100003 bytes, mostly one repeated letter; the different ending makes a copy cut short differ
  // in content as well as in size.
  writeFile(game / "data/levels/level-01.map", std::string(100000, 'x') + "end", plain);
  writeFile(game / "data/empty.bin", "", plain);
  // The narrower mode shows whether a file's own permissions reach the package.
  writeFile(game / "saves/.keep-private", "secret", fs::perms(0600));
  writeFile(game / "données/carte é.txt", "accents", plain);
  // Holds no file, so it must leave no trace in the manifest or the package.
  fs::create_directories(game / "emptyfolder");
  // The target is relative, so the link still works inside a copy of the folder.
  fs::create_symlink("data/release.txt", game / "release-link.txt");
}

// Runs the game command with its required options and puts the extra arguments last. It judges
// nothing itself: the caller must check the exit code, and can print err when it is not the one
// expected.
RunResult publishGame(const fs::path& source, const fs::path& out, const std::string& version,
                      std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {publisherPath(), "game",       "--source", source,  "--version",
                                   version,         "--base-url", kHost,      "--out", out};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return test::run(argv);
}

// ordered_json keeps keys as they stand in the file, where plain json would sort them and hide a
// changed order. Malformed text makes parse throw, which fails the test.
nlohmann::ordered_json readJson(const fs::path& path) {
  return nlohmann::ordered_json::parse(readFile(path));
}

// Returns the keys in document order, so comparing with a list checks names, completeness and
// order in one step.
std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Midnight on 1 January 1980 in local time, the earliest moment a zip entry's date can hold.
// tm_year counts from 1900, hence 80, and the zeroed month means January. Zip times carry no zone,
// so the value is built with mktime; isdst -1 lets the library decide about summer time.
std::time_t fixedZipTime() {
  std::tm moment{};
  moment.tm_year = 80;
  moment.tm_mday = 1;
  moment.tm_isdst = -1;
  return std::mktime(&moment);
}

TEST(Publisher, SameGameGivesSameBytesWhateverTheFileTimes) {
  TempFolder temp;
  makeGameFolder(temp / "game");
  ASSERT_EQ(publishGame(temp / "game", temp / "first", "1.0.0").exitCode, 0);

  // A copy with other timestamps, published twice over the same output folder.
  fs::copy(temp / "game", temp / "copy",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // Moves the times about 1000 hours back. Links are skipped because last_write_time follows them
  // to their target, which the loop visits as a file of its own.
  for (const auto& entry : fs::recursive_directory_iterator(temp / "copy")) {
    if (!entry.is_symlink())
      fs::last_write_time(entry.path(),
                          fs::file_time_type::clock::now() - std::chrono::hours(1000));
  }
  ASSERT_EQ(publishGame(temp / "copy", temp / "second", "1.0.0").exitCode, 0);
  // The second run meets its own earlier output and must replace it without complaint.
  const RunResult again = publishGame(temp / "copy", temp / "second", "1.0.0");
  ASSERT_EQ(again.exitCode, 0) << again.err;

  const auto first = readTree(temp / "first");
  const auto second = readTree(temp / "second");
  // The package, the manifest and the release notes page.
  EXPECT_EQ(first.size(), 3u);
  // With equal counts, finding each path of the first tree in the second proves that both hold the
  // same paths.
  ASSERT_EQ(first.size(), second.size());
  for (const auto& [path, bytes] : first) {
    ASSERT_TRUE(second.contains(path)) << path;
    EXPECT_TRUE(bytes == second.at(path)) << path << " differs between the two publications";
  }
}

TEST(Publisher, GameManifestDescribesThePackageExactly) {
  TempFolder temp;
  makeGameFolder(temp / "game");
  const RunResult run = publishGame(
      temp / "game", temp / "site", "1.0.0",
      {"--build-number", "42", "--release-date", "2024-03-15", "--required-min-launcher", "0.7.0"});
  ASSERT_EQ(run.exitCode, 0) << run.err;

  const fs::path package = temp / "site/downloads/game/Vaelmoor-1.0.0.zip";
  const auto manifest = readJson(temp / "site/downloads/version.json");
  // The full list in order, so an added key fails too. No mirror was given, and mirror_urls must
  // then be absent rather than empty.
  EXPECT_EQ(keysOf(manifest),
            (std::vector<std::string>{
                "version", "build_number", "required_min_version", "required_min_launcher",
                "release_date", "total_size_bytes", "download_url", "sha256", "package_size_bytes",
                "changelog_url", "maintenance_mode", "maintenance_message", "files"}));
  EXPECT_EQ(manifest["version"], "1.0.0");
  EXPECT_EQ(manifest["build_number"], 42);
  // The option was not given, and the key is still written with an empty text.
  EXPECT_EQ(manifest["required_min_version"], "");
  EXPECT_EQ(manifest["required_min_launcher"], "0.7.0");
  EXPECT_EQ(manifest["release_date"], "2024-03-15");
  EXPECT_EQ(manifest["download_url"], std::string(kHost) + "/downloads/game/Vaelmoor-1.0.0.zip");
  EXPECT_EQ(manifest["changelog_url"],
            std::string(kHost) + "/downloads/changelogs/game-v1.0.0.html");
  EXPECT_EQ(manifest["maintenance_mode"], false);
  EXPECT_EQ(manifest["maintenance_message"], "");
  EXPECT_EQ(manifest["sha256"], sha256Hex(readFile(package)));
  EXPECT_EQ(manifest["package_size_bytes"], fs::file_size(package));
  // The package ends in its end record, without a comment, and the report names the size of the
  // directory it points to, which a launcher reads first to fetch changed files alone.
  const std::string bytes = readFile(package);
  // An end record without a comment is exactly 22 bytes. If a comment followed it, the last 22
  // bytes would not begin with the signature checked next.
  const std::string end = bytes.substr(bytes.size() - 22);
  ASSERT_EQ(end.substr(0, 4), std::string("PK\x05\x06", 4));
  std::uint32_t directorySize = 0;
  // Bytes 12 to 15 hold the directory size, lowest byte first. The loop runs from i = 3 down to 0,
  // so the highest byte goes in first: 34 12 00 00 becomes 0x1234. The unsigned cast keeps a byte
  // above 0x7f from spreading its sign over the result.
  for (std::size_t i = 4; i-- > 0;)
    directorySize = (directorySize << 8) | static_cast<unsigned char>(end[12 + i]);
  EXPECT_NE(run.out.find(fmt::format("package central directory {} bytes\n", directorySize)),
            std::string::npos)
      << run.out;

  // Every file once, "/" between parts, byte order; digests and sizes hold for the game folder
  // and for the package's members alike; the symlink became the file it points to.
  const std::vector<std::string> expectedPaths = {
      "Vaelmoor",           "data/empty.bin",      "data/levels/level-01.map",
      "data/release.txt",   "données/carte é.txt", "release-link.txt",
      "saves/.keep-private"};
  // Byte order puts the capital V before the lower-case d, and "data/" before "données" because a
  // precedes o. Members are matched to manifest entries by index, so the package must keep the
  // same order.
  const auto members = readZip(package);
  ASSERT_EQ(manifest["files"].size(), expectedPaths.size());
  ASSERT_EQ(members.size(), expectedPaths.size());
  std::int64_t total = 0;
  for (std::size_t i = 0; i < expectedPaths.size(); ++i) {
    const auto& entry = manifest["files"][i];
    SCOPED_TRACE(expectedPaths[i]);
    EXPECT_EQ(keysOf(entry), (std::vector<std::string>{"path", "sha256", "bytes"}));
    EXPECT_EQ(entry["path"], expectedPaths[i]);
    EXPECT_EQ(members[i].name, expectedPaths[i]);
    // Reading follows the symlink, so release-link.txt is compared with the content of
    // data/release.txt.
    const std::string onDisk = readFile(temp / "game" / expectedPaths[i]);
    EXPECT_EQ(entry["sha256"], sha256Hex(onDisk));
    EXPECT_TRUE(members[i].bytes == onDisk);
    EXPECT_EQ(entry["bytes"], onDisk.size());
    // Adds unpacked sizes. The link counts as a full file, so the 6 bytes of release.txt go in
    // twice.
    total += static_cast<std::int64_t>(onDisk.size());

    // Method 8 is deflate, expected even for the empty file.
    EXPECT_EQ(members[i].method, 8u);
    EXPECT_EQ(members[i].madeBy, 3u);  // Unix
    // Regular file for the former symlink too; a link entry would carry S_IFLNK here.
    EXPECT_EQ(members[i].fileType, static_cast<unsigned>(S_IFREG));
    // One fixed time for the members is what lets copies with different file times give the same
    // package.
    EXPECT_EQ(members[i].modified, fixedZipTime());
    // Extra fields often carry times or user ids, which would make packages differ between
    // machines.
    EXPECT_EQ(members[i].extraFields, 0);
  }
  EXPECT_EQ(manifest["total_size_bytes"], total);
  // The indexes follow expectedPaths: 0 is the executable, 3 is data/release.txt and 6 is the
  // private file. The source modes must survive in the package.
  EXPECT_EQ(members[0].mode, 0755u);
  EXPECT_EQ(members[3].mode, 0644u);
  EXPECT_EQ(members[6].mode, 0600u);

  // Published files are readable by any web server's user.
  for (const char* file : {"downloads/version.json", "downloads/game/Vaelmoor-1.0.0.zip",
                           "downloads/changelogs/game-v1.0.0.html"}) {
    // These are the modes of the published files themselves; the private file keeps its 0600 only
    // inside the package.
    EXPECT_EQ(fs::status(temp / "site" / file).permissions() & fs::perms::mask, fs::perms(0644))
        << file;
  }
  EXPECT_EQ(readTree(temp / "site").size(), 3u) << "no partial files stay behind";
}

TEST(Publisher, PackageUnpacksWithTheLaunchersOwnExtractionIntoTheListedFiles) {
  TempFolder temp;
  makeGameFolder(temp / "game");
  ASSERT_EQ(publishGame(temp / "game", temp / "site", "1.0.0").exitCode, 0);
  // Unpacks with the zip code from base instead of readZip, so the package is tried by a second
  // reader that also writes files.
  ASSERT_TRUE(
      vm::zip::extractAll(temp / "site/downloads/game/Vaelmoor-1.0.0.zip", temp / "install"));

  const auto manifest = readJson(temp / "site/downloads/version.json");
  const auto installed = readTree(temp / "install");
  // Equal counts together with the lookup below rule out unlisted files in the install folder.
  EXPECT_EQ(installed.size(), manifest["files"].size());
  for (const auto& entry : manifest["files"]) {
    const std::string path = entry["path"];
    SCOPED_TRACE(path);
    ASSERT_TRUE(installed.contains(path));
    EXPECT_EQ(sha256Hex(installed.at(path)), entry["sha256"]);
    // status follows links, so for release-link.txt the installed plain file must have the mode of
    // the file the link leads to.
    EXPECT_EQ(fs::status(temp / "install" / path).permissions(),
              fs::status(temp / "game" / path).permissions());
  }
}

TEST(Publisher, MaintenanceDefaultsAndAddressEncoding) {
  TempFolder temp;
  writeFile(temp / "game/Vaelmoor", "game");
  // The version holds a space and a plus sign, which are allowed in a file name but must be
  // escaped in an address.
  ASSERT_EQ(
      publishGame(temp / "game", temp / "site", "2.0 beta+1", {"--maintenance", "Back at 18:00"})
          .exitCode,
      0);
  const auto manifest = readJson(temp / "site/downloads/version.json");
  // One option sets both values: giving a message turns maintenance on.
  EXPECT_EQ(manifest["maintenance_mode"], true);
  EXPECT_EQ(manifest["maintenance_message"], "Back at 18:00");
  // Without the option the date is a constant and not today's, so publishing later still gives the
  // same bytes.
  EXPECT_EQ(manifest["release_date"], "1980-01-01");
  EXPECT_EQ(manifest["build_number"], 1);
  // The space becomes %20 and the plus becomes %2B, while the file on disk, checked below, keeps
  // the version as typed.
  EXPECT_EQ(manifest["download_url"],
            std::string(kHost) + "/downloads/game/Vaelmoor-2.0%20beta%2B1.zip");
  EXPECT_TRUE(fs::exists(temp / "site/downloads/game/Vaelmoor-2.0 beta+1.zip"));

  // A trailing slash on the host is not doubled.
  ASSERT_EQ(test::run({publisherPath(), "game", "--source", temp / "game", "--version", "3",
                       "--base-url=http://localhost:8080/", "--out", temp / "other"})
                .exitCode,
            0);
  // The base address ends in a slash and the path begins with one, yet only one may stand between
  // them. The run above also passes the option in its --name=value form.
  EXPECT_EQ(readJson(temp / "other/downloads/version.json")["download_url"],
            "http://localhost:8080/downloads/game/Vaelmoor-3.zip");
}

TEST(Publisher, MirrorsFollowThePackageAddressInTheOrderGiven) {
  TempFolder temp;
  writeFile(temp / "game/Vaelmoor", "game");
  const std::string cdn = "https://cdn.example.net/vm/downloads/game/Vaelmoor-1.0.0.zip";
  // Has an equals sign and an escape of its own. Passed as --mirror=address, it must be split at
  // the first equals sign only and must not be escaped again.
  const std::string second = "http://10.1.2.3:8080/Vaelmoor-1.0.0.zip?token=a%20b";
  const RunResult run =
      publishGame(temp / "game", temp / "site", "1.0.0", {"--mirror", cdn, "--mirror=" + second});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto manifest = readJson(temp / "site/downloads/version.json");
  const std::vector<std::string> keys = keysOf(manifest);
  const auto address = std::find(keys.begin(), keys.end(), "download_url");
  ASSERT_NE(address, keys.end());
  // Makes sure a key follows, since reading past the last one would be undefined.
  ASSERT_NE(address + 1, keys.end());
  EXPECT_EQ(*(address + 1), "mirror_urls");
  // Both addresses exactly as given and in that order, whichever way the option was spelled.
  EXPECT_EQ(manifest["mirror_urls"], nlohmann::ordered_json::array({cdn, second}));

  // The launcher's manifest has no mirrors: the option is not one of its own.
  const RunResult launcher =
      test::run({publisherPath(), "launcher", "--launcher", temp / "game/Vaelmoor", "--version",
                 "0.8.0", "--base-url", kHost, "--out", temp / "other", "--mirror", cdn});
  // 2 is the exit code of a bad command line, so the option is refused before anything is
  // published.
  EXPECT_EQ(launcher.exitCode, 2);
  EXPECT_NE(launcher.err.find("unknown option --mirror"), std::string::npos) << launcher.err;
}

TEST(Publisher, BadInputsAreRefusedWithClearErrorsAndNothingPublished) {
  TempFolder temp;
  writeFile(temp / "game/Vaelmoor", "game");
  writeFile(temp / "outside.txt", "not part of the game");
  // Nested folders without a single file, so the game counts as empty although the folder is not.
  fs::create_directories(temp / "empty/only/folders");
  writeFile(temp / "escaping/Vaelmoor", "game");
  // The target exists, so the refusal must come from where the link leads and not from a missing
  // file.
  fs::create_symlink(temp / "outside.txt", temp / "escaping/escape.txt");
  writeFile(temp / "dangling/Vaelmoor", "game");
  fs::create_symlink(temp / "no-such-file", temp / "dangling/gone.txt");
  writeFile(temp / "reserved/version.txt", "9.9.9");
  writeFile(temp / "reserved/Vaelmoor", "game");
  // A backslash is an ordinary character in a Linux file name, so such a file can exist here.
  writeFile(temp / "backslash/a\\b.txt", "x");
  writeFile(temp / "a-file", "x");

  // what only labels failures. error has to occur somewhere in the error output, so a row may give
  // just the telling part of the message.
  struct Case {
    const char* what;
    std::vector<std::string> args;  // replaces the default of the same option
    int exitCode;
    std::string error;
  };
  const std::string game = temp / "game";
  // Exit code 2 belongs to unknown, repeated or valueless options and to a build number that is no
  // number. Refused folders, versions, dates and addresses give 1. The date 2024-02-30 has the
  // right shape but names no day, as that February ended on the 29th. In the row with two mirrors,
  // the good one must not save the bad one.
  const std::vector<Case> cases = {
      {"missing folder", {"--source", temp / "missing"}, 1, "game folder not found: "},
      {"file, not folder", {"--source", temp / "a-file"}, 1, "not a folder: "},
      {"empty game", {"--source", temp / "empty"}, 1, "game folder holds no files: "},
      {"empty version", {"--version", ""}, 1, "invalid version \"\": it is empty"},
      {"slash", {"--version", "1/0"}, 1, "invalid version \"1/0\": it holds a slash"},
      {"backslash", {"--version", "1\\0"}, 1, "it holds a backslash"},
      {"dot dot", {"--version", ".."}, 1, "invalid version \"..\": it holds \"..\""},
      {"dot dot inside", {"--version", "1..2"}, 1, "it holds \"..\""},
      {"control character", {"--version", "1.0\x01"}, 1, "it holds a control character"},
      {"line end", {"--version", "1.0\n"}, 1, "it holds a control character"},
      {"blank at the end", {"--version", "1.0 "}, 1, "it begins or ends with white space"},
      {"not UTF-8", {"--version", "1.0\xff"}, 1, "it is not UTF-8 text"},
      {"symlink out",
       {"--source", temp / "escaping"},
       1,
       "symlink leads outside the game folder: escape.txt"},
      {"dangling symlink",
       {"--source", temp / "dangling"},
       1,
       "symlink leads to no file: gone.txt"},
      {"launcher's own file",
       {"--source", temp / "reserved"},
       1,
       "\"version.txt\" is a name the launcher keeps for itself in the install folder"},
      {"backslash in a file name",
       {"--source", temp / "backslash"},
       1,
       "file name holds a backslash"},
      {"output inside the game", {"--out", temp / "game/site"}, 1, "lies inside the game folder"},
      {"ftp host",
       {"--base-url", "ftp://example.com"},
       1,
       "invalid base URL \"ftp://example.com\": it must begin with http:// or https://"},
      {"host with a query", {"--base-url", "https://example.com/?x=1"}, 1, "invalid base URL"},
      {"no host", {"--base-url", "https://"}, 1, "it names no host"},
      {"no such day", {"--release-date", "2024-02-30"}, 1, "invalid release date \"2024-02-30\""},
      {"date with time", {"--release-date", "2024-03-15T10:00"}, 1, "invalid release date"},
      {"build number", {"--build-number", "12a"}, 2, "invalid build number \"12a\""},
      {"unknown option", {"--colour", "red"}, 2, "unknown option --colour"},
      {"option twice", {"--notes", "a", "--notes", "b"}, 2, "option --notes is given twice"},
      {"ftp mirror",
       {"--mirror", "ftp://mirror.example.net/Vaelmoor-1.0.0.zip"},
       1,
       "invalid mirror address \"ftp://mirror.example.net/Vaelmoor-1.0.0.zip\": it must begin "
       "with http:// or https://"},
      {"relative mirror",
       {"--mirror", "/downloads/game/Vaelmoor-1.0.0.zip"},
       1,
       "it must begin with http:// or https://"},
      {"mirror without a host",
       {"--mirror", "https:///Vaelmoor-1.0.0.zip"},
       1,
       "invalid mirror address \"https:///Vaelmoor-1.0.0.zip\": it names no host"},
      {"mirror with a space",
       {"--mirror", "https://m.example.net/Vaelmoor 1.zip"},
       1,
       "it holds white space or a character outside ASCII"},
      {"mirror outside ASCII",
       {"--mirror", "https://miroir.exemple.fr/é.zip"},
       1,
       "it holds white space or a character outside ASCII"},
      {"one good, one bad mirror",
       {"--mirror", "https://m.example.net/p.zip", "--mirror", "mirror.example.net/p.zip"},
       1,
       "invalid mirror address \"mirror.example.net/p.zip\""},
      {"the same mirror twice",
       {"--mirror", "https://m.example.net/p.zip", "--mirror", "https://m.example.net/p.zip"},
       1,
       "mirror address \"https://m.example.net/p.zip\" is given twice"},
      {"missing value", {"--notes"}, 2, "option --notes needs a value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh output folder for each row, so a manifest left by one row could not be blamed on the
    // next.
    TempFolder out;
    std::vector<std::string> argv = {publisherPath(), "game"};
    const std::vector<std::pair<std::string, std::string>> defaults = {
        {"--source", game}, {"--version", "1.0.0"}, {"--base-url", kHost}, {"--out", out / "site"}};
    for (const auto& [name, value] : defaults) {
      // A default is added only when the row does not name that option. For {"--version", "1/0"}
      // the 1.0.0 is left out; with both, the program would complain about a repeated option
      // instead of the slash.
      if (std::find(c.args.begin(), c.args.end(), name) == c.args.end()) {
        argv.push_back(name);
        argv.push_back(value);
      }
    }
    // The row's arguments come last, so in the "missing value" row nothing stands after --notes
    // that could be taken for its value.
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult run = test::run(argv);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(out / "site/downloads/version.json"));
    // The row that puts the output inside the game does not write to out, so the check above
    // cannot cover it.
    EXPECT_FALSE(fs::exists(temp / "game/site"));
  }

  // Several required options are absent; the message must name --version, and the usage line must
  // come with it.
  const RunResult missing = test::run({publisherPath(), "game", "--source", game});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_NE(missing.err.find("missing option --version"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("usage: vm-publish game"), std::string::npos);
  EXPECT_EQ(test::run({publisherPath(), "--help"}).exitCode, 0);
}

TEST(Publisher, LauncherPackageHoldsWhatTheUpdaterInstalls) {
  TempFolder temp;
  // The literal is split after \x7f because a hex escape takes in all hex digits that follow, and
  // the E of ELF is one.
  const std::string program =
      "\x7f"
      "ELF stand-in launcher " +
      std::string(5000, 'L');
  // Deliberately not executable, to show below that the package sets the mode itself.
  writeFile(temp / "build/VaelmoorLauncher", program, fs::perms(0644));
  // Holds a heading, a list with characters special to HTML, and a paragraph that runs over three
  // lines, the last of which looks like a script.
  writeFile(temp / "notes.txt",
            "## Fixes\n- Faster <start> & \"more\"\n- Second\n\nA paragraph\nacross lines.\n"
            "<script>alert(1)</script>\n");
  const RunResult run = test::run(
      {publisherPath(), "launcher", "--launcher", temp / "build/VaelmoorLauncher", "--version",
       "0.8.0", "--base-url", kHost, "--out", temp / "site", "--notes", temp / "notes.txt"});
  ASSERT_EQ(run.exitCode, 0) << run.err;

  const fs::path package = temp / "site/downloads/launcher/VaelmoorLauncher-0.8.0.zip";
  const auto members = readZip(package);
  ASSERT_EQ(members.size(), 2u);
  // The order is fixed as well: the program comes first, then the version file.
  EXPECT_EQ(members[0].name, "VaelmoorLauncher");
  EXPECT_TRUE(members[0].bytes == program);
  EXPECT_EQ(members[0].mode, 0755u) << "the installed launcher must be executable";
  EXPECT_EQ(members[1].name, "launcher.version");
  EXPECT_EQ(members[1].bytes, "0.8.0") << "copied byte for byte by the updater: no line end";
  EXPECT_EQ(members[1].mode, 0644u);

  const auto manifest = readJson(temp / "site/downloads/launcher-manifest.json");
  // This manifest has its own, shorter set of keys: url and size here, where the game's has
  // download_url and package_size_bytes.
  EXPECT_EQ(keysOf(manifest),
            (std::vector<std::string>{"product", "version", "url", "sha256", "size"}));
  EXPECT_EQ(manifest["product"], "Vaelmoor Launcher");
  EXPECT_EQ(manifest["version"], "0.8.0");
  EXPECT_EQ(manifest["url"], std::string(kHost) + "/downloads/launcher/VaelmoorLauncher-0.8.0.zip");
  EXPECT_EQ(manifest["sha256"], sha256Hex(readFile(package)));
  EXPECT_EQ(manifest["size"], fs::file_size(package));

  // The page shows the elements from the h2 up to the footer: all of them siblings.
  const std::string page = readFile(temp / "site/downloads/changelogs/launcher-v0.8.0.html");
  // The title takes the h2, so "## Fixes" drops to h3. Lines without a blank line between them
  // join into one paragraph with single spaces. Markup in the notes is escaped, so the script line
  // shows as text. The match is one unbroken block, so no extra wrapper may stand between these
  // elements.
  const std::string expectedBody =
      "<div class=\"container\">\n"
      "<h2>Vaelmoor Launcher 0.8.0</h2>\n"
      "<h3>Fixes</h3>\n"
      "<ul>\n"
      "<li>Faster &lt;start&gt; &amp; &quot;more&quot;</li>\n"
      "<li>Second</li>\n"
      "</ul>\n"
      "<p>A paragraph across lines. &lt;script&gt;alert(1)&lt;/script&gt;</p>\n"
      "<div class=\"footer\">Vaelmoor Launcher 0.8.0 release notes</div>\n"
      "</div>\n";
  EXPECT_NE(page.find(expectedBody), std::string::npos) << page;

  // Without notes the page still has its heading, an entry and the footer.
  ASSERT_EQ(test::run({publisherPath(), "launcher", "--launcher", temp / "build/VaelmoorLauncher",
                       "--version", "0.9.0", "--base-url", kHost, "--out", temp / "site"})
                .exitCode,
            0);
  // Published into the same site as 0.8.0, so the checks below also see what a later release does
  // to an earlier one.
  const std::string plain = readFile(temp / "site/downloads/changelogs/launcher-v0.9.0.html");
  EXPECT_NE(plain.find("<h2>Vaelmoor Launcher 0.9.0</h2>\n<ul>\n<li>"), std::string::npos) << plain;
  EXPECT_NE(plain.find("<div class=\"footer\">"), std::string::npos);
  // The manifest always has the same name, so the newer release replaces it, while packages carry
  // their version in the name and stay side by side.
  EXPECT_EQ(readJson(temp / "site/downloads/launcher-manifest.json")["version"], "0.9.0");
  EXPECT_TRUE(fs::exists(package)) << "older packages stay for launchers still fetching them";

  const RunResult missing =
      test::run({publisherPath(), "launcher", "--launcher", temp / "nothing", "--version", "1.0",
                 "--base-url", kHost, "--out", temp / "x"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("launcher executable not found: "), std::string::npos) << missing.err;
  const RunResult badVersion =
      test::run({publisherPath(), "launcher", "--launcher", temp / "build/VaelmoorLauncher",
                 "--version", "0.8/1", "--base-url", kHost, "--out", temp / "x"});
  EXPECT_EQ(badVersion.exitCode, 1);
  EXPECT_NE(badVersion.err.find("it holds a slash"), std::string::npos) << badVersion.err;
  // Both refused runs were pointed at this folder, and neither may even have created it.
  EXPECT_FALSE(fs::exists(temp / "x"));
}

}  // namespace
}  // namespace vm::tools_test
