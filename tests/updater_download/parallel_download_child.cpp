// Runs one download over several connections in a process of its own, for the tests that kill
// it in the middle: parallel_download_child <url> <destination> <journal> <sha256> <connections>.

#include <string>

#include "updater/download.h"

int main(int argc, char** argv) {
  using namespace vm::updater;
  if (argc != 6) return 2;
  const int connections = std::stoi(argv[5]);
  auto result = DownloadFile(argv[1], argv[2], {}, {}, {}, Timings{}, std::nullopt,
                             Resumable{argv[3], argv[4]},
                             {.firstConnections = connections, .mostConnections = connections});
  return result ? 0 : 1;
}
