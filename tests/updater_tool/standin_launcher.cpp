// A stand-in for the launcher in the updater's tests. It appends one line about how it was started
// to standin-starts.txt beside itself, then behaves as standin-mode beside it says:
//   (no file)  end at once;
//   obey       watch for .update-signal like the launcher does, delete it and end;
//   ignore     keep running (and so keep its executable busy) until killed.
// A copy that stands for a release carries "\nstandin-id=<id>\n" appended to its bytes; the
// original says id=original.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vm::test::readFile;

std::string ownId(const fs::path& exe) {
  const std::string bytes = readFile(exe);
  const std::string tail = bytes.substr(bytes.size() > 256 ? bytes.size() - 256 : 0);
  const std::string key = "\nstandin-id=";
  const std::size_t at = tail.rfind(key);
  if (at == std::string::npos) return "original";
  const std::size_t start = at + key.size();
  return tail.substr(start, tail.find('\n', start) - start);
}

std::string linkTarget(const char* link) {
  std::error_code ec;
  return fs::read_symlink(link, ec).string();
}

void append(const fs::path& path, const std::string& line) {
  std::ofstream(path, std::ios::app) << line << '\n';
}

}  // namespace

int main(int argc, char**) {
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  const fs::path folder = exe.parent_path();
  const std::string id = ownId(exe);
  std::string mode = readFile(folder / "standin-mode");
  while (!mode.empty() && (mode.back() == '\n' || mode.back() == ' ')) mode.pop_back();

  const fs::path starts = folder / "standin-starts.txt";
  append(starts, "id=" + id + " pid=" + std::to_string(getpid()) +
                     " sid=" + std::to_string(getsid(0)) + " argc=" + std::to_string(argc) +
                     " cwd=" + fs::current_path().string() + " stdin=" +
                     linkTarget("/proc/self/fd/0") + " stdout=" + linkTarget("/proc/self/fd/1") +
                     " stderr=" + linkTarget("/proc/self/fd/2"));

  const auto deadline = std::chrono::steady_clock::now() + 90s;
  if (mode == "obey") {
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      if (fs::exists(folder / ".update-signal", ec)) {
        fs::remove(folder / ".update-signal", ec);
        append(starts, "closed id=" + id);
        return 0;
      }
      std::this_thread::sleep_for(20ms);
    }
  } else if (mode == "ignore") {
    while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  }
  return 0;
}
