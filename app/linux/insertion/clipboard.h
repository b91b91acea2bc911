// The process's one clipboard: the regular X11 CLIPBOARD selection, and the
// PRIMARY selection for the terminals that paste only that one from the
// keyboard. Under Wayland the regular clipboard is Wayland's own wherever the
// compositor offers data control (wayland_clipboard.h: every call below on
// the regular clipboard goes there), else the X one served through Xwayland
// when DISPLAY is set.
//
// The clipboard object is made on the first read or write that manages to
// connect and then lives for the rest of the process, so that what the
// program put on the clipboard stays pasteable after the call returns. It
// owns a thread ("fenro-clipboard") with its own X connection that answers
// other programs' requests (TARGETS, UTF8_STRING, TEXT, STRING for a text;
// every target of a saved selection put back; data larger than one request
// goes out incrementally through INCR). It counts the requests for content it
// answered, so that a paste can tell when its window has fetched the text,
// and keeps each paste's record (paste_record.h).
//
// Both calls may be made from any thread; they take the clipboard slot's lock
// for the whole read or write, and that lock is never held together with
// another lock of text insertion.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fenro::linux {

// The clipboard layer's error texts.
inline constexpr std::string_view kClipboardContentNotAvailable =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";
inline constexpr std::string_view kClipboardOccupied =
    "The native clipboard is not accessible due to being held by another party.";
inline constexpr std::string_view kClipboardConversionFailure =
    "The image or the text that was about the be transferred to/from the clipboard could not be "
    "converted to the appropriate format.";
inline constexpr std::string_view kClipboardNotSupported =
    "The selected clipboard is not supported with the current system configuration.";
// "Unknown error while interacting with the clipboard: {}"
std::string clipboard_unknown_error(std::string_view detail);

// The text on the regular clipboard (not the primary selection). None when
// the clipboard object cannot be made, the clipboard holds no text or its
// owner does not answer within a second.
std::optional<std::string> clipboard_text();

// Puts `text` on the regular clipboard. None on success, else the error text.
// A failure to make the clipboard object leaves the slot empty, so the next
// call tries again. Without any X display and without data control (Wayland
// without Xwayland, on a compositor that does not offer it) the error is
// kClipboardNotSupported.
std::optional<std::string> set_clipboard_text(std::string_view text);

// The text of the PRIMARY selection, and a write of it; as the two above.
std::optional<std::string> primary_text();
std::optional<std::string> set_primary_text(std::string_view text);

// The two selections the clipboard object serves.
enum class Selection : uint8_t { Clipboard = 0, Primary = 1 };

// Everything a selection's owner offered (every target with its type, format
// and bytes), as saved before a paste replaces it. Opaque: only
// restore_selection reads it.
struct SelectionContent;

// The bound on what a save reads, all targets together. A selection larger
// than that is not saved, and must then not be replaced.
inline constexpr size_t kSavedSelectionLimit = size_t(64) << 20;

struct SavedSelection {
  enum class State : uint8_t {
    Empty,     // no owner, or nothing it offered could be read: nothing to put back
    Saved,     // `content` holds every target that the owner could deliver
    NotSaved,  // larger than the bound, or an answer that is not what was asked for
    // The owner gave no answer in time, to the first request or midway (on
    // Wayland's data control a source that stopped cannot be told from a
    // slow one otherwise): no size is known, nothing whole could be read
    Unreadable,
  };
  State state = State::Empty;
  std::shared_ptr<const SelectionContent> content;
};

// Reads every target the selection's owner offers (its TARGETS list; the
// text targets of owners that have none), each conversion waiting at most a
// second. Targets the owner refuses are left out: they could not be pasted
// either.
SavedSelection save_selection(Selection sel, size_t limit = kSavedSelectionLimit);

// Offers a saved content again, every target byte for byte, as the
// selection's owner. None on success, else the error text as for
// set_clipboard_text.
std::optional<std::string> restore_selection(Selection sel, std::shared_ptr<const SelectionContent> content);

// How many requests for content (not for the list of targets) the program
// has answered as the owner of each selection since it started.
struct ContentRequests {
  uint64_t clipboard = 0;
  uint64_t primary = 0;
};
ContentRequests content_requests_answered();

