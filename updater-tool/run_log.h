#pragma once

#include <filesystem>
#include <string_view>

#include "base/files.h"

namespace vm::updater_tool {

// updater.log: the records of the last run, one dated line each. When the file can't be opened
// the records go to standard error in the same line form instead.
class RunLog {
 public:
  // Opens (creating or emptying) updater.log in the folder part of `argv0`, the program path as
  // it was typed: the current folder when it has none.
  static RunLog open(std::string_view argv0);

  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;
  RunLog(RunLog&& other) noexcept = default;
  RunLog& operator=(RunLog&&) = delete;
  ~RunLog() = default;

  bool isOpen() const noexcept { return file_.valid(); }

  // Appends "YYYY/MM/DD HH:MM:SS message" with the local date and time.
  void record(std::string_view message) const;

  void close() noexcept;

 private:
  explicit RunLog(UniqueFd file) : file_(std::move(file)) {}

  UniqueFd file_;
};

// The log file path for a program path as typed.
std::filesystem::path logPathFor(std::string_view argv0);

}  // namespace vm::updater_tool
