// app/window: what the settings page, the tray and the overlay ask of the
// program (commands, snapshot, ShellUi, microphone test, setup hook). Runs on
// the GTK main thread, except ShellUi and the microphone test's own thread.
//
// The settings page's view of the program: the state snapshot that get_state
// answers and the "state" event carries, the two device records of the Sound
// page, and the context that every user-interface operation works with (the
// shared state, the window shell and the desktop operations).
//
// JSON written here is compact, keys in field order, standard escapes only,
// shortest round-trip numbers, every non-finite number as null.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "app/linux/insertion/insert.h"
#include "app/linux/key_source.h"
#include "fenro-audio/devices.h"

namespace fenro {

inline constexpr std::string_view kSettingsWindowLabel = "settings";
inline constexpr std::string_view kVersionText = "1.0.3";

// What the user interface asks of the window shell. The program's is
// AppShellPort (tray.h); tests bring their own.
// Thread contract: every member may be called from any thread, returns
// without waiting for the screen, and drops its own failures.
class UiShell {
 public:
  virtual ~UiShell() = default;
  // Events to every window, or to the windows with `label` (lost when none
  // is open).
  virtual void emit_all(std::string_view event, std::string json) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, std::string json) = 0;
  // Ends the event loop with `code`.
  virtual void exit(int code) = 0;
  // Puts the open settings window into setup (true) or normal mode; false
  // when no settings window is open.
  virtual bool size_settings_window(bool setup) = 0;
  // Brings the settings window forward or builds it. `setup_mode` is asked
  // only when a window is built; `before` runs first on every call.
  virtual void show_settings_window(std::function<bool()> setup_mode, std::function<void()> before) = 0;
  // The tray "main": each answers false when there is no tray.
  virtual bool set_tray_tooltip(std::string text) = 0;
  virtual bool set_tray_icon(std::vector<std::uint8_t> png) = 0;
  virtual bool has_tray() = 0;
  // The stored status item of the tray menu; false when none is stored.
  virtual bool set_status_item_text(std::string text) = 0;
};

// The operations of the desktop integration and the model loader that the
// user interface calls through the context: the program wires them in its
// setup hook (see the defaults in snapshot.cpp), tests replace those at the
// system's edge. An empty member does nothing or answers the neutral value
// (none, false, empty). Every member may be called from any thread.
struct DesktopHooks {
  // The readable text of the desktop shortcut of a key source, as last read:
  // it answers at once (snapshots are built on the finisher's and the
  // model loader's threads).
  std::function<std::optional<std::string>(linux::KeySource)> shortcut_label;
  // Reads that text again where reading it costs a child process; true when
  // it changed. May wait for the child: only desktop-facts reads call it.
  std::function<bool()> refresh_shortcut_label;
  // Whether the desktop shows tray icons at all; may wait for the session
  // bus: only desktop-facts reads call it.
  std::function<bool()> tray_host;
  // Where the typing permission was never asked for, reads whether the
  // desktop portal can ask it at all; true when the permission changed.
  // May wait for the session bus: only desktop-facts reads call it.
  std::function<bool()> refresh_typing_permission;
  // Starts watching for a panel that shows tray icons coming or going;
  // `changed` runs (on a thread of the watch's) whenever it may have. The
  // watch lasts as long as the returned handle.
  std::function<std::shared_ptr<void>(std::function<void()> changed)> watch_tray_host;
  // Runs the desktop-facts reads on a thread of their own (never on the
  // caller's: a read that changed something sends "state" itself); false
  // when it could not be started. Empty: snapshots never start one (the
  // facts then change only through read_desktop_facts).
  std::function<bool(std::function<void()>)> start_background;
  // The program's path and " --toggle".
  std::function<std::string()> toggle_command_line;
  // The panel is light (the near-black tray glyph) rather than dark.
  std::function<bool()> light_panel;
  // The PNG of the tray glyph for a light (true) or dark panel.
  std::function<std::vector<std::uint8_t>(bool light)> tray_glyph;
  std::function<void(bool enabled)> sync_autostart_entry;
  // Starts the desktop's handler for a path without waiting.
  std::function<void(const std::string& path)> open_with_default_app;
  // Loads the speech model anew (a load in progress is superseded).
  std::function<void()> start_model_loading;
  // Defaults: the real ones of app/linux.
  std::function<std::optional<std::string>(std::string_view text)> set_clipboard_text;
  // The toolkit's own clipboard, for the settings window's copy where no X
  // display serves the other one (Wayland without Xwayland). Main thread only.
  std::function<std::optional<std::string>(std::string_view text)> set_window_clipboard_text;
  std::function<bool()> ensure_remote_desktop;
  std::function<void(Hotkey)> set_hotkey;
  std::function<void(Activation)> set_activation;
  std::function<bool()> right_alt_is_altgr;
  // The desktop's languages; may wait for a child process (gsettings).
  std::function<std::vector<std::string>()> detect_languages;
  std::function<bool()> is_wayland;
  std::function<linux::KeySource()> current_key_source;
  std::function<linux::TypingPermission()> typing_permission;
  std::function<std::vector<audio::InputDevice>()> list_input_devices;
};

