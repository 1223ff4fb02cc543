#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>
#include <vaelmoor/product.h>

#include "base/files.h"
#include "embedded/pageExtension.h"
#include "shell/bridge.h"
#include "shell/desktop_shell.h"
#include "shell/open_url.h"
#include "shell/page_rest.h"

namespace vm::shell {
namespace {

// The page's own origin. Everything the page loads from the program comes from here; a
// navigation anywhere else is refused.
constexpr std::string_view kScheme = "vaelmoor";
constexpr std::string_view kHost = "app";
constexpr std::string_view kOrigin = "vaelmoor://app";

constexpr const char* kCallChannel = "vaelmoorCall";
constexpr const char* kDragChannel = "vaelmoorDrag";

bool isOwnAddress(std::string_view uri) {
  return uri == kOrigin ||
         (uri.starts_with(kOrigin) && uri.size() > kOrigin.size() &&
          (uri[kOrigin.size()] == '/' || uri[kOrigin.size()] == '?' || uri[kOrigin.size()] == '#'));
}

// Keys that would make the page act like a browser: reload, history, zoom, printing, saving,
// source view, caret browsing, the inspector.
bool isBrowserShortcut(const GdkEventKey& key) {
  const guint mods =
      static_cast<guint>(key.state) & static_cast<guint>(gtk_accelerator_get_default_mod_mask());
  const bool ctrl = (mods & GDK_CONTROL_MASK) != 0;
  const bool alt = (mods & GDK_MOD1_MASK) != 0;
  switch (gdk_keyval_to_lower(key.keyval)) {
    case GDK_KEY_F5:
    case GDK_KEY_F7:
    case GDK_KEY_F11:
    case GDK_KEY_F12:
    case GDK_KEY_Back:
    case GDK_KEY_Forward:
    case GDK_KEY_Refresh:
    case GDK_KEY_ZoomIn:
    case GDK_KEY_ZoomOut:
      return true;
    case GDK_KEY_Left:
    case GDK_KEY_Right:
    case GDK_KEY_Home:
      return alt;
    case GDK_KEY_r:
    case GDK_KEY_p:
    case GDK_KEY_s:
    case GDK_KEY_u:
    case GDK_KEY_i:
    case GDK_KEY_j:
    case GDK_KEY_plus:
    case GDK_KEY_minus:
    case GDK_KEY_equal:
    case GDK_KEY_0:
    case GDK_KEY_KP_Add:
    case GDK_KEY_KP_Subtract:
    case GDK_KEY_KP_0:
      return ctrl;
    default:
      return false;
  }
}

}  // namespace

// Everything that lives on the shell's thread. Only that thread touches it.
struct DesktopShell::Window {
  DesktopShell* shell = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool open = false;
  bool quitting = false;

  // Restarted by every call answered and event sent; when it fires, the launcher is at rest.
  guint quietTimer = 0;

  // The last primary-button press on the page, for a drag the page asks for right after it.
  struct Press {
    bool held = false;
    gint rootX = 0;
    gint rootY = 0;
    guint32 time = 0;
  } press;

  // An install or a check leaves the freed memory of its worker threads with the allocator,
  // which keeps it for the next allocation, and what moved on the page leaves the page's process
  // with the freed buffers of its layers; a launcher at rest should hold neither, so once the
  // launcher has been quiet for a moment both go back to the system (the page's process through
  // the shell's extension there).
  static constexpr guint kQuietSeconds = 2;

  void noteActivity() {
    stopQuietTimer();
    quietTimer = g_timeout_add_seconds(kQuietSeconds, releaseWhenQuiet, this);
  }

  static gboolean releaseWhenQuiet(gpointer data) {
    auto& self = *static_cast<Window*>(data);
    self.quietTimer = 0;
    malloc_trim(0);
    if (self.view != nullptr) {
      webkit_web_context_send_message_to_all_extensions(
          webkit_web_view_get_context(self.view),
          webkit_user_message_new(kPageRestMessage, nullptr));
    }
    return G_SOURCE_REMOVE;
  }

