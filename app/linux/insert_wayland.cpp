#include "app/linux/insert_internal.h"

#include "app/linux/clipboard.h"
#include "app/linux/desktop_session.h"
#include "app/linux/remote_desktop.h"
#include "app/linux/x11.h"
#include "fenro-core/log.h"

// xkbcommon's X11 side; its header includes xcb-xkb, which names a field
// `explicit`.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace fenro::linux {

namespace {

constexpr std::string_view kLog = "fenro::linux::insert";

using Clock = std::chrono::steady_clock;

struct PermissionSlot {
  std::mutex mu;
  TypingPermission value = TypingPermission::NotAsked;
};
PermissionSlot& permission_slot() {
  static PermissionSlot* s = new PermissionSlot();
  return *s;
}

// The paste keys through the portal, as evdev codes: the modifiers held, in
// the order pressed, and the key.
struct PasteChord {
  std::vector<uint16_t> held;
  uint16_t key;
};
constexpr uint16_t kControl = 29, kShift = 42, kV = 47, kInsert = 110;

PasteChord paste_chord(PasteKeys keys) {
  switch (keys) {
    case PasteKeys::CtrlV: return {{kControl}, kV};
    case PasteKeys::CtrlShiftV: return {{kControl, kShift}, kV};
    case PasteKeys::ShiftInsert: return {{kShift}, kInsert};
  }
  return {{kControl}, kV};
}

// The keys that paste in the focused window. An Xwayland window is known by
// its class, as under X11. Which native Wayland window has the focus no
// ordinary program can learn (GNOME Shell keeps its window list to itself
// and a few named callers, KWin tells only scripts loaded into it): Shift+
// Insert then, which pastes the clipboard in ordinary fields and in the
// terminals that keep Ctrl+V for the program inside, and the primary
// selection in those that read that one (VTE, foot, xterm), where the text
// goes as well. Ctrl+V would reach a terminal as a control byte.
PasteKeys wayland_paste_keys(const PasteFetcher& focused) {
  if (focused.clients.empty()) return PasteKeys::ShiftInsert;
  return active_window_paste_keys();
}

// How long the paste waits for the compositor's bridge to copy the text
// before it sends the keys anyway.
constexpr std::chrono::milliseconds kBridgeCopyLimit{1000};

// How long the paste's modifiers stay down after its key at most, waiting
// for the window to fetch the text. The desktop may pass each key through an
// input method and back before the window gets it, while the modifier state
// goes to the window at once: Control let go right after V reaches the
// window before V does, and the window types a `v` (a bare Insert, for
// Shift+Insert, toggles overwriting). A window that fetched the text has had
// the keys; one that has not within this bound got them long before (the
// keys reach it in order, however busy it is).
constexpr std::chrono::milliseconds kControlHoldLimit{1000};

// The paste keys through the portal: the modifiers down, the key down and
// up, the modifiers up once the window has fetched the text (or after
// kControlHoldLimit). The modifiers go up even when the key could not be
// sent. The first error, if any.
std::optional<PortalError> send_paste_keys(const RemoteDesktopSession& session, PasteKeys keys,
                                           const ContentRequests& mark, const PasteFetcher& fetcher) {
  const PasteChord chord = paste_chord(keys);
  std::optional<PortalError> error;
  size_t down = 0;
  for (; down < chord.held.size() && !error; ++down) {
    const KeyStroke press[] = {{chord.held[down], false}};
    if (auto e = send_keycodes(session, press)) {
      error = e;
      break;
    }
  }
  if (!error) {
    const KeyStroke key[] = {{chord.key, false}, {chord.key, true}};
    error = send_keycodes(session, key);
    if (!error) (void)wait_for_content_request(mark, keys == PasteKeys::ShiftInsert, fetcher,
                                               Clock::now() + kControlHoldLimit);
  }
  while (down > 0) {
    const KeyStroke release[] = {{chord.held[--down], true}};
    std::optional<PortalError> released = send_keycodes(session, release);
    if (!error) error = released;
  }
  return error;
}

// The characters at the start of a text that a key of the current layout
// gives with no modifier, as evdev codes, and how many bytes of the text
// they are. Under Wayland the program's X server is Xwayland, whose keymap
// and locked modifiers follow the seat's. A character that needs Shift or
// another level is left to the paste: the desktop may hand the modifier's
// state to the window before the key, and a keysym that no key gives is
// dropped by the desktop without an error.
struct PlainKeys {
  std::vector<uint16_t> codes;
  std::vector<size_t> ends;  // where each character ends in the text
  size_t bytes = 0;
};

PlainKeys plain_keys(std::string_view text) {
  PlainKeys out;
  auto conn = x11_connect();
  if (!conn) return out;
  xcb_connection_t* c = conn->get();
  if (!xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr))
    return out;
  const int32_t device = xkb_x11_get_core_keyboard_device_id(c);
  if (device < 0) return out;
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> ctx(
      xkb_context_new(xkb_context_flags(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)),
      xkb_context_unref);
  if (!ctx) return out;
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
      xkb_x11_keymap_new_from_device(ctx.get(), c, device, XKB_KEYMAP_COMPILE_NO_FLAGS), xkb_keymap_unref);
  if (!keymap) return out;
  std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(
      xkb_x11_state_new_from_device(keymap.get(), c, device), xkb_state_unref);
  if (!state) return out;
  // Only the locks and the group stay: no key of the user's is held for the
  // typed keys.
  std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> plain(xkb_state_new(keymap.get()), xkb_state_unref);
  if (!plain) return out;
  xkb_state_update_mask(plain.get(), 0, 0, xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_LOCKED), 0, 0,
                        xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE));
  std::unordered_map<uint32_t, uint16_t> keys;
  const xkb_keycode_t lo = std::max<xkb_keycode_t>(xkb_keymap_min_keycode(keymap.get()), 8);
  const xkb_keycode_t hi = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap.get()), 255);
  for (xkb_keycode_t k = lo; k <= hi; ++k) {
    const xkb_keysym_t sym = xkb_state_key_get_one_sym(plain.get(), k);
    if (sym == XKB_KEY_NoSymbol) continue;
    keys.try_emplace(sym, uint16_t(k - 8));
    if (uint32_t ch = xkb_keysym_to_utf32(sym); ch >= 0x100) keys.try_emplace(0x1000000 + ch, uint16_t(k - 8));
  }
  for (size_t pos = 0; pos < text.size();) {
    size_t next = pos;
    const auto it = keys.find(x11_keysym(next_utf8_char(text, next)));
    if (it == keys.end()) break;
    out.codes.push_back(it->second);
    out.ends.push_back(next);
    pos = out.bytes = next;
  }
  return out;
}

