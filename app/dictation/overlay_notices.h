// app/dictation: one dictation from key action to inserted text. Used by
// "fenro-controller", "fenro-finisher" and its ticker, the hotkey bridge and
// the overlay timers; other threads only send it ControllerMsg values.
//
// The overlay states the controller side (the controller thread, the finisher
// and its ticker) posts through ControllerUi: the notices with their
// durations, the delayed hide that removes a notice unless something newer
// was shown meanwhile, and the key texts of the "recording" state.
//
// Thread contract: every function here may be called from any thread. Every
// post of the controller side goes through post_overlay, which increments the
// overlay generation and posts under one process-wide lock; a delayed hide
// compares the generation, increments it and posts "hidden" under that same
// lock, so a state posted while a hide timer fires is never hidden at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/dictation/controller.h"
#include "app/dictation/controller_ui.h"
#include "app/linux/key_source.h"
#include "app/store/settings.h"

namespace fenro {

// How long each notice stays.
inline constexpr std::chrono::milliseconds kCancelledNoticeTime{900};
inline constexpr std::chrono::milliseconds kModelNoticeTime{2500};
inline constexpr std::chrono::milliseconds kMicrophoneNoticeTime{4000};
inline constexpr std::chrono::milliseconds kNoSpeechNoticeTime{1000};
inline constexpr std::chrono::milliseconds kErrorNoticeTime{3000};
inline constexpr std::chrono::milliseconds kCopiedNoticeTime{4000};
inline constexpr std::chrono::milliseconds kInsertFailedNoticeTime{6000};
inline constexpr std::chrono::milliseconds kMayRepeatNoticeTime{6000};

inline constexpr std::string_view kCancelledText = "Cancelled";
inline constexpr std::string_view kStartingText = "Starting…";
inline constexpr std::string_view kNoMicrophoneText = "No microphone found. Connect one and try again";
inline constexpr std::string_view kMicrophoneFailedText =
    "The microphone cannot be opened. Check Settings → Sound → Input";
inline constexpr std::string_view kNoSpeechText = "No speech detected";
// An insertion that failed: the text is kept as the last dictation, which
// the tray's menu copies where the desktop shows the tray icon, and the
// settings window's Diagnostics page everywhere. The notice points to the
// one the user can reach, and fits the capsule whole; the failure's own
// text goes to the log.
inline constexpr std::string_view kInsertFailedTrayText =
    "Could not put the text in. It is kept: tray icon → Copy last dictation";
inline constexpr std::string_view kInsertFailedNoTrayText =
    "Could not put the text in. It is kept: open Fenro → Diagnostics → Copy";
// An insertion whose keys went out and whose text the window took, but
// which the window may hold more than once (a key the desktop passed on
// late repeats there): the user is asked to look, not to insert it again.
inline constexpr std::string_view kMayRepeatText = "The text went in but may be there more than once. Check it";

// The copied notice naming the keys that paste in the focused window
// ("Ctrl+V", "Ctrl+Shift+V", "Shift+Insert").
std::string copied_text(std::string_view paste_keys);

// The notice for a microphone that stopped sending sound during a dictation,
// naming it by its short label: "No sound from {}. Check Settings → Sound →
// Input".
std::string silent_microphone_text(std::string_view device_name);

// A "message" state.
OverlayState notice(std::string text, NoticeKind icon, bool problem);

// Increments the generation and posts the state, as one step with respect to
// the delayed hides.
void post_overlay(ControllerUi& ui, std::atomic<std::uint64_t>& generation, const OverlayState& state);

// Posts the state and starts a detached timer that posts "hidden" after
// `delay` unless another state was posted since. Returns at once, with the
// generation right after the post (the timer's stamp); `timer_started`, when
// given, tells whether the timer runs.
std::uint64_t show_then_hide(const std::shared_ptr<ControllerUi>& ui, const OverlayGeneration& generation,
                             const OverlayState& state, std::chrono::nanoseconds delay,
                             bool* timer_started = nullptr);

// Body of the timer thread: sleeps the whole delay on the monotonic clock,
// then hides the overlay when the generation still equals `stamp`.
void hide_timer_thread(std::chrono::nanoseconds delay, std::uint64_t stamp, std::shared_ptr<ControllerUi> ui,
                       OverlayGeneration generation);

// The keycap ("Ctrl", "ScrLk" ...) and the full name ("Right Ctrl" ...).
std::string_view hotkey_keycap(Hotkey hotkey);
std::string_view hotkey_name(Hotkey hotkey);

struct HotkeyLabel {
  std::string key;
  std::string key_name;
  bool escape = false;  // the program reads the keyboard itself, so Esc cancels
  bool operator==(const HotkeyLabel&) const = default;
};

// The desktop shortcut's readable text for a key source, none when unknown.
using ShortcutLabelFn = std::function<std::optional<std::string>(linux::KeySource)>;

// The key texts of the "recording" state for the key source in use: the
// key's own texts when the program reads the keyboard, otherwise the desktop
// shortcut's text (or "your shortcut").
HotkeyLabel hotkey_label(Hotkey hotkey, linux::KeySource source, const ShortcutLabelFn& shortcut_label);

}  // namespace fenro
