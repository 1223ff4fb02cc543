/*
 * Runs the updater as a separate process on a folder that holds launcher 0.7.0, and judges it by
 * its exit code, output, log and the files it leaves. A test first puts a manifest and a package
 * on the local web host, then calls runUpdater() and compares the folder with what it should hold.
 * The launchers are small programs that note how they were started, which shows whether and how a
 * relaunch took place. Besides successful updates, the tests cover failures before the switch to
 * the new launcher and the traces of runs that were killed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "support/folder_owner.h"
#include "support/zip_writer.h"
#include "updater_process.h"

namespace vm::updater_tool::test {
namespace {

using ApplyTest = LauncherFolderTest;

std::string upper(std::string text) {
  // The parameter is unsigned char because std::toupper is undefined for negative values other
  // than EOF, which a plain char can hold.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

bool isExecutable(const fs::path& path) {
  // Asks the system whether this user may run the file, instead of comparing mode bits. An
  // installed launcher without that right could not be relaunched.
  return ::access(path.c_str(), X_OK) == 0;
}

TEST_F(ApplyTest, InstallsBacksUpRecordsTidiesAndRelaunches) {
  const std::string package = releasePackage("0.8.0");
  // This also serves a manifest that names the package directly. The one served further down
  // replaces it, while the package stays in place as the target of the redirect.
  publish("0.8.0", package);
  // The manifest names a redirect; the download follows it to the package.
  vm::test::Route redirect;
  redirect.redirectTo = "/downloads/launcher-0.8.0.zip";
  host.set("/downloads/latest.zip", redirect);
  // The updater prints the address as the manifest gives it, not the one the redirect leads to, so
  // the expected output is built from this.
  const std::string latest = host.httpUrl("/downloads/latest.zip");
  host.serve(kManifestPath, manifestJson("0.8.0", latest, sha256Hex(package),
                                         static_cast<long long>(package.size())));

  // Not silent: the prompt comes, and standard input at its end lets it go on at once.
  const ProcessResult run = runUpdater({"--apply"});

  EXPECT_EQ(run.exitCode, 0) << run.out;
  // Compared as a whole, because the order of the steps matters: the digest is checked before
  // anything is unpacked, and the old launcher is closed and backed up before the new one takes
  // its place.
  EXPECT_EQ(run.out,
            "Applying launcher update...\n"
            "Downloading " +
                latest +
                "...\n"
                "Verifying download...\n"
                "Extracting...\n"
                "Waiting for launcher to close...\n"
                "Waiting for file lock to be released...\n"
                "File is accessible\n"
                "Backing up current version to " +
                (app / "releases" / "launcher-0.7.0").string() +
                "...\n"
                "Installing update...\n"
                "\n✓ Update complete!\n"
                "Launcher updated: 0.7.0 → 0.8.0\n"
                "\nPress Enter to launch the updated launcher...\n"
                "Relaunching launcher: " +
                launcher.string() +
                "\n"
                "Waiting for the new launcher to show its page (at most 1m0s)...\n"
                "Launcher 0.8.0 started and showed its page\n");
  // The log gets the start, the outcome and the end. The progress lines go to the output alone.
  EXPECT_EQ(logRecords(), (std::vector<std::string>{
                              "VMUpdater started with flags: check=false apply=true silent=false",
                              "Launcher 0.8.0 started and showed its page", "VMUpdater finished"}));

  EXPECT_EQ(readFile(launcher), standinRelease("0.8.0"));
  EXPECT_TRUE(isExecutable(launcher));
  EXPECT_EQ(readFile(app / "launcher.version"), "0.8.0");
  // The backup is named after the version it holds, 0.7.0, not after the one that replaced it.
  EXPECT_EQ(entriesOf(app / "releases"), std::vector<std::string>{"launcher-0.7.0"});
  EXPECT_EQ(readFile(app / "releases" / "launcher-0.7.0" / "VaelmoorLauncher"), originalLauncher);
  // The run removes its own working folder but leaves the staging folder itself, empty.
  EXPECT_EQ(entriesOf(app / "staging"), std::vector<std::string>{});
  // The complete listing also catches stray helper files that no other check here names.
  EXPECT_EQ(entriesOf(app),
            (std::vector<std::string>{"VMUpdater", "VaelmoorLauncher", "launcher.proof",
                                      "launcher.version", "releases", "staging",
                                      "standin-starts.txt", "updater.log"}));
  // The file names the version, so a proof that belongs to another launcher can't be taken for
  // that of 0.8.0.
  EXPECT_EQ(readFile(app / "launcher.proof"), "0.8.0");

  // Started detached: in its own folder, another session, standard streams on the null device.
  ASSERT_TRUE(waitForStandinLines(1));
  const std::string started = standinLines()[0];
  EXPECT_TRUE(started.starts_with("id=0.8.0 ")) << started;
  // argc=1 means the program name alone: the updater's own flags are not passed on to the
  // launcher.
  EXPECT_NE(started.find(" argc=1 cwd=" + app.string() +
                         " stdin=/dev/null stdout=/dev/null stderr=/dev/null"),
            std::string::npos)
      << started;
  // The spaces around the number matter: without the last one, session 12 would also be found in
  // "sid=123". A launcher that stayed in the test's session would not be detached from it.
  EXPECT_EQ(started.find(" sid=" + std::to_string(::getsid(0)) + " "), std::string::npos);
}

// The same manifest address is used twice and only the trusted certificates change, so the first
// run's failure comes from the certificate and not from what is served.
TEST_F(ApplyTest, WorksOverHttpsWithCertificatesChecked) {
  const std::string package = releasePackage("0.8.0");
  // Served by hand and not through publish(), so that the manifest can name an https address for
  // the package.
  host.serve("/downloads/launcher-0.8.0.zip", package);
  host.serve(kManifestPath,
             manifestJson("0.8.0", host.httpsUrl("/downloads/launcher-0.8.0.zip"),
                          sha256Hex(package), static_cast<long long>(package.size())));
  const std::string manifestUrl = "VMUPDATER_TEST_MANIFEST_URL=" + host.httpsUrl(kManifestPath);

  // Without the test authority the certificate is refused.
  ProcessResult run = runUpdater({"--check"}, {manifestUrl, "CURL_CA_BUNDLE="});
  EXPECT_EQ(run.exitCode, 1);
  // The run already ends at the manifest: without a trusted certificate no package address is ever
  // read.
  EXPECT_NE(run.out.find("failed to fetch manifest: GET https://"), std::string::npos) << run.out;

  const std::string trust = "CURL_CA_BUNDLE=" + vm::test::TestWebHost::caFile().string();
  run = runUpdater({"--apply", "--silent"}, {manifestUrl, trust});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(readFile(launcher), standinRelease("0.8.0"));
  // Covers manifest and package alike, so neither was fetched over plain http on the way.
  for (const vm::test::RequestRecord& request : host.requests()) EXPECT_TRUE(request.tls);
}

// The launcher passes the player's speed limit: the package can't arrive faster than it allows
// (the limit's bucket starts empty, so at most one receive buffer passes before the first rest).
TEST_F(ApplyTest, SpeedLimitFromTheCommandLineHoldsThePackageDownload) {
  const std::string package = releasePackage("0.8.0");
  // Dividing by four gives the four seconds. The integer division can only round the limit down,
  // which makes the download slower, never faster.
  publish("0.8.0", package);
  // Four seconds at least: more than the whole run takes without a limit.
  const auto limit = static_cast<std::int64_t>(package.size() / 4);
  // The clock covers the whole run, not just the download. The extra time can only lengthen the
  // result, so the lower bound below still holds, and a steady clock ignores changes to the system
  // time.
  const auto start = std::chrono::steady_clock::now();

  const ProcessResult run =
      runUpdater({"--apply", "--silent", "--limit-rate", std::to_string(limit)});

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(readFile(launcher), standinRelease("0.8.0"));
  // For a package of 400,000 bytes the limit is 100,000 bytes/s, and the bound is (400,000 -
  // 16,384) / 100,000, about 3.8 seconds. The subtraction is unsigned, so the package has to be
  // larger than 16 KiB.
  EXPECT_GE(seconds, static_cast<double>(package.size() - 16 * 1024) / static_cast<double>(limit))
      << package.size() << " bytes at " << limit << " bytes/s";
}

TEST_F(ApplyTest, AlreadyUpToDateWritesNothing) {
  publish("0.7.0", releasePackage("0.7.0"));
  const ProcessResult run = runUpdater({"--apply", "--silent"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "Applying launcher update...\nLauncher is already up to date!\n");
  // There is no staging or releases folder: the versions are compared before any folder for the
  // update is made.
  EXPECT_EQ(entriesOf(app), (std::vector<std::string>{"VMUpdater", "VaelmoorLauncher",
                                                      "launcher.version", "updater.log"}));
  EXPECT_TRUE(host.requestsFor("/downloads/launcher-0.7.0.zip").empty());
}

// Each case breaks one step between reading the manifest and finding the launcher in the unpacked
// files. All of them must end the same way: exit code 1, the reason in output and log, and the
// installed launcher and its version file unchanged.
TEST_F(ApplyTest, StagingFailuresLeaveTheInstalledLauncherAlone) {
  const std::string package = releasePackage("0.8.0");
  const std::string packageUrl = host.httpUrl("/downloads/launcher-0.8.0.zip");
  const std::string digest = sha256Hex(package);
  const auto manifestFor = [&](const std::string& version, const std::string& sha) {
    // No size: the package served differs from case to case.
    host.serve(kManifestPath, manifestJson(version, packageUrl, sha, 0));
  };
  const auto servePackage = [&](const std::string& bytes) {
    host.serve("/downloads/launcher-0.8.0.zip", bytes);
  };
  // A failed run takes its own working folder with it: no package, no extracted files.
  const auto ourStagingFolders = [&] {
    std::vector<std::string> ours;
    // Some cases end without a staging folder, so entriesOf() has to give an empty list for a
    // folder that is missing. The same holds for releases below.
    for (const std::string& name : entriesOf(app / "staging")) {
      // Only names with the updater's own prefix count, since files of other origin in staging are
      // meant to stay.
      if (name.starts_with("vmupdater-")) ours.push_back(name);
    }
    return ours;
  };

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;  // the start of the error's text
    // Checks that hold for this case alone, run after the common ones.
    std::function<void()> alsoCheck;
  };
  const Case cases[] = {
      {"a backslash in the version", [&] { manifestFor("0.8\\..\\evil", digest); },
       R"(published version "0.8\\..\\evil" cannot be used in a file name)",
       [&] {
         // The version would become part of file names, so it is refused before the first folder
         // is made or the package is asked for. The error shows it quoted, with each backslash
         // doubled.
         EXPECT_FALSE(fs::exists(app / "staging"));
         EXPECT_TRUE(host.requestsFor("/downloads/launcher-0.8.0.zip").empty());
       }},
      {"a package that is not there",
       [&] {
         manifestFor("0.8.0", digest);
         vm::test::Route gone;
         gone.status = 404;
         host.set("/downloads/launcher-0.8.0.zip", gone);
       },
       "failed to download: server returned status 404", [] {}},
      {"an upper-case digest",
       [&] {
         // The package is intact and the digest right except for its letter case. The comparison
         // is exact, so A-F in the manifest does not match the a-f that the updater computes.
         manifestFor("0.8.0", upper(digest));
         servePackage(package);
       },
       "verification failed: hash mismatch: expected " + upper(digest) + ", got " + digest, [] {}},
      {"no digest", [&] { manifestFor("0.8.0", ""); },
       "verification failed: hash mismatch: expected , got " + digest, [] {}},
      {"not a zip archive",
       [&] {
         servePackage("plain text, not an archive");
         // The digest fits the served text, so verification passes and it is the unpacking that
         // fails.
         manifestFor("0.8.0", sha256Hex("plain text, not an archive"));
       },
       "failed to extract: ", [] {}},
      {"the launcher in a subfolder, beside files this program did not make",
       [&] {
         // The name "extract" lacks the prefix of the updater's working folders, so neither the
         // run nor its cleanup may touch it.
         fs::create_directories(app / "staging" / "extract");
         writeFile(app / "staging" / "extract" / "stale.txt", "from an earlier run");
         // The archive is valid and does hold a launcher, but one level down. Only the top level
         // of the package counts.
         const std::string nested = *vm::test::zipBytes(
             {vm::test::zipFile("sub/VaelmoorLauncher", standinRelease("0.8.0"), 0755)});
         servePackage(nested);
         manifestFor("0.8.0", sha256Hex(nested));
       },
       "launcher executable not found in update package",
       [&] {
         EXPECT_EQ(readFile(app / "staging" / "extract" / "stale.txt"), "from an earlier run");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before arrange(), which may put files of its own into staging. It also keeps one
    // case's leftovers from being blamed on the next.
    removeAllQuietly(app / "staging");
    removeAllQuietly(app / "releases");
    host.clearRequests();
    c.arrange();

    const ProcessResult run = runUpdater({"--apply", "--silent"});

    EXPECT_EQ(run.exitCode, 1);
    const std::string errorLine = "Error applying update: " + c.error;
    EXPECT_NE(run.out.find("\n" + errorLine), std::string::npos) << run.out;
    // back() on an empty vector is undefined, so an empty log has to end the test here.
    ASSERT_FALSE(logRecords().empty());
    // The error is the last record: a failed run does not log "VMUpdater finished" after it.
    EXPECT_TRUE(logRecords().back().starts_with(errorLine)) << logRecords().back();
    EXPECT_EQ(ourStagingFolders(), std::vector<std::string>{});
    EXPECT_EQ(readFile(launcher), originalLauncher);
    // The line break belongs to the file as it was before the run. The updater writes a manifest's
    // version without one, so even rewriting the same version would show.
    EXPECT_EQ(readFile(app / "launcher.version"), "0.7.0\n");
    EXPECT_FALSE(fs::exists(app / ".update-signal"));
    // The backup is made only once a launcher has been found in the package, so none of these
    // failures leaves one.
    EXPECT_EQ(entriesOf(app / "releases"), std::vector<std::string>{});
    c.alsoCheck();
  }
  // The lines add up over all cases, so a single check after the loop covers every run.
  EXPECT_TRUE(standinLines().empty()) << "no launcher was started";
}

TEST_F(ApplyTest, PackageVersionFileWinsOverTheManifest) {
  publish("0.8.0", releasePackage("0.8.0", "0.8.1\r\n"));
  ASSERT_EQ(runUpdater({"--apply", "--silent"}).exitCode, 0);
  // The package's own version file is copied byte for byte, line ending included.
  EXPECT_EQ(readFile(app / "launcher.version"), "0.8.1\r\n");

  const ProcessResult check = runUpdater({"--check"});
  // When it is read back, the line ending is dropped. An update is offered because the versions
  // differ, even though the published 0.8.0 is lower than the recorded 0.8.1.
  EXPECT_NE(check.out.find("Update available: 0.8.1 → 0.8.0\n"), std::string::npos) << check.out;
}

// A working folder in staging, as a run of the updater leaves it when it is killed.
fs::path killedRunFolder(const fs::path& app) {
  fs::create_directories(app / "staging");
  // The folder looks like one whose owning process is gone, which is what sets it apart from the
  // folder of a live run.
  const fs::path folder = vm::test::folderOfKilledOwner(app / "staging", "vmupdater-");
  fs::create_directories(folder / "extract");
  return folder;
}

// Lays out one folder for each moment at which a run can be killed, then lets a single later run
// tidy up. Only the switch that really took place may change the recorded version.
TEST_F(ApplyTest, NextRunSweepsKilledRunsAndRecordsASwitchThatWasCutShort) {
  publish("0.8.0", releasePackage("0.8.0"));
  const std::string newLauncher = standinRelease("0.8.0");

  // Killed between the rename of the new launcher and the record of its version.
  const fs::path switched = killedRunFolder(app);
  writeFile(switched / "extract" / "VaelmoorLauncher", newLauncher, fs::perms{0755});
  writeFile(switched / "switching", "0.8.0");
  // The installed launcher now equals the unpacked one, and "switching" names 0.8.0, while
  // launcher.version still says 0.7.0. The next run has to close that gap.
  writeFile(launcher, newLauncher, fs::perms{0755});
  // Killed before its launcher reached its place: nothing to record.
  const fs::path copying = killedRunFolder(app);
  writeFile(copying / "extract" / "VaelmoorLauncher", standinRelease("0.9.0"), fs::perms{0755});
  // The note alone proves nothing: the launcher in place is not the 0.9.0 one, so recording 0.9.0
  // here would be wrong.
  writeFile(copying / "switching", "0.9.0");
  writeFile(copying / "VaelmoorLauncher.new", "half a launc");
  // Killed during the download.
  const fs::path downloading = killedRunFolder(app);
  writeFile(downloading / "launcher-0.8.0.zip", "partial");
  // Killed while probing whether the launcher still ran.
  ASSERT_EQ(::link(launcher.c_str(), (app / "VaelmoorLauncher.check").c_str()), 0);
  // What the updater did not make stays, and so does the folder of a run that is still going.
  writeFile(app / "staging" / "notes.txt", "the player's");
  // Has to stay in scope until the last check, because the folder counts as in use only while its
  // owner lives.
  const vm::test::FolderOwner liveRun(app / "staging", "vmupdater-");

  // A mere check is enough to trigger the tidying; it does not wait for the next update.
  const ProcessResult run = runUpdater({"--check"});

  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(readFile(launcher), newLauncher);
  EXPECT_EQ(readFile(app / "launcher.version"), "0.8.0");
  EXPECT_FALSE(fs::exists(app / "VaelmoorLauncher.check"));
  std::vector<std::string> expected{"notes.txt", liveRun.path().filename().string()};
  // entriesOf() is compared element by element, so the expected names have to be in sorted order
  // too, whatever name the live folder was given.
  std::ranges::sort(expected);
  EXPECT_EQ(entriesOf(app / "staging"), expected);
}

}  // namespace
}  // namespace vm::updater_tool::test
