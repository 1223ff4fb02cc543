/*
 * Writes the updater's log through a bare file descriptor, with no buffer in between, so a record
 * has been handed to the system by the time record returns.
 */
#include "run_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include <vaelmoor/product.h>

namespace vm::updater_tool {
namespace {

constexpr std::string_view kLogFileName = product::kUpdaterLogFileName;

// tm_year counts from 1900 and tm_mon from 0: 125 and 0 print as 2025/01.
std::string datedLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     message);
}

// One write may take only part of the text: if 60 of 100 bytes go out, the loop carries on with
// the remaining 40.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // a log that can't be written stops nothing
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

std::filesystem::path logPathFor(std::string_view argv0) {
  const std::size_t slash = argv0.rfind('/');
  if (slash == std::string_view::npos) return std::filesystem::path(kLogFileName);
  // The slash stays in the folder part, so "/updater" gives "/" and not an empty path.
  return std::filesystem::path(std::string(argv0.substr(0, slash + 1))) / kLogFileName;
}

RunLog RunLog::open(std::string_view argv0) {
  const std::string path = logPathFor(argv0).string();
  return RunLog(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
}

RunLog::RunLog(RunLog&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

RunLog::~RunLog() {
  close();
}

void RunLog::record(std::string_view message) const {
  writeAll(isOpen() ? fd_ : STDERR_FILENO, datedLine(message));
}

void RunLog::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  // Marks the descriptor as gone, so a second close does nothing.
  fd_ = -1;
}

}  // namespace vm::updater_tool
