#include "app/linux/insertion/insert.h"
#include "app/linux/insertion/insert_internal.h"
#include "app/linux/insertion/insert_wayland.h"
#include "app/linux/xcb_reply.h"

#include "app/linux/insertion/client_ping.h"
#include "app/linux/insertion/clipboard.h"
#include "app/linux/insertion/clipboard_manager.h"
#include "app/linux/desktop_session.h"
#include "app/linux/hotkey.h"
#include "app/linux/insertion/input_method.h"
#include "app/linux/key_source.h"
#include "app/linux/insertion/keyboard_grab.h"
#include "app/linux/x11.h"
#include "fenro-core/log.h"

#include <glib.h>
#include <sys/stat.h>
// xcb-xkb names a field `explicit`, which C++ reserves.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace fenro::linux {

namespace {

constexpr std::string_view kLog = "fenro::linux::insert";

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void sleep_ms(int ms) { std::this_thread::sleep_for(milliseconds(ms)); }

std::atomic<bool> g_sending_keys{false};

constexpr uint8_t kShiftKeycode = 50;

// The strokes of the paste keys under X11, with the keys the current keymap
// gives them; empty when no key does (defined with the keymap helpers below).
std::vector<KeyStroke> paste_strokes(PasteKeys keys);


// ---- X11 ----

void restore_focus(uint32_t target) {
  if (target == 0 || active_window() == target) return;
  auto c = x11_connect();
  // A window closed since the dictation began cannot take the focus back.
  if (c && !window_exists(c->get(), target)) return;
  log::info(kLog, "focus moved during dictation; restoring target");
  if (c) {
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

// The window given by a window property of the root (0 when none).
uint32_t root_window_property(xcb_connection_t* c, uint32_t root, const char* name) {
  Reply<xcb_intern_atom_reply_t> atom(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, uint16_t(std::strlen(name)), name), nullptr));
  if (!atom || atom->atom == XCB_NONE) return 0;
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c, xcb_get_property(c, 0, root, atom->atom, kAtomWindow, 0, 1), nullptr));
  if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4) return 0;
  return *static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
}

// Whether the keyboard focus is on a window of some application, where keys
// and a paste are meant to go. Not when the focus is nowhere, on the root or
// PointerRoot (keys would go to whatever lies under the pointer), on the
// window manager's own window (where it puts the focus once the last window
// closed), or while the active window the window manager names is gone (it
// has not settled the focus since). True when the server cannot be asked:
// the keys cannot go out then either, which the key path answers.
bool focus_on_client_window() {
  auto c = x11_connect();
  if (!c) return true;
  const std::optional<uint32_t> focus = input_focus(c->get());
  if (!focus) return true;
  if (*focus <= XCB_INPUT_FOCUS_POINTER_ROOT || *focus == c->root) return false;
  if (*focus == root_window_property(c->get(), c->root, "_NET_SUPPORTING_WM_CHECK")) return false;
  const uint32_t active = root_window_property(c->get(), c->root, "_NET_ACTIVE_WINDOW");
  return active == 0 || window_exists(c->get(), active);
}

// The modifiers held on the keyboard, from the keys that are down and the
// modifier each key carries in the current keymap: whatever key the user's
// layout makes Control (Caps Lock under ctrl:nocaps), Shift, Alt, Super or
// the level-3 key counts, not a fixed list of keycodes.
struct HeldModifiers {
  uint8_t others = 0;          // X modifier bits held by keys other than the dictation key
  uint8_t dictation_key = 0;   // those the dictation key holds while it is down
};

// The dictation key as an X keycode, when one of the key readers watches that
// physical key (a desktop shortcut's key is not the configured one); 0 else.
uint8_t dictation_keycode() {
  KeySource source = current_key_source();
  if (source != KeySource::X11 && source != KeySource::Keyboard) return 0;
  uint16_t code = dictation_key_code();
  return code == 0 || code > 247 ? 0 : uint8_t(code + 8);
}

