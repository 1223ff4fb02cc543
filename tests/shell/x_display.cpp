/*
 * Inspects other programs' windows through an X connection of its own. The constructor opens the
 * connection, and the methods use it without a check, so connected() has to be true before they
 * are called. Window ids found by title are then passed to the other methods. A window may vanish
 * between two calls, so the error handler swallows the X error and the failed query yields an
 * empty or false result.
 */
#include "shell/x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vm::testing {
namespace {

// Windows come and go while a test looks at them; an error about one that has gone is expected.
int ignoreErrors(Display*, XErrorEvent*) {
  return 0;
}

std::optional<std::string> textProperty(Display* display, Window window, const char* name,
                                        const char* type) {
  Atom property = XInternAtom(display, name, False);
  Atom wanted = XInternAtom(display, type, False);
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so at most 16384 bytes are read. A property that doesn't exist
  // still gives Success but leaves data null.
  if (XGetWindowProperty(display, window, property, 0, 4096, False, wanted, &actualType, &format,
                         &count, &after, &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  std::string text(reinterpret_cast<const char*>(data), count);
  XFree(data);
  return text;
}

}  // namespace

XDisplay::XDisplay(const std::string& name) {
  // The handler applies to the whole process, not just this connection. Xlib's default handler
  // would end the program at the first failed request.
  XSetErrorHandler(ignoreErrors);
  display_ = XOpenDisplay(name.c_str());
}

XDisplay::~XDisplay() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

XDisplay::Size XDisplay::screenSize() const {
  const int screen = DefaultScreen(display_);
  return {DisplayWidth(display_, screen), DisplayHeight(display_, screen)};
}

std::vector<XDisplay::WindowId> XDisplay::windowsTitled(std::string_view title) const {
  std::vector<WindowId> found;
  Window root = DefaultRootWindow(display_);
  Window rootReturn = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  XSync(display_, False);
  if (XQueryTree(display_, root, &rootReturn, &parent, &children, &count) == 0) return found;
  // Only direct children of the root are examined, so a window that a window manager has put
  // inside a frame isn't reached.
  for (unsigned int i = 0; i < count; ++i) {
    auto name = textProperty(display_, children[i], "_NET_WM_NAME", "UTF8_STRING");
    if (!name) name = textProperty(display_, children[i], "WM_NAME", "STRING");
    if (name && *name == title) found.push_back(children[i]);
  }
  if (children != nullptr) XFree(children);
  return found;
}

std::optional<XDisplay::Placement> XDisplay::placement(WindowId window) const {
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display_, window, &attributes) == 0) return std::nullopt;
  int x = 0;
  int y = 0;
  Window child = 0;
  // The attributes give a position relative to the parent, so the window's own origin is
  // translated to root coordinates instead.
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  return Placement{x, y, attributes.width, attributes.height, attributes.map_state == IsViewable};
}

bool XDisplay::asksForNoDecorations(WindowId window) const {
  Atom property = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, window, property, 0, 5, False, AnyPropertyType, &actualType,
                         &format, &count, &after, &data) != Success ||
      data == nullptr) {
    return false;
  }
  // Xlib delivers format 32 data as an array of long, even where long has 64 bits.
  const auto* hints = reinterpret_cast<const long*>(data);
  constexpr long kDecorationsFlag = 1L << 1;
  // The decorations field counts only when its flag is set: flags 2 with field 0 gives true, flags
  // 0 with field 0 gives false.
  const bool none = count >= 3 && (hints[0] & kDecorationsFlag) != 0 && hints[2] == 0;
  XFree(data);
  return none;
}

std::optional<std::pair<XDisplay::Size, XDisplay::Size>> XDisplay::sizeLimits(
    WindowId window) const {
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(display_, window, &hints, &supplied) == 0) return std::nullopt;
  // Unless the window sets both limits there is no result, as the unset one would hold no
  // meaningful size.
  if ((hints.flags & PMinSize) == 0 || (hints.flags & PMaxSize) == 0) return std::nullopt;
  return std::pair{Size{hints.min_width, hints.min_height},
                   Size{hints.max_width, hints.max_height}};
}

std::optional<XDisplay::Colour> XDisplay::pixel(WindowId window, int x, int y) const {
  // Fails with null when the window isn't viewable or the point lies outside it.
  XImage* image = XGetImage(display_, window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  // The value 0x0d1114, for example, splits into red 13, green 17 and blue 20.
  const unsigned long value = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  // A 24-bit TrueColor screen, as the test's X server is started with.
  return Colour{static_cast<int>((value >> 16) & 0xff), static_cast<int>((value >> 8) & 0xff),
                static_cast<int>(value & 0xff)};
}

void XDisplay::requestClose(WindowId window) const {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  // That program decides whether to close.
  XSendEvent(display_, window, False, NoEventMask, &event);
  // Without the flush the event could wait in Xlib's output buffer until a later request.
  XFlush(display_);
}

}  // namespace vm::testing
