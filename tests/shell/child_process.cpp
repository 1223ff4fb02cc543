/*
 * Runs a program with pipes on its three standard streams and lets a test talk to it under time
 * limits. One thread per output stream collects text into a shared buffer, from which the test's
 * thread takes lines, waiting on a condition variable. The exit status is fetched by polling and
 * then remembered, and destruction ends the child's whole process group.
 */
#include "shell/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

extern char** environ;

namespace vm::testing {

// The collected output of one stream, filled by a reader thread and emptied by the test. Apart
// from the descriptor, everything is touched under `mutex` once the reader runs.
struct ChildProcess::Stream {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string pending;
  std::deque<std::string> lines;
  std::string all;
  bool closed = false;

  void read(int fd) {
    char buffer[4096];
    for (;;) {
      const ssize_t count = ::read(fd, buffer, sizeof buffer);
      if (count < 0 && errno == EINTR) continue;
      // Taken after the read, so a read that blocks does not keep the test from the buffer.
      std::lock_guard lock(mutex);
      if (count <= 0) {
        // Output that ends without a line feed still counts as a last line.
        if (!pending.empty()) lines.push_back(std::exchange(pending, {}));
        closed = true;
        changed.notify_all();
        break;
      }
      all.append(buffer, static_cast<std::size_t>(count));
      pending.append(buffer, static_cast<std::size_t>(count));
      // Moves complete lines out and keeps the rest for the next read: "a\nbc" yields "a" and
      // leaves "bc" pending.
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        lines.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
      changed.notify_all();
    }
    ::close(fd);
  }
};

ChildProcess::ChildProcess(std::vector<std::string> argv,
                           const std::map<std::string, std::string>& environment, Output output)
    : out_(std::make_shared<Stream>()), err_(std::make_shared<Stream>()) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : environment) {
    if (value.empty()) {
      merged.erase(name);
    } else {
      merged[name] = value;
    }
  }
  std::vector<std::string> envText;
  for (const auto& [name, value] : merged) envText.push_back(name + "=" + value);
  // The pointers are taken once `envText` is complete, as its growth could move the strings. Both
  // arrays need the closing null pointer.
  std::vector<char*> envp;
  for (std::string& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);

  int in[2];
  int out[2];
  int err[2];
  // Close-on-exec leaves the child just the copies made by dup2. If it inherited the write end of
  // its own input, it would not see the end of that input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Group 0 means a new group numbered like the child's pid, which is what lets the destructor
  // signal `-pid_`. An ignored SIGPIPE would otherwise be inherited by the started program.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  const int spawned =
      ::posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
  // The child's pipe ends are closed here too: a write end left open in this process would keep
  // the readers from reaching the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    // Restores the value that `started` and the destructor take to mean that there is no child.
    pid_ = -1;
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
    return;
  }
  stdin_ = in[1];
  if (output == Output::kClosedPipe) {
    ::close(out[0]);
    ::close(err[0]);
    // No reader will set these, and without them nextLine would wait out its full limit.
    out_->closed = true;
    err_->closed = true;
    return;
  }
  // The thread holds its own reference to the buffer, so it may outlive this object once detached.
  outReader_ = std::thread([stream = out_, fd = out[0]] { stream->read(fd); });
  errReader_ = std::thread([stream = err_, fd = err[0]] { stream->read(fd); });
}

// Closes the child's input, asks the group to end, and after five seconds forces it. The blocking
// waitpid then collects the child so that it does not remain as a zombie.
ChildProcess::~ChildProcess() {
  if (stdin_ >= 0) ::close(stdin_);
  if (pid_ > 0) {
    if (!status_) {
      ::kill(-pid_, SIGTERM);
      if (!waitForExit(std::chrono::seconds(5))) {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
      }
    }
    // Helpers left in the group (the web view's processes) go too.
    ::kill(-pid_, SIGKILL);
  }
  // A helper of the child's in a group of its own could still hold the pipes open; the readers
  // own their buffers and end with the pipes or with the test program.
  if (outReader_.joinable()) outReader_.detach();
  if (errReader_.joinable()) errReader_.detach();
}

void ChildProcess::writeLine(const std::string& line) {
  const std::string text = line + "\n";
  ASSERT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Empty both when the limit passes and when the stream has ended; lines queued before the end are
// still handed out first.
std::optional<std::string> ChildProcess::nextLine(std::chrono::milliseconds limit) {
  std::unique_lock lock(out_->mutex);
  if (!out_->changed.wait_for(lock, limit, [&] { return !out_->lines.empty() || out_->closed; })) {
    return std::nullopt;
  }
  if (out_->lines.empty()) return std::nullopt;
  std::string line = std::move(out_->lines.front());
  out_->lines.pop_front();
  return line;
}

// The limit covers the whole search, not each line, and the lines passed over are gone for later
// calls.
std::optional<std::string> ChildProcess::lineStartingWith(const std::string& prefix,
                                                          std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    std::optional<std::string> line = nextLine(left);
    if (!line) return std::nullopt;
    if (line->starts_with(prefix)) return line;
  }
  return std::nullopt;
}

std::string ChildProcess::errorOutput() const {
  std::lock_guard lock(err_->mutex);
  return err_->all;
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds limit) {
  // A child can be collected just once, so a later call must use the remembered status.
  if (status_) return status_;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return status_;
    }
    // Tested after waitpid, so a limit of 0 still looks once.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace vm::testing
