// The desktop shortcut's shared pieces: the notifier that tells the user
// interface a key source changed, and the label of the shortcut in use.
#include "app/linux/shortcuts.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "app/linux/dbus_runtime.h"
#include "app/linux/desktop.h"
#include "app/linux/hotkey.h"
#include "app/linux/desktop_session.h"
#include "fenro-core/log.h"
#include "fenro-core/thread_name.h"

namespace fenro::linux {

namespace {

// ---- process-wide slots; never destroyed, detached threads may use them at exit ----

struct HookSlot {
  std::mutex mu;
  std::function<void()> hook;
  bool set = false;
};
HookSlot& hook_slot() {
  static HookSlot* s = new HookSlot;
  return *s;
}

struct TriggerSlot {
  std::mutex mu;
  std::optional<std::string> trigger;
};
TriggerSlot& bound_trigger() {
  static TriggerSlot* s = new TriggerSlot;
  return *s;
}

// The GNOME binding as last read: the overlay's key texts and the snapshot
// take it from here, so that neither waits for a gsettings run.
struct BindingSlot {
  std::mutex mu;
  std::optional<std::string> binding;
};
BindingSlot& known_binding() {
  static BindingSlot* s = new BindingSlot;
  return *s;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// ---- the notifier ----

bool set_state_changed_hook(std::function<void()> hook) {
  auto& s = hook_slot();
  std::lock_guard lock(s.mu);
  if (s.set) return false;
  s.hook = std::move(hook);
  s.set = true;
  return true;
}

void state_changed_hook() {
  std::function<void()> hook;
  {
    auto& s = hook_slot();
    std::lock_guard lock(s.mu);
    hook = s.hook;
  }
  if (hook) hook();
}

// ---- labels ----

std::string binding_label(std::string_view b) {
  std::vector<std::string> parts;
  std::string_view rest = b;
  while (true) {
    std::size_t lt = rest.find('<');
    if (lt == std::string_view::npos) break;
    std::size_t gt = rest.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    std::string modifier = lower_ascii(rest.substr(lt + 1, gt - lt - 1));
    std::string_view after = rest.substr(gt + 1);
    std::string part;
    if (modifier == "ctrl" || modifier == "control" || modifier == "primary") part = "Ctrl";
    else if (modifier == "alt" || modifier == "mod1") part = "Alt";
    else if (modifier == "shift") part = "Shift";
    else if (modifier == "super" || modifier == "mod4") part = "Super";
    else return modifier + "+" + std::string(after);
    parts.push_back(part);
    rest = after;
  }
  std::string key;
  if (rest == "space") key = "Space";
  else if (rest == "Scroll_Lock") key = "Scroll Lock";
  else if (g_utf8_validate(rest.data(), static_cast<gssize>(rest.size()), nullptr) &&
           g_utf8_strlen(rest.data(), static_cast<gssize>(rest.size())) == 1) {
    gchar* up = g_utf8_strup(rest.data(), static_cast<gssize>(rest.size()));
    key = up ? up : "";
    g_free(up);
  } else {
    key = std::string(rest);
    std::replace(key.begin(), key.end(), '_', ' ');
  }
  parts.push_back(key);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "+";
    out += parts[i];
  }
  return out;
}

std::optional<std::string> portal_trigger() {
  auto& s = bound_trigger();
  std::lock_guard lock(s.mu);
  return s.trigger;
}

std::optional<std::string> known_gnome_binding() {
  auto& s = known_binding();
  std::lock_guard lock(s.mu);
  return s.binding;
}

bool remember_gnome_binding(std::optional<std::string> binding) {
  auto& s = known_binding();
  std::lock_guard lock(s.mu);
  if (s.binding == binding) return false;
  s.binding = std::move(binding);
  return true;
}

bool refresh_shortcut_label() {
  if (current_key_source() != KeySource::GnomeShortcut) return false;
  return remember_gnome_binding(read_gnome_binding());
}

std::optional<std::string> shortcut_label(KeySource source) {
  if (source == KeySource::Portal) return portal_trigger();
  if (source == KeySource::GnomeShortcut) {
    if (auto b = known_gnome_binding()) return binding_label(*b);
  }
  return std::nullopt;
}

namespace detail {
void set_bound_trigger(std::optional<std::string> trigger) {
  auto& s = bound_trigger();
  std::lock_guard lock(s.mu);
  s.trigger = std::move(trigger);
}
}  // namespace detail

}  // namespace fenro::linux