// The modifier bits the keymap gives each keycode (GetModifierMapping).
std::optional<std::array<uint8_t, 256>> modifier_bits(xcb_connection_t* c) {
  Reply<xcb_get_modifier_mapping_reply_t> r(xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
  if (!r) return std::nullopt;
  std::array<uint8_t, 256> bits{};
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(r.get());
  const int per = r->keycodes_per_modifier;
  for (int mod = 0; mod < 8; ++mod)
    for (int i = 0; i < per; ++i)
      if (uint8_t k = codes[mod * per + i]) bits[k] |= uint8_t(1u << mod);
  return bits;
}

std::optional<HeldModifiers> held_modifiers(xcb_connection_t* c, uint8_t dictation_key) {
  auto keymap_cookie = xcb_query_keymap(c);
  auto bits = modifier_bits(c);
  Reply<xcb_query_keymap_reply_t> down(xcb_query_keymap_reply(c, keymap_cookie, nullptr));
  if (!down || !bits) return std::nullopt;
  HeldModifiers held;
  for (unsigned k = 8; k < 256; ++k) {
    if (!(down->keys[k / 8] & (1u << (k % 8)))) continue;
    if (k == dictation_key) held.dictation_key |= (*bits)[k];
    else held.others |= (*bits)[k];
  }
  return held;
}

// The longest a held dictation key can keep a recording going: the
// recording stops growing at 600 s.
constexpr auto kDictationKeyWait = std::chrono::seconds(605);

// Waits until the keys about to be sent can no longer combine with a held
// modifier. A modifier of the user's must be let go within 800 ms. The
// dictation key held down for the next dictation is let through when the
// keys sent carry its modifiers anyway (`carried`: a held right Ctrl does not
// change Ctrl+V); otherwise its release is waited for, as long as a dictation
// can last, so that this text still lands, and in order, once the user lets go
// of it. False when a modifier is still held at the end; true when none is,
// or when the keyboard cannot be read (the keys will not go out either).
// `conn` is used when given (the typing connection), else each poll opens
// its own.
bool wait_for_modifiers(uint8_t carried, xcb_connection_t* conn = nullptr) {
  const uint8_t dictation_key = dictation_keycode();
  auto start = Clock::now();
  auto others_since = start;  // the user's modifiers count from when they were last seen free
  for (;;) {
    std::optional<HeldModifiers> held;
    if (conn) {
      held = held_modifiers(conn, dictation_key);
    } else if (auto c = x11_connect()) {
      held = held_modifiers(c->get(), dictation_key);
    }
    if (!held) return true;
    auto now = Clock::now();
    const bool others = held->others != 0;
    const bool key = (held->dictation_key & ~carried) != 0;
    if (!others && !key) return true;
    if (others && now - others_since >= milliseconds(800)) return false;
    if (!others) others_since = now;
    if (key && now - start >= kDictationKeyWait) return false;
    sleep_ms(15);
  }
}

// The modifier bits the paste keys for the active window hold down.
uint8_t paste_modifiers(std::span<const KeyStroke> strokes) {
  auto c = x11_connect();
  if (!c) return 0;
  auto bits = modifier_bits(c->get());
  if (!bits) return 0;
  uint8_t mods = 0;
  for (const KeyStroke& k : strokes)
    if (!k.up && k.code + 8 < 256) mods |= (*bits)[k.code + 8];
  return mods;
}


// Presses a key unless another client holds the keyboard (a screen locker
// come up since the last key): the check and the press under one server
// grab, so that no grab can come between. False when it is not pressed.
bool press_unless_grabbed(xcb_connection_t* conn, uint8_t key) {
  bool grabbed = false;
  bool pressed = false;
  {
    ServerGrab grab(conn);
    grabbed = keyboard_grabbed_elsewhere(conn);
    pressed = !grabbed && fake_key(conn, key, false);
  }
  (void)x11_sync(conn);
  if (grabbed) log::info(kLog, "another program holds the keyboard; no further key is sent");
  return pressed;
}

// True (with a log line) when typed keys would be composed into other text
// by the session's input method.
bool typing_composed() {
  std::optional<ComposingInputMethod> im = composing_input_method();
  if (!im) return false;
  log::info(kLog, "the input method engine {} of {} composes typed keys; the text is not typed", im->engine,
            im->framework);
  return true;
}

// Sends the paste strokes; true when every one went out and the server
// confirmed them.
bool send_x11_strokes(std::span<const KeyStroke> strokes) {
  g_sending_keys.exchange(true);
  bool sent = false;
  if (auto c = x11_connect()) {
    sent = true;
    std::vector<uint8_t> down;
    for (const KeyStroke& k : strokes) {
      const uint8_t key = uint8_t(k.code + 8);
      bool ok;
      if (k.up) {
        ok = fake_key(c->get(), key, true);
        std::erase(down, key);
      } else {
        ok = press_unless_grabbed(c->get(), key);
        if (ok) down.push_back(key);
      }
      if (!ok) {
        // What is down is let go (a release types nothing).
        for (auto d = down.rbegin(); d != down.rend(); ++d) fake_key(c->get(), *d, true);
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
  // A paste still waiting in the window the user is told to paste into
  // would read this text in place of its own when it gets to its keys: this
  // one goes after it. A paste waiting in any other window keeps its own
  // text for that window (the clipboard serves it there), whatever the
  // clipboard offers from now on.
  if (pending_paste(PasteFetcher{}) != PendingPaste::None) {
    const PasteFetcher focused = focused_paste_fetcher();
    if (pending_paste(focused) == PendingPaste::SameWindow && append_to_pending_paste(focused, text))
      return InsertOutcome::copied(keys);
  }
  if (auto e = set_clipboard_text(text)) return InsertOutcome::failed(*e);
  if (keys == PasteKeys::ShiftInsert) (void)set_primary_text(text);
  return InsertOutcome::copied(keys);
}


// `paste` is the record opened for it (paste_record.h).
InsertOutcome paste_x11(std::string_view text, uint64_t paste) {
  const PasteKeys keys = active_window_paste_keys();
  const std::vector<KeyStroke> strokes = paste_strokes(keys);
  if (strokes.empty()) {
    // Other keys would be another shortcut (Ctrl+K under dvorak, sent as the
    // US positions): the keys carry the text instead.
    log::info(kLog, "no key of the keyboard layout gives {}; typing the text instead", paste_keys_name(keys));
    close_paste(paste);
    return type_x11(text);
  }
  // The Shift+Insert terminals read the primary selection or the clipboard,
  // as their settings say: the text goes to both, and stays on the
  // clipboard as well in case the keys cannot be sent.
  const bool both = keys == PasteKeys::ShiftInsert;
  // The user's content: where an earlier paste's text is offered, what that
  // paste replaced (this paste puts it back in its place).
  SavedSelection saved = save_selection(Selection::Clipboard);
  SavedSelection saved_primary;
  auto unsaved = [](const SavedSelection& s) {
    return s.state == SavedSelection::State::NotSaved || s.state == SavedSelection::State::Unreadable;
  };
  if (both && !unsaved(saved)) saved_primary = save_selection(Selection::Primary);
  if (unsaved(saved) || unsaved(saved_primary)) {
    // A paste would lose what the user copied: the keys carry the text.
    log::info(kLog, "the clipboard cannot be saved whole; typing the text instead");
    close_paste(paste);
    return type_x11(text);
  }
  if (auto e = offer_paste(paste, Selection::Clipboard, text, std::move(saved))) return InsertOutcome::failed(*e);
  if (both && offer_paste(paste, Selection::Primary, text, std::move(saved_primary)))
    return InsertOutcome::copied(keys);
  const PasteFetcher fetcher = focused_paste_fetcher();
  paste_keys_going(paste, fetcher, content_requests_answered());
  if (!send_x11_strokes(strokes)) return InsertOutcome::copied(keys);
  return finish_x11_paste(paste, keys, fetcher, Clock::now());
}

bool change_mapping(xcb_connection_t* c, uint8_t keycode, uint32_t keysym) {
  uint32_t syms[2] = {keysym, keysym};
  auto cookie = xcb_change_keyboard_mapping_checked(c, 1, keycode, 2, syms);
  Reply<xcb_generic_error_t> err(xcb_request_check(c, cookie));
  return !err && !xcb_connection_has_error(c);
}

// How a keysym is typed with the layout as it stands: a key, and the
// modifier keys held around it.
struct KeyPlan {
  uint8_t keycode = 0;
  std::vector<uint8_t> modifiers;  // pressed in this order, released in reverse
};

// The keysyms the keyboard types as it stands (its active group, Caps Lock
// left out: it is unlocked while typing), and what is needed to put Caps Lock
// back.
struct LayoutKeys {
  std::unordered_map<uint32_t, KeyPlan> keys;
  int32_t xkb_device = -1;   // the XKB core keyboard; -1 when the server has no XKB
  bool caps_locked = false;  // Caps Lock was on
};

template <typename T, void (*Unref)(T*)>
struct XkbUnref {
  void operator()(T* p) const { Unref(p); }
};
using XkbContextPtr = std::unique_ptr<xkb_context, XkbUnref<xkb_context, xkb_context_unref>>;
using XkbKeymapPtr = std::unique_ptr<xkb_keymap, XkbUnref<xkb_keymap, xkb_keymap_unref>>;
using XkbStatePtr = std::unique_ptr<xkb_state, XkbUnref<xkb_state, xkb_state_unref>>;

// The server's core keyboard as XKB describes it: its keymap, its state now,
// and a scratch state on the same keymap to try modifier masks on (no key is
// ever pressed on it: see press_alone).
struct XkbKeyboard {
  int32_t device = -1;
  XkbContextPtr ctx;
  XkbKeymapPtr keymap;
  XkbStatePtr state;
  XkbStatePtr scratch;

  xkb_mod_mask_t mod_bit(const char* name) const {
    xkb_mod_index_t i = xkb_keymap_mod_get_index(keymap.get(), name);
    return i == XKB_MOD_INVALID ? 0 : xkb_mod_mask_t(1u << i);
  }

  // What one key does pressed alone: on a state of its own, with `locked`
  // and `group` as given, so that no key tried before it is still down (a
  // key pressed twice is taken by its own first press, and a lock key still
  // down adds its modifier to every key tried after it).
  struct KeyAlone {
    xkb_keysym_t sym = XKB_KEY_NoSymbol;  // its symbol before it is pressed
    xkb_mod_mask_t set = 0;               // the real modifiers it holds while down
    bool other = false;                   // it also locks, latches or switches the group
  };
  KeyAlone press_alone(xkb_keycode_t k, xkb_mod_mask_t locked, xkb_layout_index_t group) const {
    KeyAlone out;
    XkbStatePtr s(xkb_state_new(keymap.get()));
    if (!s) return out;
    xkb_state_update_mask(s.get(), 0, 0, locked, 0, 0, group);
    out.sym = xkb_state_key_get_one_sym(s.get(), k);
    xkb_state_update_key(s.get(), k, XKB_KEY_DOWN);
    out.set = xkb_state_serialize_mods(s.get(), XKB_STATE_MODS_DEPRESSED) & 0xFF;
    out.other = xkb_state_serialize_mods(s.get(), XKB_STATE_MODS_LOCKED) != locked ||
                xkb_state_serialize_mods(s.get(), XKB_STATE_MODS_LATCHED) != 0 ||
                xkb_state_serialize_layout(s.get(), XKB_STATE_LAYOUT_EFFECTIVE) != group;
    return out;
  }
};

// Nothing when the server has no XKB or its keymap cannot be read.
std::optional<XkbKeyboard> open_xkb_keyboard(xcb_connection_t* c) {
  if (!xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr))
    return std::nullopt;
  XkbKeyboard kb;
  kb.device = xkb_x11_get_core_keyboard_device_id(c);
  if (kb.device < 0) return std::nullopt;
  kb.ctx.reset(xkb_context_new(xkb_context_flags(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
  if (!kb.ctx) return std::nullopt;
  kb.keymap.reset(xkb_x11_keymap_new_from_device(kb.ctx.get(), c, kb.device, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!kb.keymap) return std::nullopt;
  kb.state.reset(xkb_x11_state_new_from_device(kb.keymap.get(), c, kb.device));
  kb.scratch.reset(xkb_state_new(kb.keymap.get()));
  if (!kb.state || !kb.scratch) return std::nullopt;
  return kb;
}

// From the server's XKB keymap and state: for each keysym the first key
// (lowest keycode, fewest modifiers: none, Shift, the level-3 key, both) that
// gives it in the group now active, as a client translating the key event
// would see it. Keysyms of other groups are not taken: the event carries the
// active group, so they come through borrowed keycodes.
std::optional<LayoutKeys> xkb_layout_keys(xcb_connection_t* c) {
  std::optional<XkbKeyboard> kb = open_xkb_keyboard(c);
  if (!kb) return std::nullopt;
  const int32_t device = kb->device;
  const XkbKeymapPtr& keymap = kb->keymap;
  const XkbStatePtr& state = kb->state;
  const XkbStatePtr& scratch = kb->scratch;
  const xkb_mod_mask_t shift = kb->mod_bit(XKB_MOD_NAME_SHIFT), lock = kb->mod_bit(XKB_MOD_NAME_CAPS),
                       control = kb->mod_bit(XKB_MOD_NAME_CTRL);
  const xkb_mod_mask_t locked = xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_LOCKED);
  const xkb_layout_index_t group = xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE);
  const xkb_mod_mask_t locked_typing = locked & ~lock;
  auto set_scratch = [&](xkb_mod_mask_t depressed) {
    xkb_state_update_mask(scratch.get(), depressed, 0, locked_typing, 0, 0, group);
  };

  LayoutKeys out;
  out.xkb_device = device;
  out.caps_locked = lock != 0 && (locked & lock) != 0;

  const xkb_keycode_t lo = std::max<xkb_keycode_t>(xkb_keymap_min_keycode(keymap.get()), 8);
  const xkb_keycode_t hi = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap.get()), 255);

  // The keys that hold Shift and the level-3 modifier: what each key sets
  // while it is down, tried on a copy of the state.
  uint8_t shift_key = 0, level3_key = 0;
  xkb_mod_mask_t level3 = 0;
  for (xkb_keycode_t k = lo; k <= hi && (!shift_key || !level3_key); ++k) {
    const XkbKeyboard::KeyAlone key = kb->press_alone(k, locked_typing, group);
    if (key.other) continue;
    if (!shift_key && shift != 0 && key.set == shift) shift_key = uint8_t(k);
    else if (!level3_key && key.sym == XKB_KEY_ISO_Level3_Shift && key.set != 0 &&
             (key.set & (shift | control | lock)) == 0) {
      level3_key = uint8_t(k);
      level3 = key.set;
    }
  }

  struct Combination {
    xkb_mod_mask_t mods;
    std::vector<uint8_t> keys;
  };
  std::vector<Combination> combos = {{0, {}}};
  if (shift_key) combos.push_back({shift, {shift_key}});
  if (level3_key) combos.push_back({level3, {level3_key}});
  if (shift_key && level3_key) combos.push_back({shift | level3, {shift_key, level3_key}});
  for (const Combination& combo : combos) {
    set_scratch(combo.mods);
    for (xkb_keycode_t k = lo; k <= hi; ++k) {
      const xkb_keysym_t sym = xkb_state_key_get_one_sym(scratch.get(), k);
      if (sym == XKB_KEY_NoSymbol) continue;
      out.keys.try_emplace(sym, KeyPlan{uint8_t(k), combo.keys});
      // Layouts give most characters beyond Latin-1 their legacy keysyms
      // (Cyrillic_a, EuroSign): the text's characters find them by code point.
      if (uint32_t ch = xkb_keysym_to_utf32(sym); ch >= 0x100)
        out.keys.try_emplace(0x1000000 + ch, KeyPlan{uint8_t(k), combo.keys});
    }
  }
  return out;
}

// Without XKB the core mapping is all there is: its first two columns, the
// second with Shift.
LayoutKeys core_layout_keys(const KeyboardMapping& m) {
  LayoutKeys out;
  for (unsigned col = 0; col < std::min<unsigned>(2, m.keysyms_per_keycode); ++col)
    for (unsigned k = m.first_keycode; k <= m.last_keycode() && k < 256; ++k) {
      uint32_t sym = m.keysym(k, col);
      if (sym != 0 && !out.keys.count(sym))
        out.keys.emplace(sym, KeyPlan{uint8_t(k), col ? std::vector<uint8_t>{kShiftKeycode} : std::vector<uint8_t>{}});
    }
  return out;
}

// The keys that make a paste key combination with the keymap as it stands:
// a key that gives Control alone, one that gives Shift alone, and the key
// whose symbol is `v` (with Control held) or `Insert` (with Shift held), in
// the active group, else in another group (clients match a shortcut through
// the other groups of the key when the active one lacks it, as under a
// Cyrillic layout). The lowest keycode wins. Nothing when a key is missing.
struct PasteKeycodes {
  uint8_t control = 0, shift = 0, v = 0, insert = 0;
};

std::optional<PasteKeycodes> xkb_paste_keycodes(xcb_connection_t* c) {
  std::optional<XkbKeyboard> kb = open_xkb_keyboard(c);
  if (!kb) return std::nullopt;
  const XkbKeymapPtr& keymap = kb->keymap;
  const XkbStatePtr& state = kb->state;
  const XkbStatePtr& scratch = kb->scratch;
  const xkb_mod_mask_t shift = kb->mod_bit(XKB_MOD_NAME_SHIFT), lock = kb->mod_bit(XKB_MOD_NAME_CAPS),
                       control = kb->mod_bit(XKB_MOD_NAME_CTRL);
  // Caps Lock does not change which key is which.
  const xkb_mod_mask_t locked = xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_LOCKED) & ~lock;
  const xkb_layout_index_t active = xkb_state_serialize_layout(state.get(), XKB_STATE_LAYOUT_EFFECTIVE);
  auto set_scratch = [&](xkb_mod_mask_t depressed, xkb_layout_index_t group) {
    xkb_state_update_mask(scratch.get(), depressed, 0, locked, 0, 0, group);
  };
  const xkb_keycode_t lo = std::max<xkb_keycode_t>(xkb_keymap_min_keycode(keymap.get()), 8);
  const xkb_keycode_t hi = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap.get()), 255);

  PasteKeycodes out;
  // A key that sets exactly this modifier while down, and locks, latches and
  // switches nothing.
  auto modifier_key = [&](xkb_mod_mask_t mod) -> uint8_t {
    if (mod == 0) return 0;
    for (xkb_keycode_t k = lo; k <= hi; ++k) {
      const XkbKeyboard::KeyAlone key = kb->press_alone(k, locked, active);
      if (key.set == mod && !key.other) return uint8_t(k);
    }
    return 0;
  };
  out.control = modifier_key(control);
  out.shift = modifier_key(shift);

  // The key giving `sym` with `mods` held: the active group first.
  const xkb_layout_index_t groups = xkb_keymap_num_layouts(keymap.get());
  auto symbol_key = [&](xkb_keysym_t sym, xkb_mod_mask_t mods) -> uint8_t {
    for (xkb_layout_index_t n = 0; n <= groups; ++n) {
      const xkb_layout_index_t group = n == 0 ? active : n - 1;
      if (n > 0 && group == active) continue;
      set_scratch(mods, group);
      for (xkb_keycode_t k = lo; k <= hi; ++k)
        if (xkb_state_key_get_one_sym(scratch.get(), k) == sym) return uint8_t(k);
    }
    return 0;
  };
  out.v = symbol_key(XKB_KEY_v, control);
  out.insert = symbol_key(XKB_KEY_Insert, shift);
  return out;
}