// Presses and releases each key in turn. False at the first error, with
// `typed_bytes` the length of the characters whose press went out.
bool type_plain_keys(const RemoteDesktopSession& session, const PlainKeys& keys, size_t* typed_bytes) {
  for (size_t i = 0; i < keys.codes.size(); ++i) {
    const KeyStroke press[] = {{keys.codes[i], false}};
    if (send_keycodes(session, press)) return false;
    *typed_bytes = keys.ends[i];
    const KeyStroke release[] = {{keys.codes[i], true}};
    if (send_keycodes(session, release)) return false;
  }
  return true;
}

}  // namespace

InsertOutcome insert_wayland(std::string_view text, bool typed) {
  const PasteKeys keys = wayland_paste_keys(wayland_paste_fetcher());
  // Shift+Insert reads the primary selection in some windows: the text goes
  // there too, and what it held comes back after the paste.
  const bool primary_too = keys == PasteKeys::ShiftInsert;
  std::optional<SavedSelection> saved;
  SavedSelection saved_primary;
  auto save_both = [&] {
    saved = save_selection(Selection::Clipboard);
    if (!primary_too || saved->state == SavedSelection::State::NotSaved) return;
    saved_primary = save_selection(Selection::Primary);
    // A selection made somewhere, replaced by the next one the user makes:
    // one that cannot be read whole stops no paste, it is only not put back.
    if (saved_primary.state == SavedSelection::State::NotSaved) {
      log::info(kLog, "the primary selection cannot be saved whole; it keeps the pasted text");
      saved_primary = {};
    }
  };
  if (!typed) {
    save_both();
    // A paste would lose what the user copied: type through the portal
    // instead, where it may.
    if (saved->state == SavedSelection::State::NotSaved) typed = true;
  }
  std::string_view rest = text;
  if (typed) {
    TypingPermission p = typing_permission();
    if ((p == TypingPermission::NotNeeded || p == TypingPermission::NotAsked || p == TypingPermission::Allowed) &&
        ensure_remote_desktop()) {
      const PlainKeys keys = plain_keys(text);
      auto& slot = remote_desktop_slot();
      std::lock_guard lock(slot.mu);
      if (slot.session && keys.bytes < text.size()) {
        // A paste right after typed keys would let its Control reach the
        // window before keys the input method still holds, turning them
        // into shortcuts: the whole text is pasted instead.
        log::info(kLog, "a character needs a modifier or is not on the keyboard layout; the text is pasted");
      } else if (slot.session) {
        size_t typed_bytes = 0;
        if (type_plain_keys(*slot.session, keys, &typed_bytes)) return InsertOutcome::inserted();
        // What reached the application already must not come again with the
        // paste that follows.
        rest = text.substr(typed_bytes);
      }
    }
  }
  if (!saved) save_both();
  if (saved->state == SavedSelection::State::NotSaved) {
    log::info(kLog, "the clipboard cannot be saved whole; the text is not pasted");
    return InsertOutcome::failed(std::string(kClipboardTooLargeText));
  }
  const PasteFetcher fetcher = wayland_paste_fetcher();
  if (auto e = set_clipboard_text(rest)) return InsertOutcome::failed(*e);
  if (primary_too) {
    if (auto e = set_primary_text(rest)) log::info(kLog, "the primary selection cannot be set: {}", *e);
  }
  TypingPermission p = typing_permission();
  if (p == TypingPermission::Denied || p == TypingPermission::Unavailable || !ensure_remote_desktop())
    return InsertOutcome::copied(keys);
  // A Wayland window pastes the compositor's copy: without it yet, the keys
  // would paste what the clipboard held before. The compositor's reads for
  // that copy come before the mark, and so never count as the paste.
  (void)wait_for_bridge_copy(fetcher, Clock::now() + kBridgeCopyLimit);
  if (primary_too) (void)wait_for_bridge_copy(fetcher, Clock::now() + kBridgeCopyLimit, Selection::Primary);
  ContentRequests mark;
  {
    auto& slot = remote_desktop_slot();
    std::lock_guard lock(slot.mu);
    if (!slot.session) return InsertOutcome::copied(keys);
    mark = content_requests_answered();
    if (auto e = send_paste_keys(*slot.session, keys, mark, fetcher)) {
      log::warn(kLog, "RemoteDesktop portal: keys not sent: {}", e->text);
      slot.session.reset();
      set_typing_permission(TypingPermission::NotAsked);  // session lock held: the documented order
      return InsertOutcome::copied(keys);
    }
  }
  return finish_paste(rest, keys, mark, fetcher, Clock::now(), *saved, primary_too ? &saved_primary : nullptr);
}

