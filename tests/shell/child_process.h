#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vm::testing {

// A child process in a process group of its own (so the helpers it starts go with it), with its
// standard input writable and its output collected line by line while it runs.
class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // What becomes of the child's standard output and error.
  enum class Output {
    kCollected,   // read by the test (nextLine, errorOutput)
    kClosedPipe,  // pipes nobody reads: every write to them fails
  };

  // Starts `argv` (the program looked up on PATH) with the test's environment changed by
  // `environment` (an empty value removes the variable). SIGPIPE starts at its default, as from
  // a desktop, whatever this test program does with it. Fails the current test when it cannot
  // start.
  ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& environment,
               Output output = Output::kCollected);
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }

  void writeLine(const std::string& line);

  // The next line of standard output, waiting up to `limit`.
  std::optional<std::string> nextLine(std::chrono::milliseconds limit);

  // Reads standard output up to the first line that begins with `prefix` and returns it.
  std::optional<std::string> lineStartingWith(const std::string& prefix,
                                              std::chrono::milliseconds limit);

  // All of standard error so far.
  std::string errorOutput() const;

  // The exit status once the process has ended within `limit` (-1 for a signal).
  std::optional<int> waitForExit(std::chrono::milliseconds limit);

 private:
  struct Stream;

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> status_;
  std::shared_ptr<Stream> out_;
  std::shared_ptr<Stream> err_;
  std::thread outReader_;
  std::thread errReader_;
};

}  // namespace vm::testing
