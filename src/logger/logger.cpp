#include "logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

#include <vaelmoor/product.h>

#include "base/files.h"

namespace vm::logger {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t kRotateSize = 10 * 1024 * 1024;
constexpr int kGenerations = 5;
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

enum class Level { kInfo, kWarn, kError };

std::string_view levelWord(Level level) {
  switch (level) {
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// Module state. The mutex is the line writer's lock: it covers each whole line from the first
// byte on the console to the last byte in the file, so lines never interleave. Allocated once
// and never destroyed, because detached tasks may still log while the process exits.
struct State {
  std::mutex mutex;
  fs::path logPath;
  int fd = -1;
  // The line writer: present once Init has succeeded.
  bool writerReady = false;
  std::FILE* console = nullptr;
};

State& state() {
  static State* const instance = new State;
  return *instance;
}

bool pathExists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

fs::path generationPath(const fs::path& logPath, int n) {
  return logPath.parent_path() / fmt::format("{}.{}", logPath.filename().native(), n);
}

// Shifts launcher.log.1..4 one up (dropping .5) and moves launcher.log to .1. A missing
// generation is skipped, so gaps move up as they are. Caller holds the lock.
Result<> rotate(State& s) {
  if (s.fd >= 0) {
    ::close(s.fd);
    s.fd = -1;
  }
  for (int n = kGenerations - 1; n >= 1; --n) {
    const fs::path older = generationPath(s.logPath, n);
    if (!pathExists(older)) continue;
    if (n == kGenerations - 1) (void)::remove(generationPath(s.logPath, kGenerations).c_str());
    (void)::rename(older.c_str(), generationPath(s.logPath, n + 1).c_str());
  }
  const fs::path newest = generationPath(s.logPath, 1);
  if (::rename(s.logPath.c_str(), newest.c_str()) != 0 && errno != ENOENT) {
    const vm::Error cause =
        systemError("rename", s.logPath.native() + " " + newest.native(), errno);
    return wrapf(cause, "failed to rotate log file");
  }
  return {};
}

// The size is looked at only here, at start-up; a log that grows past it is rotated next time.
Result<> rotateIfNeeded(State& s) {
  struct stat st {};
  if (::stat(s.logPath.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(systemError("stat", s.logPath.native(), errno));
  }
  if (static_cast<std::uintmax_t>(st.st_size) >= kRotateSize) return rotate(s);
  return {};
}

std::string formatLog(Level level, std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} [{}] {}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     levelWord(level), message);
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
}

// The line writer: console first, then the file. A console that cannot be written (no
// terminal, a closed pipe) never keeps the line from the file. Caller holds the lock.
void writeLine(State& s, std::string_view line) {
  if (!s.writerReady) return;
  if (s.console != nullptr) {
    if (std::fwrite(line.data(), 1, line.size(), s.console) != line.size() ||
        std::fflush(s.console) != 0) {
      std::clearerr(s.console);
    }
  }
  if (s.fd >= 0) writeAll(s.fd, line);
}

void log(Level level, std::string_view message) {
  State& s = state();
  std::string line = formatLog(level, message);
  line += '\n';
  const std::lock_guard lock(s.mutex);
  writeLine(s, line);
}

Result<> openLog(State& s, const fs::path& installDir) {
  const fs::path dir = installDir / product::kLogFolderName;
  if (auto made = makeDirectories(dir, kDirMode); !made) {
    return wrapf(made.error(), "failed to create logs directory");
  }
  s.logPath = dir / product::kLauncherLogFileName;
  if (auto rotated = rotateIfNeeded(s); !rotated) {
    return wrapf(rotated.error(), "log rotation check failed");
  }
  const int fd = ::open(s.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    return wrapf(systemError("open", s.logPath.native(), errno), "failed to open log file");
  }
  s.fd = fd;
  return {};
}

}  // namespace

Result<> Init(const fs::path& installDir) {
  return Init(installDir, stdout);
}

Result<> Init(const fs::path& installDir, std::FILE* console) {
  State& s = state();
  {
    const std::lock_guard lock(s.mutex);
    s.writerReady = false;
    if (s.fd >= 0) {
      ::close(s.fd);
      s.fd = -1;
    }
    if (auto opened = openLog(s, installDir); !opened) return opened;
    s.console = console;
    s.writerReady = true;
  }
  Info("Logger initialized");
  return {};
}

Result<> Close() {
  State& s = state();
  std::string line = formatLog(Level::kInfo, "Logger shutting down");
  line += '\n';
  const std::lock_guard lock(s.mutex);
  if (s.fd < 0) return {};
  writeLine(s, line);
  const int fd = std::exchange(s.fd, -1);
  if (::close(fd) != 0) return std::unexpected(systemError("close", s.logPath.native(), errno));
  return {};
}

void Info(std::string_view message) {
  log(Level::kInfo, message);
}
void Warn(std::string_view message) {
  log(Level::kWarn, message);
}
void Error(std::string_view message) {
  log(Level::kError, message);
}

}  // namespace vm::logger