  void stopQuietTimer() {
    if (quietTimer != 0) g_source_remove(quietTimer);
    quietTimer = 0;
  }

  // The page's calls that are running, each with the reply that settles its promise.
  struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
  };
  std::map<std::uint64_t, PendingReply> pendingCalls;
  std::uint64_t lastCall = 0;

  // Runs the page's call on a thread of its own and settles its promise back on this thread.
  void answerCall(JSCValue* value, WebKitScriptMessageReply* reply) {
    char* text = jsc_value_to_string(value);
    std::string message = text != nullptr ? text : "";
    g_free(text);

    const std::uint64_t call = ++lastCall;
    pendingCalls[call] = {webkit_script_message_reply_ref(reply),
                          JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};

    // Each call runs on a thread of its own, so a long operation never holds up the window or the
    // page's other calls; the promise is settled back on this thread.
    try {
      std::thread([weak = shell->weak_from_this(), operations = shell->operations_,
                   message = std::move(message), call] {
        std::string envelope = bridge::answer(*operations, message);
        if (const auto self = weak.lock()) {
          self->post([call, envelope = std::move(envelope)](Window& target) {
            target.noteActivity();
            target.settleCall(call, envelope);
          });
        }
      }).detach();
    } catch (const std::system_error& e) {
      settleCall(call, nlohmann::json{{"ok", false},
                                      {"error", fmt::format("cannot run the call: {}", e.what())}}
                           .dump());
    }
  }

  void settleCall(std::uint64_t call, const std::string& envelope) {
    const auto found = pendingCalls.find(call);
    if (found == pendingCalls.end()) return;  // settled when the window closed
    const PendingReply pending = found->second;
    pendingCalls.erase(found);
    JSCValue* answer = jsc_value_new_string(pending.context, envelope.c_str());
    webkit_script_message_reply_return_value(pending.reply, answer);
    g_object_unref(answer);
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
  }

  // A call still running when the window closes is answered now, while the page is there to
  // hear it; its own answer, should it ever come, finds nothing left to settle.
  void settleCallsLeftRunning() {
    const std::string envelope =
        nlohmann::json{{"ok", false}, {"error", "the window has closed"}}.dump();
    while (!pendingCalls.empty()) settleCall(pendingCalls.begin()->first, envelope);
  }
};