// Without XKB: the core mapping's first column and the modifier mapping.
std::optional<PasteKeycodes> core_paste_keycodes(xcb_connection_t* c) {
  auto m = keyboard_mapping(c);
  auto bits = modifier_bits(c);
  if (!m || !bits) return std::nullopt;
  PasteKeycodes out;
  for (unsigned k = std::max<unsigned>(m->first_keycode, 8); k <= m->last_keycode() && k < 256; ++k) {
    if (!out.control && (*bits)[k] == XCB_MOD_MASK_CONTROL) out.control = uint8_t(k);
    if (!out.shift && (*bits)[k] == XCB_MOD_MASK_SHIFT) out.shift = uint8_t(k);
    if (!out.v && m->keysym(k, 0) == XKB_KEY_v) out.v = uint8_t(k);
    if (!out.insert && m->keysym(k, 0) == XKB_KEY_Insert) out.insert = uint8_t(k);
  }
  return out;
}

std::vector<KeyStroke> paste_strokes(PasteKeys keys) {
  auto c = x11_connect();
  if (!c) return {};
  std::optional<PasteKeycodes> found = xkb_paste_keycodes(c->get());
  if (!found) found = core_paste_keycodes(c->get());
  if (!found) return {};
  // Key strokes carry evdev codes: the X keycode less 8.
  std::vector<uint8_t> held;
  uint8_t key = 0;
  switch (keys) {
    case PasteKeys::CtrlV: held = {found->control}, key = found->v; break;
    case PasteKeys::CtrlShiftV: held = {found->control, found->shift}, key = found->v; break;
    case PasteKeys::ShiftInsert: held = {found->shift}, key = found->insert; break;
  }
  if (key == 0 || std::find(held.begin(), held.end(), 0) != held.end()) return {};
  std::vector<KeyStroke> strokes;
  for (uint8_t k : held) strokes.push_back({uint16_t(k - 8), false});
  strokes.push_back({uint16_t(key - 8), false});
  strokes.push_back({uint16_t(key - 8), true});
  for (auto k = held.rbegin(); k != held.rend(); ++k) strokes.push_back({uint16_t(*k - 8), true});
  return strokes;
}

