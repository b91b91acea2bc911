#include "app/linux/insertion/insert_wayland.h"
#include "app/linux/insertion/insert_internal.h"

#include "app/linux/insertion/clipboard.h"
#include "app/linux/insertion/focused_process.h"
#include "app/linux/desktop_session.h"
#include "app/linux/insertion/remote_desktop.h"
#include "app/linux/insertion/wayland_clipboard.h"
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

// How long a paste waits for the compositor's first word on the focused
// window, where it is asked (the program's first paste, just after start).
constexpr std::chrono::milliseconds kFocusedProcessLimit{1000};

// The paste keys through the portal: the modifiers down, the key down and
// up, the modifiers up once the window has fetched the text (or after
// kControlHoldLimit). The modifiers go up even when the key could not be
// sent. The first error, if any; `late_release` tells whether the desktop
// passed the key's release on late.
std::optional<PortalError> send_paste_keys(const RemoteDesktopSession& session, PasteKeys keys,
                                           const ContentRequests& mark, const PasteFetcher& fetcher, bool* late_release) {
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
    error = send_keycodes(session, key, nullptr, late_release);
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

// Presses and releases each key in turn, as taps of send_keycodes. False at
// the first error, with `typed_bytes` the length of the characters whose
// press went out; `late_release` set when the portal answered a release more
// than kLateRelease after its press (the window may have repeated the key).
bool type_plain_keys(const RemoteDesktopSession& session, const PlainKeys& keys, size_t* typed_bytes,
                     bool* late_release) {
  for (size_t i = 0; i < keys.codes.size(); ++i) {
    const KeyStroke tap[] = {{keys.codes[i], false}, {keys.codes[i], true}};
    size_t accepted = 0;
    const bool failed = send_keycodes(session, tap, &accepted, late_release).has_value();
    if (accepted > 0) *typed_bytes = keys.ends[i];
    if (failed) return false;
  }
  return true;
}

// A paste of the program's whose keys went out but whose window has not
// fetched its text yet: that window reads whatever the clipboard holds
// when it gets to the keys. Wayland's clipboard where the program serves it
// through data control, else X's through Xwayland, where every Wayland
// window's read comes through the compositor's bridge.
bool paste_waiting(const PasteFetcher& focused) {
  if (auto wl = WaylandClipboard::get()) return wl->paste_waiting();
  // X's clipboard serves a paste still waiting in another window its own
  // text: only one waiting in this window stands in the way.
  return pending_paste(focused) == PendingPaste::SameWindow;
}

bool wait_while_paste_waits(const PasteFetcher& focused, Clock::time_point deadline) {
  if (auto wl = WaylandClipboard::get()) return wl->wait_while_paste_waits(deadline);
  return wait_for_pending_paste(focused, deadline);
}

bool join_waiting_paste(const PasteFetcher& focused, std::string_view text) {
  if (auto wl = WaylandClipboard::get()) return wl->join_waiting_paste(text);
  return append_to_pending_paste(focused, text);
}

// Leaves the text on the clipboard for the user: after the text of a paste
// that still waits, since its window would paste this one in its place.
InsertOutcome leave_on_clipboard(std::string_view text, PasteKeys keys) {
  const PasteFetcher focused = wayland_paste_fetcher();
  if (paste_waiting(focused) && join_waiting_paste(focused, text)) return InsertOutcome::copied(keys);
  if (auto e = set_clipboard_text(text)) return InsertOutcome::failed(*e);
  // The key the notice names reads the primary selection in some windows.
  if (keys == PasteKeys::ShiftInsert) {
    if (auto e = set_primary_text(text)) log::info(kLog, "the primary selection cannot be set: {}", *e);
  }
  return InsertOutcome::copied(keys);
}

// The record of a paste on Wayland's own clipboard from the moment its
// text is there until its keys go out; one whose keys never went out (the
// text left for the user) ends with the insertion.
class WaylandPasteRecord {
 public:
  WaylandPasteRecord() = default;
  ~WaylandPasteRecord() {
    if (wl_) wl_->close_paste(id_);
  }
  WaylandPasteRecord(const WaylandPasteRecord&) = delete;
  WaylandPasteRecord& operator=(const WaylandPasteRecord&) = delete;
  void open(std::shared_ptr<WaylandClipboard> wl, std::string_view text, const SavedSelection& clipboard,
            const SavedSelection* primary) {
    wl_ = std::move(wl);
    id_ = wl_->open_paste(text, clipboard, primary);
  }
  uint64_t keys_going(const PasteFetcher& window) {
    id_ = wl_->paste_keys_going(id_, window);
    return id_;
  }

 private:
  std::shared_ptr<WaylandClipboard> wl_;
  uint64_t id_ = 0;
};

// Whether the portal refused keys already, without asking it again.
bool keys_refused() {
  const TypingPermission p = typing_permission();
  return p == TypingPermission::Denied || p == TypingPermission::Unavailable;
}

bool keys_allowed() { return !keys_refused() && ensure_remote_desktop(); }

}  // namespace