namespace {

using Window = DesktopShell::Window;

void serveFile(WebKitURISchemeRequest* request, gpointer data) {
  const Options& options = *static_cast<const Options*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  std::string host =
      parsed != nullptr && g_uri_get_host(parsed) != nullptr ? g_uri_get_host(parsed) : "";
  std::string path = parsed != nullptr ? g_uri_get_path(parsed) : "";
  if (parsed != nullptr) g_uri_unref(parsed);

  if (path.empty() || path.ends_with('/')) path += options.startPage;
  const EmbeddedFile* file =
      host == kHost && options.page != nullptr ? options.page->find(path) : nullptr;

  GInputStream* stream = nullptr;
  WebKitURISchemeResponse* response = nullptr;
  if (file != nullptr) {
    stream = g_memory_input_stream_new_from_data(file->bytes.data(),
                                                 static_cast<gssize>(file->bytes.size()), nullptr);
    response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
    // The page's bundle loads its script and style sheet in CORS mode ("crossorigin"), and
    // pages of a scheme of the program's own count as an opaque origin; without this header the
    // engine would refuse the page's own files. They are the program's own, public bytes.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_response_set_content_type(response, std::string(file->mimeType).c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
  } else {
    static constexpr char kNotFound[] = "not found";
    stream = g_memory_input_stream_new_from_data(kNotFound, sizeof kNotFound - 1, nullptr);
    response = webkit_uri_scheme_response_new(stream, sizeof kNotFound - 1);
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_response_set_status(response, 404, nullptr);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(navigation);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && isOwnAddress(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // The launcher has one window; links meant for the browser go through OpenURL.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);  // never a download
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

gboolean refuseContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                           gpointer) {
  return TRUE;
}

gboolean refusePrint(WebKitWebView*, WebKitPrintOperation*, gpointer) {
  return TRUE;
}

gboolean filterKey(GtkWidget*, GdkEventKey* key, gpointer) {
  return isBrowserShortcut(*key);
}

gboolean notePress(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto& window = *static_cast<Window*>(data);
  if (event->button == 8 || event->button == 9) return TRUE;  // no history navigation
  if (event->button == GDK_BUTTON_PRIMARY && event->type == GDK_BUTTON_PRESS) {
    window.press = {.held = true,
                    .rootX = static_cast<gint>(event->x_root),
                    .rootY = static_cast<gint>(event->y_root),
                    .time = event->time};
  }
  return FALSE;
}

gboolean noteRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
  if (event->button == GDK_BUTTON_PRIMARY) static_cast<Window*>(data)->press.held = false;
  return FALSE;
}

gboolean startDrag(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer data) {
  auto& window = *static_cast<Window*>(data);
  // The page asks only on a press; a request that comes after the button went up is stale.
  if (window.open && window.press.held) {
    window.press.held = false;
    gtk_window_begin_move_drag(GTK_WINDOW(window.window), GDK_BUTTON_PRIMARY, window.press.rootX,
                               window.press.rootY, window.press.time);
  }
  return FALSE;
}

gboolean closeRequested(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Window*>(data)->shell->Quit();
  return TRUE;  // the window goes when the run ends, after the shutdown hook
}

void applyBackground(GtkWidget* widget, const Colour& colour) {
  GtkCssProvider* provider = gtk_css_provider_new();
  const std::string css = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}",
                                      colour.red, colour.green, colour.blue, colour.alpha / 255.0);
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

struct Mapping {
  std::uintptr_t low = 0;
  std::uintptr_t high = 0;
  bool fromFile = false;
};

// The process's mappings, and whether a file backs each, whose pages the system can always read
// back. (A packed program unpacks itself into memory of no file, whose pages would come back
// empty.)
std::vector<Mapping> ownMappings() {
  std::vector<Mapping> mappings;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    Mapping mapping;
    unsigned long long inode = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %*s %*s %*s %llu", &mapping.low,
                    &mapping.high, &inode) == 3) {
      mapping.fromFile = inode != 0;
      mappings.push_back(mapping);
    }
  }
  return mappings;
}

// Once the page has loaded, the engine holds its files: the pages of the program that carry them
// need not stay in memory. Should the page ask for one of them again, it is read back from the
// program's file.
void releaseServedPage(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  const auto* page = static_cast<const Options*>(data)->page;
  if (event != WEBKIT_LOAD_FINISHED || page == nullptr) return;
  const auto pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::vector<Mapping> mappings = ownMappings();
  const auto fromFile = [&mappings](std::uintptr_t first, std::uintptr_t end) {
    return std::ranges::any_of(mappings, [&](const Mapping& mapping) {
      return mapping.fromFile && mapping.low <= first && end <= mapping.high;
    });
  };
  for (const EmbeddedFile& file : page->files()) {
    const auto start = reinterpret_cast<std::uintptr_t>(file.bytes.data());
    // Whole pages inside the file's bytes only: they hold nothing else.
    const std::uintptr_t first = (start + pageSize - 1) / pageSize * pageSize;
    const std::uintptr_t end = (start + file.bytes.size()) / pageSize * pageSize;
    if (end > first && fromFile(first, end)) {
      ::madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
    }
  }
}