// Caps Lock would turn typed letters into capitals (or the other way round
// with Shift): it is unlocked while the keys go out and locked again after.
void set_caps_lock(xcb_connection_t* c, const LayoutKeys& layout, bool on) {
  if (!layout.caps_locked || layout.xkb_device < 0) return;
  xcb_xkb_latch_lock_state(c, xcb_xkb_device_spec_t(layout.xkb_device), XCB_MOD_MASK_LOCK,
                           on ? XCB_MOD_MASK_LOCK : 0, 0, 0, 0, 0, 0);
  (void)x11_sync(c);
}

// Keycodes borrowed for characters the layout lacks. A client translates a
// key with the keymap it holds when it gets to the key, which may be long
// after the key was sent (a busy or stopped client, a first glyph to load),
// and it fetches the keymap anew then if it heard of a change: a borrowed
// keycode given another keysym, or given back empty, before the client got
// to the keys sent with it would turn those keys into the later character,
// or into nothing. So a borrowed keycode gets another keysym, or is given
// back, only once every client that received it has proved that it handled
// those keys (a _NET_WM_PING answered: app/linux/client_ping.h). A client
// that gives no such proof keeps the keysyms it was sent: its keycodes stay
// borrowed, with their keysyms, until its window is gone; so it gets no more
// of them than leave one for the clients that can prove it, which would
// otherwise stop at the first character the layout lacks for as long as
// that window stays open. A borrowed keycode
// keeps its keysym after the typing too (the next typing of the same
// character needs no new mapping) and is given back a few seconds after the
// last typing, unless another typing came meanwhile.
struct BorrowedKey {
  uint8_t keycode = 0;
  uint32_t keysym = 0;
  Clock::time_point used;
  // The windows (of the clients, as ping_window names them, or the focus
  // window of a client that answers no ping) that received this keycode and
  // have not yet proved that they handled it.
  std::vector<uint32_t> unconfirmed;
  // One of `unconfirmed` answers no ping: the keycode stays borrowed while it
  // is open.
  bool silent = false;
};
struct BorrowedKeys {
  std::mutex mu;  // held for a whole typing and for the give-back
  std::vector<BorrowedKey> keys;
  uint64_t generation = 0;  // counts typings, so that a give-back sees a later one
};
// Never destroyed: the give-back thread may still run while the process exits.
BorrowedKeys& borrowed_keys() {
  static BorrowedKeys* b = new BorrowedKeys();
  return *b;
}
constexpr auto kBorrowedGiveBackAfter = std::chrono::seconds(5);
// How long a client may take to show that it handled the keys sent to it
// before a borrowed keycode changes: a window that answers no ping in 5 s is
// the one window managers call not responding. Typing then stops, and the
// rest of the text is left on the clipboard.
constexpr auto kClientAnswerLimit = std::chrono::seconds(5);

