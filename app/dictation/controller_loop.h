// app/dictation: one dictation from key action to inserted text. Used by
// "fenro-controller", "fenro-finisher" and its ticker, the hotkey bridge and
// the overlay timers; other threads only send it ControllerMsg values.
//
// The dictation controller's loop, run on "fenro-controller": it waits for
// one ControllerMsg at a time (15 ms while a dictation exists, 250 ms while
// idle), handles it, and then pumps the open microphone. While idle it keeps
// 0.2 s of pre-roll and closes the microphone after 10 s without use; while a
// dictation records it feeds the recognition session, measures levels for
// the overlay, applies the stop rules and, once the session's tail is
// complete, hands the recording to the finisher. start_dictation opens the
// microphone (or the FENRO_TEST_AUDIO file) and starts a session.
//
// Thread contract: a ControllerState belongs to the controller thread alone;
// every function here runs on that thread. The platform's edges are called
// from it too (they may block briefly: reading the active X11 window), except
// open_microphone and choose_automatic_device, which run on a thread of their
// own within a deadline (they wait on the sound server).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/dictation/controller.h"
#include "app/dictation/overlay_notices.h"
#include "fenro-audio/capture.h"
#include "fenro-audio/devices.h"
#include "fenro-core/session.h"

namespace fenro {

using ControllerClock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kIdleReceiveDeadline{250};
inline constexpr std::chrono::milliseconds kRecordingReceiveDeadline{15};
inline constexpr std::size_t kPreRollSamples = 3200;
inline constexpr std::size_t kLevelWindow = 533;
inline constexpr float kLevelFloorDb = -60.0f;
inline constexpr float kNoiseFloorStart = 0.15f;
inline constexpr float kSpeechMargin = 0.2f;
inline constexpr std::chrono::seconds kHandsFreeNoSpeechStop{15};
inline constexpr std::chrono::seconds kHandsFreeAfterSpeechStop{30};
inline constexpr std::chrono::milliseconds kSilentMicrophoneWarning{1500};
inline constexpr std::chrono::milliseconds kLevelPostInterval{30};
inline constexpr std::chrono::seconds kMicrophoneKeptOpen{10};
// The longest a start waits for the microphone to open (and for the listing
// behind the note of the automatic choice). A sound server that does not
// answer within it gives the microphone notice, and the key is free again.
inline constexpr std::chrono::milliseconds kMicrophoneOpenDeadline{3000};
// A microphone that delivers nothing for this long while a dictation records
// has stopped sending sound (a stalled source, a sound server that stopped):
// the dictation ends with what it heard, and the user is told. Its stream
// delivers every 10 ms while it works.
inline constexpr std::chrono::milliseconds kMicrophoneStallLimit{1500};
// How far a working microphone's audio may lag behind the key at a stop (a
// stream that has just started): a shortfall under this is no silence.
inline constexpr std::chrono::milliseconds kMicrophoneLagAllowance{200};

// What the controller needs from outside the process's own logic. system()
// gives the real ones; tests replace single edges.
struct ControllerPlatform {
  std::function<Expected<audio::Capture, audio::AudioError>(const std::optional<std::string>&)>
      open_microphone;
  std::function<Expected<audio::Capture, audio::AudioError>(const std::string&)> open_test_file;
  std::function<audio::AutomaticChoice()> choose_automatic_device;
  // The input devices as listed now; tells whether a chosen microphone that
  // was missing has come back. Unset: nothing is known (an open capture is
  // kept).
  std::function<std::vector<audio::InputDevice>()> list_input_devices;
  // The value of FENRO_TEST_AUDIO when it is set to valid text.
  std::function<std::optional<std::string>()> test_audio;
  // The X11 window that has the focus; 0 under Wayland or when none.
  std::function<std::uint32_t()> target_window;
  std::function<void()> sync_after_stop;
  std::function<void()> sync_after_start;
  std::function<linux::KeySource()> key_source;
  ShortcutLabelFn shortcut_label;
  SessionOptions session_options;
  // The monotonic clock that measures how long a start waited for its
  // microphone (the recording starts after that wait). Unset: steady_clock.
  std::function<ControllerClock::time_point()> clock;

