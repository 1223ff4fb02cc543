#include "logger/logger.h"

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <system_error>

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
  UniqueFd file;
  // The line writer: present once Init has succeeded.
  bool writerReady = false;
  std::FILE* console = nullptr;
};

State& state() {
  static State* const instance = new State;
  return *instance;
}

fs::path generationPath(const fs::path& logPath, int n) {
  return logPath.parent_path() / fmt::format("{}.{}", logPath.filename().native(), n);
}

// Shifts launcher.log.1..4 one up (dropping .5) and moves launcher.log to .1. A missing
// generation is skipped, so gaps move up as they are. Caller holds the lock.
Result<> rotate(State& s) {
  s.file.reset();
  for (int n = kGenerations - 1; n >= 1; --n) {
    const fs::path older = generationPath(s.logPath, n);
    if (!pathExists(older)) continue;
    std::error_code ignored;
    if (n == kGenerations - 1) fs::remove(generationPath(s.logPath, kGenerations), ignored);
    (void)renameReplacing(older, generationPath(s.logPath, n + 1));
  }
  const fs::path newest = generationPath(s.logPath, 1);
  if (auto moved = renameReplacing(s.logPath, newest); !moved && !moved.error().is(kNoSuchFile)) {
    return wrapf(moved.error(), "failed to rotate log file");
  }
  return {};
}

// The size is looked at only here, at start-up; a log that grows past it is rotated next time.
Result<> rotateIfNeeded(State& s) {
  auto status = statusOf(s.logPath);
  if (!status) {
    if (status.error().is(kNoSuchFile)) return {};
    return std::unexpected(status.error());
  }
  if (status->size >= kRotateSize) return rotate(s);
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
  if (s.file.valid()) (void)writeAllTo(s.file.get(), line.data(), line.size(), "");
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
  auto file = openForAppending(s.logPath, kFileMode);
  if (!file) return wrapf(file.error(), "failed to open log file");
  s.file = std::move(*file);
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
    s.file.reset();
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
  if (!s.file.valid()) return {};
  writeLine(s, line);
  return s.file.close(s.logPath.native());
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
