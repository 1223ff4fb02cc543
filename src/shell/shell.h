#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vm::shell {

// What the launcher's core knows of the desktop: the window around the page, the page's event
// listeners and the user's browser. Every member may be called from any thread; the desktop form
// carries each call over to its own loop and returns without waiting for it.
class Shell {
 public:
  virtual ~Shell() = default;

  // Delivers the event to the listeners the page has registered for `name` when it arrives;
  // nothing is kept for listeners that come later.
  virtual void Emit(std::string_view name,
                    std::optional<nlohmann::json> payload = std::nullopt) = 0;

  // Ends the application: the shutdown hook runs and the shell's run returns.
  virtual void Quit() = 0;
  virtual void Minimise() = 0;
  // Takes the window off the screen and the task bar; Show brings it back.
  virtual void Hide() = 0;
  virtual void Show() = 0;
  virtual void Unminimise() = 0;
  virtual void SetAlwaysOnTop(bool onTop) = 0;

  // Opens an http or https address in the user's default browser. Any other address is refused.
  virtual Result<> OpenURL(std::string_view url) = 0;
};

// One operation the page can call: JSON array of arguments in, JSON result out (null for none).
// An error becomes the rejection of the page's promise, with the error's text as its message.
using Operation = std::function<Result<nlohmann::json>(const nlohmann::json& args)>;

// The operations bound under one name, by operation name.
using Operations = std::map<std::string, Operation, std::less<>>;

}  // namespace vm::shell
