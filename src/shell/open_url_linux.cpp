#include <string>

#include <glib.h>

#include "shell/open_url.h"

namespace vm::shell {

Result<> launchBrowser(std::string_view url) {
  std::string program = "xdg-open";
  std::string address(url);
  char* argv[] = {program.data(), address.data(), nullptr};
  GError* error = nullptr;
  // GLib reaps the child itself, so no zombie is left behind while the launcher keeps running.
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                              G_SPAWN_STDERR_TO_DEV_NULL);
  if (!g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, nullptr, &error)) {
    std::string text = error->message;
    g_error_free(error);
    return failf("failed to open the browser: {}", text);
  }
  return {};
}

}  // namespace vm::shell
