// The process-wide machine through its real entries: the installed sender,
// the lock, the hold timer's own thread.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/linux/hotkey.h"

namespace fenro::linux {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kKey = 70;  // Scroll Lock

double now_seconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

class HotkeyEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    set_current_key_source(KeySource::X11);
    set_dictation_key_code(kKey);
    auto [tx, rx] = make_channel<std::uint8_t>();
    install_hotkey_sender(std::move(tx), Activation::TapOrHold);
    rx_ = std::move(rx);
  }

  std::optional<int> next(std::chrono::milliseconds wait = 30s) {
    std::optional<std::uint8_t> byte;
    if (rx_.recv_for(wait, byte) != RecvStatus::Value) return std::nullopt;
    return *byte;
  }

  std::vector<int> drain() {
    std::vector<int> out;
    std::optional<std::uint8_t> byte;
    while (rx_.try_recv(byte) == RecvStatus::Value) out.push_back(*byte);
    return out;
  }

  Receiver<std::uint8_t> rx_;
};

TEST_F(HotkeyEntries, RealTimerStartsAHeldDictation) {
  const auto pressed = Clock::now();
  const double t = now_seconds();
  on_key_event(kKey, true, t);
  const ActivationState before_the_timer = activator_snapshot().state;
  // Unless the machine stalled here past the timer's time, it has not fired.
  if (Clock::now() - pressed < 170ms) {
    EXPECT_EQ(before_the_timer, ActivationState::Pending);
  }
  ASSERT_EQ(next(), 0);  // Start, from the timer thread
  EXPECT_GE(Clock::now() - pressed, 170ms);
  EXPECT_EQ(activator_snapshot().state, ActivationState::Holding);
  on_key_event(kKey, false, t + 1.0);
  EXPECT_EQ(next(), 3);
  EXPECT_EQ(activator_snapshot().state, ActivationState::Idle);
}

TEST_F(HotkeyEntries, TimerOfATapDoesNothingWhenItFires) {
  const double t = now_seconds();
  on_key_event(kKey, true, t);
  on_key_event(kKey, false, t + 0.1);
  EXPECT_EQ(next(), 1);
  // The tap's timer has fired meanwhile; one that a slow machine has not
  // fired yet only lets the test pass more easily.
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(activator_snapshot().state, ActivationState::Latched);
}

TEST_F(HotkeyEntries, EscAndOtherKeysThroughTheKeyEntry) {
  on_key_event(kEscKeyCode, true, 1.0);  // no dictation: Cancel directly
  on_key_event(kEscKeyCode, false, 1.1);
  on_key_event(30, true, 1.2);  // another key while idle: nothing
  on_key_event(30, false, 1.3);
  EXPECT_EQ(next(), 5);
  std::this_thread::sleep_for(50ms);  // a late byte would only go unseen
  EXPECT_TRUE(drain().empty());
}

TEST_F(HotkeyEntries, KeyCodeZeroIgnoresTheKeyEntry) {
  set_dictation_key_code(0);
  on_key_event(kKey, true, 1.0);
  on_key_event(kEscKeyCode, true, 1.1);
  EXPECT_EQ(activator_snapshot().state, ActivationState::Idle);
  EXPECT_FALSE(next(300ms).has_value());
}

TEST_F(HotkeyEntries, ShortcutEntryIgnoresTheKeyCode) {
  set_dictation_key_code(0);
  on_shortcut_event(true, 10.0);
  on_shortcut_event(false, 10.05);
  EXPECT_EQ(next(), 1);
  EXPECT_EQ(activator_snapshot().state, ActivationState::Latched);
}

TEST_F(HotkeyEntries, SetActivationFollowsTheKeySource) {
  set_current_key_source(KeySource::Manual);
  set_activation(Activation::WhileHeld);
  EXPECT_EQ(activator_snapshot().mode, Activation::TapOrHold);
  // A toggle from a second start now starts a dictation.
  on_shortcut_event(true, 20.0);
  on_shortcut_event(false, 20.05);
  EXPECT_EQ(next(), 1);
  set_current_key_source(KeySource::X11);
  set_activation(Activation::WhileHeld);
  EXPECT_EQ(activator_snapshot().mode, Activation::WhileHeld);
  EXPECT_EQ(activator_snapshot().state, ActivationState::Latched);  // a mode change keeps the state
}

TEST_F(HotkeyEntries, InstallResetsAndAppliesTheEffectiveMode) {
  on_shortcut_event(true, 30.0);
  on_shortcut_event(false, 30.05);
  ASSERT_EQ(next(), 1);
  set_current_key_source(KeySource::GnomeShortcut);
  auto [tx, rx] = make_channel<std::uint8_t>();
  install_hotkey_sender(std::move(tx), Activation::WhileHeld);
  Activator expected;
  expected.mode = Activation::TapOrHold;
  EXPECT_EQ(activator_snapshot(), expected);
  // The earlier sender was dropped: its channel is closed.
  std::optional<std::uint8_t> byte;
  EXPECT_EQ(rx_.recv_for(1s, byte), RecvStatus::Closed);
}

TEST_F(HotkeyEntries, ResyncEntries) {
  on_shortcut_event(true, 40.0);
  on_shortcut_event(false, 40.05);
  ASSERT_EQ(next(), 1);
  sync_after_stop();
  EXPECT_EQ(activator_snapshot().state, ActivationState::Idle);
  sync_after_start();
  EXPECT_EQ(activator_snapshot().state, ActivationState::Latched);
  on_shortcut_event(true, 41.0);
  on_shortcut_event(false, 41.05);
  EXPECT_EQ(next(), 3);  // the next tap stops the try_dictation recording
}

TEST_F(HotkeyEntries, BridgeGoneDoesNotDisturbTheMachine) {
  rx_ = Receiver<std::uint8_t>();  // the bridge ended
  on_shortcut_event(true, 50.0);
  on_shortcut_event(false, 50.05);
  EXPECT_EQ(activator_snapshot().state, ActivationState::Latched);
}

// Every entry at once from several threads, as the readers, the portal task,
// the timer threads, the controller and the settings command do. Run under
// ThreadSanitizer in CI; here it checks that every byte is a valid action.
TEST_F(HotkeyEntries, ConcurrentEntriesStayConsistent) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      const double t = now_seconds();
      on_key_event(kKey, true, t);
      on_key_event(i % 3 ? 30 : kEscKeyCode, true, t + 0.01);
      on_key_event(kKey, false, t + (i % 2 ? 0.1 : 0.5));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      on_shortcut_event(true, i * 1.0);
      on_shortcut_event(false, i * 1.0 + 0.05);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      if (i % 2) sync_after_stop(); else sync_after_start();
      set_activation(i % 3 == 0 ? Activation::OnPress : Activation::TapOrHold);
    }
  });
  std::vector<int> bytes;
  std::thread reader([&] {
    std::optional<std::uint8_t> byte;
    while (!stop.load()) {
      if (rx_.recv_for(20ms, byte) == RecvStatus::Value) bytes.push_back(*byte);
    }
    while (rx_.try_recv(byte) == RecvStatus::Value) bytes.push_back(*byte);
  });
  for (auto& th : threads) th.join();
  // Lets the last timers race in; those a slow machine has not fired yet
  // only send fewer bytes to check.
  std::this_thread::sleep_for(300ms);
  stop = true;
  reader.join();
  EXPECT_FALSE(bytes.empty());
  for (int b : bytes) EXPECT_LE(b, 5);
}

}  // namespace
}  // namespace fenro::linux
