#include "app/linux/insert.h"

#include "app/linux/clipboard.h"
#include "app/linux/desktop_session.h"
#include "app/linux/x11.h"
#include "fenro-core/log.h"

#include <glib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace fenro::linux {

namespace {

constexpr std::string_view kLog = "fenro::linux::insert";

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void sleep_ms(int ms) { std::this_thread::sleep_for(milliseconds(ms)); }

std::atomic<bool> g_sending_keys{false};

struct PermissionSlot {
  std::mutex mu;
  TypingPermission value = TypingPermission::NotAsked;
};
PermissionSlot& permission_slot() {
  static PermissionSlot* s = new PermissionSlot();
  return *s;
}

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

constexpr KeyStroke kCtrlV[] = {{29, false}, {47, false}, {47, true}, {29, true}};
constexpr KeyStroke kCtrlShiftV[] = {{29, false}, {42, false}, {47, false}, {47, true}, {42, true}, {29, true}};
constexpr KeyStroke kShiftInsert[] = {{42, false}, {110, false}, {110, true}, {42, true}};
constexpr uint8_t kModifierKeycodes[] = {37, 50, 62, 64, 105, 108, 133, 134};
constexpr uint8_t kShiftKeycode = 50;

// Puts back, every target of it, what a paste replaced, unless someone
// changed the selection since the paste (for the primary selection: the user
// selected text). After an empty selection the dictated text stays.
void restore_after_paste(Selection sel, const SavedSelection& saved, std::string_view text) {
  if (saved.state != SavedSelection::State::Saved) return;
  auto now = sel == Selection::Clipboard ? clipboard_text() : primary_text();
  if (now && *now == text) {
    (void)restore_selection(sel, saved.content);
  } else if (sel == Selection::Clipboard) {
    log::info(kLog, "clipboard changed after the paste; not restoring");
  }
}

// After the paste keys went out (at `sent`): a window fetches the text when it
// gets to it, and a busy one late, so the old content goes back only once a
// request for the text was answered, and never before 350 ms. A window that
// asked nothing within kPasteFetchLimit may still paste later: the text then
// stays where the keys read it and the user is told which keys paste it.
InsertOutcome finish_paste(std::string_view text, PasteKeys keys, const ContentRequests& mark,
                           Clock::time_point sent, const SavedSelection& clipboard, const SavedSelection* primary) {
  const bool fetched = wait_for_content_request(mark, primary != nullptr, sent + kPasteFetchLimit);
  std::this_thread::sleep_until(sent + milliseconds(350));
  if (!fetched) {
    auto now = clipboard_text();
    if (now && *now == text) {
      log::info(kLog, "the window has not fetched the pasted text; it stays on the clipboard");
      return InsertOutcome::copied(keys);
    }
    if (clipboard.state == SavedSelection::State::Saved)
      log::info(kLog, "clipboard changed after the paste; not restoring");
    return InsertOutcome::inserted();
  }
  restore_after_paste(Selection::Clipboard, clipboard, text);
  if (primary) restore_after_paste(Selection::Primary, *primary, text);
  return InsertOutcome::inserted();
}

// ---- X11 ----

void restore_focus(uint32_t target) {
  if (target == 0 || active_window() == target) return;
  log::info(kLog, "focus moved during dictation; restoring target");
  if (auto c = x11_connect()) {
    if (auto atom = net_active_window_atom(c->get())) {
      xcb_client_message_event_t ev{};
      ev.response_type = XCB_CLIENT_MESSAGE;
      ev.format = 32;
      ev.window = target;
      ev.type = *atom;
      ev.data.data32[0] = 2;  // a request from a pager-like source
      xcb_send_event(c->get(), 0, c->root,
                     XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                     reinterpret_cast<const char*>(&ev));
      // A round trip, not only a flush: the request must be handled before
      // the connection closes behind it.
      (void)x11_sync(c->get());
    }
  }
  sleep_ms(80);
}

bool any_modifier_down() {
  auto c = x11_connect();
  if (!c) return false;
  auto cookie = xcb_query_keymap(c->get());
  Reply<xcb_query_keymap_reply_t> r(xcb_query_keymap_reply(c->get(), cookie, nullptr));
  if (!r) return false;
  for (uint8_t k : kModifierKeycodes)
    if (r->keys[k / 8] & (1u << (k % 8))) return true;
  return false;
}

// Waits, at most 800 ms, until the user has let go of every modifier: keys
// sent while one is held would combine with it. False when one is still held
// then; true when none is, or when the keyboard cannot be read (the keys will
// not go out either, then).
bool wait_for_modifiers() {
  auto deadline = Clock::now() + milliseconds(800);
  while (any_modifier_down()) {
    if (Clock::now() >= deadline) return false;
    sleep_ms(15);
  }
  return true;
}

PasteKeys active_window_paste_keys() {
  uint32_t window = active_window();
  if (window == 0) return PasteKeys::CtrlV;
  auto c = x11_connect();
  if (!c) return PasteKeys::CtrlV;
  auto cookie = xcb_get_property(c->get(), 0, window, kAtomWmClass, kAtomString, 0, 256);
  Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c->get(), cookie, nullptr));
  if (!r) return PasteKeys::CtrlV;
  int len = xcb_get_property_value_length(r.get());
  if (len <= 0) return PasteKeys::CtrlV;
  return paste_keys_for_class(
      std::string_view(static_cast<const char*>(xcb_get_property_value(r.get())), size_t(len)));
}

