// Wayland's clipboard, for a program whose windows live on Xwayland: an X
// client's clipboard reaches native Wayland windows only when the compositor
// passes it over (KWin does so only while an Xwayland window is active), so
// under Wayland the clipboard object reads and writes Wayland's own
// clipboard through the data-control protocol (`ext_data_control_manager_v1`
// or `zwlr_data_control_manager_v1`) wherever the compositor offers it.
// Where it does not (GNOME's compositor, which mirrors X's clipboard to
// Wayland itself), the clipboard stays on Xwayland (clipboard.cpp).
//
// The object owns one Wayland connection and a thread
// ("fenro-wl-clipboard") that dispatches its events: it answers every `send`
// for the content the program offers and keeps the latest of those requests
// with the process that reads each one (the process holding the pipe's read
// end), which a paste waits on. Callers' requests are run on that thread;
// reading the clipboard's content happens on the caller's thread, from the
// pipe the compositor's source writes into.
#pragma once

#include "app/linux/insertion/clipboard.h"
#include "app/linux/insertion/clipboard_manager.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace fenro::linux {

struct SelectionContent;

class WaylandClipboard {
 public:
  // The object of this session when the session is Wayland (WAYLAND_DISPLAY
  // set) and its compositor offers data control; made at the first call and
  // kept, made again when the connection broke. Null otherwise: the
  // clipboard then goes through Xwayland. Any thread.
  static std::shared_ptr<WaylandClipboard> get();
  // The object made already, if any (never makes one): for the end of the
  // process.
  static std::shared_ptr<WaylandClipboard> existing();

  virtual ~WaylandClipboard() = default;

  // The clipboard's text; none when it holds no text or its source did not
  // deliver within a second.
  virtual std::optional<std::string> text() = 0;
  // Offers `content` (a text, or every type of a saved content) as the
  // clipboard. None on success, else the error text.
  virtual std::optional<std::string> set_content(std::shared_ptr<const SelectionContent> content) = 0;
  // Reads every type the clipboard's source offers, at most `limit` bytes
  // in all: NotSaved when there are more, Unreadable when the source stops
  // answering (a second per piece). While the clipboard holds the text of a
  // paste of the program's, the user's clipboard is what that paste saved,
  // never the program's own text.
  virtual SavedSelection save(size_t limit) = 0;

  // The primary selection, where the compositor's data control has it
  // (has_primary; without it the primary selection stays on Xwayland): its
  // text, a text set (the clipboard's own content when that is the same
  // text, so that a read of either counts for a paste), a content offered,
  // and a save, as for the clipboard.
  virtual bool has_primary() const = 0;
  virtual std::optional<std::string> primary_text() = 0;
  virtual std::optional<std::string> set_primary_text(std::string_view text) = 0;
  virtual std::optional<std::string> set_primary(std::shared_ptr<const SelectionContent> content) = 0;
  virtual SavedSelection save_primary(size_t limit) = 0;

  // The pastes of the program's text live in one record each, with the same
  // rules as on X's clipboard (paste_record.h); what counts as a paste's
  // fetch here is decided by the rules of clipboard_readers.h.
  //
  // Begins the record of one paste of the program's text, the content offered
  // now, before its keys go out: its identity (never shared by two pastes;
  // 0 when the program holds no clipboard), the user's clipboard that it
  // replaced (`saved`, null when there was none), the X window its keys go
  // to (`window`, the focused one; none for a Wayland window), and the reads
  // served so far, none of which can be its window's fetch. A process that
  // has already read the content now offered, before the paste keys, or
  // that read a content put back for the user within 2 s of its offer (no
  // window pastes that by itself), reads every new content by itself (a
  // clipboard manager): taking the mark remembers the first kind, serving
  // the second, with how many reads of a content are its own.
  virtual uint64_t begin_paste(std::shared_ptr<const SelectionContent> saved, const PasteFetcher& window) = 0;
  // The record of a paste from the moment its text, `text`, is on the
  // clipboard (and, for a key that reads it, on the primary selection)
  // until its keys go out: with the user's clipboard and primary selection
  // (`primary`, none when the paste leaves it alone) that it replaced, so
  // that a quit meanwhile leaves the text for the user. paste_keys_going
  // then begins the paste on that record, as begin_paste does, and answers
  // its identity; close_paste ends the record with the insertion, unless
  // it waits for a late fetch (restore_after_late_fetch).
  virtual uint64_t open_paste(std::string_view text, const SavedSelection& clipboard,
                              const SavedSelection* primary) = 0;
  virtual uint64_t paste_keys_going(uint64_t id, const PasteFetcher& window) = 0;
  virtual void close_paste(uint64_t id) = 0;
  // Waits until paste `id`'s window has read its content whole after its
  // mark (a read that counts by those rules; until `deadline`, false then),
  // and then 200 ms more, for the reader to take it in before the
  // clipboard changes. A read counts once its reader has taken the last
  // bytes from the pipe, not when they were written there.
  virtual bool wait_for_fetch(uint64_t id, std::chrono::steady_clock::time_point deadline) = 0;
  // The insertion stopped waiting for paste `id`, whose text `text` is still
  // the clipboard: what the paste replaced on each selection comes back once
  // the text was read as for wait_for_fetch (its 200 ms too), over the
  // paste's text only. A paste whose text is the clipboard no more ends.
  virtual void restore_after_late_fetch(uint64_t id, std::string_view text) = 0;
  // How many reads counted as the window's fetch of paste `id` (more than
  // one: the window pasted the text more than once).
  virtual int fetches(uint64_t id) = 0;

  // Whether a paste's keys went out and its text is still the clipboard,
  // unfetched, or fetched so lately that its window may still be taking it
  // in: its window reads whatever the clipboard holds when it gets to the
  // keys, and drops a read still under way when the clipboard changes.
  virtual bool paste_waiting() = 0;
  // Waits until no paste waits: one nobody read until `deadline` (false
  // then); one whose window began to read it, or read it just now, until
  // the window has taken it in, whatever the deadline (bounded).
  virtual bool wait_while_paste_waits(std::chrono::steady_clock::time_point deadline) = 0;
  // Puts `text` after the text of the paste that waits, as that paste's
  // content (on the primary selection too where the paste put its text
  // there), so that its queued keys paste both, in order, and the user's
  // clipboard comes back once that whole was fetched. False when none waits
  // whose window has not begun to read it; such a read is then waited out
  // before the call returns.
  virtual bool join_waiting_paste(std::string_view text) = 0;

  // At the end of the process, as X's clipboard settles its pastes
  // (settle_pastes_at_quit): a paste whose window fetched its text puts
  // the user's clipboard and primary selection back now; one whose window
  // has not, or whose keys have not gone out, leaves its text on the
  // clipboard for the user, and says so in the log. A read of a paste's
  // text under way is waited for first (bounded). No late restore follows.
  virtual void settle_at_quit() = 0;
  // Then: the program's source ends with the process, and a clipboard
  // manager on data control offers the last content it read once the
  // clipboard empties. Waits, at most `limit` from the moment the program
  // offered what it holds now, until a manager (by the readers' rules,
  // clipboard_readers.h) has read that content: Saved then, NoAnswer when
  // none did (none runs, or it did not read in time), NothingHeld when the
  // program holds no clipboard.
  virtual HandOver hand_to_manager(std::chrono::milliseconds limit) = 0;
};

}  // namespace fenro::linux
