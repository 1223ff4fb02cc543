// Stands in for the game: records how it was started (folder, arguments, session, SIGPIPE), then
// runs for the time named in the file "run_ms" of its working directory (default one second).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

int main(int argc, char**) {
  struct sigaction brokenPipe {};
  ::sigaction(SIGPIPE, nullptr, &brokenPipe);
  // Written aside and renamed, so a watcher that sees the file never reads it half written.
  {
    std::ofstream record("started.txt.part");
    record << std::filesystem::current_path().string() << '\n'
           << argc << '\n'
           << ::getsid(0) << '\n'
           << (brokenPipe.sa_handler == SIG_IGN ? "ignored" : "default") << '\n';
  }
  std::filesystem::rename("started.txt.part", "started.txt");
  long runMs = 1000;
  std::ifstream("run_ms") >> runMs;
  std::this_thread::sleep_for(std::chrono::milliseconds(runMs));
  return 0;
}
