// Stands in for the game: records how it was started, then runs for the time named in the
// file "run_ms" of its working directory (default one second).
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

int main(int argc, char**) {
  std::ofstream("started.txt") << std::filesystem::current_path().string() << '\n'
                               << argc << '\n'
                               << ::getsid(0) << '\n';
  long runMs = 1000;
  std::ifstream("run_ms") >> runMs;
  std::this_thread::sleep_for(std::chrono::milliseconds(runMs));
  return 0;
}
