#include "app/shell/settings_window.h"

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
    window->show();
    window->unminimize();
    window->set_focus();
    return;
  }
  const SettingsMode mode = current_mode ? current_mode() : SettingsMode::Setup;
  auto built = app.build_window(settings_window_config(mode, std::getenv("FENRO_TEST_PROBE")));
  if (!built) log::error("fenro", "settings window: {}", built.error());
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
