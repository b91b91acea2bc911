// One record per paste, and the rules every paste follows, whichever
// clipboard carries it.
//
// A paste lives from the moment insertion decides to paste a text until the
// user's clipboard is back (or the text is left for the user): the record
// holds the dictation, what the paste offered on each selection, the user's
// content it replaced there (never the program's own text of an earlier
// paste: that paste's saved content is handed on instead), the window it was
// meant for (whose requests are the evidence of its fetch), and its state.
//
//   Preparing --offer--> Offered --fetch--> Fetched --restore--> Restored
//        |                  |                  `--hand on--> Restored (a later paste puts it back)
//        |                  `--give up / quit--> LeftForUser
//        `--quit--> LeftForUser
//
// The rules:
// - a fetch counts only when made by the paste's window, after its keys went
//   out, of a content this paste offered; a fetch of a content it offered
//   before a later text joined it means the window got only part of it: the
//   whole stays for the user; each further read of it by the window before
//   the user's content is back is one more paste of it (a key repeated);
// - a second text for a window whose paste is still offered joins it (both
//   then come with that one paste, in order); one for a window whose paste
//   was fetched waits until that window took its text in, and takes the
//   user's content over from it; the user's content is saved only after
//   that wait, so that a paste joined keeps it;
// - a window that reads through a bridge (Wayland's, on Xwayland) gets a
//   joined text from the bridge's own copy of it: no read counts while the
//   bridge copies, except one that the bridge made for a window before its
//   copy began (the caller tells it);
// - a text left for the user joins only a paste waiting in the window the
//   user is told to paste into; a paste waiting elsewhere keeps its own text
//   for its own window;
// - a paste into a window that reads the selection itself, while the
//   selection offers the text of a paste still waiting in a window that
//   reads through a bridge, goes beside it: its text is served to its own
//   window alone, the selection keeps offering the other one (a new offer
//   would be the bridge's new copy, which the waiting window then pastes),
//   and the user's content stays with that other paste, to come back after
//   its fetch;
// - the user's content comes back only over the paste's own text, once the
//   window had the time to take it in;
// - a paste not fetched whose text the program replaces with another
//   content is over: its window reads that content when it wakes;
// - at a quit, a fetched paste puts the user's content back at once, and one
//   not fetched (or not yet offered) leaves its text for the user.
//
// The book holds no lock and talks to no display server: the clipboard that
// keeps it (X's, clipboard.cpp, or Wayland's own, wayland_clipboard.cpp)
// guards it with its own lock and tells it what was answered to whom; who
// counts as a paste's window is the caller's question (`ByWindow`).
#pragma once

#include "app/linux/insertion/clipboard.h"
#include "app/linux/insertion/selection_content.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fenro::linux {

enum class PasteState : uint8_t {
  Preparing,    // the insertion means to paste the text; nothing offered yet
  Offered,      // the text is on the selections for the window's paste keys
  Fetched,      // the window fetched it and is taking it in
  Restored,     // the user's content is back, or went on to a later paste
  LeftForUser,  // the text stays on the clipboard for the user to paste
};

std::string_view paste_state_name(PasteState s);

struct PasteRecord {
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Selection sel = Selection::Clipboard;
    std::shared_ptr<const SelectionContent> offered;  // the paste's text as the selection offers it
    std::vector<uint64_t> before;                     // what it offered before a later text joined it
    SavedSelection saved;                             // the user's content it replaced
    // Served to the paste's window alone, beside another paste's text that
    // the selection offers (`offer_beside`); nothing of the user's to put back.
    bool beside = false;
    // The latest answer here counted as a read of the paste by its window.
    uint64_t read_seq = 0;
  };

  uint64_t id = 0;
  std::string text;      // every text it carries, in order
  PasteFetcher window;   // the window meant, whose requests count as its fetch
  ContentRequests mark;  // requests answered before its keys went out
  // A content joined to it is being copied by the bridge its window reads
  // through: no read counts until that copy is over (`count_reads_after`).
  bool held = false;
  std::vector<Entry> entries;
  PasteState state = PasteState::Preparing;
  bool keys_sent = false;
  // How many times its window read its whole text after its keys: more than
  // once, the window pasted it more than once.
  int fetches = 0;
  // The insertion stopped waiting for the fetch: putting the user's content
  // back falls to the clipboard.
  bool waiting = false;
  Clock::time_point keys_at{};        // when its keys went out
  Clock::time_point waiting_since{};  // when the insertion stopped waiting
  Clock::time_point fetched_at{};

  bool live() const {
    return state == PasteState::Preparing || state == PasteState::Offered || state == PasteState::Fetched;
  }
  Entry* entry(Selection sel);
  const Entry* entry(Selection sel) const;
};

class PasteBook {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether a record's window is the one asked about (a reader, the focused
  // window).
  using ByWindow = std::function<bool(const PasteRecord&)>;

  // A content to put back on its selection, over the paste's text only.
  struct Restore {
    uint64_t paste = 0;
    Selection sel = Selection::Clipboard;
    std::shared_ptr<const SelectionContent> over;  // the paste's text, as offered
    std::shared_ptr<const SelectionContent> saved;
  };

