#include "app/shell/settings_window.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fenro-core/log.h"

namespace fenro::shell {

SettingsSize settings_size(SettingsMode mode) {
  if (mode == SettingsMode::Setup) return {{620, 720}, {620, 720}, false};
  return {{980, 700}, {760, 560}, true};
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
  const WindowConfig config = settings_window_config(mode, std::getenv("FENRO_TEST_PROBE"));
  auto built = app.build_window(config);
  if (!built) {
    log::error("fenro", "settings window: {}", built.error());
    return;
  }
  paint_under_the_page(*built, *config.background);
}

void size_settings_window(const Window& window, bool setup) {
  const SettingsSize s = settings_size(setup ? SettingsMode::Setup : SettingsMode::Normal);
  window.unmaximize();
  window.set_resizable(s.resizable);
  window.set_maximizable(s.resizable);
  window.set_min_size(s.minimum);
  window.set_size(s.inner);
  window.center();
}

}  // namespace fenro::shell
