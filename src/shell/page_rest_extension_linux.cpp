// The shell's part inside the web engine's page process. Drawing in software leaves that process
// with large freed buffers (the layers of whatever moved on the page) that its allocator keeps
// for later, and a launcher at rest should not hold them: when the window says the launcher has
// fallen quiet, they go back to the system.
#include <malloc.h>

#include <webkit2/webkit-web-extension.h>

#include "shell/page_rest.h"

namespace {

void receive(WebKitWebExtension*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), vm::shell::kPageRestMessage) == 0) {
    malloc_trim(0);
  }
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "user-message-received", G_CALLBACK(receive), nullptr);
}
