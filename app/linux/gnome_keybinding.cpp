// The GNOME custom keybinding that runs `fenro --toggle`: the key names GNOME
// uses, and the keybinding written and read through gsettings.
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

constexpr const char* kTarget = "fenro::linux::shortcuts";

std::string schema() { return std::string(kMediaKeysSchema); }

}  // namespace

// ---- key names ----

Hotkey desktop_shortcut_key(Hotkey hotkey) {
  switch (hotkey) {
    case Hotkey::RightCtrl:
    case Hotkey::RightAlt:
    case Hotkey::RightShift:
    case Hotkey::CapsLock: return Hotkey::F9;
    default: return hotkey;
  }
}

std::optional<std::string_view> gnome_key_name(Hotkey hotkey) {
  switch (hotkey) {
    case Hotkey::RightCtrl:
    case Hotkey::RightAlt:
    case Hotkey::RightShift:
    case Hotkey::CapsLock: return std::nullopt;
    case Hotkey::ScrollLock: return "Scroll_Lock";
    case Hotkey::Pause: return "Pause";
    case Hotkey::Insert: return "Insert";
    case Hotkey::F8: return "F8";
    case Hotkey::F9: return "F9";
    case Hotkey::F10: return "F10";
    case Hotkey::F11: return "F11";
    case Hotkey::F12: return "F12";
  }
  return std::nullopt;
}

std::string_view portal_key_name(Hotkey hotkey) { return *gnome_key_name(desktop_shortcut_key(hotkey)); }

// ---- gsettings ----

std::string keybinding_schema_path() {
  return schema() + ".custom-keybinding:" + std::string(kKeybindingPath);
}

std::string gsettings_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\'') out += "\\'";
    else out += c;
  }
  out += '\'';
  return out;
}

std::vector<std::string> parse_gsettings_list(std::string_view printed) {
  std::vector<std::string> items;
  std::size_t start = 0;
  std::size_t index = 0;
  while (true) {
    std::size_t q = printed.find('\'', start);
    std::string_view piece = printed.substr(start, q == std::string_view::npos ? std::string_view::npos : q - start);
    if (index % 2 == 1) items.emplace_back(piece);
    if (q == std::string_view::npos) break;
    start = q + 1;
    ++index;
  }
  return items;
}

std::vector<std::string> other_custom_keybindings(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths)
    if (p != kKeybindingPath) out.push_back(gsettings_quote(p));
  return out;
}

std::string gsettings_list(const std::vector<std::string>& quoted, bool empty_as_typed) {
  if (quoted.empty() && empty_as_typed) return "@as []";
  std::string out = "[";
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (i) out += ", ";
    out += quoted[i];
  }
  out += "]";
  return out;
}

std::string toggle_command_line() { return quote_exec_arg(exec_path()) + " --toggle"; }

std::optional<std::string> read_gnome_binding() {
  auto out = run_gsettings({"get", keybinding_schema_path(), "binding"});
  if (!out) return std::nullopt;
  std::string b = *out;
  while (!b.empty() && b.front() == '\'') b.erase(b.begin());
  while (!b.empty() && b.back() == '\'') b.pop_back();
  if (b.empty()) return std::nullopt;
  return b;
}

bool install_gnome_keybinding(Hotkey hotkey, bool force) {
  auto key = gnome_key_name(hotkey);
  if (!key) return false;
  // GNOME splits the command like a shell's argument list; a path that no
  // settings value can hold would bind a key that starts nothing.
  if (auto why = unwritable_path_reason(program_path())) {
    log::warn(kTarget, "GNOME shortcut not installed: {}", *why);
    return false;
  }
  auto listed = run_gsettings({"get", schema(), "custom-keybindings"});
  // Without the program's path in the list no binding of its own works.
  if (!listed) {
    remember_gnome_binding(std::nullopt);
    return false;
  }
  auto paths = parse_gsettings_list(*listed);
  if (std::find(paths.begin(), paths.end(), kKeybindingPath) == paths.end()) {
    paths.emplace_back(kKeybindingPath);
    std::vector<std::string> quoted;
    for (const auto& p : paths) quoted.push_back(gsettings_quote(p));
    if (!run_gsettings({"set", schema(), "custom-keybindings", gsettings_list(quoted, false)})) {
      remember_gnome_binding(std::nullopt);
      return false;
    }
  }
  const std::string where = keybinding_schema_path();
  (void)run_gsettings({"set", where, "name", gsettings_quote(kKeybindingName)});
  (void)run_gsettings({"set", where, "command", gsettings_quote(toggle_command_line())});
  if (force || !read_gnome_binding()) (void)run_gsettings({"set", where, "binding", gsettings_quote(*key)});
  // Read here, off every dictation's path: the overlay's key texts and the
  // snapshot show this one until the next install or refresh.
  auto bound = read_gnome_binding();
  remember_gnome_binding(bound);
  log::info(kTarget, "GNOME shortcut: {}", bound.value_or("(none)"));
  return true;
}

void remove_gnome_keybinding() {
  auto listed = run_gsettings({"get", schema(), "custom-keybindings"});
  if (!listed) return;
  auto paths = parse_gsettings_list(*listed);
  if (std::find(paths.begin(), paths.end(), kKeybindingPath) == paths.end()) return;
  (void)run_gsettings({"set", schema(), "custom-keybindings", gsettings_list(other_custom_keybindings(paths), true)});
  (void)run_gsettings({"set", keybinding_schema_path(), "binding", "''"});
  remember_gnome_binding(std::nullopt);
  log::info(kTarget, "GNOME shortcut removed: the portal binds the key");
}

}  // namespace fenro::linux