// Puts the shell's page-process extension in `dir`, a folder of the user's own that holds nothing
// else, unless it is there already: the web engine loads its extensions from a folder only.
Result<> placePageExtension(const std::filesystem::path& dir) {
  const EmbeddedFile* file = embedded::pageExtension().find(kPageExtensionFile);
  if (file == nullptr) return failf("the program carries no {}", kPageExtensionFile);
  const std::string_view bytes(reinterpret_cast<const char*>(file->bytes.data()),
                               file->bytes.size());
  if (Result<> made = makeDirectories(dir, 0700); !made) return made;
  const std::filesystem::path target = dir / kPageExtensionFile;
  if (Result<std::string> held = readWholeFile(target); held && *held == bytes) return {};
  // Two programs of the same user may write it at once; each writes its own partial file.
  return replaceWholeFile(target, bytes, FileMode(0644),
                          dir / fmt::format("extension.{}.partial", ::getpid()));
}

struct PostedTask {
  std::shared_ptr<DesktopShell> shell;
  std::function<void(Window&)> task;
  Window* window;
};

}  // namespace

std::shared_ptr<DesktopShell> DesktopShell::Create(Options options) {
  return std::shared_ptr<DesktopShell>(new DesktopShell(std::move(options)));
}

DesktopShell::DesktopShell(Options options)
    : options_(std::move(options)),
      operations_(std::make_shared<const Operations>(std::move(options_.operations))),
      window_(std::make_unique<Window>()) {
  window_->shell = this;
}

DesktopShell::~DesktopShell() = default;

void DesktopShell::post(std::function<void(Window&)> task) {
  const std::lock_guard lock(postMutex_);
  if (postingEnded_) return;
  auto* posted = new PostedTask{shared_from_this(), std::move(task), window_.get()};
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& item = *static_cast<PostedTask*>(data);
        if (item.window->open) item.task(*item.window);
        return G_SOURCE_REMOVE;
      },
      posted, [](gpointer data) { delete static_cast<PostedTask*>(data); });
}

