// Watches the X screen for the screen benchmark; it reads, never draws.
//
//   vm-screen-probe first-paint --x X --y Y [--timeout SECONDS]
//       Waits until the pixel at X,Y (screen coordinates) shows the page's brand blue (a lit
//       button), then prints that moment as milliseconds since the epoch. The benchmark starts a
//       window, runs this beside it, and takes the difference as the window's first paint. One
//       pixel every few milliseconds costs the X server next to nothing.
//   vm-screen-probe updates --seconds N
//       Counts the screen's updates (X Damage on the root window) for N seconds and prints
//       "<updates per second> <updated megapixels per second>": how often and how much a window
//       redraws, whatever the CPU it gets on a busy machine.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string_view mode;
  int x = -1;
  int y = -1;
  double seconds = 10;
  double timeoutSeconds = 120;
};

std::optional<Options> parse(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Options options{.mode = argv[1]};
  if (argc % 2 != 0) return std::nullopt;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--x") {
      options.x = std::atoi(argv[i + 1]);
    } else if (name == "--y") {
      options.y = std::atoi(argv[i + 1]);
    } else if (name == "--seconds") {
      options.seconds = std::atof(argv[i + 1]);
    } else if (name == "--timeout") {
      options.timeoutSeconds = std::atof(argv[i + 1]);
    } else {
      return std::nullopt;
    }
  }
  if (options.mode == "first-paint") {
    if (options.x < 0 || options.y < 0) return std::nullopt;
  } else if (options.mode != "updates" || options.seconds <= 0) {
    return std::nullopt;
  }
  return options;
}

// The same test the demo uses for "the page shows a blue button, undimmed".
bool isLitBlue(unsigned red, unsigned blue) {
  return blue >= 110 && blue > red + 60;
}

unsigned channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  while ((mask & 1) == 0) {
    mask >>= 1;
    pixel >>= 1;
  }
  return static_cast<unsigned>((pixel & mask) * 255 / mask);
}

bool pixelLit(Display* display, int x, int y) {
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  const unsigned long pixel = XGetPixel(image, 0, 0);
  const bool lit = isLitBlue(channel(pixel, image->red_mask), channel(pixel, image->blue_mask));
  XDestroyImage(image);
  return lit;
}

int firstPaint(Display* display, const Options& options) {
  const auto deadline = Clock::now() + std::chrono::duration<double>(options.timeoutSeconds);
  while (Clock::now() < deadline) {
    if (pixelLit(display, options.x, options.y)) {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      std::printf("%lld\n",
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "the pixel at %d,%d did not light up in time\n", options.x, options.y);
  return 1;
}

// One update is one batch of damage rectangles (the server marks the last one of a batch).
int countUpdates(Display* display, const Options& options) {
  int eventBase = 0;
  int errorBase = 0;
  if (!XDamageQueryExtension(display, &eventBase, &errorBase)) {
    std::fprintf(stderr, "the X server has no Damage extension\n");
    return 1;
  }
  const Damage damage =
      XDamageCreate(display, DefaultRootWindow(display), XDamageReportRawRectangles);
  XSync(display, False);
  long long updates = 0;
  long double pixels = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(options.seconds);
  while (Clock::now() < end) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != eventBase + XDamageNotify) continue;
      const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
      pixels += static_cast<long double>(notify.area.width) * notify.area.height;
      if (!notify.more) ++updates;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  XDamageDestroy(display, damage);
  std::printf("%.1f %.2f\n", static_cast<double>(updates) / elapsed,
              static_cast<double>(pixels / 1e6L) / elapsed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s first-paint --x X --y Y [--timeout SECONDS]\n"
                 "       %s updates --seconds N\n",
                 argv[0], argv[0]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  const int status = options->mode == "first-paint" ? firstPaint(display, *options)
                                                    : countUpdates(display, *options);
  XCloseDisplay(display);
  return status;
}
