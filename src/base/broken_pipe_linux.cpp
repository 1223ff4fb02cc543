/*
 * Sets SIGPIPE to ignored for the whole process, with no extra signals masked.
 */
#include <signal.h>

#include "base/broken_pipe.h"

namespace vm {

void ignoreBrokenPipeSignal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace vm
