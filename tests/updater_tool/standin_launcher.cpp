// A stand-in for the launcher in the updater's tests. Like the launcher, it first makes its start
// count for a release on trial (and runs the launcher put back in its place instead when the
// release has had its starts). It appends one line about how it was started to
// standin-starts.txt beside itself, then behaves as standin-mode beside it says:
//   (no file)  prove itself when on trial (as the launcher does once its page calls in), end;
//   obey       the same, then watch for .update-signal like the launcher does, delete it and end;
//   ignore     the same, then keep running (and so keep its executable busy) until killed.
// A copy that stands for a release carries "\nstandin-id=<id>\n" appended to its bytes; the
// original says id=original. A release that stands for a broken launcher carries
// "\nstandin-broken=<how>\n" too, and after its line, instead of proving itself:
//   exit1   ends with status 1;
//   segv    crashes on SIGSEGV;
//   hang    never proves itself, and runs until killed;
//   slow    proves itself only after a second and a half (a healthy launcher on a slow machine).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/launcher_trial.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
namespace trial = vm::launcher_trial;
using namespace std::chrono_literals;
using vm::test::readFile;

// A "\n<name>=<value>\n" mark at the end of the executable's bytes, or `otherwise`.
std::string ownMark(const std::string& bytes, const std::string& name,
                    const std::string& otherwise) {
  const std::string tail = bytes.substr(bytes.size() > 256 ? bytes.size() - 256 : 0);
  const std::string key = "\n" + name + "=";
  const std::size_t at = tail.rfind(key);
  if (at == std::string::npos) return otherwise;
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
  const std::string bytes = readFile(exe);
  const std::string id = ownMark(bytes, "standin-id", "original");
  const std::string broken = ownMark(bytes, "standin-broken", "");

  const trial::AtStart atStart = trial::checkAtStart(folder, exe);
  if (atStart.verdict == trial::StartVerdict::rolledBack) {
    append(folder / "standin-starts.txt", "rolled back id=" + id);
    const std::string launcher = exe.string();
    char* const args[] = {const_cast<char*>(launcher.c_str()), nullptr};
    ::execv(launcher.c_str(), args);
    return 127;
  }

  std::string mode = readFile(folder / "standin-mode");
  while (!mode.empty() && (mode.back() == '\n' || mode.back() == ' ')) mode.pop_back();

  const fs::path starts = folder / "standin-starts.txt";
  append(starts, "id=" + id + " pid=" + std::to_string(getpid()) +
                     " sid=" + std::to_string(getsid(0)) + " argc=" + std::to_string(argc) +
                     " cwd=" + fs::current_path().string() + " stdin=" +
                     linkTarget("/proc/self/fd/0") + " stdout=" + linkTarget("/proc/self/fd/1") +
                     " stderr=" + linkTarget("/proc/self/fd/2"));

  if (broken == "exit1") return 1;
  if (broken == "segv") {
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
  }
  if (broken == "hang") {
    std::this_thread::sleep_for(60s);
    return 0;
  }
  if (broken == "slow") std::this_thread::sleep_for(1500ms);
  if (atStart.verdict == trial::StartVerdict::onTrial) {
    if (!trial::recordProof(folder, atStart.version)) return 3;
    append(starts, "proved id=" + id);
  }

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
