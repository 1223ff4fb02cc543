#include "run_log.h"

#include <cstdio>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include <vaelmoor/product.h>

namespace vm::updater_tool {
namespace {

constexpr std::string_view kLogFileName = product::kUpdaterLogFileName;

std::string datedLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     message);
}

}  // namespace

std::filesystem::path logPathFor(std::string_view argv0) {
  const std::size_t slash = argv0.rfind('/');
  if (slash == std::string_view::npos) return std::filesystem::path(kLogFileName);
  return std::filesystem::path(std::string(argv0.substr(0, slash + 1))) / kLogFileName;
}

RunLog RunLog::open(std::string_view argv0) {
  Result<UniqueFd> file = createOrEmpty(logPathFor(argv0), 0666);
  return RunLog(file ? std::move(*file) : UniqueFd());
}

void RunLog::record(std::string_view message) const {
  const std::string line = datedLine(message);
  // A log that can't be written stops nothing.
  if (isOpen()) {
    (void)writeAllTo(file_.get(), line.data(), line.size(), "");
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

void RunLog::close() noexcept {
  file_.reset();
}

}  // namespace vm::updater_tool
