#include "support/virtual_display.h"

#include <chrono>
#include <vector>

namespace vm::test {

VirtualDisplay::VirtualDisplay(const std::string& screen) {
  // Xvfb writes the display number it took, and a line end, to the descriptor given once it
  // accepts clients. Without -noreset it resets when its last client leaves, and a program that
  // connects during the reset (a launcher started as another quits) can wait for its display for
  // good.
  server_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten",
                               "tcp", "-noreset"},
      ChildOptions{});
  if (!server_->started()) return;
  if (const auto number = server_->nextLine(std::chrono::seconds(20))) name_ = ":" + *number;
}

std::string VirtualDisplay::error() const {
  return "Xvfb did not start: " + server_->errorOutput();
}

}  // namespace vm::test