// The X client a paste is meant for: the one that owns the focused window.
// A clipboard manager reads every new content the moment it appears; it is
// answered like anybody, but only a request from the focused window's
// client is the paste. A request is taken as that client's when its
// requestor window carries the client's part of the resource IDs (the bits
// outside the server's resource-ID mask, the same for every window a client
// makes) or lies in the focused window's tree (a window embedded from
// another program). Empty (no focused window known, or requests that reach
// the program through a bridge, as under Wayland): every request counts.
//
// Under Wayland the compositor's X client (the Xwayland window manager) is
// the `bridge` to Wayland's clipboard: it copies each new content for itself
// at once (its list of targets, the content, at times the content once more
// before the list), and reads it again for each paste into a Wayland window.
// Its reads count only while no X window has the focus (an X window pastes
// for itself), and only those after its copy (the caller's mark).
struct PasteFetcher {
  uint32_t id_mask = 0;           // the bits of an ID that a client numbers its resources with
  std::vector<uint32_t> clients;  // the client parts of the focused windows' IDs, and of
                                  // every other X client of their processes
  std::vector<uint32_t> windows;  // the focused windows and every window below them
  uint32_t bridge = 0;            // the client part of the compositor's X client; 0 = none
  // How long after the fetch the old content may come back at the earliest:
  // the fetch only starts the transfer, and a reader that sees the
  // clipboard change before it has taken the data in may drop it and read
  // the clipboard anew. A Wayland window does, and takes longer, reading
  // from a pipe that the compositor fills from its own fetch.
  std::chrono::milliseconds settle{350};

  bool any() const { return clients.empty() && windows.empty() && bridge == 0; }
  bool matches(uint32_t requestor) const;
  bool is_bridge(uint32_t requestor) const;
};

// The fetcher of the window that has the keyboard focus now: the active
// window (_NET_ACTIVE_WINDOW) and the X input focus, and their trees, and
// every X client of the processes those windows belong to, as the X server
// tells them (a program may ask for the clipboard on a connection of its
// own other than its window's; one it opens after this call is not known).
// Empty without an X server or a focused window.
PasteFetcher focused_paste_fetcher();

// Under Wayland: the focused X window's fetcher, when an Xwayland window has
// the focus, with the compositor's X client as the bridge (found as the
// window manager, through _NET_SUPPORTING_WM_CHECK). Without a window
// manager there is no bridge, and without a focused X window then every
// request counts.
PasteFetcher wayland_paste_fetcher();

// Waits until the compositor's bridge has copied the regular clipboard's
// content (or, with `sel`, the primary selection's; read its list of
// targets, then the content: the copy Wayland windows paste from), or until
// `deadline`; false at once when `fetcher` names no bridge; true at once
// where the selection is Wayland's own.
bool wait_for_bridge_copy(const PasteFetcher& fetcher, std::chrono::steady_clock::time_point deadline,
                          Selection sel = Selection::Clipboard);

// Waits until the regular clipboard (or, with `primary_too`, the primary
// selection) has answered a content request from `fetcher` after `after`, or
// until `deadline`; true when it has. Does not hold the clipboard's lock
// while it waits, so other reads and writes go on meanwhile.
bool wait_for_content_request(const ContentRequests& after, bool primary_too, const PasteFetcher& fetcher,
                              std::chrono::steady_clock::time_point deadline);

// For a paste on Wayland's own clipboard (data control) whose window had
// not fetched the text when the insertion gave up waiting: the paste's record
// (its identity `after.clipboard`) waits for that fetch while its text `text`
// is still the clipboard, and then puts back what it replaced on each
// selection, over its text only, so that a window that pastes late still
// gets the dictation and the user still gets the clipboard back. (X's
// clipboard keeps the same in the paste's record: `end_paste`.)
void restore_after_late_fetch(const ContentRequests& after, std::string_view text);

// ---- the pastes of X11 insertion, one record each (paste_record.h) ----
//
// A paste's record is opened (`open_paste`) when insertion decides to paste,
// before the clipboard is taken, so that a quit at any moment after knows
// the dictation; `offer_paste` puts the text on a selection in place of the
// user's saved content; `paste_keys_going` names the window its keys go to
// (its requests, from then on, are the paste's fetch); `wait_for_paste_fetch`
// waits for that fetch; `end_paste` puts the user's content back after it, or
// leaves the record waiting for a late fetch; `close_paste` ends a record
// that did not paste (a no-op on one left waiting).
//
// Until its window fetched it, a paste's text is what that window gets from
// the selection, whatever the program offers others there since.

