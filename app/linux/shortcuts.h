// The dictation key as a desktop shortcut: the GlobalShortcuts portal (a
// shortcut "dictate" whose Activated and Deactivated signals become presses
// and releases of the key), and, where no portal answers, a GNOME custom
// keybinding that starts the program again with --toggle. Also the readable
// label of whichever shortcut is in use, and the process-wide notifier that
// tells the settings page to re-render after one of them changed.
//
// Log target: fenro::linux::shortcuts (the fallback's key-source line goes to
// fenro::linux::hotkey, with the other key-source lines).
//
// Thread contract: every function may be called from any thread. The portal
// shortcut task runs on a detached thread of its own ("fenro-shortcuts") and
// receives the portal's signals through the D-Bus runtime's thread
// (dbus_runtime.h). bound_trigger and the notifier slot each have their own
// mutex, held only to copy a value in or out and never together with the
// activation state machine's lock or the key-source lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gio/gio.h>

#include "app/linux/key_source.h"
#include "app/store/settings.h"

namespace fenro::linux {

// ---- the state-changed notifier ----

// Stores the callback that sends the state snapshot to the settings page.
// Only the first call stores; later ones are dropped (false).
bool set_state_changed_hook(std::function<void()> hook);
// Runs the stored callback; nothing while none is stored.
void state_changed_hook();

// ---- names of the dictation key ----

// The four keys a desktop shortcut cannot use alone become F9.
Hotkey desktop_shortcut_key(Hotkey hotkey);
// The keysym name proposed to the portal ("F9" for the four modifier keys).
std::string_view portal_key_name(Hotkey hotkey);
// The GNOME accelerator of a key; none for the four modifier keys.
std::optional<std::string_view> gnome_key_name(Hotkey hotkey);

// ---- GNOME custom keybinding ----

inline constexpr std::string_view kMediaKeysSchema = "org.gnome.settings-daemon.plugins.media-keys";
inline constexpr std::string_view kKeybindingPath =
    "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/fenro/";
inline constexpr std::string_view kKeybindingName = "Fenro: start or stop dictation";
// The relocatable schema with the program's path, as one gsettings argument.
std::string keybinding_schema_path();

// A GVariant string literal: backslashes doubled, single quotes escaped,
// the whole in single quotes.
std::string gsettings_quote(std::string_view text);
// The texts between single quotes of a printed string list ("@as []" has
// none).
std::vector<std::string> parse_gsettings_list(std::string_view printed);
// The paths other than the program's own, each quoted, in their order.
std::vector<std::string> other_custom_keybindings(const std::vector<std::string>& paths);
// "[" + quoted items joined with ", " + "]" ("@as []" when `empty_as_typed`
// and there are none).
std::string gsettings_list(const std::vector<std::string>& quoted, bool empty_as_typed);

// The command the keybinding runs: the quoted program path and " --toggle".
std::string toggle_command_line();
// The binding stored in the program's keybinding, quotes removed; none when
// it cannot be read or is empty.
std::optional<std::string> read_gnome_binding();
// Creates or updates the program's keybinding for the key (see the .cpp for
// the gsettings calls). False for the four modifier keys, when the list
// cannot be read, or when writing it fails; true once the list holds the
// program's path.
bool install_gnome_keybinding(Hotkey hotkey, bool force);
// Takes the program's path out of the list and clears its binding; logs
// "GNOME shortcut removed: the portal binds the key" when it was there.
// Best effort, silent on every failure.
void remove_gnome_keybinding();

// ---- labels ----

// A GTK accelerator made readable: <Primary><Alt>space → "Ctrl+Alt+Space".
std::string binding_label(std::string_view binding);
// A copy of bound_trigger; none when nothing was stored.
std::optional<std::string> portal_trigger();
// The GNOME binding as last read (read_gnome_binding's result), kept
// process-wide: each install reads it afterwards and a removal forgets it;
// refresh_shortcut_label reads it again. None before the first read.
std::optional<std::string> known_gnome_binding();
// Keeps `binding` as the known one; true when it differs from the one kept.
bool remember_gnome_binding(std::optional<std::string> binding);
// When the key source is gnome-shortcut: reads the binding again (one
// gsettings run, waited for on the calling thread, so never on a
// dictation's path) and keeps it. True when the label changed.
bool refresh_shortcut_label();
// portal: the portal's trigger; gnome-shortcut: the known GNOME binding made
// readable; none for every other source. Starts no process and never waits
// for one: the overlay asks at every recording update.
std::optional<std::string> shortcut_label(KeySource source);

// ---- the portal's answers ----

struct PortalShortcut {
  std::string id;
  std::optional<std::string> trigger_description;
};
// The records of a BindShortcuts answer's "shortcuts" (a(sa{sv})); an answer
// without them, or of another type, gives none.
std::vector<PortalShortcut> portal_shortcuts_of(GVariant* results);
const PortalShortcut* find_dictate_shortcut(const std::vector<PortalShortcut>& shortcuts);
std::optional<std::string> clone_trigger_description(const PortalShortcut* shortcut);
std::optional<std::string> strip_press_prefix(std::optional<std::string> text);

// ---- the signal streams ----

// The timestamp (ms) of an Activated or Deactivated body (osta{sv}) whose
// shortcut id is exactly "dictate"; none for anything else.
std::optional<std::uint64_t> dictate_signal_timestamp(GVariant* body);

// One kept signal: its timestamp (ms) and its place in the order in which
// the signals of both streams arrived.
struct DictateSignal {
  std::uint64_t timestamp = 0;
  std::uint64_t arrival = 0;
};

// One side of the merge: what a poll of a filtered stream found.
struct StreamEnded {};
struct StreamPending {};
using StreamPoll = std::variant<DictateSignal, StreamPending, StreamEnded>;

// A filtered signal stream fed by its subscription: bodies go in through
// push (kept only when dictate_signal_timestamp accepts them) with their
// arrival number, counted over both streams by the caller; end() marks the
// end, poll() hands them out in order. Not thread-safe by itself: the portal
// task guards its two streams and their arrival count with one lock.
class DictateSignalStream {
 public:
  void push(GVariant* body, std::uint64_t arrival);
  void end() { ended_ = true; }
  StreamPoll poll();
  // What poll() would hand out next, if one is waiting.
  std::optional<DictateSignal> peek() const;

