#include "app/window/setup.h"

#include <cstdlib>

#include "app/window/commands.h"
#include "app/dictation/controller.h"
#include "app/dictation/controller_loop.h"
#include "app/linux/desktop.h"
#include "app/linux/instance.h"
#include "app/linux/key_sources.h"
#include "app/linux/shortcuts.h"
#include "app/models/model_loader.h"
#include "app/window/shell_ui.h"
#include "app/window/snapshot.h"
#include "app/window/tray.h"
#include "fenro-core/log.h"

namespace fenro {

namespace {
constexpr double kOverlayWidth = 560;
constexpr double kOverlayHeight = 124;
}  // namespace

bool settings_window_at_start(const SetupArgs& args) {
  return args.first_run || !(args.settings.setup_done && args.start_hidden);
}

shell::Point overlay_position(const shell::Monitor& m) {
  double s = m.scale > 0 ? m.scale : 1.0;
  return {m.x / s + (m.width / s - kOverlayWidth) / 2, (m.y + m.height) / s - 148};
}

std::optional<shell::Window> build_overlay_window(const shell::App& app) {
  shell::WindowConfig overlay_config;
  overlay_config.label = std::string(kOverlayWindowLabel);
  overlay_config.page = "overlay.html";
  overlay_config.title = "Fenro overlay";
  overlay_config.size = {kOverlayWidth, kOverlayHeight};
  overlay_config.resizable = false;
  overlay_config.visible = false;
  overlay_config.transparent = true;
  // The capsule's own smoke, so that its glass and its rounded edges look
  // the same on the opaque ground as over a dark desktop.
  overlay_config.background = shell::WindowConfig::Background{{24 / 255.0, 20 / 255.0, 32 / 255.0},
                                                               {24 / 255.0, 20 / 255.0, 32 / 255.0}};
  overlay_config.decorations = false;
  overlay_config.always_on_top = true;
  overlay_config.focused = false;
  overlay_config.focusable = false;
  // Asking not to be focused is not enough: some desktops (sway) focus every
  // window they manage as it maps, and the keys the user types while the
  // overlay shows would go into it.
  overlay_config.unmanaged = true;
  // The page shows the last state also when it comes late or anew (after its
  // web process ended): the next dictation, or the one running, is seen.
  overlay_config.replay_events = {"overlay"};
  if (auto monitor = app.primary_monitor()) overlay_config.position = overlay_position(*monitor);
  // The screen may change while the program runs (another resolution, a
  // monitor plugged in or made primary): each show finds its place anew.
  overlay_config.place = overlay_position;
  auto built = app.build_window(overlay_config);
  if (!built) {
    log::error("fenro", "overlay window: {}", built.error());
    return std::nullopt;
  }
  return *built;
}

void setup(const shell::App& app, std::shared_ptr<AppState> state, const SetupArgs& args) {
  // 1. The overlay window, hidden until a dictation shows it.
  std::optional<shell::Window> overlay = build_overlay_window(app);

  // 2. The user interface the controller and the loader talk to.
  auto ctx = install_ui_context(app, state, default_desktop_hooks());
  auto ui = std::make_shared<ShellUi>(ctx, overlay ? std::optional(overlay_window_ops(*overlay)) : std::nullopt);
  app.manage<ShellUi>(ui);
  ctx->desktop.start_model_loading = [state, ui] { start_model_loading(state, ui); };
  if (overlay) {
    app.on_theme_changed([ctx] { update_tray_icon(*ctx); });
    linux::prepare_overlay_window(*overlay, kOverlayWidth, kOverlayHeight);
  }

  // 3. The controller and its finisher.
  ControllerHandle controller = start_controller(ui, args.settings, state->model_status, controller_workers());

  // 4. The portal host learns the program's id before any portal is used.
  linux::register_with_portals();

  // 5. Key-source changes refresh the settings page.
  linux::set_state_changed_hook([ctx] { emit_state(*ctx); });

  // 6-7. The dictation key and the bridge that carries its actions.
  auto [hotkey_tx, hotkey_rx] = make_channel<std::uint8_t>();
  linux::start_key_sources(args.settings.hotkey, args.settings.activation, std::move(hotkey_tx));
  if (!start_hotkey_bridge(std::move(hotkey_rx), controller)) {
    log::error("fenro", "the hotkey bridge could not be started");
    std::_Exit(1);
  }

  // 8-9. The loader hands its engine over through the stored handle.
  state->controller.set(controller);
  start_model_loading(state, ui);

  // 10. Tray (logs its own failure).
  build_tray(ctx);

  // 11. Settings window.
  if (settings_window_at_start(args)) open_settings_window(ctx);

  // 12. The D-Bus service; its action runs on the bus thread, which only
  // posts the window to the main thread.
  linux::serve_instance_object([ctx] { open_settings_window(ctx); });
}

}  // namespace fenro