// Whether the server still maps the keycode to the keysym this program gave
// it (a keymap change since, such as a new layout, leaves it to its owner).
bool still_borrowed(const KeyboardMapping& m, const BorrowedKey& b) {
  // The server may repeat the keysym in the columns of other groups.
  if (m.keysym(b.keycode, 0) != b.keysym || m.keysym(b.keycode, 1) != b.keysym) return false;
  for (unsigned j = 2; j < m.keysyms_per_keycode; ++j)
    if (m.keysym(b.keycode, j) != 0 && m.keysym(b.keycode, j) != b.keysym) return false;
  return true;
}

// Proves that the client of `window` handled every key sent to it so far:
// it answered a ping, or its window is gone (the keys went with it). False
// when it answers no ping or not by `deadline`.
bool client_handled_keys(xcb_connection_t* c, uint32_t root, Pinger& pinger, uint32_t window,
                         Clock::time_point deadline) {
  if (window <= XCB_INPUT_FOCUS_POINTER_ROOT) return false;
  if (!window_exists(c, window)) return true;
  return ping_window(c, root, window) == window && ping_client(pinger, window, deadline);
}

// Confirms every window that received one of `keys`; true when all did.
bool confirm_borrowed(xcb_connection_t* c, uint32_t root, Pinger& pinger, std::vector<BorrowedKey>& keys,
                      Clock::time_point deadline) {
  std::vector<uint32_t> windows;
  for (const BorrowedKey& k : keys)
    for (uint32_t w : k.unconfirmed)
      if (std::find(windows.begin(), windows.end(), w) == windows.end()) windows.push_back(w);
  bool all = true;
  for (uint32_t w : windows) {
    if (!client_handled_keys(c, root, pinger, w, deadline)) {
      all = false;
      continue;
    }
    for (BorrowedKey& k : keys) {
      std::erase(k.unconfirmed, w);
      if (k.unconfirmed.empty()) k.silent = false;
    }
  }
  return all;
}

