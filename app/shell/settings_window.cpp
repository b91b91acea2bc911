#include "app/shell/settings_window.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "fenro-core/log.h"

namespace fenro::shell {

SettingsSize settings_size(SettingsMode mode) {
  if (mode == SettingsMode::Setup) return {{620, 720}, {620, 720}, false};
  return {{980, 700}, {760, 560}, true};
}

SettingsSize settings_size_within(SettingsMode mode, Size room) {
  SettingsSize s = settings_size(mode);
  const double width = std::max(room.width, kSmallestRoom.width);
  const double height = std::max(room.height, kSmallestRoom.height);
  s.inner = {std::min(s.inner.width, width), std::min(s.inner.height, height)};
  s.minimum = {std::min(s.minimum.width, s.inner.width), std::min(s.minimum.height, s.inner.height)};
  return s;
}

std::string probe_script(const char* probe_env) {
  if (probe_env && std::strcmp(probe_env, "paint") == 0)
    return "window.__FENRO_PROBE__ = 'paint';";
  return {};
}

WindowConfig settings_window_config(SettingsMode mode, const char* probe_env) {
  const SettingsSize s = settings_size(mode);
  WindowConfig c;
  c.label = std::string(kSettingsLabel);
  c.page = "index.html";
  c.title = "Fenro";
  c.size = s.inner;
  c.min_size = s.minimum;
  c.resizable = s.resizable;
  c.maximizable = s.resizable;
  c.centered = true;
  c.init_script = probe_script(probe_env);
  // The page's window colour (style.css), light and dark.
  c.background = WindowConfig::Background{{240 / 255.0, 239 / 255.0, 245 / 255.0}, {30 / 255.0, 28 / 255.0, 38 / 255.0}};
  return c;
}

namespace {

// The web process draws the page's first frame a second or two after the
// window maps; until then the window shows what the toolkit paints under the
// view, which on a dark desktop is the theme's own grey. The window paints
// the page's colour there instead (the view's own background is set too).
// Main thread, before the window's first frame.
void paint_under_the_page(const Window& window, const WindowConfig::Background& background) {
  GtkWindow* gtk = window.gtk_window();
  if (!gtk) return;
  const WindowConfig::Colour& c = prefers_dark() ? background.dark : background.light;
  auto channel = [](double v) { return static_cast<int>(v * 255 + 0.5); };
  char rule[96];
  std::snprintf(rule, sizeof rule, "window { background-color: rgb(%d, %d, %d); }", channel(c.red),
                channel(c.green), channel(c.blue));
  GtkCssProvider* css = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(css, rule, -1, nullptr))
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(gtk)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// Before the window is shown the desktop's frame around it is unknown: a
// title bar and borders of this size are allowed for. Once it is shown, the
// frame's own size counts (keep_in_work_area).
constexpr int kFrameAllowanceWidth = 16;
constexpr int kFrameAllowanceHeight = 48;

constexpr const char* kFitKey = "fenro-settings-fit";

// What the window's fitting needs after it was built or sized anew: its
// handle, its mode, and whether its frame is still to be checked.
struct Fit {
  Window window;
  SettingsMode mode;
  bool pending = true;
};

// The monitor the window is on; before it is shown, the one under the
// pointer (where the desktop centres a new window), else the primary one.
// `widget` may be null (a window still to be built, on the default display).
GdkMonitor* monitor_of(GtkWidget* widget) {
  GdkDisplay* display = widget ? gtk_widget_get_display(widget) : gdk_display_get_default();
  if (!display) return nullptr;
  GdkWindow* gdk = widget ? gtk_widget_get_window(widget) : nullptr;
  GdkMonitor* monitor = nullptr;
  if (gdk && gtk_widget_get_mapped(widget)) monitor = gdk_display_get_monitor_at_window(display, gdk);
  if (!monitor) {
    GdkSeat* seat = gdk_display_get_default_seat(display);
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
  }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

std::optional<GdkRectangle> work_area_of(GtkWidget* widget) {
  GdkMonitor* monitor = monitor_of(widget);
  if (!monitor) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return area;
}

Size room_in(const GdkRectangle& area, int frame_width, int frame_height) {
  return {static_cast<double>(std::max(area.width - frame_width, 0)),
          static_cast<double>(std::max(area.height - frame_height, 0))};
}

// The mode's sizes for a window not shown yet, on the monitor it will open on.
SettingsSize sizes_before_showing(SettingsMode mode) {
  const std::optional<GdkRectangle> area = work_area_of(nullptr);
  if (!area) return settings_size(mode);
  return settings_size_within(mode, room_in(*area, kFrameAllowanceWidth, kFrameAllowanceHeight));
}

// A shown window whose frame does not fit the work area of its monitor is
// made smaller and moved inside it. Checked at each change of the window's
// place or size until its frame was seen inside: later moves are the user's.
gboolean keep_in_work_area(GtkWidget* widget, GdkEvent*, gpointer data) {
  Fit* fit = static_cast<Fit*>(data);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (!fit->pending || !gdk || !gtk_widget_get_mapped(widget)) return FALSE;
  const std::optional<GdkRectangle> area = work_area_of(widget);
  if (!area) return FALSE;
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  const int inner_width = gdk_window_get_width(gdk), inner_height = gdk_window_get_height(gdk);
  const int extra_width = std::max(frame.width - inner_width, 0);
  const int extra_height = std::max(frame.height - inner_height, 0);
  const SettingsSize s = settings_size_within(fit->mode, room_in(*area, extra_width, extra_height));
  const bool shrink = inner_width > s.inner.width + 0.5 || inner_height > s.inner.height + 0.5;
  if (shrink) {
    fit->window.set_min_size(s.minimum);
    fit->window.set_size(s.inner);
  }
  const int width = std::min(inner_width, static_cast<int>(s.inner.width)) + extra_width;
  const int height = std::min(inner_height, static_cast<int>(s.inner.height)) + extra_height;
  const int x = std::max(area->x, std::min(frame.x, area->x + area->width - width));
  const int y = std::max(area->y, std::min(frame.y, area->y + area->height - height));
  const bool move = x != frame.x || y != frame.y;
  if (move) gtk_window_move(GTK_WINDOW(widget), x, y);
  // Without a frame yet (the desktop may add it after the first show) the
  // check goes on; a window inside its work area with its frame is done.
  if (!shrink && !move && (extra_width > 0 || extra_height > 0)) fit->pending = false;
  return FALSE;
}

void watch_fit(const Window& window, SettingsMode mode) {
  GtkWindow* gtk = window.gtk_window();
  if (!gtk) return;
  if (auto* fit = static_cast<Fit*>(g_object_get_data(G_OBJECT(gtk), kFitKey))) {
    fit->mode = mode;
    fit->pending = true;
    return;
  }
  auto* fit = new Fit{window, mode, true};
  g_object_set_data_full(G_OBJECT(gtk), kFitKey, fit, [](gpointer p) { delete static_cast<Fit*>(p); });
  g_signal_connect(gtk, "configure-event", G_CALLBACK(keep_in_work_area), fit);
  g_signal_connect(gtk, "map-event", G_CALLBACK(keep_in_work_area), fit);
}

}  // namespace

void show_settings_window(const App& app, std::function<SettingsMode()> current_mode,
                          std::function<void()> refresh_tray) {
  if (!app.on_main_thread()) {
    // Window building and requests belong to the main thread.
    app.post([app, current_mode = std::move(current_mode),
              refresh_tray = std::move(refresh_tray)]() mutable {
      show_settings_window(app, std::move(current_mode), std::move(refresh_tray));
    });
    return;
  }
  if (refresh_tray) refresh_tray();
  if (auto window = app.get_window(kSettingsLabel)) {
    if (!window->page_lost()) {
      window->show();
      window->unminimize();
      window->set_focus();
      return;
    }
    // Its web process ended and its page waits to be loaded again (it kept
    // ending): the user asks for the window now, so a new one shows the
    // page at once instead of the empty view. On the main thread the close
    // takes effect here and frees the label.
    window->close();
  }
  const SettingsMode mode = current_mode ? current_mode() : SettingsMode::Setup;
  WindowConfig config = settings_window_config(mode, std::getenv("FENRO_TEST_PROBE"));
  // A screen too small for the mode's size (a small laptop screen, or one
  // at a large scale): the window takes what fits, and the page scrolls.
  const SettingsSize fitted = sizes_before_showing(mode);
  config.size = fitted.inner;
  config.min_size = fitted.minimum;
  auto built = app.build_window(config);
  if (!built) {
    log::error("fenro", "settings window: {}", built.error());
    return;
  }
  paint_under_the_page(*built, *config.background);
  watch_fit(*built, mode);
}

void size_settings_window(const Window& window, bool setup) {
  const SettingsMode mode = setup ? SettingsMode::Setup : SettingsMode::Normal;
  SettingsSize s = settings_size(mode);
  // The window's monitor is read on the main thread; elsewhere the mode's
  // own sizes go out, and the check after the change fits them.
  if (g_main_context_is_owner(g_main_context_default())) {
    if (GtkWindow* gtk = window.gtk_window()) {
      if (const std::optional<GdkRectangle> area = work_area_of(GTK_WIDGET(gtk))) {
        int extra_width = kFrameAllowanceWidth, extra_height = kFrameAllowanceHeight;
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk)); gdk && gtk_widget_get_mapped(GTK_WIDGET(gtk))) {
          GdkRectangle frame;
          gdk_window_get_frame_extents(gdk, &frame);
          extra_width = std::max(frame.width - gdk_window_get_width(gdk), 0);
          extra_height = std::max(frame.height - gdk_window_get_height(gdk), 0);
        }
        s = settings_size_within(mode, room_in(*area, extra_width, extra_height));
      }
      watch_fit(window, mode);
    }
  }
  window.unmaximize();
  window.set_resizable(s.resizable);
  window.set_maximizable(s.resizable);
  window.set_min_size(s.minimum);
  window.set_size(s.inner);
  window.center();
}

}  // namespace fenro::shell
