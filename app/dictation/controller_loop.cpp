#include "app/dictation/controller_loop.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/dictation/finisher.h"
#include "app/linux/hotkey.h"
#include "app/linux/desktop_session.h"
#include "app/linux/shortcuts.h"
#include "app/linux/x11.h"
#include "fenro-audio/host_slot.h"
#include "fenro-audio/wav.h"
#include "fenro-core/log.h"
#include "fenro-core/thread_name.h"

namespace fenro {

namespace {

constexpr std::string_view kTarget = "fenro::controller";

using Clock = ControllerClock;
using linux::HotkeyAction;

// A time difference that would be negative counts as not passed.
bool at_least(Clock::time_point now, Clock::time_point since, Clock::duration span) {
  return now >= since && now - since >= span;
}

double seconds_between(Clock::time_point since, Clock::time_point now) {
  return now > since ? std::chrono::duration<double>(now - since).count() : 0.0;
}

// Whether the microphone sent too little while the key was held: the key
// was down for at least the shortest dictation, and the device delivered
// less than that, further behind the key than a starting stream lags.
bool delivered_too_little(const Recording& rec, Clock::time_point now) {
  const double held = seconds_between(rec.started, now);
  const double delivered = static_cast<double>(rec.delivered) / static_cast<double>(audio::kOutputRate);
  const double minimum = rec.session.shared()->config.min_recording;
  const double allowance = std::chrono::duration<double>(kMicrophoneLagAllowance).count();
  return held >= minimum && delivered < minimum && held - delivered >= allowance;
}

void post(ControllerState& state, const OverlayState& overlay) {
  post_overlay(*state.context.ui, *state.context.overlay_generation, overlay);
}

// Through the overlay's owner, so that an older job still being finished
// neither ticks nor hides over the notice while its time runs.
void show_notice(ControllerState& state, const OverlayState& notice, std::chrono::nanoseconds delay) {
  state.context.overlay_owner->show_controller_notice(state.context.ui, state.context.overlay_generation, notice,
                                                      delay);
}

// The overlay is no longer the recording's: the finisher may post again.
void end_recording(ControllerState& state) {
  state.context.overlay_owner->end_recording(state.context.ui, state.context.overlay_generation);
}

void keep_last(std::vector<float>& samples, std::size_t limit) {
  if (samples.size() > limit) samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(limit));
}

void append(std::vector<float>& to, const std::vector<float>& from) { to.insert(to.end(), from.begin(), from.end()); }

OverlayState recording_state(ControllerState& state, std::vector<float> steps) {
  const Recording& rec = *state.recording;
  HotkeyLabel label = hotkey_label(state.settings().hotkey,
                                   state.platform.key_source ? state.platform.key_source() : linux::KeySource::None,
                                   state.platform.shortcut_label);
  OverlayState::Recording r;
  r.steps = std::move(steps);
  r.key = std::move(label.key);
  r.key_name = std::move(label.key_name);
  r.key_verb = state.settings().activation == Activation::OnPress ? "Press" : "Tap";
  r.latched = rec.latched;
  r.note = rec.note;
  if (rec.earlier_notice) r.note = rec.note ? *rec.earlier_notice + " · " + *rec.note : *rec.earlier_notice;
  r.escape = label.escape;
  return r;
}

void sync_after_stop(ControllerState& state) {
  if (state.platform.sync_after_stop) state.platform.sync_after_stop();
}

// The stop of a dictation the key did not end: the release goes into the
// session and the overlay turns to "finishing".
void stop_recording(ControllerState& state, Clock::time_point now, bool post_finishing) {
  Recording& rec = *state.recording;
  if (!rec.microphone_silent && delivered_too_little(rec, now)) {
    rec.microphone_silent = true;
    log::warn(kTarget, "microphone sent no sound: {} ({:.2f} s of audio in {:.2f} s)", rec.microphone,
              static_cast<double>(rec.delivered) / static_cast<double>(audio::kOutputRate),
              seconds_between(rec.started, now));
  }
  rec.stopped = now;
  rec.session.mark_release();
  if (post_finishing) post(state, OverlayState::Finishing{0.0f});
  end_recording(state);
}

// Takes the recording out of the state and cancels its session.
void drop_recording(ControllerState& state) {
  // Without a hand-over a start waiting for it would never come.
  state.start_after_tail.reset();
  if (!state.recording) return;
  Recording rec = std::move(*state.recording);
  state.recording.reset();
  // The change of microphone asked to close the old one after this
  // dictation's hand-over, which will never come: the close deadline (set to
  // the change) closes it at the next idle turn, and the next dictation's
  // own hand-over must keep its microphone open as usual.
  state.close_after_hand_over = false;
  rec.session.cancel();
  // `rec` goes here: the session (its worker skips what is queued), the
  // samples, the levels and the note.
}

void hand_over(ControllerState& state, Clock::time_point now) {
  Recording rec = std::move(*state.recording);
  state.recording.reset();
  FinishJob job;
  job.session = std::make_shared<RecognitionSession>(std::move(rec.session));
  job.stopped = rec.stopped.value_or(now);
  job.target_window = rec.target_window;
  job.insert_method = state.settings().insert_method;
  if (rec.microphone_silent) job.silent_microphone = rec.microphone;
  hand_over_job(state.context, std::move(job));
  state.close_deadline = now + kMicrophoneKeptOpen;
  if (state.close_after_hand_over) {
    state.close_after_hand_over = false;
    drop_capture(state);
  }
  if (auto latched = std::exchange(state.start_after_tail, std::nullopt)) start_dictation(state, *latched, now);
}

// Adds what the capture delivered to the pre-roll, which only ever holds
// audio of the capture that is open now.
void fill_pre_roll(ControllerState& state) {
  if (state.pre_roll_capture != state.capture->id()) {
    state.pre_roll.clear();
    state.pre_roll_capture = state.capture->id();
  }
  append(state.pre_roll, audio::drain_chunks(*state.capture));
  keep_last(state.pre_roll, kPreRollSamples);
}

void pump_idle(ControllerState& state, Clock::time_point now) {
  fill_pre_roll(state);
  if (now > state.close_deadline) {
    drop_capture(state);
    log::info(kTarget, "microphone closed after idle");
  }
}

void measure_levels(ControllerState& state, Clock::time_point now) {
  Recording& rec = *state.recording;
  std::size_t offset = 0;
  while (rec.pending.size() - offset >= kLevelWindow) {
    float level = window_level(std::span<const float>(rec.pending.data() + offset, kLevelWindow), state.level_floor_db);
    rec.levels.push_back(level);
    if (update_noise_floor(rec.noise_floor, level)) rec.last_speech = now;
    offset += kLevelWindow;
  }
  rec.pending.erase(rec.pending.begin(), rec.pending.begin() + static_cast<std::ptrdiff_t>(offset));
}

void pump_recording(ControllerState& state, Clock::time_point now) {
  Recording& rec = *state.recording;
  std::vector<float> chunk = audio::drain_chunks(*state.capture);
  if (!chunk.empty()) {
    for (float s : chunk) {
      if (!std::isnan(s)) rec.peak = std::max(rec.peak, std::fabs(s));
    }
    rec.session.push_samples(chunk);
    if (!rec.stopped) {
      rec.delivered += chunk.size();
      rec.last_audio = now;
      append(rec.pending, chunk);
      measure_levels(state, now);
    }
  }

  if (!state.capture->alive() && !rec.stopped) {
    log::warn(kTarget, "microphone stopped during a dictation");
    // What was said so far is recognised; the user, who may still be
    // speaking, is told why the dictation ended.
    rec.microphone_silent = true;
    stop_recording(state, now, false);
    sync_after_stop(state);
  }

  // A stream that lives but delivers nothing (a source whose process hangs, a
  // sound server that stopped) would otherwise record silence for as long as
  // the key is held, and end as an ignored press or a lost sentence.
  if (!rec.stopped && at_least(now, rec.last_audio.value_or(rec.started), kMicrophoneStallLimit)) {
    log::warn(kTarget, "microphone stopped sending sound: {} (nothing for {:.1f} s, {:.2f} s into the dictation)",
              rec.microphone, seconds_between(rec.last_audio.value_or(rec.started), now),
              seconds_between(rec.started, rec.last_audio.value_or(rec.started)));
    rec.microphone_silent = true;
    stop_recording(state, now, true);
    sync_after_stop(state);
  }

  if (!rec.stopped && rec.session.recording_length() >= rec.session.max_samples()) {
    stop_recording(state, now, true);
    sync_after_stop(state);
  }

  if (rec.latched && !rec.stopped) {
    bool stop = rec.last_speech ? at_least(now, *rec.last_speech, kHandsFreeAfterSpeechStop)
                                : at_least(now, rec.started, kHandsFreeNoSpeechStop);
    if (stop) {
      log::info(kTarget, "listening stopped after a silence ({} speech heard)", rec.last_speech ? "some" : "no");
      stop_recording(state, now, true);
      sync_after_stop(state);
    }
  }

  if (rec.peak == 0.0f && !rec.silence_warned && now > rec.started &&
      now - rec.started > kSilentMicrophoneWarning) {
    rec.silence_warned = true;
    log::warn(kTarget, "microphone silent: {}", state.capture->label());
  }

  if (rec.stopped) {
    if (rec.session.is_finished()) hand_over(state, now);
    return;
  }
  if (!rec.levels.empty() && at_least(now, state.last_level_post, kLevelPostInterval)) {
    state.last_level_post = now;
    std::vector<float> steps = std::move(rec.levels);
    rec.levels.clear();
    if (auto earlier = state.context.overlay_owner->take_note()) rec.earlier_notice = std::move(earlier);
    post(state, recording_state(state, std::move(steps)));
  }
}

// Stops a recording that is not yet stopped (key Stop, Try stop).
void stop_by_request(ControllerState& state, Clock::time_point now) {
  if (state.recording && !state.recording->stopped) stop_recording(state, now, true);
}

bool microphone_differs(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return true;
  return a && *a != *b;
}

// Runs `work` on a thread of its own ("fenro-microphone-open") and waits for
// it at most `limit`: its result, or none when it did not end in time. Work
// that overruns goes on and drops its result where it ends (a microphone it
// opened late closes there), so the controller never waits on a sound server
// longer than the limit, whatever the audio layer below does.
template <typename T>
std::optional<T> within(std::chrono::milliseconds limit, const std::function<T()>& work) {
  struct Slot {
    std::mutex mu;
    std::condition_variable done;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  try {
    std::thread([slot, work] {
      set_current_thread_name("fenro-microphone-open");
      T value = work();
      std::lock_guard lock(slot->mu);
      slot->value.emplace(std::move(value));
      slot->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return work();  // no thread to spare: wait as before
  }
  std::unique_lock lock(slot->mu);
  if (!slot->done.wait_for(lock, limit, [&] { return slot->value.has_value(); })) return std::nullopt;
  return std::move(slot->value);
}

// Whether the open capture records the device the user means now: with a
// chosen microphone, that one, or while it is missing the default it fell
// back to; with the automatic choice, the device that choice names now. When
// nothing can be learnt (no listing, a listing that failed or timed out) the
// capture stays.
bool capture_is_wanted(ControllerState& state, const std::function<const audio::AutomaticChoice&()>& automatic) {
  const std::string& label = state.capture->label();
  if (const auto& chosen = state.settings().microphone) {
    if (label == *chosen) return true;
    if (!state.platform.list_input_devices) return true;
    std::optional<std::vector<audio::InputDevice>> devices =
        within(kMicrophoneOpenDeadline, state.platform.list_input_devices);
    if (!devices) return true;
    for (const auto& d : *devices) {
      if (d.name == *chosen) return false;  // back again: record it
    }
    for (const auto& d : *devices) {
      // A default that is a monitor would not be opened as the fallback.
      if (d.is_default) return d.is_monitor || d.name == label;
    }
    return true;
  }
  if (!state.platform.choose_automatic_device) return true;
  const audio::AutomaticChoice& choice = automatic();
  return !choice.device || choice.device->name == label;
}

std::string model_notice_text(const ModelStatus::Preparing& preparing) {
  if (!preparing.progress) return preparing.what;
  return fmt::format("{} — {:.1f}%", preparing.what, static_cast<double>(*preparing.progress) * 100.0);
}

}  // namespace

ControllerState::ControllerState(ControllerContext ctx, ControllerPlatform plat, Clock::time_point now)
    : context(std::move(ctx)), close_deadline(now), last_level_post(now), platform(std::move(plat)) {}

ControllerPlatform ControllerPlatform::system() {
  ControllerPlatform p;
  p.open_microphone = [](const std::optional<std::string>& name) { return audio::open_microphone(name); };
  p.open_test_file = [](const std::string& path) { return audio::open_test_file(path); };
  p.choose_automatic_device = [] { return audio::choose_automatic_device(); };
  p.list_input_devices = [] { return audio::list_input_devices(); };
  p.test_audio = []() -> std::optional<std::string> {
    const char* value = std::getenv("FENRO_TEST_AUDIO");
    if (!value) return std::nullopt;
    std::string text(value);
    // Only valid text counts; anything else reads as unset.
    if (audio::lossy_utf8(text) != text) return std::nullopt;
    return text;
  };
  p.target_window = []() -> std::uint32_t { return linux::is_wayland() ? 0 : linux::active_window(); };
  p.sync_after_stop = [] { linux::sync_after_stop(); };
  p.sync_after_start = [] { linux::sync_after_start(); };
  p.key_source = [] { return linux::current_key_source(); };
  p.shortcut_label = [](linux::KeySource source) { return linux::shortcut_label(source); };
  return p;
}

float window_level(std::span<const float> window, float floor_db) {
  double sum = 0.0;
  for (float s : window) {
    if (std::isfinite(s)) sum += static_cast<double>(s) * static_cast<double>(s);
  }
  if (floor_db >= 0.0f) return 0.0f;
  float rms = static_cast<float>(std::sqrt(sum / static_cast<double>(window.size())));
  rms = std::max(rms, 1e-9f);
  float db = 20.0f * std::log10(rms);
  float level = (db - floor_db) / (-floor_db);
  return std::clamp(level, 0.0f, 1.0f);
}

bool update_noise_floor(float& noise_floor, float level) {
  float rate;
  if (noise_floor > level) {
    rate = 0.3f;
  } else if (noise_floor + 0.1f > level) {
    rate = 0.01f;
  } else {
    rate = 0.0002f;
  }
  noise_floor = noise_floor + (level - noise_floor) * rate;
  return level > noise_floor + kSpeechMargin;
}

void drop_capture(ControllerState& state) {
  state.capture.reset();
  // Audio of a device that is gone must never start the next dictation.
  state.pre_roll.clear();
}

void cancel_all(ControllerState& state) {
  drop_recording(state);
  state.context.pending_jobs->cancel_all();
}

void start_dictation(ControllerState& state, bool latched, Clock::time_point now) {
  if (state.recording) {
    // A start during the tail (a tap, a toggle, the page): whoever sent it
    // now counts a dictation as running, so one runs once the tail is handed
    // over. Ignoring it would leave the activation machine believing in a
    // dictation that does not exist, and the user's next press would stop
    // nothing.
    if (state.recording->stopped) state.start_after_tail = latched;
    return;
  }
  // The recording starts once its microphone is ready: a slow open or listing
  // must not count towards the silence and hands-free rules.
  const auto clock = [&state] { return state.platform.clock ? state.platform.clock() : Clock::now(); };
  const Clock::time_point entered = clock();
  auto& ctx = state.context;

  if (!state.engine) {
    ModelStatus status = ctx.status ? ctx.status->get() : ModelStatus{};
    OverlayState shown = std::visit(
        [](const auto& s) -> OverlayState {
          using T = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<T, ModelStatus::Ready>) {
            return notice(std::string(kStartingText), NoticeKind::Download, false);
          } else if constexpr (std::is_same_v<T, ModelStatus::Error>) {
            return notice(s.message, NoticeKind::Warning, true);
          } else {
            return notice(model_notice_text(s), NoticeKind::Download, false);
          }
        },
        status.value);
    show_notice(state, shown, kModelNoticeTime);
    sync_after_stop(state);
    return;
  }
  std::shared_ptr<SpeechEngine> engine = state.engine;

  if (state.capture && !state.capture->alive()) drop_capture(state);

  std::optional<std::string> test_audio = state.platform.test_audio ? state.platform.test_audio() : std::nullopt;
  bool test_file_open = false;
  if (test_audio) {
    state.pre_roll.clear();
    auto opened = state.platform.open_test_file(*test_audio);
    if (opened) {
      drop_capture(state);
      state.capture.emplace(std::move(opened).value());
      test_file_open = true;
    } else {
      log::error(kTarget, "FENRO_TEST_AUDIO: {}", opened.error().text());
    }
  }

  // Asked at most once per start: for the check below and for the note.
  std::optional<audio::AutomaticChoice> choice;
  const std::function<const audio::AutomaticChoice&()> automatic = [&]() -> const audio::AutomaticChoice& {
    if (!choice) {
      // A server that stalls now costs the check and the note, never the
      // dictation.
      choice = within(kMicrophoneOpenDeadline, state.platform.choose_automatic_device)
                   .value_or(audio::AutomaticChoice{});
    }
    return *choice;
  };

  if (state.capture && !test_file_open && !capture_is_wanted(state, automatic)) {
    log::info(kTarget, "microphone {} is not the one wanted now: closed", state.capture->label());
    drop_capture(state);  // its pre-roll goes with it
  }

  if (!state.capture) {
    using Opened = Expected<audio::Capture, audio::AudioError>;
    std::function<Opened()> open = [open_microphone = state.platform.open_microphone,
                                    name = state.settings().microphone] { return open_microphone(name); };
    Opened opened = within(kMicrophoneOpenDeadline, open)
                        .value_or(Opened(unexpected(audio::AudioError::open(audio::kServerDidNotAnswer))));
    if (!opened) {
      std::string error = opened.error().text();
      log::warn(kTarget, "microphone: {}", error);
      std::string text(error.find("no microphone") != std::string::npos ? kNoMicrophoneText : kMicrophoneFailedText);
      show_notice(state, notice(std::move(text), NoticeKind::Warning, true), kMicrophoneNoticeTime);
      sync_after_stop(state);
      return;
    }
    state.pre_roll.clear();  // nothing of an earlier capture survives a new one
    state.capture.emplace(std::move(opened).value());
  }

  fill_pre_roll(state);

  std::optional<std::string> note;
  if (!state.settings().microphone && !test_audio && state.platform.choose_automatic_device) {
    const audio::AutomaticChoice& chosen = automatic();
    if (chosen.device && chosen.no_microphone) {
      note = fmt::format("No microphone found · listening to {}", audio::device_label(chosen.device->name));
    }
  }

  RecognitionConfig config = RecognitionConfig::from_languages(state.settings().languages);
  // A slow machine's calls get the time they need (the deadlines allow for it).
  config.call_measure = state.call_measure;
  RecognitionSession session = RecognitionSession::start(engine, std::move(config), state.platform.session_options);
  std::vector<float> pre_roll = std::move(state.pre_roll);
  state.pre_roll.clear();
  if (!pre_roll.empty()) session.push_samples(pre_roll);

  std::uint32_t target = state.platform.target_window ? state.platform.target_window() : 0;

  const Clock::time_point waited = clock();
  const Clock::time_point started = waited > entered ? now + (waited - entered) : now;
  state.recording.emplace(Recording{std::move(session), {}, {}, std::move(note), started, std::nullopt,
                                    std::nullopt, target, 0.0f, kNoiseFloorStart, latched, false});
  state.recording->microphone = state.capture->label();
  state.last_level_post = started;
  ctx.overlay_owner->begin_recording(*ctx.ui, *ctx.overlay_generation, recording_state(state, {}));
}

bool handle_message(ControllerState& state, ControllerMsg msg, Clock::time_point now) {
  auto& ctx = state.context;
  if (auto* action = std::get_if<ControllerMsg::Action>(&msg.value)) {
    switch (action->action) {
      case HotkeyAction::Start:
        start_dictation(state, false, now);
        break;
      case HotkeyAction::StartLatched:
        start_dictation(state, true, now);
        break;
      case HotkeyAction::Latch:
        // A held start during the tail turned out to be a tap.
        if (state.start_after_tail) {
          state.start_after_tail = true;
        } else if (state.recording) {
          state.recording->latched = true;
        }
        break;
      case HotkeyAction::Stop:
        // During the tail a stop can only belong to the start waiting there.
        state.start_after_tail.reset();
        stop_by_request(state, now);
        break;
      case HotkeyAction::Drop:
        // The key of a start waiting for the tail went into a shortcut: the
        // stopped dictation is still the user's.
        if (state.start_after_tail) {
          state.start_after_tail.reset();
          break;
        }
        if (state.recording) {
          drop_recording(state);
          post(state, OverlayState::Hidden{});
          end_recording(state);
          log::info(kTarget, "dictation dropped: the hotkey was used in a shortcut");
        }
        break;
      case HotkeyAction::Cancel:
        if (!state.recording && ctx.pending_jobs->empty()) break;
        log::info(kTarget, "dictation cancelled (Esc)");
        cancel_all(state);
        show_notice(state, notice(std::string(kCancelledText), NoticeKind::Cancelled, false), kCancelledNoticeTime);
        end_recording(state);
        break;
    }
    return true;
  }
  if (auto* attempt = std::get_if<ControllerMsg::Try>(&msg.value)) {
    if (attempt->start) {
      start_dictation(state, true, now);
      if (state.platform.sync_after_start) state.platform.sync_after_start();
    } else {
      state.start_after_tail.reset();
      stop_by_request(state, now);
      sync_after_stop(state);
    }
    return true;
  }
  if (auto* changed = std::get_if<ControllerMsg::SettingsChanged>(&msg.value)) {
    if (microphone_differs(changed->settings.microphone, state.settings().microphone)) {
      if (state.recording) {
        state.close_deadline = now;
        state.close_after_hand_over = true;
      } else {
        drop_capture(state);
      }
    }
    state.settings() = std::move(changed->settings);
    return true;
  }
  if (auto* ready = std::get_if<ControllerMsg::EngineReady>(&msg.value)) {
    state.engine = std::move(ready->engine);
    state.call_measure =
        ready->call_measure ? std::move(ready->call_measure) : std::make_shared<CallMeasure>();
    return true;
  }
  // Quit
  cancel_all(state);
  return false;
}

void pump(ControllerState& state, Clock::time_point now) {
  if (!state.capture) return;
  if (state.recording) {
    pump_recording(state, now);
  } else {
    pump_idle(state, now);
  }
}

void controller_loop(ControllerState& state, Receiver<ControllerMsg>& messages) {
  for (;;) {
    const auto deadline = Clock::now() + (state.recording ? Clock::duration(kRecordingReceiveDeadline)
                                                          : Clock::duration(kIdleReceiveDeadline));
    std::optional<ControllerMsg> msg;
    RecvStatus status = messages.recv_until(deadline, msg);
    if (status == RecvStatus::Closed) {
      cancel_all(state);
      return;
    }
    if (status == RecvStatus::Value && !handle_message(state, std::move(*msg), Clock::now())) return;
    pump(state, Clock::now());
  }
}

ControllerWorkers controller_workers(ControllerPlatform platform) {
  ControllerWorkers workers;
  workers.loop = [platform = std::move(platform)](ControllerContext& context, Receiver<ControllerMsg>& messages) {
    // A copy: should the loop fail, controller_thread still needs its context.
    ControllerState state(context, platform);
    controller_loop(state, messages);
    // `state` goes here: the microphone closes and the finisher's sender is
    // dropped, so the finisher drains what is queued and ends.
  };
  workers.finish = [](FinishJob job, const FinisherContext& context) {
    finish_dictation(std::move(job), context, linux::insert_text);
  };
  return workers;
}

}  // namespace fenro
