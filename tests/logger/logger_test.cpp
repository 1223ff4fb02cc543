/*
 * Checks the logger against real files: the form of its lines, the rotation of an old log, the
 * behaviour after a failed start, and that lines from several threads stay whole. The fixture
 * supplies a temporary root and a temporary stream in place of the console, and the helpers strip
 * timestamps so that expected lists hold just level and message. The logger is reached through
 * free functions with shared state, so what becomes of a line depends on the latest Init or Close.
 */
#include "logger/logger.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "support/test_files.h"

namespace vm::logger {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

// 10 * 1024 * 1024 bytes. A log of exactly this size is rotated at start-up; one byte less is kept
// and appended to.
constexpr std::uintmax_t kTenMiB = 10'485'760;

// "YYYY-MM-DD hh:mm:ss " in front of every line: digits where the pattern has 9.
constexpr std::string_view kStampShape = "9999-99-99 99:99:99 ";

// Compares the shape and not the values, so a month of 99 would pass. The length check comes first
// because the loop indexes `line` by the 20 positions of the pattern.
bool hasTimestamp(std::string_view line) {
  if (line.size() < kStampShape.size()) return false;
  for (std::size_t i = 0; i < kStampShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kStampShape[i] == '9' ? !digit : line[i] != kStampShape[i]) return false;
  }
  return true;
}

// The first bytes of a file; the rotation fixtures are 10 MiB (sparse) and need no full read.
std::string head(const fs::path& path, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(count, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  // A file shorter than `count` gives a shorter string: asking for 3 bytes of "g1" returns "g1",
  // without trailing zero bytes, so it compares equal to the expected text.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// Returns the lines without their line feeds: "a\nb\n" gives "a" and "b". An unterminated tail
// fails the test and is left out.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "last line has no line feed";
    // Without this break, `end + 1` would wrap round to 0 and the loop would start over for ever.
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// "[LEVEL] message" of each line, after checking that every line has the timestamp in front.
std::vector<std::string> levelsAndMessages(const std::string& text) {
  std::vector<std::string> result;
  for (const auto& line : splitLines(text)) {
    EXPECT_TRUE(hasTimestamp(line)) << line;
    // Checked again because EXPECT_TRUE does not stop the function, and substr throws on a line
    // shorter than the stamp.
    if (hasTimestamp(line)) result.push_back(line.substr(kStampShape.size()));
  }
  return result;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = makeTempDir("vaelmoor-logger-test-");
    ASSERT_TRUE(made) << made.error().text();
    root_ = *made;
    console_ = std::tmpfile();
    ASSERT_NE(console_, nullptr);
  }
  // The logger is closed before its console stream, since closing an open logger still writes a
  // last line there. A test that has already closed it loses nothing by the second call.
  void TearDown() override {
    (void)Close();
    std::fclose(console_);
    removeAllQuietly(root_);
  }

  // Returns everything written since SetUp, not just what is new. The flush brings buffered lines
  // into the file before the rewind, and reading on to the end leaves the position where later
  // lines belong.
  std::string consoleText() {
    std::fflush(console_);
    std::rewind(console_);
    std::string text;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, console_)) > 0) text.append(buffer, got);
    return text;
  }

  fs::path logPath() const { return root_ / "logs" / "launcher.log"; }

  fs::path root_;
  std::FILE* console_ = nullptr;
};

TEST_F(LoggerTest, LinesReachConsoleAndFileUntilCloseThenConsoleOnly) {
  auto opened = Init(root_, console_);
  ASSERT_TRUE(opened) << opened.error().text();
  Info("Install directory: {}", "/games/vm");
  Warn("Attempt {} of {} failed: {}", 2, 4, "connection reset");
  // No arguments are passed, so the braces and the percent sign must come out as text and not be
  // taken for a format.
  Error("Shown as written: 100% {}");
  ASSERT_TRUE(Close());
  Info("After close");
  EXPECT_TRUE(Close()) << "closing twice is harmless";

  const std::vector<std::string> fileLines = {
      "[INFO] Logger initialized",
      "[INFO] Install directory: /games/vm",
      "[WARN] Attempt 2 of 4 failed: connection reset",
      "[ERROR] Shown as written: 100% {}",
      "[INFO] Logger shutting down",
  };
  EXPECT_EQ(levelsAndMessages(readFile(logPath())), fileLines);
  std::vector<std::string> consoleLines = fileLines;
  consoleLines.push_back("[INFO] After close");
  EXPECT_EQ(levelsAndMessages(consoleText()), consoleLines);

  // The timestamp is the local time of the call.
  const std::string first = splitLines(readFile(logPath())).front();
  std::tm stamp{};
  ASSERT_NE(::strptime(first.c_str(), "%Y-%m-%d %H:%M:%S", &stamp), nullptr) << first;
  // -1 lets mktime work out whether daylight saving time applies; the 0 from the initialisation
  // would claim it does not and could shift the result by an hour.
  stamp.tm_isdst = -1;
  EXPECT_LT(std::abs(std::difftime(std::time(nullptr), std::mktime(&stamp))), 60.0);
}

struct RotationCase {
  const char* name;
  // Size of launcher.log before start-up (it begins with "OLD"); nothing when there is none.
  std::optional<std::uintmax_t> logSize;
  // Older generations present before start-up; generation n holds "g<n>".
  std::vector<int> generations;
  // What each generation holds afterwards ("OLD" for the previous log); others must not exist.
  std::map<int, std::string> after;
};

