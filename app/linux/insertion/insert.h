// Text insertion: puts a dictated text into the focused application, by a
// paste (clipboard + Ctrl+V, Ctrl+Shift+V for terminals, Shift+Insert with the
// primary selection for the xterm family, Emacs and gvim) or by typing keys, through XTEST
// under X11 and through the RemoteDesktop portal under Wayland.
// Also the typing permission and the RemoteDesktop session slot that the
// settings page and the allow_typing command share with it.
//
// Locks: the session slot's lock is taken before the typing-permission lock;
// the clipboard's lock (app/linux/clipboard.h) is never held with either.
#pragma once

#include "app/linux/insertion/remote_desktop.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace fenro::linux {

// ---- typing permission and the RemoteDesktop session ----

enum class TypingPermission : uint8_t {
  NotNeeded = 0,    // X11: keys go through XTEST
  NotAsked = 1,     // Wayland, no session yet and no restore token stored
  Allowed = 2,      // Wayland, the portal granted a session
  Denied = 3,       // Wayland, the portal's request was refused or cancelled
  Unavailable = 4,  // Wayland, the portal is missing or failing
};

// "not-needed", "not-asked", "allowed", "denied", "unavailable".
std::string_view typing_permission_text(TypingPermission p);

// NotNeeded outside Wayland; otherwise the stored value, a stored NotAsked
// reading as Allowed while the restore token file exists. Any thread.
TypingPermission typing_permission();

// Stores a permission (never NotNeeded). Takes the permission lock: callers
// holding the session slot's lock may call it, never the other way round.
void set_typing_permission(TypingPermission p);

// The open RemoteDesktop session, if any. Its lock is held for the whole of
// each portal operation so that they never overlap.
struct RemoteDesktopSlot {
  std::mutex mu;
  std::optional<RemoteDesktopSession> session;
};
RemoteDesktopSlot& remote_desktop_slot();

// True when keys can be sent: outside Wayland at once; under Wayland when a
// session is open or was just opened (blocking, possibly while the portal's
// permission dialog is shown, within the portal deadlines). A failure is
// logged and recorded in the permission (denied after a refusal, which also
// deletes the token file; not-asked when the portal did not answer in time, so
// that the next insertion asks again; unavailable otherwise). Any ordinary
// thread.
bool ensure_remote_desktop();

// ---- insertion ----

// True while insert_text sends XTEST keys; read by the X11 key reader so that
// the program's own keys never count as the dictation key.
bool sending_keys();

// For the end of the process, once release_held_keys has run: waits until
// every typing under way has stopped (at its next character) and left the
// text it had not typed on the clipboard, at most `limit`. True when none is
// left under way. Any thread.
bool wait_for_typing_end(std::chrono::milliseconds limit);

// The keys a paste sends to a window.
enum class PasteKeys : uint8_t {
  CtrlV,        // ordinary windows
  CtrlShiftV,   // terminals: their Ctrl+V belongs to the program inside
  ShiftInsert,  // the xterm family, Emacs and gvim, and under Wayland every native
                // window (which cannot be told apart), with the text as the primary
                // selection too
};

// The keys' name as the user reads it: "Ctrl+V", "Ctrl+Shift+V", "Shift+Insert".
std::string_view paste_keys_name(PasteKeys keys);

struct InsertOutcome {
  enum class Kind {
    Inserted,   // typed, or the paste keys were sent and the window fetched the text
    MayRepeat,  // as Inserted, but the window may hold the text more than once; `error` says why
    Copied,     // on the clipboard, for the user to paste with `keys`
    Error,      // not put in (writing the clipboard failed, the user's clipboard could
                // not be saved, another program took it before the window fetched
                // the text); `error` holds why
  };
  Kind kind = Kind::Inserted;
  // Error: why nothing was put in. MayRepeat: why the text may be there more
  // than once.
  std::string error;
  // Copied: the keys that paste it in the focused window (the text is set
  // where those keys read it).
  PasteKeys keys = PasteKeys::CtrlV;