void give_back_borrowed(uint64_t generation) {
  std::this_thread::sleep_for(kBorrowedGiveBackAfter);
  auto& b = borrowed_keys();
  std::lock_guard lock(b.mu);
  if (b.generation != generation || b.keys.empty()) return;
  auto c = x11_connect();
  if (!c) return;
  auto m = keyboard_mapping(c->get());
  if (!m) return;
  std::erase_if(b.keys, [&](const BorrowedKey& k) { return !still_borrowed(*m, k); });
  Pinger pinger(c->get(), c->root);
  (void)confirm_borrowed(c->get(), c->root, pinger, b.keys, Clock::now() + kClientAnswerLimit);
  // A keycode whose keys a client may still translate stays as it is.
  std::erase_if(b.keys, [&](const BorrowedKey& k) {
    if (!k.unconfirmed.empty()) return false;
    (void)change_mapping(c->get(), k.keycode, 0);
    return true;
  });
  (void)x11_sync(c->get());
}

// Between two typed characters: true at once when no modifier is held, else
// after waiting for the modifiers like before the typing. The sending-keys
// flag is down during such a wait (the dictation key's own release must
// count), once the keys already sent have had time to reach the key reader.
bool pause_for_modifiers(xcb_connection_t* conn) {
  auto held = held_modifiers(conn, dictation_keycode());
  if (!held || (held->others == 0 && held->dictation_key == 0)) return true;
  sleep_ms(40);
  g_sending_keys.exchange(false);
  const bool free = wait_for_modifiers(0, conn);
  g_sending_keys.exchange(true);
  return free;
}

// Sends one character's keys to the window that had the focus when the
// typing began, and to no other: the focus is read and the keys sent under
// one server grab, so that no focus change can come between. Elsewhere
// (nothing sent) when the focus is elsewhere; NotSent when a press did not
// reach the server (the process is quitting, or the connection broke): what
// was pressed is let go, and the character does not count as typed.
enum class Sent { Typed, Elsewhere, NotSent };
Sent send_to_focus(xcb_connection_t* conn, uint32_t focus, const KeyPlan& plan) {
  bool same = false;
  bool grabbed = false;
  bool pressed = true;
  {
    ServerGrab grab(conn);
    const std::optional<uint32_t> now = input_focus(conn);
    grabbed = keyboard_grabbed_elsewhere(conn);
    same = now && *now == focus && !grabbed;
    if (same) {
      std::vector<uint8_t> down;
      for (uint8_t mod : plan.modifiers) {
        if (!(pressed = fake_key(conn, mod, false))) break;
        down.push_back(mod);
      }
      if (pressed && (pressed = fake_key(conn, plan.keycode, false))) (void)fake_key(conn, plan.keycode, true);
      for (auto mod = down.rbegin(); mod != down.rend(); ++mod) fake_key(conn, *mod, true);
    }
  }
  (void)x11_sync(conn);
  if (grabbed) log::info(kLog, "another program holds the keyboard; no further key is sent");
  if (!same) return Sent::Elsewhere;
  return pressed ? Sent::Typed : Sent::NotSent;
}

// The typings under way, for the end of the process: it waits for them to
// leave what they had not typed on the clipboard before the clipboard is
// handed to the desktop's clipboard manager.
struct TypingsUnderWay {
  std::mutex mu;
  std::condition_variable ended;
  int count = 0;
};
// Never destroyed: a typing may still run while the process exits.
TypingsUnderWay& typings_under_way() {
  static auto* t = new TypingsUnderWay;
  return *t;
}
struct TypingUnderWay {
  TypingUnderWay() {
    std::lock_guard lock(typings_under_way().mu);
    ++typings_under_way().count;
  }
  ~TypingUnderWay() {
    auto& t = typings_under_way();
    std::lock_guard lock(t.mu);
    if (--t.count == 0) t.ended.notify_all();
  }
  TypingUnderWay(const TypingUnderWay&) = delete;
  TypingUnderWay& operator=(const TypingUnderWay&) = delete;
};