// Sends the paste strokes; true when every one went out and the server
// confirmed them.
bool send_x11_strokes(std::span<const KeyStroke> strokes) {
  g_sending_keys.exchange(true);
  bool sent = false;
  if (auto c = x11_connect()) {
    sent = true;
    for (const KeyStroke& k : strokes) {
      if (!fake_key(c->get(), uint8_t(k.code + 8), k.up)) {
        sent = false;
        break;
      }
      sleep_ms(8);
    }
    if (!x11_sync(c->get())) sent = false;
  }
  sleep_ms(40);
  g_sending_keys.exchange(false);
  return sent;
}

InsertOutcome type_x11(std::string_view text);

// Leaves the text for the user to paste: on the clipboard, and as the
// primary selection too where Shift+Insert is the paste key (it reads that
// one in the xterm family).
InsertOutcome leave_for_user(std::string_view text) {
  const PasteKeys keys = active_window_paste_keys();
  if (auto e = set_clipboard_text(text)) return InsertOutcome::failed(*e);
  if (keys == PasteKeys::ShiftInsert) (void)set_primary_text(text);
  return InsertOutcome::copied(keys);
}

InsertOutcome paste_x11(std::string_view text) {
  const PasteKeys keys = active_window_paste_keys();
  // The Shift+Insert terminals read the primary selection or the clipboard,
  // as their settings say: the text goes to both, and stays on the
  // clipboard as well in case the keys cannot be sent.
  const bool both = keys == PasteKeys::ShiftInsert;
  SavedSelection saved = save_selection(Selection::Clipboard);
  SavedSelection saved_primary;
  if (both && saved.state != SavedSelection::State::NotSaved) saved_primary = save_selection(Selection::Primary);
  if (saved.state == SavedSelection::State::NotSaved || saved_primary.state == SavedSelection::State::NotSaved) {
    // A paste would lose what the user copied: the keys carry the text.
    log::info(kLog, "the clipboard cannot be saved whole; typing the text instead");
    return type_x11(text);
  }
  if (auto e = set_clipboard_text(text)) return InsertOutcome::failed(*e);
  if (both && set_primary_text(text)) return InsertOutcome::copied(keys);
  std::span<const KeyStroke> strokes = keys == PasteKeys::CtrlShiftV    ? std::span<const KeyStroke>(kCtrlShiftV)
                                       : keys == PasteKeys::ShiftInsert ? std::span<const KeyStroke>(kShiftInsert)
                                                                        : std::span<const KeyStroke>(kCtrlV);
  const ContentRequests mark = content_requests_answered();
  if (!send_x11_strokes(strokes)) return InsertOutcome::copied(keys);
  return finish_paste(text, keys, mark, Clock::now(), saved, both ? &saved_primary : nullptr);
}

