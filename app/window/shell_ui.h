// app/window: what the settings page, the tray and the overlay ask of the
// program (commands, snapshot, ShellUi, microphone test, setup hook). Runs on
// the GTK main thread, except ShellUi and the microphone test's own thread.
//
// The controller's and the model loader's way to the screen: ShellUi
// implements ControllerUi on top of the window shell. "overlay" events go to
// every window, except that the overlay window takes a recording's levels
// at most every 60 ms (OverlayLevelPacer); the overlay window is shown on
// the first visible state and hidden 280 ms after a "hidden" state unless
// another state came meanwhile.
//
// Thread contract: every operation may be called from any thread at once.
// Each storing operation holds one AppState lock and releases it before the
// tray refresh or the "state" event. A "hidden" state starts one detached
// thread that sleeps 280 ms and holds no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "app/dictation/controller_ui.h"
#include "app/shell/shell.h"
#include "app/window/snapshot.h"

namespace fenro {

inline constexpr std::chrono::milliseconds kOverlayHideDelay{280};
inline constexpr std::string_view kOverlayWindowLabel = "overlay";

// The overlay page draws its wave 15 times a second, while the controller
// sends levels every 30 ms. Each delivery wakes the page's process, so the
// overlay window gets the levels of a recording in groups: a "recording"
// state that differs from the last one delivered only by its levels waits
// until 60 ms have passed since that delivery, and goes out then with every
// level held back before it, in their order. Every other state goes out at
// once; levels still held when the recording ends are dropped, as the wave
// stops there. Likewise a "finishing" state whose progress shows the same
// whole percent as the last one delivered is not delivered: the page shows
// whole percents. Not thread-safe: ShellUi holds its lock around it.
class OverlayLevelPacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{60};

  struct Delivery {
    bool now = true;  // false while the state's levels are held back
    // When levels held back go out with this state: the overlay window's
    // own copy of it, carrying them.
    std::optional<OverlayState> merged;
  };
  Delivery pass(const OverlayState& state, Clock::time_point now);

 private:
  std::optional<OverlayState::Recording> last_;  // the last delivered recording, without levels
  Clock::time_point last_at_{};
  std::vector<float> held_;
  std::optional<long> finishing_percent_;  // of the last delivered "finishing" state
};

// The requests ShellUi sends to the overlay window. Any thread.
struct OverlayWindowOps {
  std::function<void()> show;
  std::function<void()> hide;
  std::function<void()> pass_through;  // pointer input passes through, from now on
};

// The requests on a shell window (dropped once it is closed).
OverlayWindowOps overlay_window_ops(shell::Window window);

class ShellUi : public ControllerUi {
 public:
  // `overlay`: none when the overlay window could not be built (then only
  // events go out).
  ShellUi(std::shared_ptr<UiContext> ctx, std::optional<OverlayWindowOps> overlay);

  void set_status(const ModelStatus& status) override;
  void show_overlay(const OverlayState& state) override;
  void set_last_text(const std::string& text) override;
  void record_speed(double seconds) override;
  bool tray_shown() const override;

 private:
  std::shared_ptr<UiContext> ctx_;
  std::optional<OverlayWindowOps> overlay_;
  std::shared_ptr<std::atomic<std::uint64_t>> window_generation_;
  std::shared_ptr<std::atomic<bool>> window_shown_;
  std::shared_ptr<std::mutex> window_mu_;  // orders shows against delayed hides
  std::mutex pacer_mu_;                     // orders the events of concurrent states
  OverlayLevelPacer pacer_;
};

namespace detail {
// Makes the next show send the pass-through request again (tests only: the
// program sends it once per process).
void reset_overlay_pass_through_for_tests();
}  // namespace detail

}  // namespace fenro
