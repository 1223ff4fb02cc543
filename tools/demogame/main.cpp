// The demo game: a small window that shows which release of the game is installed, and closes
// after a few seconds or on a click. The launcher installs, updates, verifies and starts it
// like the real game.
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/paths.h"
#include "demogame/demo_settings.h"

namespace {

// Runs once when the lifetime is over; G_SOURCE_REMOVE drops the timer so it does not fire again.
gboolean quitLoop(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

gboolean quitOnClick(GtkWidget*, GdkEventButton*, gpointer) {
  gtk_main_quit();
  return TRUE;
}

// The text is parsed as Pango markup, so callers must escape whatever does not come from a literal
// or a number. The new widget's floating reference is taken over by the box it is packed into.
GtkWidget* label(const std::string& markup) {
  GtkWidget* widget = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(widget), markup.c_str());
  return widget;
}

// The launcher's colours, so the hand-over from launcher to game looks of one piece.
void applyStyle() {
  // Needs an open display for the default screen, so this runs only after gtk_init_check has
  // succeeded in `main`.
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider,
                                  "window, window * { background-color: #0d1114; color: #ffffff; }"
                                  " .version { color: #3d9bd1; }",
                                  -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen holds its own reference to the provider, so only the local one is given up here.
  g_object_unref(provider);
}

void showWindow(const vm::demo::DemoSettings& settings) {
  applyStyle();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  const std::string title = fmt::format("Vaelmoor Demo {}", settings.version);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 270);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  // Only the labels need the escaped form: a version "1 & 2" must reach the markup parser as "1
  // &amp; 2", while the window title above is plain text. GLib allocates the copy, hence the
  // g_free once the labels are built.
  gchar* version = g_markup_escape_text(settings.version.c_str(), -1);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_box_set_homogeneous(GTK_BOX(box), FALSE);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(box), label("<span size='xx-large' weight='bold'>Vaelmoor</span>"),
                     FALSE, FALSE, 0);
  GtkWidget* versionLabel = label(fmt::format("<span size='large'>Version {}</span>", version));
  gtk_style_context_add_class(gtk_widget_get_style_context(versionLabel), "version");
  gtk_box_pack_start(GTK_BOX(box), versionLabel, FALSE, FALSE, 0);
  gtk_box_pack_start(
      GTK_BOX(box),
      label(fmt::format("Demo game: closes in {} s, or click anywhere", settings.lifetime.count())),
      FALSE, FALSE, 0);
  g_free(version);

  // The whole window takes the click, labels included.
  GtkWidget* clickArea = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(clickArea), box);
  gtk_container_add(GTK_CONTAINER(window), clickArea);
  g_signal_connect(clickArea, "button-press-event", G_CALLBACK(quitOnClick), nullptr);
  // Closing the window through the window manager must end the main loop too, or the process would
  // live on without a window until the timer fires.
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);

  // The cast cannot lose anything, because `readLifetime` admits 0 to 86400 seconds only. The
  // timer is served by gtk_main, which `main` enters after this returns.
  g_timeout_add_seconds(static_cast<guint>(settings.lifetime.count()), quitLoop, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto lifetime = vm::demo::readLifetime(args, std::getenv(vm::demo::kLifetimeVariable));
  // Checked before GTK starts, so a bad lifetime is reported with status 2 even where there is no
  // display.
  if (!lifetime) {
    fmt::print(stderr, "vaelmoor-demo-game: {}\n", lifetime.error().text());
    return 2;
  }
  const auto executable = vm::executablePath();
  // The version file is looked up beside the executable, so the directory the game is started from
  // does not matter unless the executable's path cannot be found.
  const std::filesystem::path folder = executable ? executable->parent_path() : ".";
  const vm::demo::DemoSettings settings{vm::demo::readReleaseVersion(folder), *lifetime};

  // GTK is shown the program name only, which keeps it from interpreting the game's own options.
  int gtkArgc = 1;
  char** gtkArgv = argv;
  if (!gtk_init_check(&gtkArgc, &gtkArgv)) {
    fmt::print(stderr, "vaelmoor-demo-game: cannot open a display\n");
    return 1;
  }
  fmt::print("Vaelmoor demo game {} started\n", settings.version);
  // Output to a pipe is buffered in blocks, so without the flush a reader would see this line only
  // when the game ends.
  std::fflush(stdout);
  showWindow(settings);
  gtk_main();
  fmt::print("Vaelmoor demo game {} ended\n", settings.version);
  return 0;
}
