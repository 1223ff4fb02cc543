/*
 * Checks how a release manifest is read, compared and fetched. The parsing tests pass JSON text
 * straight to the parser and pin down its rules for keys, types and nulls; the version and date
 * tests fill in a manifest by hand. The fetch tests run against a local web host whose routes are
 * set to misbehave in one way each, and tell the failures apart by how the message begins.
 */
#include "updater/manifest.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/test_web_host.h"

namespace vm::updater {
namespace {

using namespace std::chrono_literals;
using test::Route;
using test::TestWebHost;

TEST(ManifestVersion, AnyByteDifferenceIsNewer) {
  struct Case {
    const char* published;
    const char* installed;
    bool newer;
  };
  // There is no ordering of versions: 1.4.0 counts as newer than an installed 1.5.0, so publishing
  // an older release also reaches players. A trailing blank or line break is a difference too.
  const Case cases[] = {
      {"1.4.0", "1.4.0", false},  {"1.4.0", "1.5.0", true},  {"1.4.0", "1.3.9", true},
      {"1.4", "1.4.0", true},     {"v1.4.0", "1.4.0", true}, {"1.4.0 ", "1.4.0", true},
      {"1.4.0", "1.4.0\n", true}, {"", "", false},
  };
  for (const Case& c : cases) {
    Manifest manifest;
    manifest.Version = c.published;
    EXPECT_EQ(manifest.IsNewerThan(c.installed), c.newer) << c.published << " vs " << c.installed;
  }
}

TEST(ManifestRead, EveryFieldAndEveryReadingRule) {
  auto manifest = ParseManifest(R"({
    "Version": "1.4.0",
    "build_number": -42,
    "required_min_version": "1.0.0",
    "REQUIRED_MIN_LAUNCHER": "0.5.0",
    "release_date": "2024-03-15",
    "total_size_bytes": 9007199254740993,
    "download_url": "https://h/game.zip",
    "Mirror_URLs": ["https://second/game.zip", "http://third/game.zip"],
    "sha256": "ab",
    "Package_Size_Bytes": 4096,
    "changelog_url": null,
    "ma\u0131ntenance_mode": true,
    "unknown": {"deep": [1, 2, 3]},
    "files": [
      {"path": "bin/game", "SHA256": "cd", "bytes": 12},
      null,
      {"Path": "data\\a.pak"}
    ]
  })");
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(manifest->Version, "1.4.0");
  EXPECT_EQ(manifest->BuildNumber, -42);
  EXPECT_EQ(manifest->RequiredMinVersion, "1.0.0");
  EXPECT_EQ(manifest->RequiredMinLauncher, "0.5.0");
  EXPECT_EQ(manifest->ReleaseDate, "2024-03-15");
  EXPECT_EQ(manifest->TotalSizeBytes, 9007199254740993);  // exact, beyond a double's precision
  EXPECT_EQ(manifest->DownloadURL, "https://h/game.zip");
  EXPECT_EQ(manifest->MirrorURLs,
            (std::vector<std::string>{"https://second/game.zip", "http://third/game.zip"}));
  EXPECT_EQ(manifest->SHA256, "ab");
  EXPECT_EQ(manifest->PackageSizeBytes, 4096);
  EXPECT_EQ(manifest->ChangelogURL, "");
  EXPECT_FALSE(manifest->MaintenanceMode);  // dotless i is not a letter-case variant of i
  EXPECT_EQ(manifest->MaintenanceMessage, "");
  ASSERT_EQ(manifest->Files.size(), 3u);
  EXPECT_EQ(manifest->Files[0].Path, "bin/game");
  EXPECT_EQ(manifest->Files[0].SHA256, "cd");
  EXPECT_EQ(manifest->Files[0].Bytes, 12);
  EXPECT_TRUE(manifest->Files[0].BytesGiven);
  // A null in the list still takes its place as an entry with default fields, so the entries after
  // it keep their positions.
  EXPECT_EQ(manifest->Files[1].Path, "");
  EXPECT_EQ(manifest->Files[2].Path, "data\\a.pak");
  EXPECT_FALSE(manifest->Files[2].BytesGiven) << "a missing size is no size of 0";
}

TEST(ManifestRead, KeyMatching) {
  struct Case {
    const char* document;
    const char* version;
  };
  // The exact lower-case key wins wherever it stands in the document. Without it, the last of the
  // keys that differ only in case wins, so first and last give last.
  const Case cases[] = {
      {R"({"version": "exact"})", "exact"},
      {R"({"VERSION": "upper"})", "upper"},
      {R"({"ver\u017Fion": "long s folds to s"})", "long s folds to s"},
      {R"({"Version": "folded", "version": "exact"})", "exact"},
      {R"({"version": "exact", "Version": "folded"})", "exact"},
      {R"({"Version": "first", "VERSION": "last"})", "last"},
      {R"({"version ": "trailing blank is another key"})", ""},
      {R"({"version": null})", ""},
      {R"({})", ""},
      {R"(null)", ""},
  };
  for (const Case& c : cases) {
    auto manifest = ParseManifest(c.document);
    ASSERT_TRUE(manifest) << c.document << ": " << manifest.error().text();
    EXPECT_EQ(manifest->Version, c.version) << c.document;
  }
}

TEST(ManifestRead, WrongTypesOrBrokenDocumentsFailTheWholeRead) {
  // One wrong value fails the whole document. Numbers must be written as integers, so 1.0 and 1e3
  // are refused although their values are whole, and 9223372036854775808 is one past the largest
  // signed 64-bit value. A folded key is checked even when the exact key would override it, as
  // with Version 140. A null is refused inside mirror_urls, unlike in files.
  const char* documents[] = {
      R"({"total_size_bytes": "1024"})",
      R"({"package_size_bytes": 1.5})",
      R"({"build_number": 1.5})",
      R"({"build_number": 1.0})",
      R"({"build_number": 1e3})",
      R"({"build_number": 9223372036854775808})",
      R"({"version": 140})",
      R"({"Version": 140, "version": "1.4.0"})",
      R"({"maintenance_mode": "false"})",
      R"({"maintenance_mode": 0})",
      R"({"files": {}})",
      R"({"files": [1]})",
      R"({"files": [{"bytes": "3"}]})",
      R"({"files": [{"path": ["a"]}]})",
      R"({"mirror_urls": "https://second/game.zip"})",
      R"({"mirror_urls": ["https://second/game.zip", 7]})",
      R"({"mirror_urls": [null]})",
      R"([])",
      R"("1.4.0")",
      "<!DOCTYPE html><html><body>Bad gateway</body></html>",
      "",
      R"({"version": "1.4.0")",
      R"({} {})",
  };
  for (const char* document : documents) {
    auto manifest = ParseManifest(document);
    EXPECT_FALSE(manifest) << document;
  }
  // Minus zero is still an integer, and a null in place of the whole mirror list is accepted,
  // unlike one inside it.
  EXPECT_TRUE(ParseManifest(R"({"build_number": -0, "total_size_bytes": 0})"));
  EXPECT_TRUE(ParseManifest(R"({"mirror_urls": null})"));
  EXPECT_EQ(ParseManifest(R"({"mirror_urls": [1]})").error().text(),
            "mirror_urls[0] must be a string, got number");
}

TEST(ManifestReleaseDate, StrictCalendarDates) {
  Manifest manifest;
  manifest.ReleaseDate = "2024-03-15";
  auto date = manifest.ParseReleaseDate();
  ASSERT_TRUE(date) << date.error().text();
  // Midnight UTC on that day: 19797 days after 1970-01-01, times 86400 seconds.
  EXPECT_EQ(date->time_since_epoch(), 1710460800s);
  manifest.ReleaseDate = "2024-02-29";
  EXPECT_TRUE(manifest.ParseReleaseDate());

  // Single-digit parts, days the month does not have, a time after the date, other separators and
  // a sign are all refused. The text +024-03-15 has the right length, so counting characters would
  // not catch it.
  for (const char* text :
       {"", "2024-1-5", "2024-02-30", "2023-02-29", "2024-13-01", "2024-00-10",
        "2024-03-15T00:00:00Z", "2024/03/15", " 2024-03-15", "+024-03-15", "2024-03-1x"}) {
    manifest.ReleaseDate = text;
    EXPECT_FALSE(manifest.ParseReleaseDate()) << text;
  }
}

// Each test gets its own host, which is built before SetUp() runs. The host's certificate
// authority has to be trusted before the first HTTPS fetch, or the handshake would fail.
class ManifestFetch : public ::testing::Test {
 protected:
  void SetUp() override { TestWebHost::trustTestCa(); }
  TestWebHost host;
};

TEST_F(ManifestFetch, ReadsOverHttps) {
  host.serve("/downloads/version.json", R"({"version": "2.0.0", "files": []})");
  auto manifest = FetchManifest(host.httpsUrl("/downloads/version.json"));
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(manifest->Version, "2.0.0");
  EXPECT_TRUE(manifest->Files.empty());
}

TEST_F(ManifestFetch, EachFailureHasItsOwnWords) {
  Route html;
  html.body = "<html><body>502 Bad Gateway</body></html>";
  html.contentType = "text/html";
  host.set("/html", html);
  Route slow;
  slow.body = "{}";
  // Far longer than the one second the fetch is given below, so the test is quick only if the
  // limit cuts the wait short.
  slow.delay = 31s;
  host.set("/slow", slow);
  Route stalled;
  stalled.body = R"({"version": "1.0.0"})";
  // The answer begins and then stops, so the failure comes while reading and not while fetching,
  // and its message differs from that of the slow route.
  stalled.stallAfter = 5;
  host.set("/stalled", stalled);
  Route loop;
  // The route redirects to itself, so the fetch has to give up on its own.
  loop.redirectTo = "/loop";
  host.set("/loop", loop);
  Route partial;
  partial.status = 206;
  partial.body = "{}";
  host.set("/partial", partial);

  struct Case {
    std::string path;
    int status;  // served with this status when not 0
    std::string expectedPrefix;
  };
  // A status in the 200s is not enough: 204 and 206 are refused like the errors, even though the
  // 206 carries a body that would parse.
  const Case cases[] = {
      {"/status", 404, "manifest fetch returned status 404"},
      {"/status", 304, "manifest fetch returned status 304"},
      {"/status", 204, "manifest fetch returned status 204"},
      {"/status", 500, "manifest fetch returned status 500"},
      {"/partial", 0, "manifest fetch returned status 206"},
      {"/html", 0, "failed to parse manifest: "},
      {"/slow", 0, "failed to fetch manifest: "},
      {"/stalled", 0, "failed to read manifest: "},
      {"/loop", 0, "failed to fetch manifest: "},
  };
  for (const Case& c : cases) {
    if (c.status != 0) {
      Route route;
      route.status = c.status;
      // HTTP allows no body with 204 and 304.
      if (c.status != 204 && c.status != 304) route.body = R"({"version": "1.0.0"})";
      // The cases with a status share one path, so the route is set anew for each.
      host.set(c.path, route);
    }
    const auto start = std::chrono::steady_clock::now();
    auto manifest = FetchManifest(host.httpUrl(c.path), 1s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.path;
    ASSERT_FALSE(manifest) << c.path;
    EXPECT_TRUE(manifest.error().text().starts_with(c.expectedPrefix))
        << c.path << ": " << manifest.error().text();
    // A status failure says nothing beyond these words; the other messages go on with a cause, so
    // only their beginning is fixed.
    if (c.status != 0) {
      EXPECT_EQ(manifest.error().text(), c.expectedPrefix);
    }
  }
}

TEST_F(ManifestFetch, TimeLimitCoversTheWholeExchange) {
  Route slow;
  // Blanks before a document are valid JSON, so the body would parse if it arrived whole. Its 2002
  // bytes go out in 21 pieces, of which about seven fit into the 700 ms allowed. A limit that
  // started again with each piece would not run out, as the pieces are only 100 ms apart.
  slow.body = std::string(2000, ' ') + "{}";
  slow.throttleBytes = 100;
  slow.throttleInterval = 100ms;  // about two seconds in all, each piece well within any gap
  host.set("/trickle", slow);
  auto manifest = FetchManifest(host.httpUrl("/trickle"), 700ms);
  ASSERT_FALSE(manifest);
  EXPECT_TRUE(manifest.error().text().starts_with("failed to read manifest: "))
      << manifest.error().text();
  EXPECT_NE(manifest.error().text().find("i/o timeout"), std::string::npos);
}

}  // namespace
}  // namespace vm::updater
