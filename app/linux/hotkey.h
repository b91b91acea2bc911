// The activation state machine: every source of the dictation key (X11 raw
// events, the kernel keyboards, the portal's global shortcut, the D-Bus
// `Toggle`) feeds one process-wide machine, which turns presses, releases,
// other keys, Esc, toggles and its own hold timer into at most one
// HotkeyAction byte per event on the hotkey channel (read by the hotkey bridge).
//
// Thread contract: every entry below may be called from any thread. One
// process-wide mutex guards the installed sender and the Activator; each
// transition, the send of its byte and the start of its timer thread happen
// while it is held, so bytes leave in the order the transitions happened.
// The dictation key code is an atomic read outside that mutex. The key-source
// slot (key_source.h) is read before the mutex is taken, never under it.
#pragma once

#include <cstdint>
#include <optional>

#include "app/linux/key_source.h"
#include "app/store/settings.h"
#include "fenro-core/channel.h"

namespace fenro::linux {

inline constexpr double kHoldDelay = 0.18;     // seconds from a press to a held start
inline constexpr double kTapThreshold = 0.3;   // a release strictly sooner is a tap
inline constexpr std::uint16_t kEscKeyCode = 1;  // evdev KEY_ESC

enum class ActivationState : std::uint8_t {
  Idle = 0,
  Pending = 1,         // key down, waiting for the hold timer
  Holding = 2,         // a held dictation runs
  Latched = 3,         // a hands-free dictation runs
  LatchedPressed = 4,  // key down again during a hands-free dictation
  WaitRelease = 5,     // ignore the key until it is released
};

struct Activator {
  ActivationState state = ActivationState::Idle;
  bool chord = false;       // in LatchedPressed: another key went down meanwhile
  double press_time = 0.0;  // seconds, the press that entered Pending
  Activation mode = Activation::TapOrHold;  // the effective mode
  bool esc_handled = false;  // an Esc press became a cancel; Esc not released since

  bool operator==(const Activator&) const = default;
};

struct ActivationEvent {
  enum class Kind : std::uint8_t { Press, Release, Timer, OtherKey, Escape, EscapeUp, Toggle };
  Kind kind;
  double time = 0.0;  // Press/Release: the source's clock; Timer: the stamp

  static ActivationEvent press(double t) { return {Kind::Press, t}; }
  static ActivationEvent release(double t) { return {Kind::Release, t}; }
  static ActivationEvent timer(double stamp) { return {Kind::Timer, stamp}; }
  static ActivationEvent other_key() { return {Kind::OtherKey, 0.0}; }
  static ActivationEvent escape() { return {Kind::Escape, 0.0}; }
  static ActivationEvent escape_up() { return {Kind::EscapeUp, 0.0}; }
  // A start-or-stop from outside (`fenro --toggle`, D-Bus Toggle): no key
  // is involved, so neither the mode nor any time matters.
  static ActivationEvent toggle() { return {Kind::Toggle, 0.0}; }
};

// What a transition asks for. Numbered apart from HotkeyAction on purpose:
// the two share names but not values.
enum class StepAction : std::uint8_t { Start = 0, StartLatched = 1, Stop = 2, Abort = 3, Latch = 4 };

// The byte on the hotkey channel.
enum class HotkeyAction : std::uint8_t {
  Start = 0,         // the hold timer fired while the key is down
  StartLatched = 1,  // a tap starts a hands-free dictation
  Latch = 2,         // a held start turned out to be a tap
  Stop = 3,
  Drop = 4,    // the key was used in a shortcut
  Cancel = 5,  // Esc
};

struct TimerRequest {
  double delay = kHoldDelay;
  double stamp = 0.0;  // the press time the timer belongs to
  bool operator==(const TimerRequest&) const = default;
};

struct ActivationStep {
  std::optional<TimerRequest> timer;
  bool handled = false;  // set only by Escape and EscapeUp
  std::optional<StepAction> action;
  bool operator==(const ActivationStep&) const = default;
};

// The pure transition. The machine's lock must be held when it runs on the
// process-wide Activator.
ActivationStep activation_step(Activator& activator, const ActivationEvent& event);

// The byte a step sends: Abort is Cancel when Esc caused it, Drop otherwise.
std::optional<HotkeyAction> hotkey_action_for(const ActivationStep& step, const ActivationEvent& event);

// What one event makes the machine do: at most one byte to send and at most
// one hold timer to start, the byte first.
struct Delivery {
  std::optional<HotkeyAction> action;
  std::optional<TimerRequest> timer;
  bool operator==(const Delivery&) const = default;
};

// The routing of on_key_event and on_shortcut_event and of the timer's
// firing, on a given Activator (pure; the entries below run them on the
// process-wide one under its lock and then deliver the result). A key event
// with a dictation key of 0 does nothing.
Delivery key_event_delivery(Activator& activator, std::uint16_t dictation_key, std::uint16_t code, bool pressed,
                            double time);
Delivery shortcut_event_delivery(Activator& activator, bool pressed, double time);
Delivery timer_delivery(Activator& activator, double stamp);
Delivery toggle_delivery(Activator& activator);

// The mode the machine runs in for the setting: while-held needs a release,
// which a desktop keybinding or a bare `--toggle` never reports, so those
// sources get tap-or-hold instead.
Activation effective_activation(Activation activation, KeySource source);

// Installs the sending end of the hotkey channel (dropping any earlier one)
// and resets the machine: Idle, the given mode made effective for the current
// key source, no Esc pending. Until this runs, every entry ignores its events.
void install_hotkey_sender(Sender<std::uint8_t> sender, Activation activation);

// The entry of the key readers: `code` is an evdev key code. Ignored while
// the dictation key code is 0 or no sender is installed.
void on_key_event(std::uint16_t code, bool pressed, double time);

// The entry of the portal shortcut: the dictation key only, never Esc or
// another key.
void on_shortcut_event(bool pressed, double time);

// The entry of the D-Bus `Toggle` (a second start with `--toggle`, a desktop
// keybinding): starts a hands-free dictation when none runs, else stops the
// one that runs, whatever the activation mode and the key source. A key still
// held is then ignored until its release.
void on_toggle();

// Sets the effective mode (when a sender is installed); the state stays.
void set_activation(Activation activation);

// The controller stopped a dictation the machine did not stop (or a start
// failed): the next key event must not be read as the end of a dictation.
void sync_after_stop();

// The controller started a hands-free dictation on its own (try_dictation).
void sync_after_start();

// The resynchronisations on a given Activator: after a stop the machine did
// not make, a key still down (Holding, LatchedPressed) waits for its release
// and Latched becomes Idle; after a start the machine did not make, Idle,
// Pending and WaitRelease become Latched. Other states stay.
void resync_after_stop(Activator& activator);
void resync_after_start(Activator& activator);

// Body of the hold timer's thread: sleeps `delay` seconds on the monotonic
// clock, then runs Timer(stamp) through the machine when a sender is
// installed. deliver_step starts it; a stamp that is no longer the current
// press time does nothing.
void activation_timer(double delay, double stamp);

// The dictation key as an evdev key code (0 = none), atomic.
std::uint16_t dictation_key_code();
void set_dictation_key_code(std::uint16_t code);

// A copy of the machine's current Activator, taken under its lock.
Activator activator_snapshot();

}  // namespace fenro::linux
