/*
 * Checks which addresses may go to the browser and how an accepted one is handed over. The fixture
 * puts a script named xdg-open in a fresh directory at the front of PATH, so that opening an
 * address runs the script. The script leaves its arguments in a file beside itself, and the tests
 * compare that file, or its absence, with what they expect.
 */
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "shell/open_url.h"
#include "support/eventually.h"
#include "support/test_files.h"

namespace vm::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(BrowserAddress, OnlyAbsoluteHttpAndHttpsAddressesGoToTheBrowser) {
  // The literal with a NUL needs its explicit length: 20 characters of address plus the NUL make
  // 21. Without it the string would end before the NUL and be an ordinary address.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://www.vaelmoor.com/", true},
      {"http://127.0.0.1:8080/support", true},
      {"HTTPS://Example.com/a?b=c&d=$(id)", true},
      {"https://discord.gg/invite;rm -rf ~", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"vaelmoor://app/index.html", false},
      {"ftp://example.com/", false},
      {"https:/example.com", false},
      {"https:///etc/passwd", false},
      {"//example.com", false},
      {" https://example.com", false},
      {"https://example.com/\nsecond line", false},
      {"https:// example.com", false},
      {std::string("https://example.com/\0x", 21), false},
      {"-https://example.com", false},
      {"", false},
  };
  for (const auto& [url, accepted] : cases) {
    EXPECT_EQ(isBrowserAddress(url), accepted) << url;
  }
}

// A stand-in browser launcher on PATH that writes down the arguments it was given.
class OpenInBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = makeTempDir("vaelmoor-open-url-");
    ASSERT_TRUE(dir) << dir.error().text();
    dir_ = *dir;
    const fs::path launcher = dir_ / "xdg-open";
    // The record is written under another name and then moved, so a test waiting for args never
    // reads it half written. Its first line is the argument count.
    std::ofstream(launcher)
        << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$(dirname \"$0\")/args.tmp\"\n"
           "mv \"$(dirname \"$0\")/args.tmp\" \"$(dirname \"$0\")/args\"\n";
    fs::permissions(launcher, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The old PATH stays behind the new directory because the script itself needs mv and dirname.
    oldPath_ = path != nullptr ? path : "";
    ::setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    removeAllQuietly(dir_);
  }

  std::string recordedArguments() const {
    const fs::path record = dir_ / "args";
    (void)test::eventually([&] { return fs::exists(record); }, 5s);
    return test::readFile(record);
  }

  fs::path dir_;
  std::string oldPath_;
};

TEST_F(OpenInBrowserTest, PassesTheAddressAsOneArgumentThatNoShellReads) {
  const std::string pwned = (dir_ / "pwned").string();
  const std::string url = "https://example.com/a b?q=$(touch " + pwned + ")&r=`touch " + pwned +
                          "`;touch " + pwned + "|x'\"";
  ASSERT_TRUE(openInBrowser(url));
  EXPECT_EQ(recordedArguments(), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(OpenInBrowserTest, RefusesEverythingElseWithoutStartingAnything) {
  const Result<> refused = openInBrowser("file:///etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().text(),
      "refusing to open \"file:///etc/passwd\": only http and https addresses go to the browser");
  // No event marks a launch that must not happen, so a wrongly started script gets 200 ms to leave
  // its record.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(dir_ / "args"));
}

}  // namespace
}  // namespace vm::shell
