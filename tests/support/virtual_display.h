#pragma once

#include <memory>
#include <string>

#include "support/child_process.h"

namespace vm::test {

// A private X server (Xvfb) for the windows a test's programs open, on a display number it picks
// itself, with no window manager. Stopped at the end of the scope.
class VirtualDisplay {
 public:
  // `screen` as Xvfb takes it: WIDTHxHEIGHTxDEPTH.
  explicit VirtualDisplay(const std::string& screen = "1920x1080x24");

  // ":<number>" once the server accepts clients; empty when it did not start (see error()).
  const std::string& name() const { return name_; }
  std::string error() const;

 private:
  std::unique_ptr<ChildProcess> server_;
  std::string name_;
};

}  // namespace vm::test
