// The activation state machine as a table: scripted key events on a virtual
// clock, run through the same routing as the key readers and the shortcut
// entry, with the hold timer firing 0.18 s after each press it was asked for.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/linux/hotkey.h"

namespace fenro::linux {
namespace {

constexpr std::uint16_t kKey = 97;    // right Ctrl
constexpr std::uint16_t kOther = 30;  // A

enum class In { KeyDown, KeyUp, OtherDown, OtherUp, EscDown, EscUp, ShortcutDown, ShortcutUp, Timer };

struct Ev {
  double t;
  In in;
  double stamp = 0.0;  // Timer only: a stamp given by hand (stale or not)
};

using S = ActivationState;
constexpr auto TapOrHold = Activation::TapOrHold;
constexpr auto OnPress = Activation::OnPress;
constexpr auto WhileHeld = Activation::WhileHeld;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Case {
  std::string name;
  Activation mode;
  KeySource source;
  bool timers;  // false: requested timers never fire (a late timer thread)
  std::vector<Ev> events;
  std::vector<int> bytes;
  S final_state;
};

struct Outcome {
  std::vector<int> bytes;
  Activator activator;
};

Outcome run(const Case& c) {
  Activator a;
  a.mode = effective_activation(c.mode, c.source);
  std::vector<int> bytes;
  std::vector<TimerRequest> timers;  // in request order; each fires at stamp + delay

  auto take = [&](const Delivery& d) {
    if (d.action) bytes.push_back(static_cast<int>(*d.action));
    if (d.timer && c.timers) timers.push_back(*d.timer);
  };
  auto fire_until = [&](double t, bool inclusive_all) {
    while (!timers.empty()) {
      auto it = std::min_element(timers.begin(), timers.end(), [](const TimerRequest& x, const TimerRequest& y) {
        return x.stamp + x.delay < y.stamp + y.delay;
      });
      if (!inclusive_all && !(it->stamp + it->delay < t)) break;
      TimerRequest r = *it;
      timers.erase(it);
      take(timer_delivery(a, r.stamp));
    }
  };

  for (const Ev& e : c.events) {
    fire_until(e.t, false);
    switch (e.in) {
      case In::KeyDown: take(key_event_delivery(a, kKey, kKey, true, e.t)); break;
      case In::KeyUp: take(key_event_delivery(a, kKey, kKey, false, e.t)); break;
      case In::OtherDown: take(key_event_delivery(a, kKey, kOther, true, e.t)); break;
      case In::OtherUp: take(key_event_delivery(a, kKey, kOther, false, e.t)); break;
      case In::EscDown: take(key_event_delivery(a, kKey, kEscKeyCode, true, e.t)); break;
      case In::EscUp: take(key_event_delivery(a, kKey, kEscKeyCode, false, e.t)); break;
      case In::ShortcutDown: take(shortcut_event_delivery(a, true, e.t)); break;
      case In::ShortcutUp: take(shortcut_event_delivery(a, false, e.t)); break;
      case In::Timer: take(timer_delivery(a, e.stamp)); break;
    }
  }
  fire_until(0, true);
  return {bytes, a};
}

// Bytes: 0 Start, 1 StartLatched, 2 Latch, 3 Stop, 4 Drop, 5 Cancel.
const std::vector<Case> kCases = {
    // tap-or-hold
    {"tap starts hands-free, next tap stops", TapOrHold, KeySource::X11, true,
     {{0.0, In::KeyDown}, {0.1, In::KeyUp}, {2.0, In::KeyDown}, {2.1, In::KeyUp}}, {1, 3}, S::Idle},
    {"hold of 1 s starts at the timer and stops at the release", TapOrHold, KeySource::X11, true,
     {{0.0, In::KeyDown}, {1.0, In::KeyUp}}, {0, 3}, S::Idle},
    {"release 0.25 s after a held start latches", TapOrHold, KeySource::X11, true,
     {{0.0, In::KeyDown}, {0.25, In::KeyUp}}, {0, 2}, S::Latched},
    {"release exactly 0.3 s after the press is a hold", TapOrHold, KeySource::X11, true,
     {{0.0, In::KeyDown}, {0.3, In::KeyUp}}, {0, 3}, S::Idle},
    {"release just under 0.3 s latches", TapOrHold, KeySource::X11, true,
     {{0.0, In::KeyDown}, {0.2999, In::KeyUp}}, {0, 2}, S::Latched},
    {"release with a NaN time from Pending is not a tap", TapOrHold, KeySource::X11, true,
     {{0.0, In::KeyDown}, {kNaN, In::KeyUp}}, {}, S::Idle},
    {"late timer: release at 0.3 s from Pending starts nothing", TapOrHold, KeySource::X11, false,
     {{0.0, In::KeyDown}, {0.3, In::KeyUp}}, {}, S::Idle},
    {"late timer: release under 0.3 s from Pending is a tap", TapOrHold, KeySource::X11, false,
     {{0.0, In::KeyDown}, {0.2, In::KeyUp}}, {1}, S::Latched},
    {"stale timer stamp does nothing, the current one starts", TapOrHold, KeySource::X11, false,
     {{5.0, In::KeyDown}, {5.1, In::Timer, 4.0}, {5.2, In::Timer, 5.0}, {6.0, In::KeyUp}}, {0, 3}, S::Idle},
    {"timer of an earlier press fires into a newer press", TapOrHold, KeySource::X11, false,
     {{0.0, In::KeyDown}, {0.1, In::KeyUp}, {1.0, In::KeyDown}, {1.1, In::KeyUp}, {2.0, In::KeyDown},
      {2.1, In::Timer, 0.0}, {2.15, In::Timer, 1.0}, {2.5, In::KeyUp}},
     {1, 3}, S::Idle},
    {"repeated press while held changes nothing", TapOrHold, KeySource::Keyboard, true,
     {{0.0, In::KeyDown}, {0.5, In::KeyDown}, {0.7, In::KeyDown}, {1.0, In::KeyUp}}, {0, 3}, S::Idle},
    {"other key before the timer: nothing starts, release ends the wait", TapOrHold, KeySource::X11, true,
     {{0.0, In::KeyDown}, {0.05, In::OtherDown}, {0.1, In::OtherUp}, {0.5, In::KeyUp}}, {}, S::Idle},
    {"other key before the timer: still waiting while the key is down", TapOrHold, KeySource::X11, true,
     {{0.0, In::KeyDown}, {0.05, In::OtherDown}, {0.06, In::OtherUp}}, {}, S::WaitRelease},
    {"other key while held drops the dictation", TapOrHold, KeySource::X11, true,
     {{0.0, In::KeyDown}, {0.5, In::OtherDown}, {0.6, In::OtherUp}, {0.7, In::KeyUp}}, {0, 4}, S::Idle},
    {"chord during a hands-free dictation keeps it going", TapOrHold, KeySource::X11, true,
     {{0.0, In::KeyDown}, {0.1, In::KeyUp}, {1.0, In::KeyDown}, {1.1, In::OtherDown}, {1.2, In::OtherUp},
      {1.3, In::KeyUp}},
     {1}, S::Latched},
    {"another key while latched (dictation key up) changes nothing", TapOrHold, KeySource::X11, true,
     {{0.0, In::KeyDown}, {0.1, In::KeyUp}, {1.0, In::OtherDown}, {1.1, In::OtherUp}, {2.0, In::OtherDown}},
     {1}, S::Latched},
    {"after a chord the next plain tap stops", TapOrHold, KeySource::X11, true,
     {{0.0, In::KeyDown}, {0.1, In::KeyUp}, {1.0, In::KeyDown}, {1.1, In::OtherDown}, {1.3, In::KeyUp},
      {2.0, In::KeyDown}, {2.1, In::KeyUp}},
     {1, 3}, S::Idle},
    {"releases of other keys are ignored", TapOrHold, KeySource::X11, true,
     {{0.0, In::KeyDown}, {0.05, In::OtherUp}, {0.1, In::KeyUp}}, {1}, S::Latched},
    // Esc
    {"Esc during a held dictation cancels once; repeats send nothing", TapOrHold, KeySource::X11, true,
     {{0.0, In::KeyDown}, {0.5, In::EscDown}, {0.6, In::EscDown}, {0.65, In::EscDown}, {0.7, In::KeyUp}},
     {0, 5}, S::Idle},
    {"Esc during a hands-free dictation; after its release a new Esc counts again", TapOrHold, KeySource::X11, true,
     {{0.0, In::KeyDown}, {0.1, In::KeyUp}, {1.0, In::EscDown}, {1.1, In::EscDown}, {1.2, In::EscUp},
      {1.3, In::EscDown}},
     {1, 5, 5}, S::Idle},
    {"Esc with no dictation cancels directly on every press", TapOrHold, KeySource::X11, true,
     {{0.0, In::EscDown}, {0.1, In::EscDown}, {0.2, In::EscUp}, {0.3, In::EscDown}}, {5, 5, 5}, S::Idle},
    {"Esc while pending: nothing starts, the controller still gets Cancel", TapOrHold, KeySource::X11, true,
     {{0.0, In::KeyDown}, {0.05, In::EscDown}, {0.1, In::KeyUp}}, {5}, S::Idle},
    {"Esc while the key is down again in a hands-free dictation", TapOrHold, KeySource::X11, true,
     {{0.0, In::KeyDown}, {0.1, In::KeyUp}, {1.0, In::KeyDown}, {1.05, In::EscDown}, {1.1, In::KeyUp}},
     {1, 5}, S::Idle},
    {"Esc while waiting for a release cancels directly", TapOrHold, KeySource::X11, true,
     {{0.0, In::KeyDown}, {0.05, In::OtherDown}, {0.1, In::EscDown}}, {5}, S::WaitRelease},
    {"Esc release alone sends nothing", TapOrHold, KeySource::X11, true, {{0.0, In::EscUp}}, {}, S::Idle},
    // on-press
    {"on-press: each press-release starts or stops, however long", OnPress, KeySource::X11, true,
     {{0.0, In::KeyDown}, {5.0, In::KeyUp}, {6.0, In::KeyDown}, {8.0, In::KeyUp}}, {1, 3}, S::Idle},
    {"on-press: Esc cancels the hands-free dictation", OnPress, KeySource::X11, true,
     {{0.0, In::KeyDown}, {0.1, In::KeyUp}, {0.5, In::EscDown}}, {1, 5}, S::Idle},
    // while-held
    {"while-held: a press under 0.18 s gives nothing", WhileHeld, KeySource::X11, true,
     {{0.0, In::KeyDown}, {0.1, In::KeyUp}}, {}, S::Idle},
    {"while-held: a hold stops at the release, also within 0.3 s", WhileHeld, KeySource::X11, true,
     {{0.0, In::KeyDown}, {0.25, In::KeyUp}}, {0, 3}, S::Idle},
    {"while-held: a long hold", WhileHeld, KeySource::Keyboard, true, {{0.0, In::KeyDown}, {3.0, In::KeyUp}},
     {0, 3}, S::Idle},
    {"while-held through the portal keeps its releases", WhileHeld, KeySource::Portal, true,
     {{0.0, In::ShortcutDown}, {0.05, In::ShortcutUp}}, {}, S::Idle},
    // shortcut entry (Toggle: press, then release 0.05 s later)
    {"toggle twice starts and stops a hands-free dictation", TapOrHold, KeySource::Portal, true,
     {{0.0, In::ShortcutDown}, {0.05, In::ShortcutUp}, {3.0, In::ShortcutDown}, {3.05, In::ShortcutUp}}, {1, 3},
     S::Idle},
    {"while-held with a GNOME keybinding behaves as tap-or-hold", WhileHeld, KeySource::GnomeShortcut, true,
     {{0.0, In::ShortcutDown}, {0.05, In::ShortcutUp}, {3.0, In::ShortcutDown}, {3.05, In::ShortcutUp}}, {1, 3},
     S::Idle},
    {"while-held with only --toggle (manual) behaves as tap-or-hold", WhileHeld, KeySource::Manual, true,
     {{0.0, In::ShortcutDown}, {0.05, In::ShortcutUp}}, {1}, S::Latched},
    {"portal shortcut held long: start, then stop", TapOrHold, KeySource::Portal, true,
     {{0.75, In::ShortcutDown}, {2.0, In::ShortcutUp}}, {0, 3}, S::Idle},
};

TEST(ActivationMachine, TimedEventsGiveTheRightBytesAndState) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Outcome out = run(c);
    EXPECT_EQ(out.bytes, c.bytes);
    EXPECT_EQ(out.activator.state, c.final_state);
  }
}

