#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/process.h"

extern char** environ;

namespace vm::launcher {
namespace {

// The file name of the program a process runs. The executable link is the truth; a process of
// another user hides it, so fall back to the first word of its command line.
std::string processImageName(const std::filesystem::path& procDir) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink(procDir / "exe", ec);
  if (!ec) {
    std::string name = exe.filename().string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    return name;
  }
  std::ifstream cmdline(procDir / "cmdline", std::ios::binary);
  std::string argv0;
  std::getline(cmdline, argv0, '\0');
  return std::filesystem::path(argv0).filename().string();
}

bool isZombie(const std::filesystem::path& procDir) {
  std::ifstream stat(procDir / "stat");
  std::string line;
  std::getline(stat, line);
  // The state follows the parenthesised command name, which may itself hold ')'.
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' ||
         line[close + 2] == 'X';
}

// The child in a new session, standard streams on the null device; its id once it runs.
Result<pid_t> spawnDetached(const std::string& executable,
                            const std::vector<std::string>& arguments,
                            const std::optional<std::string>& workingDir) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (workingDir) posix_spawn_file_actions_addchdir_np(&actions, workingDir->c_str());
  // The launcher ignores SIGPIPE for itself; the program starts with the default, as from a
  // desktop.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> words{executable};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int status =
      ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (status != 0) return std::unexpected(systemError("fork/exec", executable, status));
  return pid;
}

// Waits for the child's end and collects it, so it never lingers as a zombie. The wait status,
// or the errno of a wait that failed.
std::expected<int, int> reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return status;
}

}  // namespace

Result<> startDetached(const std::string& executable, const std::string& workingDir) {
  return startDetached(executable, {}, workingDir);
}

Result<> startDetached(const std::string& executable, const std::vector<std::string>& arguments,
                       const std::optional<std::string>& workingDir) {
  const Result<pid_t> pid = spawnDetached(executable, arguments, workingDir);
  if (!pid) return std::unexpected(pid.error());
  std::thread([pid = *pid] { (void)reap(pid); }).detach();
  return {};
}

Result<ProgramEnd> runDetachedToEnd(const std::string& executable,
                                    const std::vector<std::string>& arguments,
                                    const std::optional<std::string>& workingDir) {
  const Result<pid_t> pid = spawnDetached(executable, arguments, workingDir);
  if (!pid) return std::unexpected(pid.error());
  const std::expected<int, int> status = reap(*pid);
  if (!status) return std::unexpected(systemError("wait", executable, status.error()));
  if (WIFSIGNALED(*status)) return ProgramEnd{.exitStatus = -1, .signal = WTERMSIG(*status)};
  return ProgramEnd{.exitStatus = WEXITSTATUS(*status), .signal = 0};
}

bool isImageRunning(std::string_view imageName) {
  if (imageName.empty()) return false;
  std::error_code ec;
  std::filesystem::directory_iterator entries("/proc", ec);
  if (ec) return false;
  for (const auto& entry : entries) {
    const std::string pidText = entry.path().filename().string();
    if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos) continue;
    if (processImageName(entry.path()) == imageName && !isZombie(entry.path())) return true;
  }
  return false;
}

Result<> replaceProcess(const std::string& executable) {
  char* const argv[] = {const_cast<char*>(executable.c_str()), nullptr};
  ::execv(executable.c_str(), argv);
  return std::unexpected(systemError("exec", executable, errno));
}

}  // namespace vm::launcher
