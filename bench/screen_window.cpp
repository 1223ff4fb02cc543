// A bare GTK/WebKit window that shows the launcher's built page from a folder, as the baseline of
// the screen benchmark: the same 1280x720 frameless window and the same page origin as the
// launcher, default web-view settings, nothing else. An optional script, injected at document
// start, plays the launcher core's part just far enough to bring the page into the state the
// benchmark compares.
//
//   vm-screen-window --root DIR [--script FILE] [--data-dir DIR]
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

// Paths from the command line. Only root is required, and an empty root means it was not given; an
// unset script or dataDir makes main skip the injection or take the default web context.
struct Options {
  std::filesystem::path root;
  std::optional<std::filesystem::path> script;
  std::optional<std::filesystem::path> dataDir;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--root") {
      options.root = argv[i + 1];
    } else if (name == "--script") {
      options.script = argv[i + 1];
    } else if (name == "--data-dir") {
      options.dataDir = argv[i + 1];
    } else {
      return std::nullopt;
    }
  }
  // argv[0] counts too, so complete name/value pairs make argc odd: "--root page" gives 3. With
  // "--root page --script" argc is 4; the loop stops before the lone name, and this check rejects
  // it.
  if (argc % 2 == 0 || options.root.empty()) return std::nullopt;
  return options;
}

// Returns nullopt only when the file cannot be opened. An empty file yields an empty string, so it
// is served as an empty body, not as "not found".
std::optional<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The comparison is case-sensitive and includes the dot, so ".HTML" falls through to the binary
// default. Browsers refuse module scripts without a JavaScript type.
const char* mimeTypeOf(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  if (ext == ".png") return "image/png";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".ttf") return "font/ttf";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

// Serves vaelmoor://app/<path> from the page folder, with the header the launcher sends too (the
// bundle loads its files in CORS mode).
void serveFile(WebKitURISchemeRequest* request, gpointer data) {
  const auto& root = *static_cast<const std::filesystem::path*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path.ends_with('/')) path += "index.html";
  // The leading slash has to go, because joining an absolute path with operator/ would replace
  // root. Normalizing folds ".." first: with root /srv/page, "/a/../../x" becomes /srv/x, whose
  // relative form "../x" is turned down below.
  const std::filesystem::path file = (root / path.substr(1)).lexically_normal();
  const auto relative = file.lexically_relative(root);
  std::optional<std::string> bytes;
  if (!relative.empty() && *relative.begin() != "..") bytes = readFile(file);
  if (!bytes) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const auto size = static_cast<gssize>(bytes->size());
  // g_bytes_new copies the data, which the stream needs: WebKit may still be reading after this
  // function has returned and bytes is gone.
  GBytes* body = g_bytes_new(bytes->data(), bytes->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  // The response takes ownership of headers, so they are not released below with the other
  // objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_content_type(response, mimeTypeOf(file));
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: %s --root DIR [--script FILE] [--data-dir DIR]\n", argv[0]);
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  // Absolute and normalized, so that serveFile compares two paths of the same form.
  std::filesystem::path root = std::filesystem::absolute(options->root).lexically_normal();

  WebKitWebContext* context = nullptr;
  if (options->dataDir) {
    const std::string dir = options->dataDir->string();
    const std::string cache = (*options->dataDir / "cache").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", dir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  } else {
    context = webkit_web_context_new();
  }
  // serveFile gets the address of this local, not a copy; it stays valid because main does not
  // return before gtk_main does.
  webkit_web_context_register_uri_scheme(context, "vaelmoor", serveFile, &root, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "vaelmoor");
  // Goes together with the Access-Control-Allow-Origin header from serveFile: CORS-mode loads need
  // both the scheme enabled and the header.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "vaelmoor");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (options->script) {
    const std::optional<std::string> script = readFile(*options->script);
    if (!script) {
      std::fprintf(stderr, "cannot read %s\n", options->script->c_str());
      return 1;
    }
    // Runs in the top frame only, before the page's own scripts; the two null lists put no
    // restriction on the URLs.
    WebKitUserScript* userScript =
        webkit_user_script_new(script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, userScript);
    webkit_user_script_unref(userScript);
  }

  // Both properties can only be set at construction. The view holds its own references, so the
  // local ones are dropped right after.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Vaelmoor Bench Window");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
  // A non-resizable GTK 3 window shrinks to its content's requested size, so this request, not the
  // default size, is what holds 1280x720.
  gtk_widget_set_size_request(GTK_WIDGET(view), 1280, 720);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Without this, closing the window would leave gtk_main running and the process alive.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  // Only starts the load; the scheme requests are answered once gtk_main runs.
  webkit_web_view_load_uri(view, "vaelmoor://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
