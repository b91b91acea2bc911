#include "app/window/tray.h"

#include <fmt/format.h>

#include "app/window/commands.h"
#include "app/dictation/overlay_notices.h"
#include "app/shell/settings_window.h"
#include "fenro-core/log.h"

namespace fenro {

void update_tray_icon(UiContext& ctx) {
  const bool light = ctx.desktop.light_panel ? ctx.desktop.light_panel() : false;
  std::lock_guard lock(ctx.applied_icon_mu);
  if (ctx.applied_icon == light) return;
  if (!ctx.shell || !ctx.shell->has_tray()) return;
  std::vector<std::uint8_t> png = ctx.desktop.tray_glyph ? ctx.desktop.tray_glyph(light) : std::vector<std::uint8_t>{};
  if (png.empty()) return;
  if (ctx.shell->set_tray_icon(std::move(png))) ctx.applied_icon = light;
}

void open_settings_window(const std::shared_ptr<UiContext>& ctx) {
  if (!ctx->shell) return;
  ctx->shell->show_settings_window(
      [ctx] { return !ctx->state->settings.with([](const Settings& s) { return s.setup_done; }); },
      [ctx] { update_tray_icon(*ctx); });
}

void on_tray_menu(const std::shared_ptr<UiContext>& ctx, std::string_view id) {
  if (id == "settings") {
    open_settings_window(ctx);
  } else if (id == "copy") {
    (void)copy_last_dictation(*ctx);
  } else if (id == "quit") {
    quit_app(*ctx);
  }
}

void on_tray_icon(const std::shared_ptr<UiContext>& ctx, const TrayIconEvent& event) {
  if (event.kind == TrayIconEvent::Kind::Click && event.button == TrayButton::Left &&
      event.state == TrayButtonState::Up)
    open_settings_window(ctx);
}

// ---- AppShellPort ----

void AppShellPort::emit_all(std::string_view event, std::string json) { app_.emit_all(event, std::move(json)); }

void AppShellPort::emit_to(std::string_view label, std::string_view event, std::string json) {
  app_.emit_to(label, event, std::move(json));
}

void AppShellPort::exit(int code) { app_.exit(code); }

bool AppShellPort::size_settings_window(bool setup) {
  auto window = app_.get_window(kSettingsWindowLabel);
  if (!window) return false;
  shell::size_settings_window(*window, setup);
  return true;
}

void AppShellPort::show_settings_window(std::function<bool()> setup_mode, std::function<void()> before) {
  shell::show_settings_window(
      app_,
      [setup_mode = std::move(setup_mode)] {
        return setup_mode && !setup_mode() ? shell::SettingsMode::Normal : shell::SettingsMode::Setup;
      },
      std::move(before));
}

bool AppShellPort::set_tray_tooltip(std::string text) {
  std::lock_guard lock(mu_);
  if (!tray_) return false;
  tray_->set_tooltip(std::move(text));
  return true;
}

bool AppShellPort::set_tray_icon(std::vector<std::uint8_t> png) {
  std::lock_guard lock(mu_);
  if (!tray_) return false;
  tray_->set_icon(std::move(png));
  return true;
}

bool AppShellPort::has_tray() {
  std::lock_guard lock(mu_);
  return tray_.has_value();
}

bool AppShellPort::set_status_item_text(std::string text) {
  std::lock_guard lock(mu_);
  if (!tray_ || !status_item_) return false;
  tray_->set_item_text(kStatusItemId, std::move(text));
  return true;
}

std::optional<std::string> AppShellPort::build_tray(std::string status, std::vector<std::uint8_t> png) {
  shell::TrayConfig config;
  config.id = std::string(kTrayId);
  config.png = std::move(png);
  config.tooltip = "Fenro";
  config.menu = {
      shell::MenuEntry::item(std::string(kStatusItemId), std::move(status), false),
      shell::MenuEntry::divider(),
      shell::MenuEntry::item("copy", "Copy last dictation"),
      shell::MenuEntry::item("settings", "Settings\u2026"),
      shell::MenuEntry::item("quit", "Quit Fenro"),
  };
  config.menu_on_left_click = false;
  config.on_menu = [](const shell::App& app, const std::string& id) {
    if (auto ctx = app.state<UiContext>()) on_tray_menu(ctx, id);
  };
  config.on_icon_click = [](const shell::App& app) {
    if (auto ctx = app.state<UiContext>()) on_tray_icon(ctx, TrayIconEvent{});
  };
  auto tray = app_.create_tray(std::move(config));
  if (!tray) return tray.error();
  std::lock_guard lock(mu_);
  tray_ = *tray;
  status_item_ = true;
  return std::nullopt;
}

std::shared_ptr<UiContext> install_ui_context(const shell::App& app, std::shared_ptr<AppState> state,
                                              DesktopHooks hooks) {
  auto ctx = std::make_shared<UiContext>(state, std::make_shared<AppShellPort>(app), std::move(hooks));
  app.manage<AppState>(std::move(state));
  app.manage<UiContext>(ctx);
  return ctx;
}

void build_tray(const std::shared_ptr<UiContext>& ctx) {
  auto port = std::dynamic_pointer_cast<AppShellPort>(ctx->shell);
  if (!port) {
    log::error("fenro", "tray icon: {}", "no window shell");
    return;
  }
  const std::string line = status_line(*ctx);
  const bool light = ctx->desktop.light_panel ? ctx->desktop.light_panel() : false;
  std::vector<std::uint8_t> png = ctx->desktop.tray_glyph ? ctx->desktop.tray_glyph(light) : std::vector<std::uint8_t>{};
  if (png.empty()) {
    log::error("fenro", "tray icon: {}", "the tray glyph is missing");
    return;
  }
  if (auto error = port->build_tray(line, std::move(png))) {
    log::error("fenro", "tray icon: {}", *error);
    return;
  }
  // A panel that shows the icon may come or go while the program runs (a
  // desktop's shell restarted, an extension switched on): the texts that
  // speak of the icon follow it.
  watch_tray_host(ctx);
}

}  // namespace fenro
