#include "app/window/shell_ui.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/window/tray.h"

namespace fenro {

namespace {

// Sent once per process: the request stays in force for the window's life.
std::atomic<bool> g_pass_through_sent{false};

void overlay_followup_thread(std::shared_ptr<std::mutex> mu, std::shared_ptr<std::atomic<std::uint64_t>> generation,
                             std::shared_ptr<std::atomic<bool>> shown, OverlayWindowOps window,
                             std::uint64_t remembered) {
  // sleep_for measures on the steady clock and resumes after a signal.
  std::this_thread::sleep_for(kOverlayHideDelay);
  // The check and the hide are one step: a state shown in between would
  // otherwise be hidden at once.
  std::lock_guard lock(*mu);
  if (generation->load() != remembered) return;  // a newer state came
  if (shown->exchange(false) && window.hide) window.hide();
}

}  // namespace

namespace detail {
void reset_overlay_pass_through_for_tests() { g_pass_through_sent.store(false); }
}  // namespace detail

OverlayWindowOps overlay_window_ops(shell::Window window) {
  OverlayWindowOps ops;
  ops.show = [window] { window.show(); };
  ops.hide = [window] { window.hide(); };
  ops.pass_through = [window] { window.set_ignore_cursor_events(true); };
  return ops;
}

ShellUi::ShellUi(std::shared_ptr<UiContext> ctx, std::optional<OverlayWindowOps> overlay)
    : ctx_(std::move(ctx)),
      overlay_(std::move(overlay)),
      window_generation_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      window_shown_(std::make_shared<std::atomic<bool>>(false)),
      window_mu_(std::make_shared<std::mutex>()) {
  // At start-up: the desktop's tray host, languages and shortcut label are read in the
  // background before any snapshot needs them.
  refresh_desktop_facts(*ctx_);
}

void ShellUi::set_status(const ModelStatus& status) {
  ctx_->state->model_status->set(status);
  emit_state(*ctx_);
}

OverlayLevelPacer::Delivery OverlayLevelPacer::pass(const OverlayState& state, Clock::time_point now) {
  const auto* recording = std::get_if<OverlayState::Recording>(&state.value);
  if (!recording) {
    last_.reset();
    held_.clear();
    std::optional<long> percent;
    if (const auto* finishing = std::get_if<OverlayState::Finishing>(&state.value)) {
      // As the page reads it: a value that is not a number counts as 0.
      const float p = std::isfinite(finishing->progress) ? std::clamp(finishing->progress, 0.0f, 1.0f) : 0.0f;
      percent = std::lround(p * 100.0f);
      if (percent == finishing_percent_) return {false, std::nullopt};
    }
    finishing_percent_ = percent;
    return {};
  }
  finishing_percent_.reset();
  OverlayState::Recording bare = *recording;
  bare.steps.clear();
  if (last_ && *last_ == bare && now - last_at_ < kInterval) {
    held_.insert(held_.end(), recording->steps.begin(), recording->steps.end());
    return {false, std::nullopt};
  }
  last_ = std::move(bare);
  last_at_ = now;
  if (held_.empty()) return {};
  OverlayState::Recording merged = *recording;
  merged.steps.insert(merged.steps.begin(), held_.begin(), held_.end());
  held_.clear();
  return {true, OverlayState(std::move(merged))};
}

void ShellUi::show_overlay(const OverlayState& state) {
  if (ctx_->shell) {
    // One state's events go out before the next state's, whichever thread
    // sends it; the shell only posts them to its main thread.
    std::lock_guard lock(pacer_mu_);
    std::string json = overlay_state_to_json(state);
    const auto paced = pacer_.pass(state, OverlayLevelPacer::Clock::now());
    if (paced.now && !paced.merged) {
      ctx_->shell->emit_all("overlay", std::move(json));
    } else {
      // The settings page's wave takes every delivery as it comes.
      ctx_->shell->emit_to(kSettingsWindowLabel, "overlay", std::move(json));
      if (paced.merged) ctx_->shell->emit_to(kOverlayWindowLabel, "overlay", overlay_state_to_json(*paced.merged));
    }
  }
  // The window requests only post to the shell's main thread, so holding the
  // lock across them never waits on the user interface.
  std::lock_guard lock(*window_mu_);
  const std::uint64_t generation = window_generation_->fetch_add(1) + 1;
  if (!overlay_) return;
  if (std::holds_alternative<OverlayState::Hidden>(state.value)) {
    try {
      std::thread(overlay_followup_thread, window_mu_, window_generation_, window_shown_, *overlay_, generation)
          .detach();
    } catch (const std::system_error&) {
      // No thread: the window stays up until the next hidden state.
    }
    return;
  }
  if (window_shown_->exchange(true)) return;
  if (overlay_->show) overlay_->show();
  if (!g_pass_through_sent.exchange(true) && overlay_->pass_through) overlay_->pass_through();
}

void ShellUi::set_last_text(const std::string& text) { ctx_->state->last_text.set(text); }

bool ShellUi::tray_shown() const { return fenro::tray_shown(*ctx_); }

void ShellUi::record_speed(double seconds) {
  const bool gpu = backend_is_vulkan(*ctx_->state);
  ctx_->state->speed.with([&](Speed& speed) {
    fold_speed(gpu ? speed.gpu : speed.cpu, seconds);
    // Written under the lock, so two records never interleave in the file.
    write_speed_file(speed);
  });
  emit_state(*ctx_);
}

}  // namespace fenro