// Its identity; 0 without a clipboard object (every call below then does
// nothing).
uint64_t open_paste(std::string_view text);
// Offers `text` on `sel` for the paste; None on success, else the error
// text as for set_clipboard_text.
std::optional<std::string> offer_paste(uint64_t paste, Selection sel, std::string_view text, SavedSelection saved);
// Under Wayland, a paste into an X window while the selection offers the
// text of a paste still waiting in a Wayland window, which reads through the
// compositor's bridge: taking the selection anew would have the bridge copy
// the new text, and that window paste it in place of its own. The text is
// served to the paste's window alone instead (from its keys on), the
// selection keeps offering the other one, and the user's content comes back
// after that one's fetch. `can_paste_beside` tells whether it would go so
// (nothing saved then); `offer_paste_beside` offers it, false when no such
// paste waits any more (the caller then saves and offers as usual).
bool can_paste_beside(Selection sel, const PasteFetcher& window);
bool offer_paste_beside(uint64_t paste, Selection sel, std::string_view text, const PasteFetcher& window);
void paste_keys_going(uint64_t paste, const PasteFetcher& window, const ContentRequests& mark);
// When the window fetched the text; none when it had not by `deadline`.
std::optional<std::chrono::steady_clock::time_point> wait_for_paste_fetch(
    uint64_t paste, std::chrono::steady_clock::time_point deadline);
enum class PasteEnd : uint8_t {
  Restored,     // what the paste replaced is back (or there was nothing to put back)
  NotRestored,  // the selection offers something else now: left as it is
  Waiting,      // not fetched; the text stays offered, the user's content comes back after a late fetch
  Gone,         // the quit, or another program taking the selection, ended the paste first
};
// After the fetch (`fetched`): the user's content back over the paste's
// text, and `fetches` (when given) how many times the window had read it.
// Without it: the record waits for the late fetch while its text is still
// offered.
PasteEnd end_paste(uint64_t paste, bool fetched, int* fetches = nullptr);
void close_paste(uint64_t paste);

// What keeps X's clipboard once the program that holds it has ended (X
// drops a selection with its owner).
enum class ClipboardKeeper : uint8_t {
  Nothing,     // it ends with the program
  Manager,     // a clipboard manager, which takes it over at the hand-over
  Compositor,  // under Xwayland, the compositor, whose bridge copies each new
               // content into Wayland's clipboard
};

// At the end of the process, before the clipboard is handed to `keeper`: a
// paste whose window fetched its text puts the user's content back now; one
// whose window has not (or that had not yet taken the clipboard) leaves its
// text on the clipboard for the user. With nothing to keep it, a window that
// got its paste keys may still fetch it while the program runs: this waits
// for that, at most `limit`; the log then says the dictation no window took
// is lost. Takes no lock an insertion may hold for long.
void settle_pastes_at_quit(ClipboardKeeper keeper, std::chrono::milliseconds limit);

// At the end of the process under Xwayland: waits until the compositor's
// bridge has copied what the program offers on X's clipboard (its list of
// targets, then its content, whenever that came), or until `deadline`; true
// when it has, or when nothing is offered there. Takes no lock an insertion
// may hold for long.
bool wait_for_bridge_copy_at_quit(std::chrono::steady_clock::time_point deadline);

// A paste left waiting still has its paste keys queued in its window, which
// reads its selection when it gets to them.
enum class PendingPaste : uint8_t {
  None,         // no paste waits, or only for windows closed since
  OtherWindow,  // pastes wait, for other clients than the focused one (or a window not known)
  SameWindow,   // a paste waits for the client of the focused window
};
PendingPaste pending_paste(const PasteFetcher& focused);

// Waits until no paste for the client of `focused` is still not fetched, and
// one fetched has had its settle time to take its text in (`deadline` bounds
// the wait for the fetch, not that settle time); true then, false at the
// deadline with a paste still not fetched. A window not known (an empty
// fetcher) is no paste's.
bool wait_for_pending_paste(const PasteFetcher& focused, std::chrono::steady_clock::time_point deadline);

// Puts `text` after the text of the paste still not fetched by the client of
// `focused`, so that its queued keys paste both, in order, and the content
// it replaced comes back once the window fetched the whole. False when no
// such paste waits any more (it was fetched meanwhile).
bool append_to_pending_paste(const PasteFetcher& focused, std::string_view text);

// The window through which the program owns the selections it serves; 0
// while there is no clipboard object. Takes no lock.
uint32_t selection_owner_window();

// Puts `text` on the regular clipboard through the toolkit's own clipboard
// (GTK, on the display the program's windows are on). Under Wayland the
// compositor takes it only from the application that has the keyboard focus,
// so this serves the settings window's commands (a click in the window gives
// it the focus), never the finisher or the tray. Main thread only, after GTK
// has started. None on success, else kClipboardNotSupported when GTK has no
// display.
std::optional<std::string> set_window_clipboard_text(std::string_view text);

}  // namespace fenro::linux
