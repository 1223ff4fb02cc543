#include <cstdio>
#include <cstdlib>

#include "app/entry.h"
#include "base/broken_pipe.h"
#include "embedded/launcherPage.h"

// The launcher takes no arguments and reads none.
int main() {
  vm::ignoreBrokenPipeSignal();
  const int status = vm::runLauncher(vm::embedded::launcherPage());
  // Page calls, a download or the game monitor may still run on their threads; ending here
  // without static destructors lets them stop with the process instead of racing the teardown.
  // Only the two streams are flushed: flushing every stream would wait for one that another
  // thread holds.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
