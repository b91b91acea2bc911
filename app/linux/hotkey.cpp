#include "app/linux/hotkey.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "fenro-core/log.h"

namespace fenro::linux {

namespace {

constexpr std::string_view kTarget = "fenro::linux::hotkey";

struct HotkeyState {
  std::mutex mu;
  std::optional<Sender<std::uint8_t>> sender;
  Activator activator;
};

// Never destroyed: timer threads are detached and may wake while the process
// exits; a destroyed mutex under them would be worse than a leak.
HotkeyState& hotkey_state() {
  static HotkeyState* state = new HotkeyState;
  return *state;
}

std::atomic<std::uint16_t> g_dictation_key{0};

using Kind = ActivationEvent::Kind;
using S = ActivationState;

ActivationStep with_action(StepAction action) {
  ActivationStep step;
  step.action = action;
  return step;
}

ActivationStep on_escape(Activator& a) {
  ActivationStep step;
  if (a.esc_handled) {
    // Repeated Esc presses (or auto-repeat) without a release: already done.
    step.handled = true;
    return step;
  }
  switch (a.state) {
    case S::Idle:
    case S::WaitRelease:
      return step;
    case S::Pending:
      // Nothing started yet; the key's release must not start one.
      a.state = S::WaitRelease;
      return step;
    case S::Holding:
    case S::LatchedPressed:
      a.state = S::WaitRelease;
      break;
    case S::Latched:
      a.state = S::Idle;
      break;
  }
  a.esc_handled = true;
  step.handled = true;
  step.action = StepAction::Abort;
  return step;
}

void start_timer_thread(const TimerRequest& request) {
  try {
    std::thread(activation_timer, request.delay, request.stamp).detach();
  } catch (const std::system_error& e) {
    // Without its timer a press stays Pending until its release, which then
    // reads as a tap (or as nothing after 0.3 s): degraded, not stuck.
    log::error(kTarget, "the hold timer could not be started: {}", e.what());
  }
}

// The caller holds the machine's lock (`lock` proves it): the byte is sent
// and the timer started in transition order.
void deliver_step(HotkeyState& st, const std::unique_lock<std::mutex>&, const Delivery& delivery) {
  // A failed send means the bridge has ended; nothing is left to tell.
  if (delivery.action && st.sender) (void)st.sender->send(static_cast<std::uint8_t>(*delivery.action));
  if (delivery.timer) start_timer_thread(*delivery.timer);
}

Delivery to_delivery(const ActivationStep& step, const ActivationEvent& event) {
  return Delivery{hotkey_action_for(step, event), step.timer};
}

Delivery run_event(Activator& a, const ActivationEvent& event) { return to_delivery(activation_step(a, event), event); }

}  // namespace

ActivationStep activation_step(Activator& a, const ActivationEvent& event) {
  ActivationStep nothing;
  switch (event.kind) {
    case Kind::Escape:
      return on_escape(a);
    case Kind::EscapeUp: {
      ActivationStep step;
      step.handled = a.esc_handled;
      a.esc_handled = false;
      return step;
    }
    case Kind::Press:
      switch (a.state) {
        case S::Idle: {
          a.state = S::Pending;
          a.press_time = event.time;
          ActivationStep step;
          if (a.mode != Activation::OnPress) step.timer = TimerRequest{kHoldDelay, event.time};
          return step;
        }
        case S::Latched:
          a.state = S::LatchedPressed;
          a.chord = false;
          return nothing;
        default:
          return nothing;
      }
    case Kind::Release: {
      // Strictly below the threshold: a release at exactly 0.3 s, or a NaN
      // difference, counts as a hold.
      const bool tap = event.time - a.press_time < kTapThreshold;
      switch (a.state) {
        case S::Pending:
          if (a.mode == Activation::WhileHeld) {
            a.state = S::Idle;
            return nothing;
          }
          if (a.mode == Activation::OnPress || tap) {
            a.state = S::Latched;
            return with_action(StepAction::StartLatched);
          }
          a.state = S::Idle;
          return nothing;
        case S::Holding:
          if (tap && a.mode == Activation::TapOrHold) {
            a.state = S::Latched;
            return with_action(StepAction::Latch);
          }
          a.state = S::Idle;
          return with_action(StepAction::Stop);
        case S::LatchedPressed:
          if (a.chord) {
            a.state = S::Latched;
            return nothing;
          }
          a.state = S::Idle;
          return with_action(StepAction::Stop);
        case S::WaitRelease:
          a.state = S::Idle;
          return nothing;
        default:
          return nothing;
      }
    }
    case Kind::Timer:
      // Exact equality: a timer of an earlier press carries another stamp.
      if (a.state == S::Pending && event.time == a.press_time) {
        a.state = S::Holding;
        return with_action(StepAction::Start);
      }
      return nothing;
    case Kind::Toggle:
      // A toggle is no tap of the key: a tap is read by the mode (while-held
      // takes a short one for nothing), a toggle always starts or stops.
      switch (a.state) {
        case S::Idle:
        case S::Pending:
        case S::WaitRelease:
          // A key that is down now comes up inside the hands-free dictation,
          // where its release does nothing.
          a.state = S::Latched;
          return with_action(StepAction::StartLatched);
        case S::Latched:
          a.state = S::Idle;
          return with_action(StepAction::Stop);
        case S::Holding:
        case S::LatchedPressed:
          a.state = S::WaitRelease;
          return with_action(StepAction::Stop);
      }
      return nothing;
    case Kind::OtherKey:
      switch (a.state) {
        case S::Pending:
          a.state = S::WaitRelease;
          return nothing;
        case S::Holding:
          a.state = S::WaitRelease;
          return with_action(StepAction::Abort);
        case S::LatchedPressed:
          a.chord = true;
          return nothing;
        default:
          return nothing;
      }
  }
  return nothing;
}

std::optional<HotkeyAction> hotkey_action_for(const ActivationStep& step, const ActivationEvent& event) {
  if (!step.action) return std::nullopt;
  switch (*step.action) {
    case StepAction::Start: return HotkeyAction::Start;
    case StepAction::StartLatched: return HotkeyAction::StartLatched;
    case StepAction::Latch: return HotkeyAction::Latch;
    case StepAction::Stop: return HotkeyAction::Stop;
    case StepAction::Abort:
      return event.kind == Kind::Escape ? HotkeyAction::Cancel : HotkeyAction::Drop;
  }
  return std::nullopt;
}

Activation effective_activation(Activation activation, KeySource source) {
  if (activation == Activation::WhileHeld && key_source_lacks_release(source)) return Activation::TapOrHold;
  return activation;
}

void install_hotkey_sender(Sender<std::uint8_t> sender, Activation activation) {
  const Activation mode = effective_activation(activation, current_key_source());
  auto& st = hotkey_state();
  std::optional<Sender<std::uint8_t>> previous;
  {
    std::lock_guard lock(st.mu);
    previous = std::exchange(st.sender, std::move(sender));
    st.activator = Activator{};
    st.activator.mode = mode;
  }
  // `previous` goes here, outside the lock.
}

Delivery key_event_delivery(Activator& a, std::uint16_t dictation_key, std::uint16_t code, bool pressed,
                            double time) {
  if (dictation_key == 0) return {};
  if (code == dictation_key) return run_event(a, pressed ? ActivationEvent::press(time) : ActivationEvent::release(time));
  if (code == kEscKeyCode) {
    if (!pressed) {
      (void)activation_step(a, ActivationEvent::escape_up());
      return {};
    }
    const ActivationEvent event = ActivationEvent::escape();
    const ActivationStep step = activation_step(a, event);
    // With no dictation of the machine's own (Idle, Pending, WaitRelease),
    // Esc still cancels whatever the controller has: a try_dictation
    // recording or a job being recognised.
    if (!step.action && !step.handled) return Delivery{HotkeyAction::Cancel, std::nullopt};
    return to_delivery(step, event);
  }
  if (pressed) return run_event(a, ActivationEvent::other_key());
  return {};
}

Delivery shortcut_event_delivery(Activator& a, bool pressed, double time) {
  return run_event(a, pressed ? ActivationEvent::press(time) : ActivationEvent::release(time));
}

Delivery timer_delivery(Activator& a, double stamp) { return run_event(a, ActivationEvent::timer(stamp)); }

Delivery toggle_delivery(Activator& a) { return run_event(a, ActivationEvent::toggle()); }

void on_key_event(std::uint16_t code, bool pressed, double time) {
  const std::uint16_t key = g_dictation_key.load();
  if (key == 0) return;
  auto& st = hotkey_state();
  std::unique_lock lock(st.mu);
  if (!st.sender) return;
  deliver_step(st, lock, key_event_delivery(st.activator, key, code, pressed, time));
}

void on_shortcut_event(bool pressed, double time) {
  auto& st = hotkey_state();
  std::unique_lock lock(st.mu);
  if (!st.sender) return;
  deliver_step(st, lock, shortcut_event_delivery(st.activator, pressed, time));
}

void on_toggle() {
  auto& st = hotkey_state();
  std::unique_lock lock(st.mu);
  if (!st.sender) return;
  deliver_step(st, lock, toggle_delivery(st.activator));
}

void set_activation(Activation activation) {
  // The key-source slot is read before the machine's lock is taken.
  const Activation mode = effective_activation(activation, current_key_source());
  auto& st = hotkey_state();
  std::lock_guard lock(st.mu);
  if (st.sender) st.activator.mode = mode;
}

void resync_after_stop(Activator& a) {
  switch (a.state) {
    case S::Holding:
    case S::LatchedPressed:
      // The key is still down: its release must not start anything.
      a.state = S::WaitRelease;
      break;
    case S::Latched:
      a.state = S::Idle;
      break;
    default:
      break;
  }
}

void resync_after_start(Activator& a) {
  switch (a.state) {
    case S::Idle:
    case S::Pending:
    case S::WaitRelease:
      a.state = S::Latched;
      break;
    default:
      break;
  }
}

void sync_after_stop() {
  auto& st = hotkey_state();
  std::lock_guard lock(st.mu);
  if (st.sender) resync_after_stop(st.activator);
}

void sync_after_start() {
  auto& st = hotkey_state();
  std::lock_guard lock(st.mu);
  if (st.sender) resync_after_start(st.activator);
}

void activation_timer(double delay, double stamp) {
  std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  auto& st = hotkey_state();
  std::unique_lock lock(st.mu);
  if (!st.sender) return;
  deliver_step(st, lock, timer_delivery(st.activator, stamp));
}

std::uint16_t dictation_key_code() { return g_dictation_key.load(); }
void set_dictation_key_code(std::uint16_t code) { g_dictation_key.store(code); }

Activator activator_snapshot() {
  auto& st = hotkey_state();
  std::lock_guard lock(st.mu);
  return st.activator;
}

}  // namespace fenro::linux
