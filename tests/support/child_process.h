#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vm::test {

// Changes to the test's own environment for a child: a text sets the variable (an empty text
// too), nothing removes it.
using Environment = std::map<std::string, std::optional<std::string>>;

// How a child starts. A standard stream without a file is a pipe to the test: it writes the
// input with writeLine and reads the output as it comes.
struct ChildOptions {
  Environment environment{};
  // Where the child starts; empty: the test's working directory.
  std::filesystem::path workingDirectory{};
  std::optional<std::filesystem::path> input = "/dev/null";
  // Standard output and error; both may name one file.
  std::optional<std::filesystem::path> output{};
  std::optional<std::filesystem::path> error{};
  // Output and error into pipes nobody reads (a desktop that closed them, `| head -1`): every
  // write to them fails. Takes the place of `output` and `error`.
  bool closedOutput = false;
  // Where the child's peak resident size, in KiB, is written once it has been reaped.
  long* peakResidentKiB = nullptr;
};

// A child process in a process group of its own, so the helpers it starts go with it. At the end
// of the scope a child still running gets SIGTERM and, five seconds on, SIGKILL; whatever is left
// of its group is killed then too.
class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `argv` (a program without a slash is looked up on PATH). A child that cannot start
  // has started() false, and its errorOutput() says why.
  explicit ChildProcess(std::vector<std::string> argv, ChildOptions options = {});
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  void writeLine(const std::string& line);
  // Closes the input pipe: the child reads the end of its input.
  void closeInput();

  // The next line of standard output, waiting up to `limit`.
  std::optional<std::string> nextLine(std::chrono::milliseconds limit);

  // Reads standard output up to the first line that begins with `prefix` and returns it.
  std::optional<std::string> lineStartingWith(const std::string& prefix,
                                              std::chrono::milliseconds limit);

  // All of standard error so far (through a pipe).
  std::string errorOutput() const;

  // The exit status once the process has ended within `limit` (-1 for a signal).
  std::optional<int> waitForExit(std::chrono::milliseconds limit);

  // True until the process has ended.
  bool running();

  // Sends `signal` to the process and waits for its end: the exit status, or -1 after a signal
  // or when it does not end within `limit`.
  int stop(int signal, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Stream;

  pid_t pid_ = -1;
  long* peakResidentKiB_ = nullptr;
  int stdin_ = -1;
  std::optional<int> status_;
  std::shared_ptr<Stream> out_;
  std::shared_ptr<Stream> err_;
  std::thread outReader_;
  std::thread errReader_;
};

struct RunResult {
  int exitCode = -1;  // -1: ended by a signal, or never started
  std::string out;
  std::string err;
  long peakResidentKiB = 0;  // the most memory the child held at once
};

// Runs `argv` to its end and returns its exit status and output. Standard output and error go
// to the files `options` names, or to temporary ones that are read back.
RunResult run(std::vector<std::string> argv, ChildOptions options = {});

}  // namespace vm::test