  static ControllerPlatform system();
};

// One dictation in progress.
struct Recording {
  RecognitionSession session;
  std::vector<float> pending;  // not yet measured (fewer than 533 after a turn)
  std::vector<float> levels;   // measured, not yet posted
  std::optional<std::string> note;
  ControllerClock::time_point started;
  std::optional<ControllerClock::time_point> stopped;
  std::optional<ControllerClock::time_point> last_speech;
  std::uint32_t target_window = 0;
  float peak = 0.0f;
  float noise_floor = kNoiseFloorStart;
  bool latched = false;
  bool silence_warned = false;
  // A notice of an earlier dictation that came while this one records,
  // shown before `note` for the rest of the recording.
  std::optional<std::string> earlier_notice;
  // The capture's label at the start: the device this dictation records.
  std::string microphone;
  // When the microphone last delivered audio during the recording (before
  // the stop), and how many samples it delivered then (the pre-roll aside).
  std::optional<ControllerClock::time_point> last_audio;
  std::size_t delivered = 0;
  // The microphone stopped sending sound, or sent too little of it while the
  // key was held: the finisher shows the microphone notice.
  bool microphone_silent = false;
};

// Everything the controller thread owns.
struct ControllerState {
  ControllerState(ControllerContext context, ControllerPlatform platform,
                  ControllerClock::time_point now = ControllerClock::now());

  std::optional<Recording> recording;
  ControllerContext context;  // finisher sender, settings copy, ui, generation, pending jobs, status
  std::optional<audio::Capture> capture;
  std::vector<float> pre_roll;  // at most 3200 samples of `capture`, never of another
  std::uint64_t pre_roll_capture = 0;  // id of the capture the pre-roll came from
  ControllerClock::time_point close_deadline;
  ControllerClock::time_point last_level_post;
  std::shared_ptr<SpeechEngine> engine;
  // The compute time of one call on the engine's backend; every dictation's
  // session reads and feeds it.
  std::shared_ptr<CallMeasure> call_measure;
  // A start that came while the stopped recording still took its tail: the
  // activation machine already counts it as running, so it starts as soon as
  // the tail is handed over (true: hands-free). A stop, Drop or Esc before
  // then withdraws it.
  std::optional<bool> start_after_tail;
  float level_floor_db = kLevelFloorDb;
  // A new microphone was chosen during a dictation: close the old one as soon
  // as that dictation is handed over. Cleared wherever the dictation ends
  // (hand-over, Drop, Cancel, Quit), so it never reaches the next one.
  bool close_after_hand_over = false;
  ControllerPlatform platform;

  Settings& settings() { return context.settings; }
};

// Runs turns until Quit or the queue's close.
void controller_loop(ControllerState& state, Receiver<ControllerMsg>& messages);

// One message; false after Quit (the loop then returns).
bool handle_message(ControllerState& state, ControllerMsg msg, ControllerClock::time_point now);

// The pump of one turn (does nothing without an open capture).
void pump(ControllerState& state, ControllerClock::time_point now);

// Starts a dictation, or explains in a notice why it cannot. While a stopped
// recording takes its tail, the start waits for that recording's hand-over.
// The microphone is opened on a thread of its own and waited for at most
// kMicrophoneOpenDeadline.
void start_dictation(ControllerState& state, bool latched, ControllerClock::time_point now);

// Drops the current recording and marks every pending finisher job
// cancelled. Posts nothing, leaves the microphone open.
void cancel_all(ControllerState& state);

// Drops the capture and the pre-roll taken from it.
void drop_capture(ControllerState& state);

// The level (0..1) of one window of samples against a floor in dB.
float window_level(std::span<const float> window, float floor_db);

// Moves the noise floor towards a level; true when the level counts as
// speech against the updated floor.
bool update_noise_floor(float& noise_floor, float level);

// The controller's workers for start_controller: this loop with the given
// platform and the finisher's finish_dictation.
ControllerWorkers controller_workers(ControllerPlatform platform = ControllerPlatform::system());

}  // namespace fenro
