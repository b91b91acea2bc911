// Which way the dictation key reaches the program, recorded once the key
// sources have started. Read by the activation state machine (a desktop
// shortcut or a bare `--toggle` reports no release), the overlay's key texts
// and the settings page's snapshot.
//
// Thread contract: current_key_source and set_current_key_source may be
// called from any thread. The slot has its own lock, held only to read or
// write the value; it is never taken together with the activation state
// machine's lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

namespace fenro::linux {

enum class KeySource : std::uint8_t {
  None = 0,           // no source started yet
  X11 = 1,            // raw key events from the X server
  Keyboard = 2,       // the kernel's keyboard devices
  Portal = 3,         // a global shortcut bound through the desktop portal
  GnomeShortcut = 4,  // a GNOME custom keybinding that runs the toggle command
  Manual = 5,         // only a second start with --toggle drives dictations
};

// The JSON value: "none", "x11", "keyboard", "portal", "gnome-shortcut", "manual".
constexpr std::string_view key_source_id(KeySource source) {
  switch (source) {
    case KeySource::None: return "none";
    case KeySource::X11: return "x11";
    case KeySource::Keyboard: return "keyboard";
    case KeySource::Portal: return "portal";
    case KeySource::GnomeShortcut: return "gnome-shortcut";
    case KeySource::Manual: return "manual";
  }
  return "none";
}

// The name in the log line "dictation key: {}".
constexpr std::string_view key_source_log_name(KeySource source) {
  switch (source) {
    case KeySource::None: return "None";
    case KeySource::X11: return "X11";
    case KeySource::Keyboard: return "Keyboard";
    case KeySource::Portal: return "Portal";
    case KeySource::GnomeShortcut: return "GnomeShortcut";
    case KeySource::Manual: return "Manual";
  }
  return "None";
}

// True for the sources that can only report presses: a desktop keybinding
// that runs `--toggle`, or nothing but a manual `--toggle`.
constexpr bool key_source_lacks_release(KeySource source) {
  return source == KeySource::GnomeShortcut || source == KeySource::Manual;
}

namespace detail {
struct KeySourceSlot {
  std::mutex mu;
  KeySource value = KeySource::None;
};
// Never destroyed: detached threads may still read it while the process exits.
inline KeySourceSlot& key_source_slot() {
  static KeySourceSlot* slot = new KeySourceSlot;
  return *slot;
}
}  // namespace detail

// The recorded source; None until one was stored.
inline KeySource current_key_source() {
  auto& slot = detail::key_source_slot();
  std::lock_guard lock(slot.mu);
  return slot.value;
}

inline void set_current_key_source(KeySource source) {
  auto& slot = detail::key_source_slot();
  std::lock_guard lock(slot.mu);
  slot.value = source;
}

}  // namespace fenro::linux