// The shift runs from the oldest down: with all five present g5 is lost, g4 becomes generation 5
// and so on, and the log becomes generation 1. A generation moves only if it exists, so with 3 and
// 5 present g3 moves to 4 while g5, with nothing to replace it, stays.
TEST_F(LoggerTest, RotatesAtTenMebibytesAndShiftsTheGenerations) {
  const RotationCase cases[] = {
      {"exactly at the limit", kTenMiB, {}, {{1, "OLD"}}},
      {"one byte below", kTenMiB - 1, {1}, {{1, "g1"}}},
      {"all five present",
       kTenMiB,
       {1, 2, 3, 4, 5},
       {{1, "OLD"}, {2, "g1"}, {3, "g2"}, {4, "g3"}, {5, "g4"}}},
      {"only the second present", kTenMiB, {2}, {{1, "OLD"}, {3, "g2"}}},
      {"gaps move up as they are", kTenMiB, {3, 5}, {{1, "OLD"}, {4, "g3"}, {5, "g5"}}},
      {"no log yet", std::nullopt, {}, {}},
  };
  const fs::path logs = root_ / "logs";
  const auto generation = [&](int n) { return logs / ("launcher.log." + std::to_string(n)); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty directory, or generations left by the case before would be
    // taken for results.
    fs::remove_all(logs);
    fs::create_directory(logs);
    if (c.logSize) {
      // The marker is written first because resizing keeps the bytes already there and fills up
      // with zeros.
      writeFile(logPath(), "OLD");
      fs::resize_file(logPath(), *c.logSize);  // sparse: no real 10 MiB written
    }
    for (const int n : c.generations) writeFile(generation(n), "g" + std::to_string(n));

    auto opened = Init(root_, console_);
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_TRUE(Close());

    // Goes one past the fifth generation to show that a sixth is not created.
    for (int n = 1; n <= 6; ++n) {
      SCOPED_TRACE(n);
      const auto expected = c.after.find(n);
      if (expected == c.after.end()) {
        EXPECT_FALSE(fs::exists(generation(n)));
      } else {
        EXPECT_EQ(head(generation(n), 3), expected->second);
        // The full size shows that the whole log was moved, not just its beginning.
        if (expected->second == "OLD") {
          EXPECT_EQ(fs::file_size(generation(n)), *c.logSize);
        }
      }
    }
    const std::string current = readFile(logPath());
    // That generation 1 exists is not enough: in the "one byte below" case it is there too, but
    // still holds "g1".
    const bool rotated = c.after.contains(1) && c.after.at(1) == "OLD";
    if (c.logSize && !rotated) {
      EXPECT_EQ(current.substr(0, 3), "OLD");
      // A log that was not rotated is appended to, so it keeps its start and grows.
      EXPECT_GT(current.size(), *c.logSize);
    } else {
      EXPECT_EQ(
          levelsAndMessages(current),
          (std::vector<std::string>{"[INFO] Logger initialized", "[INFO] Logger shutting down"}));
    }
  }
}

struct FailureCase {
  const char* name;
  std::function<void(const fs::path& root)> prepare;
  // The install directory handed to Init, below the test's root.
  const char* installDir;
  // Has to match the whole error text, from the outermost context down to the system's reason.
  std::string expectedPattern;
};

TEST_F(LoggerTest, FailedInitReportsTheCauseAndDropsEveryLaterLine) {
  const FailureCase cases[] = {
      {"install directory is a file", [](const fs::path& root) { writeFile(root / "file", ""); },
       "file", "failed to create logs directory: mkdir .*/file: not a directory"},
      {"log is a directory",
       [](const fs::path& root) { fs::create_directories(root / "dir/logs/launcher.log"); }, "dir",
       "failed to open log file: open .*/dir/logs/launcher.log: is a directory"},
      {"last rename of the rotation fails",
       [](const fs::path& root) {
         // Every generation a directory that is not empty: the shift cannot move any of them,
         // so launcher.log cannot become launcher.log.1.
         const fs::path logs = root / "full/logs";
         for (int n = 1; n <= 5; ++n) {
           fs::create_directories(logs / ("launcher.log." + std::to_string(n)) / "keep");
         }
         writeFile(logs / "launcher.log", "OLD");
         fs::resize_file(logs / "launcher.log", kTenMiB);
       },
       "full",
       "log rotation check failed: failed to rotate log file: rename .*/launcher.log "
       ".*/launcher.log.1: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one root but use different folders below it, so they do not disturb each
    // other.
    c.prepare(root_);
    auto opened = Init(root_ / c.installDir, console_);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(std::regex_match(opened.error().text(), std::regex(c.expectedPattern)))
        << opened.error().text();
    EXPECT_NE(opened.error().cause(), nullptr);
    Info("Dropped");
    Error("Dropped {}", 2);
    EXPECT_TRUE(Close());
    // After a failed Init even the console stays silent, unlike after Close. The text covers the
    // whole test so far, so it also shows that the earlier cases printed nothing.
    EXPECT_EQ(consoleText(), "");
  }
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 250;
  const std::string padding(300, 'x');
  ASSERT_TRUE(Init(root_, console_));
  {
    // The inner block ends the life of the jthreads, which joins them, so Close runs after the
    // last line has been logged.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLinesEach; ++i) Warn("thread {} line {} {}", t, i, padding);
      });
    }
  }
  ASSERT_TRUE(Close());

  for (const std::string& text : {readFile(logPath()), consoleText()}) {
    std::set<std::string> seen;
    for (const auto& entry : levelsAndMessages(text)) {
      // Skips the logger's own start and end lines, which are at INFO level.
      if (!entry.starts_with("[WARN] ")) continue;
      EXPECT_TRUE(entry.ends_with(" " + padding)) << entry;
      seen.insert(entry.substr(0, entry.size() - padding.size()));
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLinesEach));
  }
}

}  // namespace
}  // namespace vm::logger
