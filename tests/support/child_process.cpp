/*
 * Runs programs for the tests with posix_spawnp and collects what they print. A ChildProcess puts
 * its child in a process group of its own; a reader thread for each piped output fills a Stream,
 * from which nextLine and errorOutput take the text under its mutex. waitForExit only observes the
 * end, and the destructor reaps the child after the last signal to the group. run builds on this
 * for programs that go to their end, with files in place of the output pipes.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "base/paths.h"
#include "support/test_files.h"

extern char** environ;

namespace vm::test {
namespace {

// Later entries win in the map, so the changes replace or remove what was inherited. The split is
// at the first '=', which lets a value hold more of them: "A=b=c" is A with "b=c".
std::vector<std::string> environmentWith(const Environment& changes) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> texts;
  for (const auto& [name, value] : merged) texts.push_back(name + "=" + value);
  return texts;
}

// The result points into `texts`, which must stay alive and unchanged while it is used. The
// closing null is how the spawn call finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// A pipe whose ends both close on exec; the child gets its end through dup2, which keeps it.
struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    read = ends[0];
    write = ends[1];
    return true;
  }
};

void closeQuietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// What one pipe has delivered, shared between its reader thread and the ChildProcess. `all` keeps
// everything, while `lines` is a queue that nextLine empties and `pending` holds the start of a
// line not yet ended.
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
      // Taken only after the read, which can block for long: nextLine must be able to wait and
      // time out meanwhile.
      std::lock_guard lock(mutex);
      if (count <= 0) {
        // A last line without a newline still counts: "ab\ncd" and then the end gives "ab" and
        // "cd", while "ab\n" gives "ab" alone.
        if (!pending.empty()) lines.push_back(std::exchange(pending, {}));
        closed = true;
        changed.notify_all();
        break;
      }
      all.append(buffer, static_cast<std::size_t>(count));
      pending.append(buffer, static_cast<std::size_t>(count));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        lines.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
      changed.notify_all();
    }
    ::close(fd);
  }
};

ChildProcess::ChildProcess(std::vector<std::string> argv, ChildOptions options)
    : peakResidentKiB_(options.peakResidentKiB),
      out_(std::make_shared<Stream>()),
      err_(std::make_shared<Stream>()) {
  // Without files both streams become pipes, whose read ends are closed once the child has
  // started.
  if (options.closedOutput) {
    options.output.reset();
    options.error.reset();
  }
  std::vector<std::string> envText = environmentWith(options.environment);
  std::vector<char*> envp = pointers(envText);
  std::vector<char*> args = pointers(argv);

  Pipe in;
  Pipe out;
  Pipe err;
  // Leaves the object as one that never started, with the reason in err_. No reader thread exists
  // yet at either call, so err_ needs no lock.
  const auto failed = [&](const std::string& reason) {
    for (int* fd : {&in.read, &in.write, &out.read, &out.write, &err.read, &err.write}) {
      closeQuietly(*fd);
    }
    err_->all = "cannot start " + argv.front() + ": " + reason;
  };
  if ((!options.input && !in.open()) || (!options.output && !out.open()) ||
      (!options.error && !err.open())) {
    failed(std::string("pipe: ") + std::strerror(errno));
    return;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, options.input->c_str(), O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
  }
  constexpr int kOutputFlags = O_WRONLY | O_CREAT | O_TRUNC;
  if (options.output) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.output->c_str(), kOutputFlags,
                                     0644);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  }
  // One file opened twice would have two write positions, and the streams would overwrite each
  // other. Copying the descriptor shares one position; standard output must already be in place
  // for that.
  if (options.error && options.error == options.output) {
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else if (options.error) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.error->c_str(), kOutputFlags,
                                     0644);
  } else {
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  }
  // Last, so that the files above are named from the test's own working directory.
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  }
  // SIGPIPE starts at its default, as from a desktop, whatever this test program does with it:
  // an ignored signal would be handed down.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id is the child's own process id, which is why the destructor
  // can signal -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  const int spawned =
      ::posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawnp returns the error number itself, so errno is not consulted here.
  if (spawned != 0) {
    pid_ = -1;
    failed(std::strerror(spawned));
    return;
  }
  // The child has its own copies. While this process kept a write end open, the readers would
  // never see the end of the output.
  closeQuietly(in.read);
  closeQuietly(out.write);
  closeQuietly(err.write);
  stdin_ = in.write;
  if (options.closedOutput) {
    closeQuietly(out.read);
    closeQuietly(err.read);
  }
  if (out.read >= 0) {
    // The thread holds its own reference to the Stream, so it can outlive this object once the
    // destructor detaches it.
    outReader_ = std::thread([stream = out_, fd = out.read] { stream->read(fd); });
  }
  if (err.read >= 0) {
    errReader_ = std::thread([stream = err_, fd = err.read] { stream->read(fd); });
  }
}

ChildProcess::~ChildProcess() {
  // Comes first, so that a child waiting for input sees its end before any signal.
  closeQuietly(stdin_);
  if (pid_ > 0) {
    if (!status_) {
      ::kill(-pid_, SIGTERM);
      if (!waitForExit(std::chrono::seconds(5))) ::kill(-pid_, SIGKILL);
    }
    // Helpers left in the group (a web view's processes) go too. Only then is the child reaped:
    // a group id signalled after that could already belong to someone else's processes.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    // wait4 reaps the child and also reports its resource use; ru_maxrss is in KiB on Linux.
    rusage usage{};
    while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (peakResidentKiB_ != nullptr) *peakResidentKiB_ = usage.ru_maxrss;
  }
  // A helper of the child's in a group of its own could still hold the pipes open; the readers
  // own their buffers and end with the pipes or with the test program.
  if (outReader_.joinable()) outReader_.detach();
  if (errReader_.joinable()) errReader_.detach();
}

void ChildProcess::writeLine(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    err_->all += "\ncannot write to the child's input: " + std::string(std::strerror(errno));
  }
}

void ChildProcess::closeInput() {
  closeQuietly(stdin_);
}

std::optional<std::string> ChildProcess::nextLine(std::chrono::milliseconds limit) {
  std::unique_lock lock(out_->mutex);
  if (!out_->changed.wait_for(lock, limit, [&] { return !out_->lines.empty() || out_->closed; })) {
    return std::nullopt;
  }
  // The wait also ends when the stream closes. Lines still queued then are handed out first, and
  // only an empty queue gives nothing.
  if (out_->lines.empty()) return std::nullopt;
  std::string line = std::move(out_->lines.front());
  out_->lines.pop_front();
  return line;
}

std::optional<std::string> ChildProcess::lineStartingWith(const std::string& prefix,
                                                          std::chrono::milliseconds limit) {
  // The limit covers the whole search, not each line: with 10 seconds, a line after 4 leaves 6 for
  // the rest. Lines that do not match are consumed.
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
  // The first status seen is kept for later calls. A child that never started gives an empty
  // result at once.
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Seen but not reaped: until the destructor reaps it, the ended child keeps its id, so the
    // id still names its process group and no other process can be given it.
    siginfo_t info{};
    // With WNOHANG the call also succeeds when nothing has ended, leaving si_pid at zero, so the
    // id must be compared too.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      status_ = info.si_code == CLD_EXITED ? info.si_status : -1;
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ChildProcess::running() {
  // A limit of zero still looks once, since waitForExit checks the child before the deadline.
  return started() && !waitForExit(std::chrono::milliseconds(0));
}

int ChildProcess::stop(int signal, std::chrono::milliseconds limit) {
  // A child that has already ended gives -1 as well, whatever its own status was.
  if (!running()) return -1;
  ::kill(pid_, signal);
  return waitForExit(limit).value_or(-1);
}

RunResult run(std::vector<std::string> argv, ChildOptions options) {
  std::optional<std::filesystem::path> scratch;
  // Files need no reader, so a child with much output cannot stall on a full pipe. One scratch
  // folder serves whichever stream has no file.
  if (!options.output || !options.error) {
    Result<std::filesystem::path> made = makeTempDir("vm-test-run-");
    if (!made) return {.exitCode = -1, .out = {}, .err = made.error().text()};
    scratch = *made;
    if (!options.output) options.output = *scratch / "out";
    if (!options.error) options.error = *scratch / "err";
  }
  RunResult result;
  std::string startError;
  options.peakResidentKiB = &result.peakResidentKiB;
  {
    // The inner scope ends the child before the files are read: its destructor clears the group
    // and fills in peakResidentKiB, so `result` must be declared outside.
    ChildProcess child(std::move(argv), options);
    if (child.started()) {
      result.exitCode = child.waitForExit(std::chrono::hours(1)).value_or(-1);
    } else {
      startError = child.errorOutput();
    }
  }
  result.out = readFile(*options.output);
  result.err = startError.empty() ? readFile(*options.error) : startError;
  if (scratch) removeAllQuietly(*scratch);
  return result;
}

}  // namespace vm::test