TEST(ActivationMachine, NaNReleaseCountsAsHold) {
  // Kept apart from the table: the NaN must reach the subtraction itself.
  for (Activation mode : {TapOrHold, WhileHeld}) {
    Activator a;
    a.mode = mode;
    (void)activation_step(a, ActivationEvent::press(0.0));
    ASSERT_EQ(activation_step(a, ActivationEvent::timer(0.0)).action, StepAction::Start);
    EXPECT_EQ(activation_step(a, ActivationEvent::release(kNaN)).action, StepAction::Stop);
    EXPECT_EQ(a.state, S::Idle);
  }
  Activator pending;
  (void)activation_step(pending, ActivationEvent::press(0.0));
  EXPECT_EQ(activation_step(pending, ActivationEvent::release(kNaN)).action, std::nullopt);
  EXPECT_EQ(pending.state, S::Idle);
}

// What the bytes do not show: the timer request, `handled`, the chord and the
// Esc bookkeeping of single steps.
TEST(ActivationMachine, SingleStepsCarryTimerHandledAndFlags) {
  struct StepCase {
    std::string name;
    Activator before;
    ActivationEvent event;
    ActivationStep step;
    Activator after;
  };
  auto act = [](S s, Activation m = TapOrHold, bool chord = false, bool esc = false, double pt = 1.0) {
    Activator a;
    a.state = s;
    a.mode = m;
    a.chord = chord;
    a.esc_handled = esc;
    a.press_time = pt;
    return a;
  };
  auto step = [](std::optional<StepAction> action, bool handled = false,
                 std::optional<TimerRequest> timer = std::nullopt) {
    ActivationStep st;
    st.action = action;
    st.handled = handled;
    st.timer = timer;
    return st;
  };
  const std::vector<StepCase> cases = {
      {"press in Idle asks for the hold timer stamped with the press", act(S::Idle), ActivationEvent::press(7.5),
       step(std::nullopt, false, TimerRequest{0.18, 7.5}), act(S::Pending, TapOrHold, false, false, 7.5)},
      {"on-press asks for no timer", act(S::Idle, OnPress), ActivationEvent::press(7.5), step(std::nullopt),
       act(S::Pending, OnPress, false, false, 7.5)},
      {"while-held asks for the timer", act(S::Idle, WhileHeld), ActivationEvent::press(2.0),
       step(std::nullopt, false, TimerRequest{0.18, 2.0}), act(S::Pending, WhileHeld, false, false, 2.0)},
      {"press while latched clears the chord flag", act(S::Latched, TapOrHold, true), ActivationEvent::press(9.0),
       step(std::nullopt), act(S::LatchedPressed)},
      {"other key while latched-pressed sets the chord flag", act(S::LatchedPressed), ActivationEvent::other_key(),
       step(std::nullopt), act(S::LatchedPressed, TapOrHold, true)},
      {"Esc in Holding is handled and remembered", act(S::Holding), ActivationEvent::escape(),
       step(StepAction::Abort, true), act(S::WaitRelease, TapOrHold, false, true)},
      {"Esc in Latched goes idle", act(S::Latched), ActivationEvent::escape(), step(StepAction::Abort, true),
       act(S::Idle, TapOrHold, false, true)},
      {"Esc in Pending is not handled", act(S::Pending), ActivationEvent::escape(), step(std::nullopt),
       act(S::WaitRelease)},
      {"Esc already handled: handled, nothing else", act(S::Latched, TapOrHold, false, true),
       ActivationEvent::escape(), step(std::nullopt, true), act(S::Latched, TapOrHold, false, true)},
      {"Esc release reports and clears the handled flag", act(S::WaitRelease, TapOrHold, false, true),
       ActivationEvent::escape_up(), step(std::nullopt, true), act(S::WaitRelease)},
      {"Esc release without a handled Esc", act(S::Holding), ActivationEvent::escape_up(), step(std::nullopt),
       act(S::Holding)},
      {"Release in Idle does nothing", act(S::Idle), ActivationEvent::release(3.0), step(std::nullopt),
       act(S::Idle)},
      {"Timer in Holding does nothing", act(S::Holding), ActivationEvent::timer(1.0), step(std::nullopt),
       act(S::Holding)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Activator a = c.before;
    EXPECT_EQ(activation_step(a, c.event), c.step);
    EXPECT_EQ(a, c.after);
  }
}

TEST(ActivationMachine, AbortBecomesCancelOnlyForEsc) {
  ActivationStep abort;
  abort.action = StepAction::Abort;
  EXPECT_EQ(hotkey_action_for(abort, ActivationEvent::escape()), HotkeyAction::Cancel);
  EXPECT_EQ(hotkey_action_for(abort, ActivationEvent::other_key()), HotkeyAction::Drop);
  // The two enumerations share names, not numbers.
  const std::pair<StepAction, int> map[] = {
      {StepAction::Start, 0}, {StepAction::StartLatched, 1}, {StepAction::Latch, 2}, {StepAction::Stop, 3}};
  for (auto [action, byte] : map) {
    ActivationStep st;
    st.action = action;
    EXPECT_EQ(static_cast<int>(*hotkey_action_for(st, ActivationEvent::press(0))), byte);
  }
  EXPECT_EQ(hotkey_action_for(ActivationStep{}, ActivationEvent::press(0)), std::nullopt);
}

TEST(ActivationMachine, DictationKeyZeroIgnoresEverything) {
  Activator a;
  EXPECT_EQ(key_event_delivery(a, 0, 0, true, 0.0), Delivery{});
  EXPECT_EQ(key_event_delivery(a, 0, kEscKeyCode, true, 0.0), Delivery{});
  EXPECT_EQ(a, Activator{});
}

TEST(ActivationMachine, EffectiveModeNeedsAReleasingSource) {
  const KeySource all[] = {KeySource::None,    KeySource::X11,           KeySource::Keyboard,
                           KeySource::Portal,  KeySource::GnomeShortcut, KeySource::Manual};
  for (KeySource source : all) {
    SCOPED_TRACE(std::string(key_source_id(source)));
    const bool no_release = source == KeySource::GnomeShortcut || source == KeySource::Manual;
    EXPECT_EQ(effective_activation(WhileHeld, source), no_release ? TapOrHold : WhileHeld);
    EXPECT_EQ(effective_activation(OnPress, source), OnPress);
    EXPECT_EQ(effective_activation(TapOrHold, source), TapOrHold);
  }
}

TEST(ActivationMachine, ResynchronisationTable) {
  struct Row {
    S state, after_stop, after_start;
  };
  const Row rows[] = {
      {S::Idle, S::Idle, S::Latched},
      {S::Pending, S::Pending, S::Latched},
      {S::Holding, S::WaitRelease, S::Holding},
      {S::Latched, S::Idle, S::Latched},
      {S::LatchedPressed, S::WaitRelease, S::LatchedPressed},
      {S::WaitRelease, S::WaitRelease, S::Latched},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(static_cast<int>(r.state));
    Activator a;
    a.state = r.state;
    a.chord = true;
    resync_after_stop(a);
    EXPECT_EQ(a.state, r.after_stop);
    EXPECT_TRUE(a.chord);
    a.state = r.state;
    resync_after_start(a);
    EXPECT_EQ(a.state, r.after_start);
  }
}

// A toggle starts when nothing runs and stops what runs, in every mode; a
// key still down afterwards waits for its release. No timer, ever.
TEST(ActivationMachine, ToggleTable) {
  struct Row {
    S state, after;
    std::optional<StepAction> action;
  };
  const Row rows[] = {
      {S::Idle, S::Latched, StepAction::StartLatched},
      {S::Pending, S::Latched, StepAction::StartLatched},
      {S::WaitRelease, S::Latched, StepAction::StartLatched},
      {S::Latched, S::Idle, StepAction::Stop},
      {S::Holding, S::WaitRelease, StepAction::Stop},
      {S::LatchedPressed, S::WaitRelease, StepAction::Stop},
  };
  for (Activation mode : {TapOrHold, OnPress, WhileHeld}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(mode) << " state " << static_cast<int>(r.state));
      Activator a;
      a.mode = mode;
      a.state = r.state;
      a.press_time = 4.0;
      ActivationStep step = activation_step(a, ActivationEvent::toggle());
      EXPECT_EQ(a.state, r.after);
      EXPECT_EQ(step.action, r.action);
      EXPECT_FALSE(step.timer);
      EXPECT_EQ(a.press_time, 4.0);
    }
  }
  // The key that was held when a toggle started the dictation: its hold timer
  // and its release leave the hands-free dictation alone.
  Activator a;
  a.mode = WhileHeld;
  ASSERT_TRUE(activation_step(a, ActivationEvent::press(10.0)).timer);
  EXPECT_EQ(toggle_delivery(a), (Delivery{HotkeyAction::StartLatched, std::nullopt}));
  EXPECT_EQ(timer_delivery(a, 10.0), Delivery{});
  EXPECT_EQ(shortcut_event_delivery(a, false, 11.0), Delivery{});
  EXPECT_EQ(a.state, S::Latched);
  EXPECT_EQ(toggle_delivery(a), (Delivery{HotkeyAction::Stop, std::nullopt}));
}

}  // namespace
}  // namespace fenro::linux
