#pragma once

// Helpers for the tools' black-box tests: running the built programs as child processes, temporary
// folders, files, digests and zip members.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vm::tools_test {

namespace fs = std::filesystem;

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

struct RunResult {
  int exitCode = -1;  // -1: killed by a signal or not started
  std::string out;
  std::string err;
};

// Runs `argv` to its end with standard output and error captured; `extraEnv` is added to this
// process's environment.
RunResult runTool(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& extraEnv = {});

// A child process running in the background; killed (SIGKILL) at the end of the scope if it has
// not ended. Its standard output and error go to `logFile`, or its error to `errorFile` if given.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const fs::path& logFile,
               const std::map<std::string, std::string>& extraEnv = {},
               const std::optional<fs::path>& errorFile = std::nullopt);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  // Sends `signal` and waits for the end; the exit status, or -1 after a signal or a timeout.
  int stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the end; the exit status, nothing on timeout, -1 after a signal.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

std::string readFile(const fs::path& path);
void writeFile(const fs::path& path, const std::string& bytes, fs::perms mode = fs::perms(0644));

// Digest text (64 lower-case hex digits), computed with OpenSSL independently of the tools.
std::string sha256Hex(const std::string& bytes);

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

// Waits until `path` exists (a tool writes it when ready); false after `timeout`.
bool waitForFile(const fs::path& path, std::chrono::milliseconds timeout);

// The paths of the programs under test, known when the tests were built.
fs::path publisherPath();
fs::path hostPath();
std::optional<fs::path> demoGamePath();

// A program found on PATH or in the usual system folders.
std::optional<fs::path> findProgram(const std::string& name);

}  // namespace vm::tools_test
