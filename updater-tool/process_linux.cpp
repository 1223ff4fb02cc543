#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/files.h"
#include "process.h"

namespace vm::updater_tool {
namespace {

bool isAllDigits(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// True when some live process other than this one runs the file with this identity. A process
// that has ended but not been reaped has no executable left, so it doesn't count.
bool someProcessRuns(dev_t device, ino_t inode) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  const std::string self = std::to_string(::getpid());
  bool found = false;
  while (const dirent* entry = ::readdir(proc)) {
    if (!isAllDigits(entry->d_name) || self == entry->d_name) continue;
    const std::string exeLink = std::string("/proc/") + entry->d_name + "/exe";
    struct stat info {};
    if (::stat(exeLink.c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

std::string probePath(const std::string& exe) {
  return exe + ".check";
}

bool nameProbeFails(const std::string& exe) {
  const std::string probe = probePath(exe);
  if (::link(exe.c_str(), probe.c_str()) != 0) return true;
  ::unlink(probe.c_str());  // a failure here can't be mended by answering otherwise
  return false;
}

[[noreturn]] void reportAndExit(int pipeFd, int error) {
  // The parent reads the number; nothing else can be done if that fails.
  [[maybe_unused]] const ssize_t ignored = ::write(pipeFd, &error, sizeof error);
  ::_exit(127);
}

// Runs in the grandchild, between fork and exec: only async-signal-safe calls.
[[noreturn]] void execDetached(const char* program, const char* folder, int pipeFd) {
  if (::chdir(folder) != 0) reportAndExit(pipeFd, errno);
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) reportAndExit(pipeFd, errno);
  for (int stream = 0; stream <= 2; ++stream) {
    if (::dup2(null, stream) < 0) reportAndExit(pipeFd, errno);
  }
  if (null > 2) ::close(null);

  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &defaultAction, nullptr);

  char* const argv[] = {const_cast<char*>(program), nullptr};
  ::execv(program, argv);
  reportAndExit(pipeFd, errno);
}

}  // namespace

bool isProcessRunning(const std::filesystem::path& exePath) {
  const std::string exe = exePath.string();
  struct stat info {};
  if (::stat(exe.c_str(), &info) == 0 && someProcessRuns(info.st_dev, info.st_ino)) return true;
  return nameProbeFails(exe);
}

void undoInterruptedProbe(const std::filesystem::path& exePath) {
  const std::string exe = exePath.string();
  const std::string probe = probePath(exe);
  struct stat probeInfo {};
  if (::lstat(probe.c_str(), &probeInfo) != 0 || !S_ISREG(probeInfo.st_mode)) return;
  struct stat exeInfo {};
  if (::stat(exe.c_str(), &exeInfo) != 0) {
    // An earlier form of the probe renamed the launcher away for a moment.
    if (errno == ENOENT) ::rename(probe.c_str(), exe.c_str());
    return;
  }
  if (exeInfo.st_dev == probeInfo.st_dev && exeInfo.st_ino == probeInfo.st_ino) {
    ::unlink(probe.c_str());
  }
}

bool canReplaceFile(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  return fd.valid();
}

Result<> startDetached(const std::filesystem::path& program) {
  const std::string programText = program.string();
  // Chosen in the initialiser, not assigned afterwards: GCC 12 at -O2 wrongly reports -Wrestrict
  // when a one-character literal is assigned to a std::string (GCC bug 105329).
  const std::filesystem::path parent = program.parent_path();
  const std::string folder = parent.empty() ? std::string(".") : parent.string();

  // The grandchild reports a failed start through this pipe; a successful exec closes it.
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::unexpected(systemError("pipe", "", errno));
  const UniqueFd readEnd(pipeFds[0]);
  const int writeEnd = pipeFds[1];

  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(writeEnd);
    return std::unexpected(systemError("fork", "", error));
  }
  if (child == 0) {
    // The intermediate child leaves a new session and exits at once, so the launcher is
    // adopted by the system and never waits as a zombie on this process.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0) reportAndExit(writeEnd, errno);
    if (grandchild == 0) execDetached(programText.c_str(), folder.c_str(), writeEnd);
    ::_exit(0);
  }
  ::close(writeEnd);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }

  int startError = 0;
  ssize_t got = 0;
  do {
    got = ::read(readEnd.get(), &startError, sizeof startError);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof startError)) {
    return std::unexpected(systemError("start", programText, startError));
  }
  return {};
}

}  // namespace vm::updater_tool
