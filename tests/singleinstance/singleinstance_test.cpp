/*
 * Tests the single-instance guard with real processes: the test program plays one start of the
 * launcher and a Probe the other, reporting what it got in lines such as "check=false". Check
 * tells whether the caller is the first under a name, and a later start's request for the window
 * ends up in the handler the first one set. Check is the call that takes the name, so it comes
 * before BringExistingToFront in the tests that look for a holder.
 */
#include "singleinstance/singleinstance.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/child_process.h"

namespace vm::singleinstance {
namespace {

// The probe program (probe.cpp) running as another process, its standard input and output
// connected to this test.
class Probe {
 public:
  explicit Probe(std::vector<std::string> args) : process_(withProgram(std::move(args)), kPiped) {
    EXPECT_TRUE(process_.started()) << process_.errorOutput();
  }
  // Gives the probe up to 30 seconds to end by itself on the end of its input, before the
  // destructor of process_ turns to signals.
  ~Probe() {
    closeStdin();
    exitStatus();
  }

  // A limit that passes in silence reads as "<eof>" too, so a hung probe fails the comparison
  // instead of blocking the test.
  std::string readLine() { return process_.nextLine(kLimit).value_or("<eof>"); }
  void closeStdin() { process_.closeInput(); }
  int exitStatus() { return process_.waitForExit(kLimit).value_or(-1); }

 private:
  static constexpr std::chrono::seconds kLimit{30};
  // The default input is /dev/null; without a file it becomes a pipe, which closeStdin can end at
  // a chosen moment.
  static inline const test::ChildOptions kPiped{.input = std::nullopt};

  static std::vector<std::string> withProgram(std::vector<std::string> args) {
    args.insert(args.begin(), VM_PROBE_PATH);
    return args;
  }

  test::ChildProcess process_;
};

// The process id keeps test programs that run at once apart, so only `what` must differ between
// the tests here: "raise" in process 4242 gives VaelmoorTest_raise_4242.
std::string uniqueName(std::string_view what) {
  return fmt::format("VaelmoorTest_{}_{}", what, ::getpid());
}

constexpr std::string_view kTitle = "Vaelmoor Launcher";

TEST(SingleInstance, LaterStartsFindTheFirstAndAskForItsWindow) {
  const std::string mutex = uniqueName("raise");
  std::mutex asked;
  std::vector<std::string> titles;
  // Set before Check takes the name, so that a handler is in place for the first request.
  SetBringToFrontHandler([&](std::string_view title) {
    const std::lock_guard lock(asked);
    titles.emplace_back(title);
    return title == kTitle;
  });
  const auto first = Check(mutex);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(*first);

  struct Case {
    std::string title;
    std::string answer;
  };
  // The handler compares exactly: a title with one letter in another case, or an empty one, still
  // reaches it but finds no window.
  const Case cases[] = {
      {std::string(kTitle), "bring=ok"},
      {"Vaelmoor launcher", "bring=window not found"},
      {"", "bring=window not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Probe later({"second", mutex, c.title});
    EXPECT_EQ(later.readLine(), "check=false");
    EXPECT_EQ(later.readLine(), c.answer);
    EXPECT_EQ(later.exitStatus(), 0);
  }
  const std::lock_guard lock(asked);
  // Each probe has ended before the next one starts, so the titles arrive in the order of the
  // cases.
  EXPECT_EQ(titles, (std::vector<std::string>{std::string(kTitle), "Vaelmoor launcher", ""}));
}

TEST(SingleInstance, NameIsFreeAgainWhenTheFirstEndsThoughItsGameRunsOn) {
  const std::string mutex = uniqueName("free");
  Probe holder({"hold", mutex, "game"});
  ASSERT_EQ(holder.readLine(), "check=true");
  const std::string child = holder.readLine();
  ASSERT_TRUE(child.starts_with("child=")) << child;
  const pid_t game = std::stoi(child.substr(6));

  const auto first = Check(mutex);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(*first);
  EXPECT_TRUE(BringExistingToFront(kTitle));

  holder.closeStdin();
  // Waits until the holder is really gone; asking earlier could still find it.
  EXPECT_EQ(holder.exitStatus(), 0);
  const auto gone = BringExistingToFront(kTitle);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "window not found");

  // The child still runs but holds no copy of the name.
  EXPECT_EQ(::kill(game, 0), 0);
  // Must run while the game is alive. The kill then comes before the assertion, which would leave
  // the test early on failure.
  const auto again = Check(mutex);
  ::kill(game, SIGKILL);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(*again);
}

TEST(SingleInstance, WithoutAHandlerNoWindowIsFound) {
  const std::string mutex = uniqueName("nohandler");
  SetBringToFrontHandler(nullptr);
  // value_or(false) makes an error fail here just as a name already held does.
  ASSERT_TRUE(Check(mutex).value_or(false));
  Probe later({"second", mutex, std::string(kTitle)});
  EXPECT_EQ(later.readLine(), "check=false");
  EXPECT_EQ(later.readLine(), "bring=window not found");
}

TEST(SingleInstance, TextsWithAZeroCharacterAreRefused) {
  // The length is given because a view made from the bare literal would stop at the zero, after 8
  // characters: 8 + 1 + 5 = 14.
  const auto checked = Check(std::string_view("Vaelmoor\0Mutex", 14));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(), "failed to convert mutex name: invalid argument");
  const auto brought = BringExistingToFront(std::string_view("Vaelmoor\0Launcher", 17));
  ASSERT_FALSE(brought);
  EXPECT_EQ(brought.error().text(), "failed to convert window title: invalid argument");
}

TEST(SingleInstance, AnotherUserHoldingOurNameIsNotTrusted) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  const std::string mutex = uniqueName("squat");
  Probe squatter({"squat", mutex, "65534"});
  ASSERT_EQ(squatter.readLine(), "ready");

  const auto first = Check(mutex);
  // An error, not false: false would mean that an earlier start of our own holds the name.
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(),
            "failed to create mutex: name is held by another user (uid 65534)");
  // The squatter would answer "found"; it is never asked.
  const auto brought = BringExistingToFront(kTitle);
  ASSERT_FALSE(brought);
  EXPECT_EQ(brought.error().text(), "window not found");
}

}  // namespace
}  // namespace vm::singleinstance