// The hooks with every member set to the real operation of app/linux and
// fenro-audio; only start_model_loading stays empty for the setup hook.
DesktopHooks default_desktop_hooks();

// Everything the user-interface operations reach. Made once by the setup
// hook and kept for the life of the process (also as the shell's managed
// state, where invoke_handler finds it).
struct MicrophoneJob;  // commands.cpp

// What the snapshot shows of the desktop that costs child processes or bus
// calls to read (the languages of the desktop's input sources; the
// shortcut's label, kept by app/linux; whether a panel shows tray icons): read on a thread of their own, never on the thread that
// builds a snapshot, so that no status, speed record or get_state waits for
// a gsettings run. A snapshot built from facts older than kDesktopFactsMaxAge
// (or never read) starts a read; a read that changed them sends "state".
inline constexpr std::chrono::milliseconds kDesktopFactsMaxAge{10000};

struct DesktopFacts {
  std::mutex mu;
  std::vector<std::string> languages;  // guarded by mu
  bool tray_host = false;  // guarded by mu: false until a read finds one
  std::optional<std::chrono::steady_clock::time_point> read_started;  // guarded by mu
  bool reading = false;  // guarded by mu: a background read runs
  // guarded by mu: asked for while a read ran, which may have read the
  // desktop before the change: that read goes round once more.
  bool again = false;
  std::shared_ptr<void> tray_watch;  // guarded by mu: the tray host's watch
};

struct UiContext : std::enable_shared_from_this<UiContext> {
  std::shared_ptr<AppState> state;
  std::shared_ptr<UiShell> shell;
  DesktopHooks desktop;
  DesktopFacts desktop_facts;
  // Held by emit_state from the snapshot's build to its emission, so that
  // "state" events leave in the order their snapshots were built, whichever
  // threads send them (a background read's must not overtake a status).
  std::mutex emit_mu;

  // list_microphones: the listing in flight (none while none runs), which
  // every call joins, and how long a call waits for it.
  std::mutex microphones_mu;
  std::shared_ptr<MicrophoneJob> microphones_job;
  std::chrono::milliseconds microphones_deadline{3000};

  // The last icon update_tray_icon set: the light_panel value it was chosen
  // by; none until the first one. The lock is held across the tray call.
  std::mutex applied_icon_mu;
  std::optional<bool> applied_icon;

  UiContext(std::shared_ptr<AppState> s, std::shared_ptr<UiShell> sh, DesktopHooks d)
      : state(std::move(s)), shell(std::move(sh)), desktop(std::move(d)) {}
};

struct HotkeyOption {
  std::string_view id, label, keycap;
};