bool change_mapping(xcb_connection_t* c, uint8_t keycode, uint32_t keysym) {
  uint32_t syms[2] = {keysym, keysym};
  auto cookie = xcb_change_keyboard_mapping_checked(c, 1, keycode, 2, syms);
  Reply<xcb_generic_error_t> err(xcb_request_check(c, cookie));
  return !err && !xcb_connection_has_error(c);
}

InsertOutcome type_x11(std::string_view text) {
  g_sending_keys.exchange(true);
  auto c = x11_connect();
  std::optional<KeyboardMapping> mapping;
  if (c) mapping = keyboard_mapping(c->get());
  if (!mapping) {
    c.reset();
    g_sending_keys.exchange(false);
    if (auto e = set_clipboard_text(text)) return InsertOutcome::failed(*e);
    return InsertOutcome::copied();
  }
  xcb_connection_t* conn = c->get();
  const KeyboardMapping& m = *mapping;
  const unsigned per = m.keysyms_per_keycode;

  // A keycode with no symbols at all, borrowed for characters the layout
  // lacks; the highest one, far from the keys people use.
  std::optional<uint8_t> spare;
  for (unsigned k = m.last_keycode(); k >= m.first_keycode && k > 0 && per > 0; --k) {
    bool empty = true;
    for (unsigned j = 0; j < per && empty; ++j) empty = m.keysym(k, j) == 0;
    if (empty) {
      spare = uint8_t(k);
      break;
    }
  }

  bool spare_used = false;
  size_t pos = 0;
  while (pos < text.size()) {
    uint32_t sym = x11_keysym(next_utf8_char(text, pos));
    std::optional<uint8_t> plain, shifted;
    for (unsigned k = m.first_keycode; k <= m.last_keycode() && !plain; ++k) {
      if (per >= 1 && m.keysym(k, 0) == sym) plain = uint8_t(k);
      else if (per >= 2 && !shifted && m.keysym(k, 1) == sym) shifted = uint8_t(k);
    }
    if (plain || shifted) {
      uint8_t key = plain ? *plain : *shifted;
      bool shift = !plain;
      if (shift) fake_key(conn, kShiftKeycode, false);
      fake_key(conn, key, false);
      fake_key(conn, key, true);
      if (shift) fake_key(conn, kShiftKeycode, true);
    } else if (spare) {
      if (!change_mapping(conn, *spare, sym)) continue;
      sleep_ms(20);
      spare_used = true;
      fake_key(conn, *spare, false);
      fake_key(conn, *spare, true);
    } else {
      continue;  // nothing can type it
    }
    (void)x11_sync(conn);
    sleep_ms(6);
  }
  if (spare_used) {
    sleep_ms(50);
    (void)change_mapping(conn, *spare, 0);
    (void)x11_sync(conn);
  }
  c.reset();
  g_sending_keys.exchange(false);
  return InsertOutcome::inserted();
}

InsertOutcome insert_x11(std::string_view text, bool typed, uint32_t target) {
  restore_focus(target);
  if (!wait_for_modifiers()) {
    // A paste would become another shortcut and typed letters would change
    // case: no keys at all, the user pastes once the key is up.
    log::info(kLog, "a modifier key is still held; the text is left on the clipboard");
    return leave_for_user(text);
  }
  return typed ? type_x11(text) : paste_x11(text);
}

// ---- Wayland ----

