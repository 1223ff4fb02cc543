#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shell/embedded.h"
#include "shell/shell.h"

namespace vm::shell {

struct Colour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
};

// How the shell is run: the window, the page and the hooks.
struct Options {
  std::string title;
  int width = 1280;
  int height = 720;
  bool frameless = true;
  bool resizable = false;
  // Shown behind the page and before it has painted.
  Colour background;

  // The page, served from memory under the shell's own scheme; `startPage` is opened first.
  const EmbeddedFiles* page = nullptr;
  std::string startPage = "index.html";

  // The operations the page calls as window.bridge.<boundName>.<Operation>(...).
  std::string boundName;
  Operations operations;

  // Called once on a thread of its own when the window is up and the page starts loading.
  std::function<void(const std::shared_ptr<Shell>&)> onStartup;
  // Called once on the shell's thread as the application quits, before the run returns.
  std::function<void(const std::shared_ptr<Shell>&)> onShutdown;

  // Where the page's local storage and caches persist; empty means the per-user default (the
  // product's user folder in the user's data and cache directories).
  std::filesystem::path dataDir;
};

// The shell on the desktop: one window whose whole content is the page. Run it on the program's
// main thread; every Shell member may be called from any thread.
class DesktopShell final : public Shell, public std::enable_shared_from_this<DesktopShell> {
 public:
  static std::shared_ptr<DesktopShell> Create(Options options);
  ~DesktopShell() override;

  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // Opens the window and runs until the application quits. Fails when there is no display to
  // open the window on. Call it once.
  Result<> Run();

  // For a second start of the program: when `title` is this window's title and the window is
  // open, shows it (also when hidden or minimised), raises and focuses it, and returns true.
  // Before Run has opened the window and after it has closed there is no window to find: false.
  // Any thread.
  bool BringToFront(std::string_view title);

  void Emit(std::string_view name, std::optional<nlohmann::json> payload = std::nullopt) override;
  void Quit() override;
  void Minimise() override;
  void Hide() override;
  void Show() override;
  void Unminimise() override;
  void SetAlwaysOnTop(bool onTop) override;
  Result<> OpenURL(std::string_view url) override;

  struct Window;

 private:
  explicit DesktopShell(Options options);

  // Runs `task` on the shell's loop, in the order of posting, while the window exists. Once the
  // loop has ended a task is dropped at once: nothing would ever run it.
  void post(std::function<void(Window&)> task);
  // Ends posting and drops what was posted but not run, once the window has gone.
  void endPosting();

  Options options_;
  // The page's calls run on threads of their own, which share the table with the shell rather
  // than keep the shell: a call that outlives the window holds nothing of it.
  std::shared_ptr<const Operations> operations_;
  std::unique_ptr<Window> window_;
  std::atomic<bool> windowOpen_ = false;
  std::mutex postMutex_;
  bool postingEnded_ = false;  // under postMutex_
};

}  // namespace vm::shell
