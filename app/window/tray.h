// app/window: what the settings page, the tray and the overlay ask of the
// program (commands, snapshot, ShellUi, microphone test, setup hook). Runs on
// the GTK main thread, except ShellUi and the microphone test's own thread.
//
// The tray icon with its menu, the refresh of its icon, the settings window's opening, and the window shell as the
// user interface reaches it (AppShellPort).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/shell/shell.h"
#include "app/window/snapshot.h"

namespace fenro {

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kStatusItemId = "status";

// Sets the glyph for the panel's colour when it differs from the last one
// this set; nothing without a tray.
void update_tray_icon(UiContext& ctx);

// Shows the settings window (after update_tray_icon), building it in setup
// mode while setup_done is false.
void open_settings_window(const std::shared_ptr<UiContext>& ctx);

// Menu rows: "settings", "copy", "quit"; any other id does nothing.
void on_tray_menu(const std::shared_ptr<UiContext>& ctx, std::string_view id);
// A click on the icon: only the release of the left button opens the window.
enum class TrayButton { Left, Right, Middle };
enum class TrayButtonState { Up, Down };
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  TrayButton button = TrayButton::Left;
  TrayButtonState state = TrayButtonState::Up;
};
void on_tray_icon(const std::shared_ptr<UiContext>& ctx, const TrayIconEvent& event);

// The window shell behind UiShell: events, exit, the settings window and
// the tray "main" with its stored status item.
// Thread contract: any thread (the shell posts to its main thread);
// build_tray on the shell's main thread only.
class AppShellPort : public UiShell {
 public:
  explicit AppShellPort(shell::App app) : app_(std::move(app)) {}

  void emit_all(std::string_view event, std::string json) override;
  void emit_to(std::string_view label, std::string_view event, std::string json) override;
  void exit(int code) override;
  bool size_settings_window(bool setup) override;
  void show_settings_window(std::function<bool()> setup_mode, std::function<void()> before) override;
  bool set_tray_tooltip(std::string text) override;
  bool set_tray_icon(std::vector<std::uint8_t> png) override;
  bool has_tray() override;
  bool set_status_item_text(std::string text) override;

  // Builds the tray: the status row with `status`, the separator, "Copy last
  // dictation", "Settings…", "Quit Fenro"; the glyph `png`; tooltip "Fenro".
  // The handlers reach the context through the shell's managed state.
  // The error text on failure.
  std::optional<std::string> build_tray(std::string status, std::vector<std::uint8_t> png);

  const shell::App& app() const { return app_; }

 private:
  shell::App app_;
  std::mutex mu_;
  std::optional<shell::Tray> tray_;
  bool status_item_ = false;
};

// Setup hook, main thread, before anything that may call a command or a
// ControllerUi operation: makes the AppShellPort over `app` and the context,
// and stores both the context and `state` as the shell's managed state
// (invoke_handler and the tray's handlers find the context there).
std::shared_ptr<UiContext> install_ui_context(const shell::App& app, std::shared_ptr<AppState> state,
                                              DesktopHooks hooks);

// Run once by the setup hook on the main thread, after the model loading
// started: builds the tray with the status line and the panel's glyph. A
// failure logs "tray icon: {}" (error, target `fenro`) and start-up goes on.
// Needs a context made by install_ui_context.
void build_tray(const std::shared_ptr<UiContext>& ctx);

}  // namespace fenro