  // An insertion means to paste `text`: its record, Preparing.
  uint64_t open(std::string_view text);
  const PasteRecord* find(uint64_t id) const;

  // The paste put `offered` on `sel` in place of the user's `saved`.
  void offer(uint64_t id, Selection sel, std::shared_ptr<const SelectionContent> offered, SavedSelection saved);
  // Whether `sel` offers `offer` as the text of a paste still waiting in a
  // window that `bridged` names (one that reads the selection through a
  // bridge): a paste into a window that reads it itself goes beside it then.
  bool offers_waiting(Selection sel, const std::shared_ptr<const SelectionContent>& offer,
                      const ByWindow& bridged) const;
  // The paste's text `offered`, on `sel` for its own window alone, beside
  // such a paste; served there from its keys until its record ends.
  void offer_beside(uint64_t id, Selection sel, std::shared_ptr<const SelectionContent> offered);
  // Its keys went out to `window`, with `mark` the requests answered before.
  void keys_sent(uint64_t id, PasteFetcher window, const ContentRequests& mark);
  // The insertion returns before the window fetched: the record waits for
  // the late fetch, the user's content then comes back without it.
  void wait_for_late_fetch(uint64_t id);
  // The paste is over (typed instead, left for the user, restored by its
  // insertion): the record goes.
  void close(uint64_t id);

  // A request for the content `content` of `sel`, the `seq`th answered there,
  // was answered at `at`; `by_reader` tells the records whose window asked.
  // True when a paste counts it as its fetch; a further read of a paste
  // fetched only adds to its `fetches` (each answer counts once, however
  // often it is told).
  bool note_answer(Selection sel, uint64_t seq, uint64_t content, Clock::time_point at, const ByWindow& by_reader);
  // Whether the paste was fetched, and when.
  std::optional<Clock::time_point> fetched(uint64_t id) const;

  // What a reader gets from `sel` when it is the window of a paste still
  // offered there: that paste's text, whatever the selection offers others
  // since (a text left for the user in another window); of a paste beside
  // another, also once fetched, until its record ends (the window may read
  // the text more than once). None: the selection's own offer.
  std::shared_ptr<const SelectionContent> reserved_for(Selection sel, const ByWindow& by_reader) const;

  // The user's content under `offer` when that is a live paste's text: the
  // content that paste saved, handed on to the caller's paste (the earlier
  // one no longer puts it back). None when `offer` is no paste's.
  std::optional<SavedSelection> hand_on(Selection sel, const std::shared_ptr<const SelectionContent>& offer);

  // For a new text into the window `same_window` names: whether a paste there
  // is still not fetched (`offered`), and until when one fetched takes its
  // text in.
  struct Waiting {
    bool offered = false;
    std::optional<Clock::time_point> settles_at;
  };
  Waiting waiting(const ByWindow& same_window) const;

  // Joins `text` to the paste still offered for `same_window`: for each of
  // its selections, the content to offer now in place of its own. Empty when
  // none is (it was fetched).
  struct Joined {
    uint64_t paste = 0;
    Selection sel = Selection::Clipboard;
    std::shared_ptr<const SelectionContent> before, joined;
  };
  std::vector<Joined> join(const ByWindow& same_window, std::string_view text);

  // A window that reads through a bridge (a compositor's, between two
  // clipboards) gets each new content by that bridge's copy, which it makes
  // for itself the moment the content changes: a paste whose text grew by a
  // join counts no read while the bridge copies (`hold`), then only those
  // after `mark`.
  void hold(uint64_t id);
  void count_reads_after(uint64_t id, const ContentRequests& mark);

  // The waiting pastes fetched and settled by `now`, to put back; they are
  // Restored then. `next` gets when the next one settles.
  std::vector<Restore> due(Clock::time_point now, std::optional<Clock::time_point>* next);

  // Another program took `sel`: nothing goes back there any more.
  void lost(Selection sel);
  // The program offers `now` on `sel` in place of a paste's text that no
  // window fetched yet: that paste is over. Its window reads `now` when it
  // wakes, and what it replaced went on with the save that came first
  // (`hand_on`). A paste fetched keeps its record: its window takes its text
  // in, and the user's content comes back only over that text.
  void replaced(Selection sel, const std::shared_ptr<const SelectionContent>& now);

  // At a quit: the contents to put back now (pastes fetched), and the texts
  // to leave for the user (pastes not fetched, or not yet offered).
  struct AtQuit {
    std::vector<Restore> restore;
    // Where a text no window fetched is not on the clipboard yet: every text
    // not fetched, in the order dictated, to go there together.
    std::vector<std::string> leave;
    // Otherwise: pastes not fetched whose text stays where it is, their keys
    // sent (`left_offered`) or not yet (`left_before_keys`).
    size_t left_offered = 0;
    size_t left_before_keys = 0;
  };
  AtQuit quit();

  const std::vector<PasteRecord>& records() const { return records_; }

 private:
  PasteRecord* get(uint64_t id);
  // Keeps the waiting ones within a bound: the oldest give up.
  void trim();

  std::vector<PasteRecord> records_;
  uint64_t last_id_ = 0;
};

}  // namespace fenro::linux