std::string_view typing_permission_text(TypingPermission p) {
  switch (p) {
    case TypingPermission::NotNeeded: return "not-needed";
    case TypingPermission::NotAsked: return "not-asked";
    case TypingPermission::Allowed: return "allowed";
    case TypingPermission::Denied: return "denied";
    case TypingPermission::Unavailable: return "unavailable";
  }
  return "not-asked";
}

TypingPermission typing_permission() {
  if (!is_wayland()) return TypingPermission::NotNeeded;
  TypingPermission value;
  {
    auto& s = permission_slot();
    std::lock_guard lock(s.mu);
    value = s.value;
  }
  if (value == TypingPermission::NotAsked) {
    struct stat st;
    if (::stat(remote_desktop_token_path().c_str(), &st) == 0) return TypingPermission::Allowed;
  }
  return value;
}

void set_typing_permission(TypingPermission p) {
  if (p == TypingPermission::NotNeeded) return;
  auto& s = permission_slot();
  std::lock_guard lock(s.mu);
  s.value = p;
}

RemoteDesktopSlot& remote_desktop_slot() {
  static RemoteDesktopSlot* s = new RemoteDesktopSlot();
  return *s;
}

bool ensure_remote_desktop() {
  if (!is_wayland()) return true;
  auto& slot = remote_desktop_slot();
  std::lock_guard lock(slot.mu);
  if (slot.session) return true;
  auto result = open_remote_desktop();
  if (auto* session = std::get_if<RemoteDesktopSession>(&result)) {
    slot.session = std::move(*session);
    set_typing_permission(TypingPermission::Allowed);
    log::info(kLog, "RemoteDesktop portal: keys allowed");
    return true;
  }
  const PortalError& e = std::get<PortalError>(result);
  log::warn(kLog, "RemoteDesktop portal: {}", e.text);
  if (e.kind == PortalError::Kind::Refused) {
    set_typing_permission(TypingPermission::Denied);
    std::error_code ec;
    std::filesystem::remove(remote_desktop_token_path(), ec);
  } else if (e.kind == PortalError::Kind::NoAnswer) {
    // A dialog answered too late is no refusal and no broken portal: nothing
    // was decided, so the next insertion asks again (the stored token stays).
    set_typing_permission(TypingPermission::NotAsked);
  } else {
    set_typing_permission(TypingPermission::Unavailable);
  }
  return false;
}

namespace detail {
void reset_typing_state_for_tests() {
  auto& slot = remote_desktop_slot();
  std::lock_guard lock(slot.mu);
  slot.session.reset();
  set_typing_permission(TypingPermission::NotAsked);
}
}  // namespace detail

}  // namespace fenro::linux
