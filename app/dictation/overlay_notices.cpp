#include "app/dictation/overlay_notices.h"

#include <array>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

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

OverlayState notice(std::string text, NoticeKind icon, bool problem) {
  return OverlayState::Message{std::move(text), icon, problem};
}

void post_overlay(ControllerUi& ui, std::atomic<std::uint64_t>& generation, const OverlayState& state) {
  std::lock_guard lock(post_lock());
  generation.fetch_add(1);
  ui.show_overlay(state);
}

void show_then_hide(const std::shared_ptr<ControllerUi>& ui, const OverlayGeneration& generation,
                    const OverlayState& state, std::chrono::nanoseconds delay) {
  std::uint64_t stamp;
  {
    std::lock_guard lock(post_lock());
    generation->fetch_add(1);
    ui->show_overlay(state);
    stamp = generation->load();
  }
  try {
    std::thread(hide_timer_thread, delay, stamp, ui, generation).detach();
  } catch (const std::system_error& e) {
    // Without its timer the notice stays until the next state replaces it.
    log::error("fenro::controller", "could not start the overlay hide timer: {}", e.what());
  }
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
