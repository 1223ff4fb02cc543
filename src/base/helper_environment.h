#pragma once

#include <string>
#include <vector>

namespace vm {

// The web engine starts helper processes of its own (the page's process and the network
// process) with this process's environment; the launcher tunes their memory allocator through
// it. Software-rendered layers make large buffers that come and go with the page's motion, and
// glibc's default keeps raising the size from which it maps such buffers separately, so that
// after an install's progress and animations tens of MiB stay in the page's process for good. A
// fixed threshold gives each buffer back to the system when it is freed.
//
// Call first thing in main, before any thread starts: it changes this process's environment.
void tuneHelperProcessAllocator();

// The environment as this process was given it: what the programs it starts for the player (the
// game, the self-updater, the browser) get, without the helpers' tuning. Taken when made.
class ProgramEnvironment {
 public:
  ProgramEnvironment();
  ProgramEnvironment(const ProgramEnvironment&) = delete;
  ProgramEnvironment& operator=(const ProgramEnvironment&) = delete;

  // NAME=VALUE entries ending in a null pointer, for a spawn call; valid while this lives.
  char** envp() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace vm