InsertOutcome type_x11(std::string_view text) {
  const TypingUnderWay under_way;
  if (typing_composed()) return leave_for_user(text);
  g_sending_keys.exchange(true);
  auto c = x11_connect();
  std::optional<KeyboardMapping> mapping;
  std::optional<uint32_t> focus;
  if (c) mapping = keyboard_mapping(c->get());
  if (mapping) focus = input_focus(c->get());
  if (!mapping || !focus) {
    c.reset();
    g_sending_keys.exchange(false);
    return leave_for_user(text);
  }
  xcb_connection_t* conn = c->get();
  const uint32_t root = c->root;
  const KeyboardMapping& m = *mapping;
  const unsigned per = m.keysyms_per_keycode;
  // The window that answers pings for the focused client (0 for a client
  // that answers none), and the window that stands for it among the
  // windows that received a borrowed keycode: that one, else the focus
  // window itself (it then never proves anything while it exists).
  const uint32_t ping_target = ping_window(conn, root, *focus);
  auto client_window = [&] { return ping_target != 0 ? ping_target : *focus; };
  Pinger pinger(conn, root);
  // What the window has shown it handled: a ping follows each character,
  // and its answer proves the keys before it were taken. A window that goes
  // away loses the keys it had not taken yet.
  struct Proof {
    uint32_t token;
    size_t characters;  // handled once the token is answered
  };
  std::deque<Proof> proofs;
  size_t shown = 0;  // characters the window has shown it handled
  auto read_proofs = [&](Clock::time_point deadline) {
    while (!proofs.empty() && pinger.answered(proofs.front().token, deadline)) {
      shown = proofs.front().characters;
      proofs.pop_front();
    }
  };

  auto& borrowed = borrowed_keys();
  std::unique_lock borrowed_lock(borrowed.mu);
  ++borrowed.generation;
  std::erase_if(borrowed.keys, [&](const BorrowedKey& k) { return k.keysym == 0 || !still_borrowed(m, k); });

  std::optional<LayoutKeys> xkb_keys = xkb_layout_keys(conn);
  LayoutKeys layout = xkb_keys ? std::move(*xkb_keys) : core_layout_keys(m);

  // Keycodes with no symbols at all, free to borrow; the highest first, far
  // from the keys people use.
  std::vector<uint8_t> free_keys;
  for (unsigned k = std::min(m.last_keycode(), 255u); k >= m.first_keycode && k > 0 && per > 0; --k) {
    bool empty = true;
    for (unsigned j = 0; j < per && empty; ++j) empty = m.keysym(k, j) == 0;
    if (empty) free_keys.push_back(uint8_t(k));
  }

  // A keycode for a keysym the layout lacks: a free one, else the borrowed
  // one pressed longest ago among those no client may still translate, else
  // the one pressed longest ago once its clients have proved they handled it.
  // NoKeycode: no keycode is free or borrowed (another program mapped every
  // empty one), or the server refused the new mapping.
  enum class Borrow { Mapped, NoKeycode, Stop };
  auto borrow = [&](uint32_t sym) -> Borrow {
    if (free_keys.empty() && borrowed.keys.empty()) return Borrow::NoKeycode;
    if (ping_target == 0) {
      const size_t held = size_t(std::count_if(borrowed.keys.begin(), borrowed.keys.end(), [](const BorrowedKey& k) {
        return k.silent && !k.unconfirmed.empty();
      }));
      if (held + 2 > free_keys.size() + borrowed.keys.size()) return Borrow::Stop;
    }
    BorrowedKey* slot = nullptr;
    if (!free_keys.empty()) {
      borrowed.keys.push_back({free_keys.front(), 0, {}, {}, false});
      free_keys.erase(free_keys.begin());
      slot = &borrowed.keys.back();
    } else if (!borrowed.keys.empty()) {
      auto pick = [&] {
        for (BorrowedKey& k : borrowed.keys)
          if (k.unconfirmed.empty() && (!slot || k.used < slot->used)) slot = &k;
      };
      pick();
      if (!slot) {
        // One answer covers every keycode pressed in that window: after it,
        // all of them are free to change, the one pressed longest ago first.
        (void)confirm_borrowed(conn, root, pinger, borrowed.keys, Clock::now() + kClientAnswerLimit);
        pick();
        if (!slot) return Borrow::Stop;
      }
      std::erase_if(layout.keys, [&](const auto& e) { return e.second.keycode == slot->keycode; });
    } else {
      return Borrow::NoKeycode;
    }
    slot->used = Clock::now();
    if (!change_mapping(conn, slot->keycode, sym) || !x11_sync(conn)) {
      slot->keysym = 0;  // unknown now: dropped at the next typing
      return Borrow::NoKeycode;
    }
    slot->keysym = sym;
    layout.keys[sym] = KeyPlan{slot->keycode, {}};
    sleep_ms(20);
    return Borrow::Mapped;
  };

  std::vector<uint32_t> syms;
  std::vector<size_t> offsets;  // where each character starts in the text
  for (size_t pos = 0; pos < text.size();) {
    offsets.push_back(pos);
    syms.push_back(x11_keysym(next_utf8_char(text, pos)));
  }
  offsets.push_back(text.size());

  set_caps_lock(conn, layout, false);
  auto finish = [&] {
    set_caps_lock(conn, layout, true);
    if (!borrowed.keys.empty()) std::thread(give_back_borrowed, borrowed.generation).detach();
    borrowed_lock.unlock();
    c.reset();
    g_sending_keys.exchange(false);
  };
  // The window went away: its own queue went with it, so the text from the
  // first character it had not shown it handled waits for the user.
  auto window_gone = [&] {
    (void)x11_sync(conn);  // every answer it sent before is read now
    read_proofs(Clock::now());
    finish();
    if (shown == syms.size()) return InsertOutcome::inserted();  // it took it all before it went
    log::info(kLog, "the window went away; the text it had not taken is left on the clipboard");
    return leave_for_user(text.substr(offsets[shown]));
  };

  // The process quits (a desktop's logout sends the signal at any moment):
  // the keys stop at a character boundary and the rest of the text waits on
  // the clipboard, which the ending process hands to the clipboard manager;
  // with none, it ends with the process.
  auto quitting = [&](size_t typed) {
    finish();
    if (clipboard_keeper() == ClipboardKeeper::Nothing)
      log::info(kLog,
                "quitting during a typing: {} of {} characters typed; no clipboard manager runs to keep the other "
                "{}, so they are lost",
                typed, syms.size(), syms.size() - typed);
    else
      log::info(kLog, "quitting during a typing: {} of {} characters typed; the other {} are left on the clipboard",
                typed, syms.size(), syms.size() - typed);
    return leave_for_user(text.substr(offsets[typed]));
  };

  for (size_t i = 0; i < syms.size(); ++i) {
    if (keys_closed()) return quitting(i);
    // The user may press a modifier while a long text is typed (the
    // dictation key for the next dictation): typing pauses until it is up.
    if (!pause_for_modifiers(conn)) {
      finish();
      log::info(kLog, "a modifier key is still held; the text is left on the clipboard");
      return leave_for_user(text.substr(offsets[i]));
    }
    const uint32_t sym = syms[i];
    if (!layout.keys.count(sym)) {
      Borrow b = borrow(sym);
      if (b == Borrow::NoKeycode) {
        // Left out, the character would be lost without a word: the text
        // stops before it and the rest waits for the user.
        finish();
        log::info(kLog, "no keycode is free for a character of the text; the rest of the text is left on the clipboard");
        return leave_for_user(text.substr(offsets[i]));
      }
      if (b == Borrow::Stop) {
        // A keycode changed now could turn keys the window still has to
        // handle into this character: what is typed so far stays right.
        finish();
        log::info(kLog, "the window has not handled the keys sent to it; the rest of the text is left on the clipboard");
        return leave_for_user(text.substr(offsets[i]));
      }
    }
    const KeyPlan plan = layout.keys.at(sym);
    const Sent sent = send_to_focus(conn, *focus, plan);
    if (sent == Sent::NotSent) {
      if (keys_closed()) return quitting(i);
      finish();
      log::info(kLog, "the keys of a character could not be sent; the rest of the text is left on the clipboard");
      return leave_for_user(text.substr(offsets[i]));
    }
    if (sent == Sent::Elsewhere) {
      if (!window_exists(conn, *focus)) return window_gone();
      finish();
      log::info(kLog, "the focus left the window; the rest of the text is left on the clipboard");
      return leave_for_user(text.substr(offsets[i]));
    }
    for (BorrowedKey& k : borrowed.keys) {
      if (k.keycode != plan.keycode) continue;
      k.used = Clock::now();
      const uint32_t w = client_window();
      if (std::find(k.unconfirmed.begin(), k.unconfirmed.end(), w) == k.unconfirmed.end()) k.unconfirmed.push_back(w);
      if (ping_target == 0) k.silent = true;
    }
    if (ping_target != 0) {
      if (uint32_t token = pinger.send(ping_target)) proofs.push_back({token, i + 1});
    }
    sleep_ms(6);
  }
  // Typed only once the window has taken the last key, or when it is still
  // there to take it.
  const auto deadline = Clock::now() + kClientAnswerLimit;
  // Every key went out: a quit does not wait for the window to show it.
  while (!proofs.empty() && Clock::now() < deadline && !keys_closed()) {
    read_proofs(std::min(deadline, Clock::now() + milliseconds(100)));
    if (!proofs.empty() && !window_exists(conn, *focus)) return window_gone();
  }
  finish();
  return InsertOutcome::inserted();
}