  static InsertOutcome inserted() { return {Kind::Inserted, {}}; }
  static InsertOutcome copied(PasteKeys keys = PasteKeys::CtrlV) { return {Kind::Copied, {}, keys}; }
  static InsertOutcome may_repeat(std::string why) { return {Kind::MayRepeat, std::move(why)}; }
  static InsertOutcome failed(std::string e) { return {Kind::Error, std::move(e)}; }
};

// Puts `text` into the focused application. `typed` selects typing (the
// "type" insert method) over pasting; `target_window` is the X11 window that
// was active when the dictation started (0 = none). Blocks the calling thread
// for the whole insertion (a paste whose keys were sent takes at least
// 350 ms, and up to kPasteFetchLimit while the window has not fetched the
// text). Meant for one caller at a time (the finisher thread). The text is
// never lost: when no keys can be sent, or the window did not fetch it in
// time, it stays on the clipboard (Copied). The clipboard that a paste
// replaced comes back whole (every target) once the window fetched the text;
// one too large to save (kSavedSelectionLimit) is never replaced: the text is
// typed instead under X11, and under Wayland, where typing needs the portal,
// the call fails with kClipboardTooLargeText when the portal cannot type it.
// Under X11 that is also the case when a modifier key is still held 800 ms
// into the insertion: keys sent then would combine with it. The dictation key
// held down for the next dictation is the exception: keys it cannot change
// (Ctrl+V under a held right Ctrl) go at once, others wait for its release,
// for as long as a dictation can last. Typed text is exactly the text,
// whatever the active layout group and Caps Lock, and goes only to the window
// that had the focus when the typing began: when the focus leaves it, or when
// the window has not shown within 5 s that it handled the keys sent with a
// borrowed keycode that must change, typing stops there and the rest of the
// text is left on the clipboard (Copied); so it does at a character that no
// keycode can carry, and when the window goes away, from the first
// character it had not shown it took (a ping after each character). With no
// application window focused (the focus nowhere, on the root or on the
// window manager's own window) no key goes out: Copied. Under X11 nothing
// changes the clipboard under an earlier paste whose window has not fetched
// its text yet (its keys still wait there): an insertion into that window
// waits for the fetch (kPasteFetchLimit at most, then its text joins the
// waiting one on the clipboard: Copied), a paste into another window is
// typed instead, and a text left for the user joins the waiting one only
// when that waits in the window the user is told to paste into (a paste
// waiting elsewhere is served its own text there whatever the clipboard
// holds for others). A quit during a paste leaves the dictation on the
// clipboard while its window has not fetched it, and puts the user's
// clipboard back once it has (settle_pastes_at_quit, clipboard.h).
// Under X11 typing becomes a paste while an input method engine composes
// typed keys (input_method.h), and no key goes out at all while another
// client holds the keyboard, a screen locker for one (keyboard_grab.h): the
// text not sent is left on the clipboard (Copied). So it is when the
// process quits during a typing (release_held_keys): the typing stops at its
// next character, and the end of the process waits for it
// (wait_for_typing_end) before the clipboard goes to the clipboard manager.
// Under Wayland the paste keys are those of the focused Xwayland window's
// class, and Shift+Insert for a native Wayland window (its primary selection
// set and put back as well). The paste counts as fetched only on a read by
// the focused X window's process (any X connection of it), or, for a Wayland window, on the
// compositor's second read of the text (its first is its own copy, made at
// once for every new content); the paste's modifiers stay down until then
// (at most a second), and the old content comes back a second after that
// fetch at the earliest (350 ms after one by an X window). Typing there sends
// only the keys the layout gives with
// no modifier; a text with a character that needs more is pasted whole.
// Under Wayland a paste whose
// window has not fetched its text holds the clipboard as under X11, but for
// whatever window has the focus (which Wayland does not tell): the next
// insertion waits for that fetch (kPasteFetchLimit at most), then its text
// joins the waiting one (Copied). Where the portal gives no keys the text is
// only put on the clipboard (Copied), the user's clipboard not saved; a
// clipboard whose program does not answer fails a paste with
// kClipboardUnreadableText, one too large with kClipboardTooLargeText. A text
// whose key the portal passed on late, or whose paste was fetched more than
// once, went in but may be there more than once: MayRepeat with
// kTextMayRepeatText (the clipboard is handled as for Inserted).
InsertOutcome insert_text(std::string_view text, bool typed, uint32_t target_window);

