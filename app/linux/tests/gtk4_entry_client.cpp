// A GTK 4 window holding one text entry, natively on Wayland: the same
// protocol as the GTK 3 client (gtk_entry_client.cpp): every new content of
// the entry appended to the file named by its argument as "text <hex>",
// "ready 0" once the window is active, then "focus 0" and "focus 1" as it
// loses and regains that.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

FILE* out = nullptr;
bool ready = false;
bool done = false;

void on_changed(GtkEditable* editable, gpointer) {
  std::string hex;
  for (const char* p = gtk_editable_get_text(editable); *p; ++p) {
    char b[3];
    snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(*p));
    hex += b;
  }
  fprintf(out, "text%s%s\n", hex.empty() ? "" : " ", hex.c_str());
  fflush(out);
}

void on_active(GObject* window, GParamSpec*, gpointer) {
  const bool active = gtk_window_is_active(GTK_WINDOW(window));
  if (!ready) {
    if (!active) return;
    ready = true;
    printf("ready 0\n");
  } else {
    printf("focus %d\n", active ? 1 : 0);
  }
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  out = fopen(argv[1], "a");
  if (!out) return 2;
  gtk_init();
  GtkWidget* window = gtk_window_new();
  GtkWidget* entry = gtk_entry_new();
  gtk_window_set_child(GTK_WINDOW(window), entry);
  g_signal_connect(entry, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active), nullptr);
  g_signal_connect_swapped(window, "destroy", G_CALLBACK(+[](bool* d) { *d = true; }), &done);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(entry);
  while (!done) g_main_context_iteration(nullptr, TRUE);
  return 0;
}