InsertOutcome insert_wayland(std::string_view text, bool typed) {
  const PasteKeys keys = wayland_paste_keys(wayland_paste_fetcher());
  // Shift+Insert reads the primary selection in some windows: the text goes
  // there too, and what it held comes back after the paste.
  const bool primary_too = keys == PasteKeys::ShiftInsert;
  // With no key to send, the text is only put on the clipboard: what the
  // user copied is not saved, since no paste follows to put it back.
  if (keys_refused()) return leave_on_clipboard(text, keys);
  std::optional<SavedSelection> saved;
  SavedSelection saved_primary;
  const auto unsaved = [](const SavedSelection& s) {
    return s.state == SavedSelection::State::NotSaved || s.state == SavedSelection::State::Unreadable;
  };
  auto save_both = [&] {
    saved = save_selection(Selection::Clipboard);
    saved_primary = {};
    if (!primary_too || unsaved(*saved)) return;
    saved_primary = save_selection(Selection::Primary);
    // A selection made somewhere, replaced by the next one the user makes:
    // one that cannot be read whole stops no paste, it is only not put back.
    if (unsaved(saved_primary)) {
      log::info(kLog, "the primary selection cannot be saved whole; it keeps the pasted text");
      saved_primary = {};
    }
  };
  // Through X's clipboard the paste has its record from here on, so that a
  // quit at any moment leaves the dictation for the user, or puts the user's
  // copy back once the window fetched the text.
  auto wl = WaylandClipboard::get();
  // On Wayland's own clipboard the window's read is told from a clipboard
  // manager's by the focused window's process, where the compositor names
  // it: asked from the first paste on, while this one saves and offers.
  if (wl) follow_focused_process();
  PasteTicket ticket;
  if (!typed && !wl) ticket.open(text);
  if (!typed) {
    // Where an earlier paste's text still waits on the clipboard for this
    // window, what that paste replaced is the user's clipboard, and it is
    // saved only once this text has waited for that paste: a save now would
    // take it over from that paste, which keeps it if this text joins it, or
    // puts it back once its window fetched. So it stays with a Wayland
    // window's paste that this one goes beside.
    const PasteFetcher focused = wayland_paste_fetcher();
    if (!paste_waiting(focused) && (wl || !can_paste_beside(Selection::Clipboard, focused))) save_both();
    // A paste would lose what the user copied: type through the portal
    // instead, where it may.
    if (saved && unsaved(*saved)) typed = true;
  }
  std::string_view rest = text;
  if (typed && keys_allowed()) {
    const PlainKeys plain = plain_keys(text);
    auto& slot = remote_desktop_slot();
    std::lock_guard lock(slot.mu);
    if (slot.session && plain.bytes < text.size()) {
      // A paste right after typed keys would let its Control reach the
      // window before keys the input method still holds, turning them
      // into shortcuts: the whole text is pasted instead.
      log::info(kLog, "a character needs a modifier or is not on the keyboard layout; the text is pasted");
    } else if (slot.session) {
      size_t typed_bytes = 0;
      bool late = false;
      const bool typed_all = type_plain_keys(*slot.session, plain, &typed_bytes, &late);
      if (late) {
        log::warn(kLog, "the desktop passed a typed key's release on late; the window may have repeated it");
        if (typed_all) return InsertOutcome::may_repeat(std::string(kTextMayRepeatText));
      }
      if (typed_all) return InsertOutcome::inserted();
      // What reached the application already must not come again with the
      // paste that follows.
      rest = text.substr(typed_bytes);
    }
  }
  // What the keys did not type is pasted: the record carries that part only.
  if (!wl && typed) ticket.open(rest);
  // An earlier paste's keys still wait in a window that will read the
  // clipboard when it gets to them: keys sent now would follow them there
  // and paste this text twice, the earlier one never. This text waits for
  // that fetch, and once the window has been quiet that long, it joins the
  // text waiting there, both for the one paste. Which window has the focus
  // is not known under Wayland, so a text meant for another one waits too.
  const PasteFetcher focused = wayland_paste_fetcher();
  const bool waited = paste_waiting(focused);
  if (waited && !wait_while_paste_waits(focused, Clock::now() + kPasteFetchLimit)) {
    if (join_waiting_paste(focused, rest)) {
      log::info(kLog, "the window has not fetched the text of the paste before; this text follows it on the clipboard");
      return InsertOutcome::copied(keys);
    }
    // Through X's clipboard, a fetch that came just as the wait ended
    // leaves nothing to join: the window takes that text in first.
    if (!WaylandClipboard::get()) (void)wait_while_paste_waits(focused, Clock::now() + kPasteFetchLimit);
  }
  const PasteFetcher fetcher = wayland_paste_fetcher();
  // Which reader is a Wayland window's is told by the processes the
  // compositor named, the focused one among them: its first word is
  // waited for.
  if (wl && fetcher.clients.empty() && fetcher.windows.empty())
    (void)focused_process(Clock::now() + kFocusedProcessLimit);
  // Into an X window while a Wayland window's paste still waits on X's
  // clipboard: this text is served to its window alone, and the user's
  // clipboard stays with that paste (not where the portal refused keys: a
  // text only left for the user must be on the clipboard itself).
  const bool beside = !wl && !waited && !keys_refused() &&
                      offer_paste_beside(ticket.id(), Selection::Clipboard, rest, fetcher);
  const bool beside_primary =
      beside && primary_too && offer_paste_beside(ticket.id(), Selection::Primary, rest, fetcher);
  if (beside) {
    saved = SavedSelection{};
    if (primary_too && !beside_primary) {
      saved_primary = save_selection(Selection::Primary);
      if (unsaved(saved_primary)) {
        log::info(kLog, "the primary selection cannot be saved whole; it keeps the pasted text");
        saved_primary = {};
      }
    }
  } else if (!saved || waited) {
    // While a paste's text is the clipboard, what that paste replaced is the
    // user's clipboard, never its text: saved again once the paste that
    // waited is over (X's clipboard, under Wayland without data control,
    // then hands on what that paste replaced, or offers it again already).
    save_both();
  }
  // Not saved, the user's clipboard would be lost to a paste; but where no
  // paste can follow (the portal gives no keys), the text only goes there.
  if (unsaved(*saved) && !keys_allowed()) return leave_on_clipboard(rest, keys);
  if (saved->state == SavedSelection::State::Unreadable) {
    log::info(kLog, "the program holding the clipboard does not hand over its content; the text is not pasted");
    return InsertOutcome::failed(std::string(kClipboardUnreadableText));
  }
  if (saved->state == SavedSelection::State::NotSaved) {
    log::info(kLog, "the clipboard cannot be saved whole; the text is not pasted");
    return InsertOutcome::failed(std::string(kClipboardTooLargeText));
  }
  // Through Wayland's own clipboard the paste has its record once its text
  // is there: a quit before its keys leaves the text for the user.
  WaylandPasteRecord record;
  if (wl) {
    if (auto e = set_clipboard_text(rest)) return InsertOutcome::failed(*e);
    if (primary_too) {
      if (auto e = set_primary_text(rest)) log::info(kLog, "the primary selection cannot be set: {}", *e);
    }
    record.open(wl, rest, *saved, primary_too ? &saved_primary : nullptr);
  } else {
    if (!beside) {
      if (auto e = offer_paste(ticket.id(), Selection::Clipboard, rest, *saved)) return InsertOutcome::failed(*e);
    }
    if (primary_too && !beside_primary) {
      if (auto e = offer_paste(ticket.id(), Selection::Primary, rest, saved_primary))
        log::info(kLog, "the primary selection cannot be set: {}", *e);
    }
  }
  // A text served beside another paste's is on no clipboard for the user: it
  // is left there when its keys cannot go (its record ended first, or the
  // text would join itself).
  const auto not_sent = [&] {
    if (!beside) return InsertOutcome::copied(keys);
    ticket.close();
    return leave_on_clipboard(rest, keys);
  };
  if (!keys_allowed()) return not_sent();
  // A Wayland window pastes the compositor's copy: without it yet, the keys
  // would paste what the clipboard held before. The compositor's reads for
  // that copy come before the mark, and so never count as the paste.
  if (!beside) (void)wait_for_bridge_copy(fetcher, Clock::now() + kBridgeCopyLimit);
  if (primary_too && !beside_primary)
    (void)wait_for_bridge_copy(fetcher, Clock::now() + kBridgeCopyLimit, Selection::Primary);
  ContentRequests mark;
  bool late = false;
  bool sent = false;
  {
    auto& slot = remote_desktop_slot();
    std::lock_guard lock(slot.mu);
    if (slot.session) {
      if (wl)
        mark.clipboard = record.keys_going(fetcher);
      else {
        mark = content_requests_answered();
        paste_keys_going(ticket.id(), fetcher, mark);
      }
      if (auto e = send_paste_keys(*slot.session, keys, mark, fetcher, &late)) {
        log::warn(kLog, "RemoteDesktop portal: keys not sent: {}", e->text);
        slot.session.reset();
        set_typing_permission(TypingPermission::NotAsked);  // session lock held: the documented order
      } else {
        sent = true;
      }
    }
  }
  // The clipboard is left for the user with the session's lock let go.
  if (!sent) return not_sent();
  int x11_fetches = 0;
  const InsertOutcome out =
      wl ? finish_paste(rest, keys, mark, fetcher, Clock::now(), *saved, primary_too ? &saved_primary : nullptr)
         : finish_x11_paste(ticket.id(), keys, fetcher, Clock::now(), &x11_fetches);
  if (out.kind != InsertOutcome::Kind::Inserted) return out;
  // A key whose release the desktop passed on late repeats in the window
  // under the held modifiers, each repeat pasting again. A toolkit may paste
  // the repeats from what it read once, so the late release alone tells.
  if (late) {
    log::warn(kLog, "the desktop passed the paste key's release on late; the window may have pasted more than once");
    return InsertOutcome::may_repeat(std::string(kTextMayRepeatText));
  }
  // A Wayland window reads X's clipboard through the compositor, which
  // fetches the text anew for each of its pastes. An X window may ask for a
  // text more than once for one paste (in several forms), so its reads
  // tell nothing.
  const bool through_bridge = fetcher.bridge != 0 && fetcher.clients.empty() && fetcher.windows.empty();
  if (const int n = wl ? wl->fetches(mark.clipboard) : through_bridge ? x11_fetches : 0; n > 1) {
    log::warn(kLog, "the window fetched the pasted text {} times; it may hold the text more than once", n);
    return InsertOutcome::may_repeat(std::string(kTextMayRepeatText));
  }
  return out;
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
