#include "app/dictation/overlay_notices.h"

#include <array>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "fenro-audio/devices.h"
#include "fenro-core/log.h"

namespace fenro {

namespace {

// Held for every increment-and-post of the controller side and for every
// delayed hide's test-increment-post. Never destroyed: detached hide timers
// may still run while the process exits.
std::mutex& post_lock() {
  static auto* mu = new std::mutex;
  return *mu;
}

struct KeyTexts {
  std::string_view keycap;
  std::string_view name;
};

constexpr std::array<KeyTexts, 12> kKeyTexts = {{
    {"Ctrl", "Right Ctrl"},
    {"Alt", "Right Alt"},
    {"Shift", "Right Shift"},
    {"Caps Lock", "Caps Lock"},
    {"ScrLk", "Scroll Lock"},
    {"Pause", "Pause"},
    {"Ins", "Insert"},
    {"F8", "F8"},
    {"F9", "F9"},
    {"F10", "F10"},
    {"F11", "F11"},
    {"F12", "F12"},
}};

const KeyTexts& key_texts(Hotkey hotkey) {
  auto index = static_cast<std::size_t>(hotkey);
  return kKeyTexts[index < kKeyTexts.size() ? index : 0];
}

}  // namespace

std::string copied_text(std::string_view paste_keys) { return "Copied: press " + std::string(paste_keys); }

std::string silent_microphone_text(std::string_view device_name) {
  return "No sound from " + audio::device_label(device_name) + ". Check Settings → Sound → Input";
}

OverlayState notice(std::string text, NoticeKind icon, bool problem) {
  return OverlayState::Message{std::move(text), icon, problem};
}

void post_overlay(ControllerUi& ui, std::atomic<std::uint64_t>& generation, const OverlayState& state) {
  std::lock_guard lock(post_lock());
  generation.fetch_add(1);
  ui.show_overlay(state);
}

std::uint64_t show_then_hide(const std::shared_ptr<ControllerUi>& ui, const OverlayGeneration& generation,
                             const OverlayState& state, std::chrono::nanoseconds delay, bool* timer_started) {
  std::uint64_t stamp;
  {
    std::lock_guard lock(post_lock());
    generation->fetch_add(1);
    ui->show_overlay(state);
    stamp = generation->load();
  }
  try {
    std::thread(hide_timer_thread, delay, stamp, ui, generation).detach();
    if (timer_started) *timer_started = true;
  } catch (const std::system_error& e) {
    // Without its timer the notice stays until the next state replaces it.
    log::error("fenro::controller", "could not start the overlay hide timer: {}", e.what());
  }
  return stamp;
}

void hide_timer_thread(std::chrono::nanoseconds delay, std::uint64_t stamp, std::shared_ptr<ControllerUi> ui,
                       OverlayGeneration generation) {
  // sleep_until on the steady clock resumes after signals until the instant.
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + delay);
  std::lock_guard lock(post_lock());
  if (generation->load() != stamp) return;  // something newer was shown
  generation->fetch_add(1);
  ui->show_overlay(OverlayState::Hidden{});
}

void OverlayOwner::begin_recording(ControllerUi& ui, std::atomic<std::uint64_t>& generation,
                                   const OverlayState& first) {
  std::lock_guard lock(mu_);
  recording_ = true;
  kept_.reset();
  post_overlay(ui, generation, first);
}

void OverlayOwner::end_recording(const std::shared_ptr<ControllerUi>& ui, const OverlayGeneration& generation) {
  std::lock_guard lock(mu_);
  if (!recording_) return;
  recording_ = false;
  // A notice that came after the last level update has not been seen yet.
  if (auto kept = std::exchange(kept_, std::nullopt)) show_locked(ui, generation, kept->notice, kept->delay);
}

std::optional<std::string> OverlayOwner::take_note() {
  std::lock_guard lock(mu_);
  auto kept = std::exchange(kept_, std::nullopt);
  if (!kept) return std::nullopt;
  if (const auto* message = std::get_if<OverlayState::Message>(&kept->notice.value)) return message->text;
  return std::nullopt;
}

bool OverlayOwner::post(ControllerUi& ui, std::atomic<std::uint64_t>& generation, const OverlayState& state) {
  std::lock_guard lock(mu_);
  if (recording_) return false;
  // The notice's own timer hides it once its time is over; nothing posted
  // since means it is still what the overlay shows.
  const bool notice_stands = notice_stamp_ != 0 && generation.load() == notice_stamp_ && Clock::now() < notice_until_;
  if (notice_stands) return false;
  post_overlay(ui, generation, state);
  return true;
}

void OverlayOwner::show_notice(const std::shared_ptr<ControllerUi>& ui, const OverlayGeneration& generation,
                               const OverlayState& notice, std::chrono::nanoseconds delay) {
  std::lock_guard lock(mu_);
  if (recording_) {
    kept_ = Kept{notice, delay};  // the newest notice replaces an earlier one, as on the overlay
    return;
  }
  show_locked(ui, generation, notice, delay);
}

void OverlayOwner::show_controller_notice(const std::shared_ptr<ControllerUi>& ui, const OverlayGeneration& generation,
                                          const OverlayState& notice, std::chrono::nanoseconds delay) {
  std::lock_guard lock(mu_);
  show_locked(ui, generation, notice, delay);
}

void OverlayOwner::show_locked(const std::shared_ptr<ControllerUi>& ui, const OverlayGeneration& generation,
                               const OverlayState& notice, std::chrono::nanoseconds delay) {
  // With its timer running, the notice stands until that timer hides it
  // (or anything newer is shown): a deadline of our own would end a moment
  // before the timer's and let an older job's tick in just ahead of the
  // hide. Without a timer, its time is all that ends it.
  bool timer = false;
  notice_stamp_ = show_then_hide(ui, generation, notice, delay, &timer);
  notice_until_ = timer ? Clock::time_point::max() : Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
}

std::string_view hotkey_keycap(Hotkey hotkey) { return key_texts(hotkey).keycap; }
std::string_view hotkey_name(Hotkey hotkey) { return key_texts(hotkey).name; }

HotkeyLabel hotkey_label(Hotkey hotkey, linux::KeySource source, const ShortcutLabelFn& shortcut_label) {
  using linux::KeySource;
  if (source == KeySource::None || source == KeySource::X11 || source == KeySource::Keyboard) {
    return {std::string(hotkey_keycap(hotkey)), std::string(hotkey_name(hotkey)), true};
  }
  std::optional<std::string> text;
  if (shortcut_label) text = shortcut_label(source);
  if (text && !text->empty()) return {*text, *text, false};
  return {"", "your shortcut", false};
}

}  // namespace fenro
