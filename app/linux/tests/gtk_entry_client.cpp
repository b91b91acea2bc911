// A GTK 3 window holding one text entry, for the insertion tests: a real
// toolkit's key handling and clipboard reading. It appends every new content
// of the entry to the file named by its argument, as "text <hex>" ("text" alone
// when empty), and prints "ready <window id>" on standard output once the
// entry has the keyboard focus (window id 0 on a Wayland display); after
// that, "focus 0" and "focus 1" when the window loses and regains it.
// A second argument is the entry's first text. With FENRO_ENTRY_FULLSCREEN
// set it asks to be fullscreen before it first shows (the way to get a
// native Wayland window fullscreen, where no other client may ask for it).
//
// Built with FENRO_ENTRY_WATCHES_CLIPBOARD it is also a clipboard manager in
// the same process, as a desktop's shell holds one beside its own text
// fields: it reads each new content of Wayland's clipboard once, through
// data control, and appends it to the file named by FENRO_ENTRY_WATCH_LOG,
// as "read <hex>".
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef FENRO_ENTRY_WATCHES_CLIPBOARD
#include "app/linux/tests/data_control_watch.h"

#include <cstdlib>
#include <thread>
#endif

namespace {

FILE* out = nullptr;
bool ready = false;

void on_changed(GtkEditable* editable, gpointer) {
  std::string hex;
  for (const char* p = gtk_entry_get_text(GTK_ENTRY(editable)); *p; ++p) {
    char b[3];
    snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(*p));
    hex += b;
  }
  fprintf(out, "text%s%s\n", hex.empty() ? "" : " ", hex.c_str());
  fflush(out);
}

void on_focus(GObject* window, GParamSpec*, gpointer) {
  if (ready) {
    printf("focus %d\n", gtk_window_has_toplevel_focus(GTK_WINDOW(window)) ? 1 : 0);
    fflush(stdout);
    return;
  }
  if (!gtk_window_has_toplevel_focus(GTK_WINDOW(window))) return;
  ready = true;
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  const unsigned long id = GDK_IS_X11_WINDOW(gdk_window) ? GDK_WINDOW_XID(gdk_window) : 0;
  printf("ready %lu\n", id);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) return 2;
  out = fopen(argv[1], "a");
  if (!out) return 2;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* entry = gtk_entry_new();
  if (argc > 2) gtk_entry_set_text(GTK_ENTRY(entry), argv[2]);
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "notify::has-toplevel-focus", G_CALLBACK(on_focus), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
#ifdef FENRO_ENTRY_WATCHES_CLIPBOARD
  const char* watch_log = std::getenv("FENRO_ENTRY_WATCH_LOG");
  if (!watch_log) return 2;
  std::thread([path = std::string(watch_log)] {
    fenro::testing::DataControlWatch watch;
    if (!watch.connect()) return;
    watch.run([&](const std::string& text) {
      FILE* f = fopen(path.c_str(), "a");
      if (!f) return;
      fprintf(f, "read ");
      for (char c : text) fprintf(f, "%02x", static_cast<unsigned char>(c));
      fprintf(f, "\n");
      fclose(f);
    });
  }).detach();
#endif
  if (std::getenv("FENRO_ENTRY_FULLSCREEN")) gtk_window_fullscreen(GTK_WINDOW(window));
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  gtk_main();
  return 0;
}
