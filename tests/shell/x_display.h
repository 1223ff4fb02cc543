#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct _XDisplay;

namespace vm::testing {

// A client connection to an X server, for looking at the windows a test's programs open.
class XDisplay {
 public:
  using WindowId = unsigned long;

  explicit XDisplay(const std::string& name);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  bool connected() const { return display_ != nullptr; }

  struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
  };
  Size screenSize() const;

  // Top-level windows with exactly this title.
  std::vector<WindowId> windowsTitled(std::string_view title) const;

  struct Placement {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool viewable = false;
  };
  std::optional<Placement> placement(WindowId window) const;

  // The window asks for no decorations (frame, title bar) from the window manager.
  bool asksForNoDecorations(WindowId window) const;

  // The smallest and largest size the window allows, when it says.
  std::optional<std::pair<Size, Size>> sizeLimits(WindowId window) const;

  struct Colour {
    int red = 0;
    int green = 0;
    int blue = 0;
    bool operator==(const Colour&) const = default;
  };
  std::optional<Colour> pixel(WindowId window, int x, int y) const;

  // What a window manager sends when the user closes the window.
  void requestClose(WindowId window) const;

 private:
  _XDisplay* display_ = nullptr;
};

}  // namespace vm::testing
