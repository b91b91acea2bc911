// The user interface on the real window shell (Xvfb and a private session
// bus, started by the test program itself): the context as managed state,
// the tray built with its menu, the settings window opened and resized by
// the setup commands, and the tray's quit item ending the event loop.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/window/commands.h"
#include "app/shell/config.h"
#include "app/shell/shell.h"
#include "app/window/tray.h"
#include "fenro-core/channel.h"
#include "fenro-core/log.h"

#include "app/tests/shell_wait.h"

namespace fenro {
namespace {

using fenro::testing::when;

std::mutex g_log_mu;
std::vector<std::string> g_errors;
void keep_errors(log::Level level, std::string_view target, std::string_view message) {
  if (level != log::Level::Error) return;
  std::lock_guard lock(g_log_mu);
  g_errors.push_back(std::string(target) + ": " + std::string(message));
}


std::pair<int, int> size_of(const shell::Window& w) {
  int width = 0, height = 0;
  if (GtkWindow* g = w.gtk_window()) gtk_window_get_size(g, &width, &height);
  return {width, height};
}

TEST(UiOnShell, TraySettingsWindowSizesAndQuit) {
  log::set_sink(keep_errors);
  const std::string dir = std::getenv("XDG_CONFIG_HOME");
  auto state = std::make_shared<AppState>(default_settings(), Speed{});
  state->model_status->set(ModelStatus::Ready{});
  auto [tx, rx] = make_channel<ControllerMsg>();
  state->controller.set(ControllerHandle(tx));
  std::shared_ptr<UiContext> ctx;
  bool icon_change = false;
  std::string answer;
  CommandReply reply{[&](std::string j) { answer = j; }, [&](std::string e) { answer = "error: " + e; }};

  shell::RunOptions o;
  o.config = shell::build_app_config();
  o.commands = invoke_handler;
  o.setup = [&](const shell::App& app) {
    DesktopHooks hooks = default_desktop_hooks();  // the embedded glyphs included
    ctx = install_ui_context(app, state, hooks);
    EXPECT_EQ(app.state<UiContext>(), ctx);
    EXPECT_EQ(app.state<AppState>(), state);
    build_tray(ctx);
    EXPECT_TRUE(ctx->shell->has_tray());
    refresh_tray(*ctx);
    // The first icon update always sets the glyph, the second finds it set.
    update_tray_icon(*ctx);
    icon_change = ctx->applied_icon.has_value();

    // No settings window yet: start_setup does nothing, the state event is lost.
    ASSERT_TRUE(dispatch_command(ctx, {"start_setup", "{}"}, reply));
    EXPECT_EQ(answer, "null");
    emit_state(*ctx);

    open_settings_window(ctx);
    when(app, [app] { return app.get_window("settings").has_value(); }, [app, ctx = ctx, &answer, reply] {
      auto window = *app.get_window("settings");
      when(app, [window] { return size_of(window) == std::make_pair(620, 720); }, [app, ctx, window, &answer, reply] {
        ASSERT_TRUE(dispatch_command(ctx, {"finish_setup", "{}"}, reply));
        EXPECT_EQ(answer, "null");
        when(app, [window] { return size_of(window) == std::make_pair(980, 700); }, [app, ctx, window] {
          EXPECT_TRUE(ctx->state->settings.get().setup_done);
          // "Quit Fenro" in the tray menu ends the loop with 0.
          auto port = std::dynamic_pointer_cast<AppShellPort>(ctx->shell);
          ASSERT_TRUE(port);
          on_tray_menu(ctx, "copy");  // nothing dictated: nothing happens
          on_tray_menu(ctx, "quit");
        });
      });
    });
  };
  auto result = shell::run(std::move(o));
  log::set_sink(nullptr);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 0);
  EXPECT_TRUE(icon_change);
  std::lock_guard lock(g_log_mu);
  EXPECT_TRUE(g_errors.empty()) << g_errors.front();
  std::vector<std::string> kinds;
  std::optional<ControllerMsg> m;
  while (rx.try_recv(m) == RecvStatus::Value && m) {
    kinds.push_back(std::holds_alternative<ControllerMsg::Quit>(m->value) ? "quit"
                    : std::holds_alternative<ControllerMsg::SettingsChanged>(m->value) ? "settings"
                                                                                       : "other");
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"settings", "quit"}));
  EXPECT_TRUE(std::filesystem::exists(dir + "/Fenro/settings.json"));
}

}  // namespace
}  // namespace fenro
