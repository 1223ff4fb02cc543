#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "logger/logger.h"
#include "support/test_files.h"

namespace vm::test {

// The process-wide log goes to a directory of its own; tests read what a call added to it.
// Register once per test program: ::testing::AddGlobalTestEnvironment(new LogDirectory).
class LogDirectory : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = *makeTempDir("vaelmoor-test-log-");
    console_ = std::tmpfile();
    ASSERT_TRUE(logger::Init(dir_, console_));
  }
  void TearDown() override {
    (void)logger::Close();
    std::fclose(console_);
    removeAllQuietly(dir_);
  }
  static std::filesystem::path file() { return dir_ / "logs" / "launcher.log"; }

 private:
  static inline std::filesystem::path dir_;
  std::FILE* console_ = nullptr;
};

// What the log received since it was made.
class LogCursor {
 public:
  LogCursor() : start_(readFile(LogDirectory::file()).size()) {}
  std::string added() const { return readFile(LogDirectory::file()).substr(start_); }

 private:
  std::size_t start_;
};

}  // namespace vm::test