 private:
  std::deque<DictateSignal> queue_;
  bool ended_ = false;
};

struct ShortcutItem {
  bool pressed = false;
  double time = 0.0;  // seconds: the timestamp in ms / 1000
  bool operator==(const ShortcutItem&) const = default;
};

// The two filtered streams as one, asked alternately (Activated first);
// Activated items are presses, Deactivated items releases. When both sides
// have an item waiting, the earlier timestamp goes first, and on equal
// timestamps (portals may send coarse or zero ones) the one that arrived
// first, so a quick tap never reaches the activation machine as a release
// before its press. poll() answers an item, StreamPending when
// neither has one yet, or StreamEnded once both ended.
class MergedShortcutSignals {
 public:
  MergedShortcutSignals(DictateSignalStream& activated, DictateSignalStream& deactivated)
      : activated_(activated), deactivated_(deactivated) {}
  std::variant<ShortcutItem, StreamPending, StreamEnded> poll();

 private:
  DictateSignalStream& activated_;
  DictateSignalStream& deactivated_;
  bool activated_first_ = true;
  bool activated_done_ = false;
  bool deactivated_done_ = false;
};

// ---- the portal ----

// Reads the GlobalShortcuts interface's version within `limit` (2 s in the
// program); logs one line and answers whether a version came back.
bool probe_global_shortcuts(std::chrono::milliseconds limit = std::chrono::seconds(2));

// Time limits of the portal session's waits.
struct ShortcutDeadlines {
  std::chrono::milliseconds reply{10000};     // each method call
  std::chrono::milliseconds session{10000};   // Response of CreateSession
  std::chrono::milliseconds bind{120000};     // Response of BindShortcuts (a dialog may ask the user)
  std::chrono::milliseconds probe{2000};      // probe_global_shortcuts in start_desktop_shortcut
};
void set_shortcut_deadlines(const ShortcutDeadlines& deadlines);  // for tests
ShortcutDeadlines shortcut_deadlines();

// The portal session: CreateSession, BindShortcuts "dictate" with the key
// name as preferred trigger, the trigger stored in bound_trigger, then every
// press and release to on_shortcut_event until the session's connection
// closes. The error text on failure ("Portal error: no response" when the
// answer holds no trigger).
std::optional<std::string> run_portal_shortcuts(const std::string& key_name);

// run_portal_shortcuts, then, when it failed before any trigger was stored,
// the fallback to the GNOME keybinding or manual use.
void portal_shortcut_task(std::string key_name, Hotkey hotkey);

// Called by start_key_sources: probes the portal; on an answer removes the
// program's GNOME keybinding, starts the portal shortcut task on its own
// thread and answers true.
bool start_desktop_shortcut(Hotkey shortcut_key, Hotkey hotkey);

namespace detail {
// Replaces bound_trigger (tests only; run_portal_shortcuts is its writer).
void set_bound_trigger(std::optional<std::string> trigger);
}  // namespace detail

}  // namespace fenro::linux