InsertOutcome insert_wayland(std::string_view text, bool typed) {
  std::optional<SavedSelection> saved;
  if (!typed) {
    saved = save_selection(Selection::Clipboard);
    // A paste would lose what the user copied: type through the portal
    // instead, where it may.
    if (saved->state == SavedSelection::State::NotSaved) typed = true;
  }
  std::string_view rest = text;
  if (typed) {
    TypingPermission p = typing_permission();
    if ((p == TypingPermission::NotNeeded || p == TypingPermission::NotAsked || p == TypingPermission::Allowed) &&
        ensure_remote_desktop()) {
      auto& slot = remote_desktop_slot();
      std::lock_guard lock(slot.mu);
      if (slot.session) {
        size_t typed_bytes = 0;
        if (!type_keysyms(*slot.session, text, &typed_bytes)) return InsertOutcome::inserted();
        // What reached the application already must not come again with the
        // paste that follows.
        rest = text.substr(typed_bytes);
        if (rest.empty()) return InsertOutcome::inserted();
      }
    }
  }
  if (!saved) saved = save_selection(Selection::Clipboard);
  if (saved->state == SavedSelection::State::NotSaved) {
    log::info(kLog, "the clipboard cannot be saved whole; the text is not pasted");
    return InsertOutcome::failed(std::string(kClipboardTooLargeText));
  }
  if (auto e = set_clipboard_text(rest)) return InsertOutcome::failed(*e);
  TypingPermission p = typing_permission();
  if (p == TypingPermission::Denied || p == TypingPermission::Unavailable || !ensure_remote_desktop())
    return InsertOutcome::copied();
  ContentRequests mark;
  {
    auto& slot = remote_desktop_slot();
    std::lock_guard lock(slot.mu);
    if (!slot.session) return InsertOutcome::copied();
    mark = content_requests_answered();
    if (auto e = send_keycodes(*slot.session, kCtrlV)) {
      log::warn(kLog, "RemoteDesktop portal: keys not sent: {}", e->text);
      slot.session.reset();
      set_typing_permission(TypingPermission::NotAsked);  // session lock held: the documented order
      return InsertOutcome::copied();
    }
  }
  return finish_paste(rest, PasteKeys::CtrlV, mark, Clock::now(), *saved, nullptr);
}

}  // namespace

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

bool sending_keys() { return g_sending_keys.load(); }

uint32_t x11_keysym(char32_t ch) {
  if (ch == U'\t') return 0xFF09;
  if (ch == U'\n') return 0xFF0D;
  if ((ch >= 0x20 && ch <= 0x7E) || (ch >= 0xA0 && ch <= 0xFF)) return uint32_t(ch);
  return 0x1000000 + uint32_t(ch);
}

namespace {

// The words of a WM_CLASS value: decoded leniently, NULs as blanks,
// lower-cased, split at white space.
std::vector<std::string> wm_class_words(std::string_view wm_class) {
  std::string bytes(wm_class);
  for (char& ch : bytes)
    if (ch == '\0') ch = ' ';
  gchar* valid = g_utf8_make_valid(bytes.data(), gssize(bytes.size()));
  gchar* lower = g_utf8_strdown(valid, -1);
  g_free(valid);
  std::string s(lower);
  g_free(lower);
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && g_ascii_isspace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !g_ascii_isspace(s[j])) ++j;
    if (j > i) words.emplace_back(s.data() + i, j - i);
    i = j;
  }
  return words;
}

template <size_t N>
bool any_word_in(const std::vector<std::string>& words, const std::array<std::string_view, N>& list) {
  for (const std::string& w : words)
    for (std::string_view t : list)
      if (w == t) return true;
  return false;
}

}  // namespace

bool is_terminal_class(std::string_view wm_class) {
  return any_word_in(wm_class_words(wm_class), kTerminalClasses);
}

std::string_view paste_keys_name(PasteKeys keys) {
  switch (keys) {
    case PasteKeys::CtrlV: return "Ctrl+V";
    case PasteKeys::CtrlShiftV: return "Ctrl+Shift+V";
    case PasteKeys::ShiftInsert: return "Shift+Insert";
  }
  return "Ctrl+V";
}

PasteKeys paste_keys_for_class(std::string_view wm_class) {
  std::vector<std::string> words = wm_class_words(wm_class);
  if (any_word_in(words, kShiftInsertClasses)) return PasteKeys::ShiftInsert;
  if (any_word_in(words, kTerminalClasses)) return PasteKeys::CtrlShiftV;
  return PasteKeys::CtrlV;
}

InsertOutcome insert_text(std::string_view text, bool typed, uint32_t target_window) {
  return is_wayland() ? insert_wayland(text, typed) : insert_x11(text, typed, target_window);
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
