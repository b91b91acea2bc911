// app/window: what the settings page, the tray and the overlay ask of the
// program (commands, snapshot, ShellUi, microphone test, setup hook). Runs on
// the GTK main thread, except ShellUi and the microphone test's own thread.
//
// The setup hook: once the window shell stands, builds the running program in
// a fixed order (overlay, controller, portals, key sources, model loading,
// tray, settings window, D-Bus service). No step's failure stops the program.
#pragma once

#include <memory>
#include <optional>

#include "app/app_state.h"
#include "app/store/settings.h"
#include "app/shell/shell.h"

namespace fenro {

struct SetupArgs {
  Settings settings;          // as loaded at start-up
  bool first_run = false;     // settings.json did not exist
  bool start_hidden = false;  // started with --background or --toggle
};

// Whether the settings window opens at start: always on a first run,
// otherwise unless setup is done and the start was hidden.
bool settings_window_at_start(const SetupArgs& args);

// The overlay's top-left corner (logical pixels) on a monitor given in
// physical pixels: centred, its bottom edge 24 px above the monitor's.
shell::Point overlay_position(const shell::Monitor& monitor);

// Step 1 of the hook: the overlay window, hidden, placed by
// `overlay_position` on the primary monitor at each show and at each change
// of the monitors while shown. None (logged) when it cannot be built. Main
// thread only.
std::optional<shell::Window> build_overlay_window(const shell::App& app);

// Runs on the shell's main thread.
void setup(const shell::App& app, std::shared_ptr<AppState> state, const SetupArgs& args);

}  // namespace fenro
