/*
 * Feeds JSON texts to readLauncherManifest and checks either the manifest that comes back or the
 * failure. One test runs a table of bodies through the reader and compares the fields. The other
 * pins the exact wording of a type error, which the table does not check.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "manifest.h"

namespace vm::updater_tool {
namespace {

TEST(LauncherManifestReading, FollowsTheReadingRules) {
  struct Case {
    // Shown through SCOPED_TRACE when a check fails, so a failing row can be told from its
    // neighbours.
    const char* name;
    std::string body;
    std::optional<LauncherManifest> expected;  // nullopt: the read fails
  };
  // Some rows work as pairs around a limit: 9223372036854775807 is the largest signed 64-bit value
  // and is read, while one more fails. For spelling, {"Version":"b","version":"a"} gives "a"
  // because the exact key wins even when it comes second.
  const Case cases[] = {
      {"all members",
       R"({"product":"Vaelmoor Launcher","version":"0.8.0","url":"https://h/p.zip","sha256":"ab","size":1234})",
       LauncherManifest{"Vaelmoor Launcher", "0.8.0", "https://h/p.zip", "ab", 1234}},
      {"only the first value counts", R"({"version":"0.8.0"} {"version":"0.9.0"} trailing junk)",
       LauncherManifest{"", "0.8.0", "", "", 0}},
      {"keys in another letter case", R"({"Version":"0.8.0","URL":"u","SHA256":"ab","SIZE":7})",
       LauncherManifest{"", "0.8.0", "u", "ab", 7}},
      {"the exact key wins over another spelling", R"({"version":"a","Version":"b"})",
       LauncherManifest{"", "a", "", "", 0}},
      {"whichever comes first", R"({"Version":"b","version":"a"})",
       LauncherManifest{"", "a", "", "", 0}},
      {"without it the last other spelling counts", R"({"VERSION":"b","Version":"c"})",
       LauncherManifest{"", "c", "", "", 0}},
      {"an unused spelling must still be a string", R"({"version":"a","Version":8})", std::nullopt},
      {"unknown members ignored, missing ones empty", R"({"extra":[1,2],"version":"1"})",
       LauncherManifest{"", "1", "", "", 0}},
      {"null members stay empty", R"({"version":null,"size":null,"url":"u"})",
       LauncherManifest{"", "", "u", "", 0}},
      {"the literal null", "null", LauncherManifest{}},
      {"version kept as sent", R"({"version":" 0.8.0 "})",
       LauncherManifest{"", " 0.8.0 ", "", "", 0}},
      {"largest size", R"({"size":9223372036854775807})",
       LauncherManifest{"", "", "", "", 9223372036854775807}},
      {"negative size", R"({"size":-5})", LauncherManifest{"", "", "", "", -5}},
      {"size as a quoted number", R"({"version":"0.8.0","size":"1234"})", std::nullopt},
      {"size with a fraction", R"({"size":12.5})", std::nullopt},
      {"size beyond 64 bits", R"({"size":9223372036854775808})", std::nullopt},
      {"version as a number", R"({"version":8})", std::nullopt},
      {"an array", "[1]", std::nullopt},
      {"an empty body", "", std::nullopt},
      {"not JSON", "<html>", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<LauncherManifest> read = readLauncherManifest(c.body);
    // An assertion rather than an expectation, because the code below dereferences both optionals.
    // A mismatch ends the test here, so later rows do not run.
    ASSERT_EQ(read.has_value(), c.expected.has_value())
        << (read ? "read succeeded" : read.error().text());
    // Both sides are known to agree by now, so a failed read was the expected result and has no
    // fields to compare.
    if (!read) continue;
    EXPECT_EQ(read->Product, c.expected->Product);
    EXPECT_EQ(read->Version, c.expected->Version);
    EXPECT_EQ(read->URL, c.expected->URL);
    EXPECT_EQ(read->SHA256, c.expected->SHA256);
    EXPECT_EQ(read->Size, c.expected->Size);
  }
}

// The digits are in quotes, so the value is a JSON string and is refused rather than converted.
TEST(LauncherManifestReading, WrongTypeNamesTheMember) {
  const Result<LauncherManifest> read = readLauncherManifest(R"({"size":"1234"})");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), R"(member "size" must be an integer, got string)");
}

}  // namespace
}  // namespace vm::updater_tool
