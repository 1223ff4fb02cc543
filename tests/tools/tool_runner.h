#pragma once

// Helpers for the tools' black-box tests: temporary folders, published trees and zip members, and
// where the programs under test are. Running them, files and digests come from tests/support.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/eventually.h"
#include "support/test_files.h"

namespace vm::tools_test {

namespace fs = std::filesystem;
using test::ChildOptions;
using test::ChildProcess;
using test::Environment;
using test::eventually;
using test::readFile;
using test::RunResult;
using test::sha256Hex;
using test::writeFile;

// A private temporary folder, removed with everything in it at the end of the scope.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& relative) const { return path_ / relative; }

 private:
  fs::path path_;
};

// Every regular file below `root` by relative path, with its bytes.
std::map<std::string, std::string> readTree(const fs::path& root);

struct ZipMember {
  std::string name;
  std::string bytes;
  unsigned mode = 0;         // permission bits from the Unix external attributes
  unsigned fileType = 0;     // S_IFMT bits from the same
  std::uint8_t madeBy = 0;   // operating system of origin
  std::time_t modified = 0;  // the member's timestamp as local time
  int extraFields = 0;       // extra fields in the local and central headers
  std::uint16_t method = 0;  // compression method
};

// The members of a zip archive in archive order (read with libzip).
std::vector<ZipMember> readZip(const fs::path& archive);

// The paths of the programs under test, known when the tests were built.
fs::path publisherPath();
fs::path hostPath();
std::optional<fs::path> demoGamePath();

// A program found on PATH or in the usual system folders.
std::optional<fs::path> findProgram(const std::string& name);

}  // namespace vm::tools_test