InsertOutcome insert_x11(std::string_view text, bool typed, uint32_t target) {
  restore_focus(target);
  if (!focus_on_client_window()) {
    // Keys would reach no application, or one under the pointer that the
    // user never chose.
    log::info(kLog, "no window has the keyboard focus; the text is left on the clipboard");
    return leave_for_user(text);
  }
  // From here a quit leaves the dictation on the clipboard for the user,
  // whatever moment of the paste it comes at.
  PasteTicket ticket;
  if (!typed) ticket.open(text);
  // An earlier paste whose window has not fetched its text yet: its keys
  // still wait in that window and read the clipboard when it gets to them.
  PendingPaste pending = pending_paste(PasteFetcher{});
  PasteFetcher focused;
  if (pending != PendingPaste::None) {
    focused = focused_paste_fetcher();
    pending = pending_paste(focused);
  }
  switch (pending) {
    case PendingPaste::None: break;
    case PendingPaste::SameWindow:
      // Keys sent now would come after that paste in its window, but a new
      // clipboard would be what it pastes: this text waits for that fetch
      // (and for the window to take the text in), and once the window has
      // been quiet that long, it joins the text waiting there, both for the
      // one paste. A fetch that comes just as the wait ends leaves nothing
      // to join: the settle time is waited for then.
      if (!wait_for_pending_paste(focused, Clock::now() + kPasteFetchLimit)) {
        if (append_to_pending_paste(focused, text)) {
          log::info(kLog, "the window has not fetched the text of the paste before; this text follows it on the clipboard");
          return InsertOutcome::copied(active_window_paste_keys());
        }
        (void)wait_for_pending_paste(focused, Clock::now() + kPasteFetchLimit);
      }
      break;
    case PendingPaste::OtherWindow:
      // The clipboard must keep that paste's text: the keys carry this one.
      if (!typed) log::info(kLog, "a paste into another window has not fetched its text yet; typing the text instead");
      typed = true;
      ticket.close();
      break;
  }
  // Composed, typed letters would become other text or stay unconfirmed in
  // the input method; a paste is not composed. With another window's paste
  // still waiting on the clipboard, typing's own guard leaves the text there.
  if (typed && pending != PendingPaste::OtherWindow && typing_composed()) {
    typed = false;
    ticket.open(text);
  }
  // Typed characters change with any modifier; a paste only with one its
  // keys do not hold anyway.
  const uint8_t carried = typed ? 0 : paste_modifiers(paste_strokes(active_window_paste_keys()));
  if (!wait_for_modifiers(carried)) {
    // A paste would become another shortcut and typed letters would change
    // case: no keys at all, the user pastes once the key is up.
    log::info(kLog, "a modifier key is still held; the text is left on the clipboard");
    return leave_for_user(text);
  }
  // Another client's keyboard grab (a screen locker, a menu) would take
  // every key: none at all.
  if (keyboard_grabbed_elsewhere()) {
    log::info(kLog, "another program holds the keyboard; the text is left on the clipboard");
    return leave_for_user(text);
  }
  return typed ? type_x11(text) : paste_x11(text, ticket.id());
}

}  // namespace

bool sending_keys() { return g_sending_keys.load(); }

bool wait_for_typing_end(std::chrono::milliseconds limit) {
  auto& t = typings_under_way();
  std::unique_lock lock(t.mu);
  return t.ended.wait_for(lock, limit, [&] { return t.count == 0; });
}

InsertOutcome insert_text(std::string_view text, bool typed, uint32_t target_window) {
  return is_wayland() ? insert_wayland(text, typed) : insert_x11(text, typed, target_window);
}

}  // namespace fenro::linux
