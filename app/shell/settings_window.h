// The settings window: the program's one ordinary window, at most one, under
// the label "settings", showing "index.html" in one of two size modes.
#pragma once

#include <functional>
#include <string>

#include "app/shell/shell.h"

namespace fenro::shell {

inline constexpr std::string_view kSettingsLabel = "settings";

enum class SettingsMode { Setup, Normal };

struct SettingsSize {
  Size inner;
  Size minimum;
  bool resizable;  // and maximizable
};

// Setup: 620 x 720, at least 620 x 720, fixed. Normal: 980 x 700, at least
// 760 x 560, resizable and maximizable.
SettingsSize settings_size(SettingsMode mode);

// The mode's sizes within `room`, the inner size a monitor's work area
// leaves once the desktop's frame around the window is taken off: where the
// room is smaller, the window takes what fits (the page scrolls), its size
// and its minimum alike, never below kSmallestRoom.
inline constexpr Size kSmallestRoom{320, 240};
SettingsSize settings_size_within(SettingsMode mode, Size room);

// The probe script "window.__FENRO_PROBE__ = 'paint';" when `probe_env` (the
// value of FENRO_TEST_PROBE, null when unset) is exactly "paint"; else "".
std::string probe_script(const char* probe_env);

// The window as it is built in `mode`, centred, with the probe script for
// `probe_env`.
WindowConfig settings_window_config(SettingsMode mode, const char* probe_env);

// Brings the settings window forward (show, unminimize, focus), or builds it
// when there is none or when its page is lost (Window::page_lost), in the mode `current_mode` gives at that moment, with
// the probe script when FENRO_TEST_PROBE is "paint". `refresh_tray` runs
// first on every call. A failed build logs "settings window: {}" (error,
// target `fenro`); the next call tries again.
// Any thread: off the main thread the call is posted there and returns at once.
void show_settings_window(const App& app, std::function<SettingsMode()> current_mode,
                          std::function<void()> refresh_tray = {});

// Puts an open settings window into setup mode (true) or normal mode (false):
// unmaximize, resizable, maximizable, minimum size, size, centre. Any thread.
// In both functions the sizes are those of settings_size_within for the
// work area of the window's monitor; once the window is shown with the
// desktop's frame around it, a window whose frame does not fit the work
// area is made smaller and moved inside it, once (a window the user moves
// later is left where it is).
void size_settings_window(const Window& window, bool setup);

}  // namespace fenro::shell