void DesktopShell::endPosting() {
  {
    const std::lock_guard lock(postMutex_);
    postingEnded_ = true;
  }
  // What was posted before is dropped as the loop passes it (the window is closed); each task
  // holds the shell, which would otherwise never go.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

Result<> DesktopShell::Run() {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return failf("cannot open the window: no display (DISPLAY=\"{}\")",
                 display != nullptr ? display : "");
  }

  const std::filesystem::path dataDir =
      options_.dataDir.empty()
          ? std::filesystem::path(g_get_user_data_dir()) / product::kUserFolderName
          : options_.dataDir;
  const std::filesystem::path cacheDir =
      options_.dataDir.empty()
          ? std::filesystem::path(g_get_user_cache_dir()) / product::kUserFolderName
          : options_.dataDir / "cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", dataDir.c_str(), "base-cache-directory", cacheDir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // One page from the program's own files, never navigated away from: no back/forward cache and
  // the smallest memory caches.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serveFile, &options_, nullptr);
  const std::filesystem::path extensionDir = options_.dataDir.empty()
                                                 ? std::filesystem::path(g_get_user_runtime_dir()) /
                                                       product::kUserFolderName / "page-extension"
                                                 : options_.dataDir / "page-extension";
  if (Result<> placed = placePageExtension(extensionDir); placed) {
    webkit_web_context_set_web_extensions_directory(context, extensionDir.c_str());
  } else {
    // The window works without it; the page's process just keeps what it has freed.
    std::fprintf(stderr, "Warning: the page's process will not give back memory at rest: %s\n",
                 placed.error().text().c_str());
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  Window& window = *window_;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = bridge::pageScript(options_.boundName, *operations_);
  WebKitUserScript* userScript =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, userScript);
  webkit_user_script_unref(userScript);
  g_signal_connect(content, "script-message-with-reply-received::vaelmoorCall",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                     static_cast<Window*>(self)->answerCall(value, reply);
                     return TRUE;
                   }),
                   &window);
  g_signal_connect(content, "script-message-with-reply-received::vaelmoorDrag",
                   G_CALLBACK(startDrag), &window);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kCallChannel,
                                                                         nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kDragChannel,
                                                                         nullptr);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "enable-caret-browsing", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, "javascript-can-open-windows-automatically",
      FALSE, nullptr);

  window.view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);

  const Colour& colour = options_.background;
  const GdkRGBA rgba{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0,
                     colour.alpha / 255.0};
  webkit_web_view_set_background_color(window.view, &rgba);
  g_signal_connect(window.view, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
  g_signal_connect(window.view, "load-changed", G_CALLBACK(releaseServedPage), &options_);
  g_signal_connect(window.view, "context-menu", G_CALLBACK(refuseContextMenu), nullptr);
  g_signal_connect(window.view, "print", G_CALLBACK(refusePrint), nullptr);
  g_signal_connect(window.view, "button-press-event", G_CALLBACK(notePress), &window);
  g_signal_connect(window.view, "button-release-event", G_CALLBACK(noteRelease), &window);

  window.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtkWindow = GTK_WINDOW(window.window);
  gtk_window_set_title(gtkWindow, options_.title.c_str());
  gtk_window_set_decorated(gtkWindow, !options_.frameless);
  gtk_window_set_resizable(gtkWindow, options_.resizable);
  gtk_window_set_default_size(gtkWindow, options_.width, options_.height);
  gtk_widget_set_size_request(GTK_WIDGET(window.view), options_.width, options_.height);
  gtk_window_set_position(gtkWindow, GTK_WIN_POS_CENTER);
  applyBackground(window.window, colour);
  gtk_container_add(GTK_CONTAINER(window.window), GTK_WIDGET(window.view));
  g_signal_connect(window.window, "delete-event", G_CALLBACK(closeRequested), &window);
  g_signal_connect(window.window, "key-press-event", G_CALLBACK(filterKey), nullptr);

  const std::string start = fmt::format("{}/{}", kOrigin, options_.startPage);
  webkit_web_view_load_uri(window.view, start.c_str());
  gtk_widget_show_all(window.window);
  window.open = true;
  windowOpen_ = true;

  if (options_.onStartup) {
    std::thread([self = shared_from_this()] { self->options_.onStartup(self); }).detach();
  }

  gtk_main();

  windowOpen_ = false;
  gtk_widget_hide(window.window);
  if (options_.onShutdown) options_.onShutdown(shared_from_this());
  window.open = false;
  window.stopQuietTimer();
  window.settleCallsLeftRunning();
  gtk_widget_destroy(window.window);
  window.window = nullptr;
  window.view = nullptr;
  endPosting();
  return {};
}

bool DesktopShell::BringToFront(std::string_view title) {
  if (title != options_.title || !windowOpen_) return false;
  post([](Window& window) {
    gtk_widget_show(window.window);
    gtk_window_deiconify(GTK_WINDOW(window.window));
    gtk_window_present(GTK_WINDOW(window.window));
  });
  return true;
}

void DesktopShell::Emit(std::string_view name, std::optional<nlohmann::json> payload) {
  post([script = bridge::eventScript(name, payload)](Window& window) {
    window.noteActivity();
    webkit_web_view_evaluate_javascript(window.view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

void DesktopShell::Quit() {
  post([](Window& window) {
    if (window.quitting) return;
    window.quitting = true;
    gtk_widget_hide(window.window);
    gtk_main_quit();
  });
}

void DesktopShell::Minimise() {
  post([](Window& window) { gtk_window_iconify(GTK_WINDOW(window.window)); });
}

void DesktopShell::Hide() {
  post([](Window& window) { gtk_widget_hide(window.window); });
}

void DesktopShell::Show() {
  post([](Window& window) { gtk_widget_show(window.window); });
}

void DesktopShell::Unminimise() {
  post([](Window& window) { gtk_window_deiconify(GTK_WINDOW(window.window)); });
}

void DesktopShell::SetAlwaysOnTop(bool onTop) {
  post([onTop](Window& window) { gtk_window_set_keep_above(GTK_WINDOW(window.window), onTop); });
}

Result<> DesktopShell::OpenURL(std::string_view url) {
  return openInBrowser(url);
}

}  // namespace vm::shell