struct LinuxInfo {
  linux::KeySource key_source = linux::KeySource::None;
  std::optional<std::string> shortcut;
  std::string toggle_command;
  linux::TypingPermission typing = linux::TypingPermission::NotNeeded;
  bool wayland = false;
  // The tray icon is built and the desktop shows tray icons.
  bool tray = false;
};

struct StateSnapshot {
  Settings settings;
  ModelStatus status;
  std::string backend;
  std::vector<HotkeyOption> hotkeys;
  std::vector<std::string_view> all_languages;
  std::vector<std::string_view> popular_languages;
  std::vector<std::string> suggested_languages;
  ModelInfo model;
  std::string version;
  bool crash_reports = false;
  bool altgr = false;
  bool has_last = false;
  Speed speed;
  std::optional<GraphicsCard> graphics_card;
  bool gpu_active = false;
  std::string platform;
  std::optional<LinuxInfo> linux_info;  // JSON key "linux"
  // A message the settings window says once (AppState::notice); JSON null
  // when there is none.
  std::optional<std::string> notice;
};

inline constexpr std::array<std::string_view, 16> kPopularLanguages = {
    "en", "es", "pt", "fr", "de", "it", "zh", "ja", "ko", "hi", "ar", "ru", "tr", "pl", "nl", "uk"};

// The twelve dictation keys with their labels and keycaps, in Hotkey order.
std::vector<HotkeyOption> hotkey_options();

// The backend text is at least 6 bytes long and starts with "Vulkan".
bool backend_is_vulkan(const AppState& state);

// A fresh snapshot; locks are taken one at a time, in field order. Starts
// no child process and waits for none (see DesktopFacts). Takes the state's
// notice: only this snapshot carries it.
StateSnapshot build_snapshot(UiContext& ctx);
// Reads the desktop facts now, on the calling thread (it may wait for child
// processes); true when they changed.
bool read_desktop_facts(UiContext& ctx);
// Starts a read of the desktop facts through start_background; while one
// runs, that read goes round once more. When the facts changed, it sends
// "state" afterwards.
void refresh_desktop_facts(UiContext& ctx);
// Watches the desktop's tray host (DesktopHooks::watch_tray_host): each
// time a panel that shows tray icons may have come or gone, the desktop
// facts are read again, and the texts about the tray follow within moments.
void watch_tray_host(const std::shared_ptr<UiContext>& ctx);
// The tray icon is built and the desktop shows tray icons, as last read
// (the snapshot's `tray`). Any thread; waits for nothing.
bool tray_shown(UiContext& ctx);
// Tells the user interface that the state changed: a fresh snapshot as
// "state" to the settings window, and the status line to the tray.
void emit_state(UiContext& ctx);

// The one-line status: ready, by the activation mode, "Ready — tap {key} or
// hold it, and speak", "Ready — press {key} and speak" (also where a desktop
// shortcut that cannot be held brings the key; {key} is the shortcut's text
// there, or "your shortcut") or "Ready — hold {key} while you speak";
// "{what} — {p}%", `what` alone, or the error message alone. Takes the
// settings lock, then the status lock, never both at once.
std::string status_line(UiContext& ctx);
// The pure form of status_line: the key source in use and its shortcut's text.
std::string status_line_for(Hotkey hotkey, Activation activation, linux::KeySource source,
                            const std::optional<std::string>& shortcut, const ModelStatus& status);

// Tooltip "Fenro\n{status}" and the status row's text; nothing without a tray.
void refresh_tray(UiContext& ctx);


std::string snapshot_to_json(const StateSnapshot& snapshot);

struct MicrophoneList {
  std::vector<audio::InputDevice> devices;
  std::optional<audio::InputDevice> automatic;
  bool no_microphone = false;
};
std::string microphone_list_to_json(const MicrophoneList& list);

struct MicTestResult {
  std::string device;
  float peak = 0.0f;
  std::optional<std::string> error;
  bool muted = false;
  std::optional<float> volume;
};
std::string mic_test_result_to_json(const MicTestResult& result);

}  // namespace fenro