// How long a paste waits for the window to fetch the text before it leaves
// the text on the clipboard (Copied) instead of putting the old content back
// under a paste still to come.
inline constexpr std::chrono::milliseconds kPasteFetchLimit{3000};

// Why a paste under Wayland was not made: the clipboard's content was too
// large to be saved and put back, and the portal could not type the text.
inline constexpr std::string_view kClipboardTooLargeText =
    "the clipboard holds more than a paste can save and put back";
// Why a paste whose window had not fetched the text is no insertion: another
// program took the clipboard meanwhile, so the window, when it gets to the
// keys, pastes that program's content; the dictation is kept only as the
// last one.
inline constexpr std::string_view kClipboardTakenText =
    "another program took the clipboard before the window fetched the text";
// Why a paste under Wayland was not made: the program holding the clipboard
// did not hand over its content, so it could not be saved to be put back,
// and the portal could not type the text.
inline constexpr std::string_view kClipboardUnreadableText =
    "the program holding the clipboard does not hand over its content, so it cannot be saved and put back";
// Why an insertion under Wayland went in but its window may hold the text
// more than once (MayRepeat): the portal passed a key's release on late (the
// window repeats a key held past its repeat delay), or the window fetched
// the pasted text more than once. No clean delivery may hide that.
inline constexpr std::string_view kTextMayRepeatText =
    "a key reached the window late, so it may hold the text more than once";

// The window classes taken for terminal emulators (they paste on
// Ctrl+Shift+V, except the Shift+Insert family below).
inline constexpr std::array<std::string_view, 33> kTerminalClasses = {
    "alacritty",  "cool-retro-term", "deepin-terminal", "eterm",     "foot",
    "gnome-terminal", "gnome-terminal-server", "guake", "kgx",       "kitty",
    "konsole",    "lxterminal",  "mate-terminal",  "org.gnome.console", "org.gnome.ptyxis",
    "org.gnome.terminal", "pterm", "ptyxis",        "qterminal",     "sakura",
    "st-256color", "terminator", "terminology",    "termit",        "tilda",
    "tilix",      "urxvt",       "uxterm",         "wezterm",       "xfce4-terminal",
    "xterm",      "yakuake",     "zutty"};

// The windows whose only default key that pastes is Shift+Insert: the text
// goes to both selections, since some read the PRIMARY selection on it and
// others the clipboard. The terminals among those above (xterm, urxvt and
// Eterm read PRIMARY; pterm and termit a selection of their settings), and
// two editors whose Ctrl+V is a command of their own: Emacs (it scrolls a
// screen; Shift+Insert yanks the clipboard) and gvim (in insert mode it
// inserts the next key literally; Shift+Insert puts PRIMARY in).
inline constexpr std::array<std::string_view, 8> kShiftInsertClasses = {
    "emacs", "eterm", "gvim", "pterm", "termit", "urxvt", "uxterm", "xterm"};

// Whether a WM_CLASS property value (instance NUL class NUL) names a
// terminal: decoded leniently, NULs as blanks, lower-cased, split at white
// space, one word in the list.
bool is_terminal_class(std::string_view wm_class);

// The paste keys for a window of this WM_CLASS value (read as for
// is_terminal_class; a word of the Shift+Insert family wins).
PasteKeys paste_keys_for_class(std::string_view wm_class);

// Keysym typed under X11 for a character: Tab, Return for a line feed,
// Latin-1 printable characters as themselves, else code point + 0x1000000.
uint32_t x11_keysym(char32_t ch);

namespace detail {
// Empties the session slot and sets the permission back to not-asked, for
// test programs that run several cases in one process.
void reset_typing_state_for_tests();
}  // namespace detail

}  // namespace fenro::linux
