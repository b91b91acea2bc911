#include "app/linux/insertion/clipboard.h"
#include "app/linux/xcb_reply.h"

#include "app/linux/insertion/client_ping.h"
#include "app/linux/insertion/paste_record.h"
#include "app/linux/insertion/selection_content.h"
#include "app/linux/insertion/wayland_clipboard.h"

#include "app/linux/x11.h"
#include "fenro-core/log.h"
#include "fenro-core/thread_name.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/res.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace fenro::linux {

std::string clipboard_unknown_error(std::string_view detail) {
  return fmt::format("Unknown error while interacting with the clipboard: {}", detail);
}

namespace {

using Clock = std::chrono::steady_clock;

// The clipboard belongs to text insertion, and logs under its target.
constexpr std::string_view kInsertLog = "fenro::linux::insert";

using Event = Reply<xcb_generic_event_t>;

// How long a read waits for the owner of the clipboard at each step, and how
// long the owner thread keeps an incremental transfer whose reader went quiet.
constexpr auto kReadStepLimit = std::chrono::milliseconds(1000);
constexpr auto kOwnLimit = std::chrono::milliseconds(2000);
constexpr auto kTransferLimit = std::chrono::seconds(30);
// How long a paste whose text grew waits, at most, for the compositor's
// bridge to copy the new content before reads count as its fetch again.
constexpr auto kBridgeCopyLimit = std::chrono::milliseconds(1000);
// How long a window of a conversion given up is kept: longer than owners
// keep a transfer whose reader went quiet (toolkits give up after 30 s).
constexpr auto kRetiredLife = std::chrono::seconds(60);
// The largest piece sent in one property; larger texts go through INCR.
constexpr size_t kMaxChunk = 256 * 1024;

struct Atoms {
  uint32_t clipboard = 0, targets = 0, utf8 = 0, text = 0, incr = 0, atom = 0, property = 0;
  // Targets that name a request, not a content: never saved.
  uint32_t multiple = 0, timestamp = 0, save_targets = 0, delete_ = 0, insert_selection = 0,
           insert_property = 0;
};

constexpr size_t kSelections = 2;

std::optional<Atoms> intern_atoms(xcb_connection_t* c) {
  constexpr size_t n = 13;
  const char* names[n] = {"CLIPBOARD", "TARGETS",   "UTF8_STRING",  "TEXT",   "INCR",
                          "ATOM",      "FENRO_CLIPBOARD", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS",
                          "DELETE",    "INSERT_SELECTION", "INSERT_PROPERTY"};
  xcb_intern_atom_cookie_t cookies[n];
  for (size_t i = 0; i < n; ++i) cookies[i] = xcb_intern_atom(c, 0, uint16_t(std::strlen(names[i])), names[i]);
  uint32_t v[n];
  bool ok = true;
  for (size_t i = 0; i < n; ++i) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookies[i], nullptr));
    if (!r) ok = false;
    v[i] = r ? r->atom : 0;
  }
  if (!ok) return std::nullopt;
  return Atoms{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12]};
}

// A window that never shows: the selection's owner or the reader's target.
uint32_t make_hidden_window(xcb_connection_t* c, uint32_t root, uint32_t event_mask) {
  uint32_t w = xcb_generate_id(c);
  uint32_t values[] = {event_mask};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, values);
  return w;
}

std::string latin1_to_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (unsigned char ch : in) {
    if (ch < 0x80) {
      out.push_back(char(ch));
    } else {
      out.push_back(char(0xC0 | (ch >> 6)));
      out.push_back(char(0x80 | (ch & 0x3F)));
    }
  }
  return out;
}

// STRING is Latin-1; characters outside it become "?".
std::string utf8_to_latin1(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size();) {
    unsigned char b = in[i];
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (len > in.size() - i) len = in.size() - i;
    if (len == 1) {
      out.push_back(b < 0x80 ? char(b) : '?');
    } else if (len == 2) {
      unsigned cp = ((b & 0x1F) << 6) | (static_cast<unsigned char>(in[i + 1]) & 0x3F);
      out.push_back(cp <= 0xFF ? char(cp) : '?');
    } else {
      out.push_back('?');
    }
    i += len;
  }
  return out;
}

// One incremental transfer to a reader that asked for large data. It keeps
// its own copy: what the selection holds later does not change it.
struct Transfer {
  uint32_t requestor = 0;
  uint32_t property = 0;
  uint32_t type = 0;
  uint8_t format = 8;
  std::string data;
  size_t offset = 0;
  Clock::time_point touched;
};

// Shared between the slot and the owner thread, which is detached and keeps
// the object alive until it has ended; the object is meant to live as long
// as the process.
class XClipboard : public std::enable_shared_from_this<XClipboard> {
 public:
  // Connects both connections and starts the owner thread; error text on
  // failure.
  static std::shared_ptr<XClipboard> create(std::string* error) {
    auto clip = std::shared_ptr<XClipboard>(new XClipboard());
    if (!clip->init(error)) return nullptr;
    std::thread([self = clip] { self->run(); }).detach();
    return clip;
  }

  ~XClipboard() {
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  // Asks the owner thread to end (it lets go of the object when it does).
  void shutdown() {
    uint64_t one = 1;
    stop_ = true;
    (void)!write(wake_fd_, &one, sizeof one);
  }

  uint32_t window() const { return owner_window_; }

  // False once either X connection broke (the X server went away): the slot
  // then makes a new object.
  bool alive() const {
    return !xcb_connection_has_error(owner_.get()) && !xcb_connection_has_error(reader_.get());
  }

  std::optional<std::string> set_text(Selection sel, std::string_view text) {
    auto content = std::make_shared<SelectionContent>();
    content->text.emplace(text);
    return set_content(sel, std::move(content));
  }

  // Serves `content` from now on and takes the selection.
  std::optional<std::string> set_content(Selection sel, std::shared_ptr<const SelectionContent> content) {
    {
      std::lock_guard lock(offer_mu_);
      offer_[size_t(sel)] = std::move(content);
    }
    return own(sel);
  }

  // Takes the selection for what is offered on it now.
  std::optional<std::string> own(Selection sel) {
    // The owner thread takes the selection: its connection must make the
    // request, and only that thread may read from it.
    std::unique_lock lock(cmd_mu_);
    own_selection_ = sel;
    uint64_t ticket = ++own_requested_;
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    if (!cmd_cv_.wait_for(lock, kOwnLimit, [&] { return own_done_ >= ticket; }))
      return clipboard_unknown_error("the clipboard thread did not answer");
    if (!own_ok_) {
      if (!alive()) return clipboard_unknown_error("the X server connection was lost");
      return std::string(kClipboardOccupied);
    }
    return std::nullopt;
  }

  std::optional<std::string> text(Selection sel) {
    xcb_connection_t* c = reader_.get();
    auto oc = xcb_get_selection_owner(c, atom_of(sel));
    Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(c, oc, nullptr));
    if (!owner || owner->owner == XCB_NONE) return std::nullopt;
    if (owner->owner == owner_window_) {
      std::shared_ptr<const SelectionContent> offer = offer_of(sel);
      if (!offer) return std::nullopt;
      if (offer->text) return offer->text;
      return offer->text_target(atoms_.utf8);
    }
    if (auto t = convert(sel, atoms_.utf8)) return t;
    if (auto t = convert(sel, kAtomString)) return latin1_to_utf8(*t);
    return std::nullopt;
  }

  // Everything the owner of `sel` offers, read target by target.
  SavedSelection save(Selection sel, size_t limit) {
    using State = SavedSelection::State;
    xcb_connection_t* c = reader_.get();
    auto oc = xcb_get_selection_owner(c, atom_of(sel));
    Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(c, oc, nullptr));
    if (!owner || owner->owner == XCB_NONE) return {};
    if (owner->owner == owner_window_) {
      // Our own content: shared, never changed once made. A paste's text
      // is not the user's: what that paste replaced is, and this paste puts
      // it back in its place. Read with the records, which a late restore
      // ends in one step with putting the user's content back.
      std::lock_guard lock(answer_mu_);
      std::shared_ptr<const SelectionContent> offer = offer_of(sel);
      if (!offer) return {};
      if (std::optional<SavedSelection> user = book_.hand_on(sel, offer)) return std::move(*user);
      return {State::Saved, std::move(offer)};
    }
    std::vector<uint32_t> wanted;
    // An owner that gives no answer in time is told from one too large: the
    // user hears that the program holding the clipboard does not hand it
    // over, not that it holds too much.
    auto not_saved = [](Converted::Status status) {
      return SavedSelection{status == Converted::Status::NoAnswer ? State::Unreadable : State::NotSaved, nullptr};
    };
    Converted list = convert_raw(sel, atoms_.targets, limit);
    if (list.status != Converted::Status::Ok && list.status != Converted::Status::Refused)
      return not_saved(list.status);
    if (list.status == Converted::Status::Ok) {
      wanted.resize(list.data.size() / 4);
      std::memcpy(wanted.data(), list.data.data(), wanted.size() * 4);
    } else {
      wanted = {atoms_.utf8, kAtomString};  // an owner that lists nothing may still have a text
    }
    const uint32_t skipped[] = {XCB_NONE,         atoms_.targets,          atoms_.multiple,
                                atoms_.timestamp, atoms_.save_targets,     atoms_.delete_,
                                atoms_.insert_selection, atoms_.insert_property};
    auto content = std::make_shared<SelectionContent>();
    size_t total = 0;
    for (size_t i = 0; i < wanted.size(); ++i) {
      const uint32_t target = wanted[i];
      if (std::find(std::begin(skipped), std::end(skipped), target) != std::end(skipped)) continue;
      if (std::find(wanted.begin(), wanted.begin() + ptrdiff_t(i), target) != wanted.begin() + ptrdiff_t(i))
        continue;  // listed twice
      Converted r = convert_raw(sel, target, limit - total);
      if (r.status == Converted::Status::Refused) continue;  // it cannot deliver this one to anybody
      if (r.status != Converted::Status::Ok) return not_saved(r.status);
      total += r.data.size();
      content->targets.push_back({target, r.type, r.format, std::move(r.data)});
    }
    if (content->targets.empty()) return {};
    return {State::Saved, std::move(content)};
  }

  ContentRequests answered() {
    std::lock_guard lock(answer_mu_);
    return answered_;
  }

  bool wait_answer(const ContentRequests& after, bool primary_too, const PasteFetcher& fetcher,
                   Clock::time_point deadline) {
    std::unique_lock lock(answer_mu_);
    return answer_cv_.wait_until(lock, deadline, [&] {
      return fetched_by(fetcher, after, [&](const Served& s) {
               return s.sel == Selection::Clipboard || primary_too;
             }).has_value();
    });
  }

  // The bridge has copied the clipboard's content when it has read its
  // list of targets and then the content itself.
  bool wait_bridge_copy(const PasteFetcher& fetcher, Clock::time_point deadline, Selection sel) {
    std::shared_ptr<const SelectionContent> offer = offer_of(sel);
    if (!offer) return false;
    std::unique_lock lock(answer_mu_);
    return answer_cv_.wait_until(lock, deadline,
                                 [&] { return bridge_copy(served_, sel, offer->id, fetcher) != nullptr; });
  }

  // ---- the pastes of X11 insertion (paste_record.h) ----

  uint64_t open_paste(std::string_view text) {
    std::lock_guard lock(answer_mu_);
    return book_.open(text);
  }

  std::optional<std::string> offer_paste(uint64_t id, Selection sel, std::string_view text, SavedSelection saved) {
    auto content = std::make_shared<SelectionContent>();
    content->text.emplace(text);
    {
      // Offered in one step with its record: a quit finds the paste's
      // text where its record says it is. A paste the quit settled leaves
      // what the quit left on the clipboard for whatever keeps it.
      std::lock_guard lock(answer_mu_);
      if (std::find(settled_.begin(), settled_.end(), id) != settled_.end()) return std::nullopt;
      book_.offer(id, sel, content, std::move(saved));
      std::lock_guard offer_lock(offer_mu_);
      offer_[size_t(sel)] = content;
    }
    return own(sel);
  }

  // Whether a paste into `window` would go beside the paste waiting in a
  // Wayland window whose text `sel` offers: only a window whose own requests
  // are known (an X window) can be served a text of its own.
  bool can_go_beside(Selection sel, const PasteFetcher& window) {
    if (window.clients.empty() && window.windows.empty()) return false;
    std::shared_ptr<const SelectionContent> offer = offer_of(sel);
    std::lock_guard lock(answer_mu_);
    return book_.offers_waiting(sel, offer, [](const PasteRecord& r) { return through_bridge(r.window); });
  }

  // Serves `text` to the paste's own window, beside the Wayland window's
  // paste whose text the selection keeps offering, when that one still waits
  // there. No new ownership: the compositor would copy the new text at once
  // and the waiting window would paste it in place of its own.
  bool offer_paste_beside(uint64_t id, Selection sel, std::string_view text, const PasteFetcher& window) {
    if (window.clients.empty() && window.windows.empty()) return false;
    auto content = std::make_shared<SelectionContent>();
    content->text.emplace(text);
    std::lock_guard lock(answer_mu_);
    std::shared_ptr<const SelectionContent> offer = offer_of(sel);
    if (!book_.offers_waiting(sel, offer, [](const PasteRecord& r) { return through_bridge(r.window); }))
      return false;
    book_.offer_beside(id, sel, std::move(content));
    return true;
  }

  void paste_keys(uint64_t id, const PasteFetcher& window, const ContentRequests& mark) {
    std::lock_guard lock(answer_mu_);
    book_.keys_sent(id, window, mark);
  }

  // Waits until the paste's window fetched its text, or `deadline`; when it
  // did, none otherwise.
  std::optional<Clock::time_point> wait_paste_fetch(uint64_t id, Clock::time_point deadline) {
    std::unique_lock lock(answer_mu_);
    std::optional<Clock::time_point> at;
    answer_cv_.wait_until(lock, deadline, [&] {
      at = book_.fetched(id);
      const PasteRecord* r = book_.find(id);
      return at || !r || !r->live();
    });
    return at;
  }

  enum class PasteEnd : uint8_t { Restored, NotRestored, Waiting, Gone };

  // The window fetched the paste's text: what the paste replaced goes back,
  // over its text only.
  PasteEnd restore_paste(uint64_t id, int* fetches) {
    std::vector<PasteRecord::Entry> entries;
    {
      std::lock_guard lock(answer_mu_);
      const PasteRecord* r = book_.find(id);
      if (!r || !r->live()) return PasteEnd::Gone;  // the quit dealt with it
      if (fetches) *fetches = r->fetches;
      entries = r->entries;
      book_.close(id);
    }
    PasteEnd end = PasteEnd::Restored;
    for (const PasteRecord::Entry& e : entries) {
      if (e.saved.state != SavedSelection::State::Saved || !e.saved.content) continue;
      if (!put_back(e.sel, e.offered, e.saved.content)) end = PasteEnd::NotRestored;
    }
    return end;
  }

  // The window has not fetched in time: the record waits for the late fetch
  // while its text is still offered; Waiting then, else the paste is over.
  PasteEnd leave_paste_waiting(uint64_t id) {
    PasteEnd end = PasteEnd::NotRestored;
    {
      std::lock_guard lock(answer_mu_);
      const PasteRecord* r = book_.find(id);
      if (!r || !r->live()) return PasteEnd::Gone;
      std::lock_guard offer_lock(offer_mu_);
      // A text served beside another paste's is its window's wherever it
      // reads it: that window's late fetch still gets it.
      for (const PasteRecord::Entry& e : r->entries)
        if (e.sel == Selection::Clipboard && (e.beside || offer_[size_t(e.sel)] == e.offered)) end = PasteEnd::Waiting;
      if (end == PasteEnd::Waiting) book_.wait_for_late_fetch(id);
      else book_.close(id);
    }
    if (end == PasteEnd::Waiting) wake();
    return end;
  }

  void close_paste(uint64_t id) {
    std::lock_guard lock(answer_mu_);
    const PasteRecord* r = book_.find(id);
    if (r && !r->waiting) book_.close(id);
  }

  // The pastes whose keys went out and whose window has not fetched yet:
  // for each, whether it waits for the client of `focused`, and the window
  // it was meant for (0 when unknown).
  std::vector<std::pair<bool, uint32_t>> pending(const PasteFetcher& focused) {
    std::lock_guard lock(answer_mu_);
    std::vector<std::pair<bool, uint32_t>> out;
    for (const PasteRecord& r : book_.records()) {
      if (r.state != PasteState::Offered || !r.keys_sent || r.entries.empty()) continue;
      out.emplace_back(same_client(r.window, focused), r.window.windows.empty() ? 0 : r.window.windows[0]);
    }
    return out;
  }

  // Waits until no paste for the client of `focused` is still unfetched,
  // and one fetched has had the time to take its text in; true then, false
  // at `deadline` with a paste still not fetched.
  bool wait_pending(const PasteFetcher& focused, Clock::time_point deadline) {
    const PasteBook::ByWindow same = [&](const PasteRecord& r) { return same_client(r.window, focused); };
    std::unique_lock lock(answer_mu_);
    for (;;) {
      const Clock::time_point now = Clock::now();
      const PasteBook::Waiting w = book_.waiting(same);
      if (!w.offered && !restoring_) {
        if (!w.settles_at || *w.settles_at <= now) return true;
        answer_cv_.wait_until(lock, *w.settles_at);
        continue;
      }
      if (now >= deadline) return false;
      answer_cv_.wait_until(lock, deadline);
    }
  }

  // Puts `text` after the text of the paste still not fetched by the client
  // of `focused`: its queued keys paste both, and its restore waits for a
  // fetch of the whole. False when no such paste waits any more.
  bool append_pending(const PasteFetcher& focused, std::string_view text) {
    std::vector<Selection> changed;
    uint64_t paste = 0;
    bool held = false;
    ContentRequests mark;
    {
      std::lock_guard lock(answer_mu_);
      auto joined = book_.join([&](const PasteRecord& r) { return same_client(r.window, focused); }, text);
      std::lock_guard offer_lock(offer_mu_);
      for (const PasteBook::Joined& j : joined) {
        // Where another text was offered over it since (one left for the
        // user), that one stays: the window is served its own.
        if (offer_[size_t(j.sel)] != j.before) continue;
        offer_[size_t(j.sel)] = j.joined;
        changed.push_back(j.sel);
      }
      if (joined.empty()) return false;
      paste = joined.front().paste;
      const PasteRecord* r = book_.find(paste);
      // A Wayland window reads the compositor's copy, which the bridge makes
      // the moment the content changes: that copy is no fetch of the whole
      // (the owner thread counts reads again once it is over).
      if (r && through_bridge(r->window) &&
          std::find(changed.begin(), changed.end(), Selection::Clipboard) != changed.end()) {
        mark = answered_;
        book_.hold(paste);
        held = true;
      }
    }
    // Taken anew, so that clipboard managers (and the bridge) see the new
    // content.
    for (Selection sel : changed) (void)own(sel);
    if (held) {
      // A bridge that copies nothing in time: every read after the join
      // counts.
      std::unique_lock lock(answer_mu_);
      if (!answer_cv_.wait_until(lock, Clock::now() + kBridgeCopyLimit, [&] {
            const PasteRecord* r = book_.find(paste);
            return !r || !r->held;
          }))
        book_.count_reads_after(paste, mark);
    }
    return true;
  }

  // At the end of the process: what each paste in flight leaves on the
  // clipboard, for `keeper` to take over. With nothing to keep it, a window
  // that got its paste keys may still fetch the text while the program
  // runs: the quit waits for that, until `deadline`.
  void settle_at_quit(ClipboardKeeper keeper, Clock::time_point deadline) {
    if (keeper == ClipboardKeeper::Nothing) wait_for_fetches_at_quit(deadline);
    PasteBook::AtQuit q;
    std::shared_ptr<const SelectionContent> left;
    {
      std::lock_guard lock(answer_mu_);
      // The text a paste leaves where it is: the last one offered.
      for (const PasteRecord& r : book_.records()) {
        settled_.push_back(r.id);
        if (r.state == PasteState::Offered)
          if (const PasteRecord::Entry* e = r.entry(Selection::Clipboard); e && !e->beside) left = e->offered;
      }
      q = book_.quit();
    }
    for (const PasteBook::Restore& r : q.restore)
      if (put_back(r.sel, r.over, r.saved) && r.sel == Selection::Clipboard)
        log::info(kInsertLog, "quitting after the window fetched the pasted text; the clipboard is put back");
    for (const std::string& text : q.leave) (void)set_text(Selection::Clipboard, text);
    // A paste whose text was offered a moment ago may not hold the
    // clipboard yet (its taking still queued for the owner thread): what
    // hands the clipboard over must find it there.
    if (q.leave.empty() && left && offer_of(Selection::Clipboard) == left && !holds(Selection::Clipboard))
      (void)own(Selection::Clipboard);
    const bool kept = keeper != ClipboardKeeper::Nothing;
    if (!q.leave.empty() || q.left_before_keys > 0)
      log::info(kInsertLog, "{}", kept ? "quitting before the text was pasted; it is left on the clipboard for the user"
                                       : "quitting before the text was pasted; no clipboard manager runs to keep it, "
                                         "so the dictation is lost");
    if (q.left_offered > 0)
      log::info(kInsertLog, "{}",
                kept ? "quitting before the window fetched the pasted text; it is left on the clipboard for the user"
                     : "quitting before the window fetched the pasted text; no clipboard manager runs to keep it, so "
                       "the dictation is lost");
  }

  // Waits, at most until `deadline`, until the compositor's bridge
  // (`fetcher`) has copied what the clipboard offers: read its list of
  // targets, then its content, and taken that in (deleted the property it
  // got it in, as a requestor does once it has read it). True when it has,
  // or when nothing is offered.
  bool bridge_copied(const PasteFetcher& fetcher, Clock::time_point deadline) {
    std::optional<std::pair<uint32_t, uint32_t>> copy;  // the bridge's window and property
    {
      std::unique_lock lock(answer_mu_);
      bool nothing = false;
      const bool read = answer_cv_.wait_until(lock, deadline, [&] {
        std::shared_ptr<const SelectionContent> offer = offer_of(Selection::Clipboard);
        if (!offer) return nothing = true;
        const Served* read = first_reads_of_ == offer->id
                                 ? bridge_copy(first_reads_, Selection::Clipboard, offer->id, fetcher)
                                 : nullptr;
        if (!read) read = bridge_copy(served_, Selection::Clipboard, offer->id, fetcher);
        if (read) copy = std::pair{read->requestor, read->property};
        return copy.has_value();
      });
      if (nothing) return true;
      if (!read) return false;
    }
    // The content sits in the bridge's property until it has read it: a
    // program that ended before then would end the copy with it.
    auto conn = x11_connect();
    if (!conn) return false;
    xcb_connection_t* c = conn->get();
    for (;;) {
      Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
          c, xcb_get_property(c, 0, copy->first, copy->second, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
      if (!r || r->type == XCB_NONE) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  XClipboard() = default;

  // A content request answered: which selection, its number among that
  // selection's answers, who asked, and which content it got.
  // Requests for the list of targets are kept too (`data` false, `seq` the
  // count of content requests then), for the bridge's copy.
  struct Served {
    Selection sel;
    uint64_t seq;
    uint32_t requestor;
    uint64_t content;
    bool data = true;
    Clock::time_point at = Clock::now();
    uint32_t property = XCB_NONE;  // where the requestor got the content
  };
  // The latest answers kept for the waits; far more than a paste's few
  // seconds see, even beside a clipboard manager.
  static constexpr size_t kServedKept = 256;
  // The compositor's bridge copies a new content first thing.
  static constexpr size_t kFirstReadsKept = 64;

  // The bridge's copy of `content` of `sel` among `reads`: its read of the
  // content after it read the list of targets (the copy Wayland windows
  // paste from); null when it has not made one.
  template <typename Reads>
  static const Served* bridge_copy(const Reads& reads, Selection sel, uint64_t content, const PasteFetcher& fetcher) {
    bool listed = false;
    for (const Served& s : reads) {
      if (s.sel != sel || s.content != content || !fetcher.is_bridge(s.requestor)) continue;
      if (!s.data) listed = true;
      else if (listed) return &s;
    }
    return nullptr;
  }

  // Keeps `s` among the first reads of what the clipboard offers, when it
  // read that (`current`: not a paste's own text served to its window
  // beside it). Under answer_mu_.
  void note_first_read(const Served& s, bool current) {
    if (s.sel != Selection::Clipboard || !current) return;
    if (first_reads_of_ != s.content) {
      first_reads_of_ = s.content;
      first_reads_.clear();
    }
    if (first_reads_.size() < kFirstReadsKept) first_reads_.push_back(s);
  }

  // Whether the program's owner window holds `sel` on the X server now.
  bool holds(Selection sel) {
    auto conn = x11_connect();
    if (!conn) return true;  // nothing could take it anyway
    xcb_connection_t* c = conn->get();
    Reply<xcb_get_selection_owner_reply_t> r(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom_of(sel)), nullptr));
    return !r || r->owner == owner_window_;
  }

  // With nothing to keep the clipboard after the program: waits until every
  // paste whose keys went out to a window still there has been fetched, or
  // `deadline`.
  void wait_for_fetches_at_quit(Clock::time_point deadline) {
    std::vector<uint32_t> windows;
    {
      std::lock_guard lock(answer_mu_);
      for (const PasteRecord& r : book_.records())
        if (r.state == PasteState::Offered && r.keys_sent)
          windows.push_back(r.window.windows.empty() ? 0 : r.window.windows[0]);
    }
    if (windows.empty()) return;
    // A window closed since fetches nothing.
    std::vector<uint32_t> gone;
    if (auto conn = x11_connect())
      for (uint32_t w : windows)
        if (w != 0 && !window_exists(conn->get(), w)) gone.push_back(w);
    std::unique_lock lock(answer_mu_);
    answer_cv_.wait_until(lock, deadline, [&] {
      return std::none_of(book_.records().begin(), book_.records().end(), [&](const PasteRecord& r) {
        const uint32_t w = r.window.windows.empty() ? 0 : r.window.windows[0];
        return r.state == PasteState::Offered && r.keys_sent &&
               std::find(gone.begin(), gone.end(), w) == gone.end();
      });
    });
  }

  // Whether two pastes' windows belong to one client. A window not known
  // is nobody's: it never stands for another.
  static bool same_client(const PasteFetcher& a, const PasteFetcher& b) {
    if (a.any() || b.any()) return false;
    for (uint32_t c : a.clients)
      if (std::find(b.clients.begin(), b.clients.end(), c) != b.clients.end()) return true;
    for (uint32_t w : a.windows)
      if (std::find(b.windows.begin(), b.windows.end(), w) != b.windows.end()) return true;
    // Native Wayland windows all read through the compositor's bridge, and
    // which of them has the focus is never told: a paste into one of them
    // is, for all the clipboard knows, a paste into the next.
    return a.clients.empty() && a.windows.empty() && b.clients.empty() && b.windows.empty() && a.bridge == b.bridge;
  }

  // Whether a request from `requestor` is `fetcher`'s fetch: the
  // compositor's bridge counts only while no X window has the focus (an X
  // window pastes for itself).
  static bool counts(const PasteFetcher& fetcher, uint32_t requestor) {
    if (fetcher.is_bridge(requestor)) return fetcher.clients.empty() && fetcher.windows.empty();
    return fetcher.matches(requestor);
  }

  // Whether a paste's window reads only through the compositor's bridge (a
  // Wayland window, under Xwayland).
  static bool through_bridge(const PasteFetcher& fetcher) {
    return fetcher.bridge != 0 && fetcher.clients.empty() && fetcher.windows.empty();
  }

  // A paste held while the bridge copies the content joined to it counts
  // reads again after that copy: the bridge's read of the content's list of
  // targets, then of the content itself; or from a read of the content that
  // came before that list, which is a window's. Under answer_mu_, `s` the
  // latest of served_.
  void end_bridge_copies(const Served& s) {
    if (s.sel != Selection::Clipboard) return;
    for (const PasteRecord& r : book_.records()) {
      if (!r.held || !r.window.is_bridge(s.requestor)) continue;
      const auto e = std::find_if(r.entries.begin(), r.entries.end(),
                                  [](const PasteRecord::Entry& e) { return e.sel == Selection::Clipboard; });
      if (e == r.entries.end() || !e->offered || e->offered->id != s.content) continue;
      const bool listed = std::any_of(served_.begin(), served_.end(), [&](const Served& l) {
        return !l.data && l.sel == s.sel && l.content == s.content && r.window.is_bridge(l.requestor);
      });
      // The copy lists the targets first: the compositor makes its source
      // of the new content from that list. A read of the content before
      // it is no copy: a Wayland window pasting through the compositor's
      // source of the content before, which reads the selection anew and
      // so gets the joined text. That read counts, and every one after it.
      ContentRequests mark = r.mark;
      mark.clipboard = listed ? s.seq : s.seq - 1;
      book_.count_reads_after(r.id, mark);
    }
  }

  // Whether `requestor` is known to be the window of a paste: only a
  // window's own client, never a bridge or anybody at all.
  static bool is_window_of(const PasteFetcher& fetcher, uint32_t requestor) {
    if (fetcher.clients.empty() && fetcher.windows.empty()) return false;
    return !fetcher.is_bridge(requestor) && fetcher.matches(requestor);
  }

  // Notes a fetch that came before the paste's record knew its window.
  // Under answer_mu_.
  void catch_up(uint64_t id) {
    for (const Served& s : served_) {
      if (!s.data) continue;
      (void)book_.note_answer(s.sel, s.seq, s.content, s.at,
                              [&](const PasteRecord& r) { return counts(r.window, s.requestor); });
      if (!book_.find(id) || book_.fetched(id)) return;
    }
  }

  // Puts `saved` back on `sel` if it still offers `over` (a paste's text):
  // anything the program offered since then stays. True when it did.
  bool put_back(Selection sel, const std::shared_ptr<const SelectionContent>& over,
                std::shared_ptr<const SelectionContent> saved) {
    {
      std::lock_guard lock(offer_mu_);
      if (!over || offer_[size_t(sel)] != over) return false;
      offer_[size_t(sel)] = std::move(saved);
    }
    // Taken anew, so that clipboard managers see the content change back.
    (void)own(sel);
    return true;
  }

  void wake() {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }

  static uint64_t mark_of(const ContentRequests& r, Selection sel) {
    return sel == Selection::Primary ? r.primary : r.clipboard;
  }

  // Whether `fetcher` fetched, after `after`, a content that `wanted`
  // accepts. The compositor's bridge counts only while no X window has the
  // focus (an X window pastes for itself). Under answer_mu_.
  // When it did; none when not.
  template <typename Wanted>
  std::optional<Clock::time_point> fetched_by(const PasteFetcher& fetcher, const ContentRequests& after,
                                              Wanted wanted) const {
    for (const Served& s : served_) {
      if (!s.data || s.seq <= mark_of(after, s.sel) || !wanted(s)) continue;
      if (counts(fetcher, s.requestor)) return s.at;
    }
    return std::nullopt;
  }

  std::shared_ptr<const SelectionContent> offer_of(Selection sel) {
    std::lock_guard lock(offer_mu_);
    return offer_[size_t(sel)];
  }

  uint32_t atom_of(Selection sel) const {
    return sel == Selection::Primary ? uint32_t(XCB_ATOM_PRIMARY) : atoms_.clipboard;
  }

  bool init(std::string* error) {
    auto owner = x11_connect();
    auto reader = x11_connect();
    if (!owner || !reader) {
      *error = std::string(kClipboardNotSupported);
      return false;
    }
    auto atoms = intern_atoms(owner->get());
    if (!atoms) {
      *error = clipboard_unknown_error("the X server did not answer");
      return false;
    }
    atoms_ = *atoms;
    owner_ = std::move(owner->conn);
    reader_ = std::move(reader->conn);
    owner_window_ = make_hidden_window(owner_.get(), owner->root, XCB_EVENT_MASK_PROPERTY_CHANGE);
    reader_root_ = reader->root;
    reader_window_ = make_hidden_window(reader_.get(), reader->root, XCB_EVENT_MASK_PROPERTY_CHANGE);
    if (!x11_sync(owner_.get()) || !x11_sync(reader_.get())) {
      *error = clipboard_unknown_error("the X server did not answer");
      return false;
    }
    uint32_t max_request = xcb_get_maximum_request_length(owner_.get());
    chunk_ = std::min<size_t>(kMaxChunk, size_t(max_request) * 4 - 256);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
      *error = clipboard_unknown_error(std::strerror(errno));
      return false;
    }
    return true;
  }

  // ---- the reading side (caller's thread, under the slot lock) ----

  // Waits for an event on the reader connection that `want` accepts.
  Event wait_reader_event(Clock::time_point deadline, const auto& want) {
    xcb_connection_t* c = reader_.get();
    for (;;) {
      while (Event e{xcb_poll_for_event(c)}) {
        if (want(e.get())) return e;
      }
      if (xcb_connection_has_error(c)) return nullptr;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return nullptr;
      pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
      poll(&p, 1, int(left));
    }
  }

  struct Property {
    uint32_t type = 0;
    uint8_t format = 8;
    size_t size = 0;         // bytes appended
    bool too_large = false;  // more than the limit: what was appended is incomplete
  };

  // Reads the property of a conversion's window whole, appending its bytes
  // to `out` (no buffer of its own: a large transfer comes in many pieces),
  // and deletes it; none on failure. When `out` would grow past `limit`:
  // too_large, and the property stays.
  std::optional<Property> take_property(uint32_t window, size_t limit, std::string& out) {
    xcb_connection_t* c = reader_.get();
    Property p;
    uint32_t offset = 0;
    for (;;) {
      auto cookie = xcb_get_property(c, 0, window, atoms_.property, XCB_GET_PROPERTY_TYPE_ANY,
                                     offset, 0x1000000);
      Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, cookie, nullptr));
      if (!r) return std::nullopt;
      p.type = r->type;
      p.format = r->format;
      int len = xcb_get_property_value_length(r.get());  // in bytes
      if (size_t(len) + r->bytes_after > limit - std::min(limit, out.size())) {
        // Left in place: a delete would ask an incremental sender for more.
        p.too_large = true;
        return p;
      }
      out.append(static_cast<const char*>(xcb_get_property_value(r.get())), size_t(len));
      p.size += size_t(len);
      if (r->bytes_after == 0) break;
      offset += uint32_t(len / 4);
    }
    xcb_delete_property(c, window, atoms_.property);
    xcb_flush(c);
    return p;
  }

  struct Converted {
    // Garbled: the answer is not what was asked for (another type, a piece
    // of some other transfer): it is never taken for the content.
    enum class Status { Ok, Refused, NoAnswer, TooLarge, Garbled } status = Status::NoAnswer;
    uint32_t type = 0;
    uint8_t format = 8;
    std::string data;
  };

  std::optional<std::string> convert(Selection sel, uint32_t target) {
    Converted r = convert_raw(sel, target, SIZE_MAX);
    if (r.status != Converted::Status::Ok) return std::nullopt;
    return std::move(r.data);
  }

  // Whether an answer of this type and format can be the content asked for:
  // the text targets come in their own type, the list of targets as atoms,
  // and nothing is ever of type INCR (that only announces a transfer).
  bool answers(uint32_t target, uint32_t type, uint8_t format) const {
    if (type == XCB_NONE || type == atoms_.incr) return false;
    if (target == atoms_.targets) return (type == atoms_.atom || type == atoms_.targets) && format == 32;
    if (target == atoms_.utf8 || target == kAtomString) return type == target && format == 8;
    return true;
  }

  // Asks the owner of `sel` for `target` and reads the answer, also when it
  // comes incrementally; at most `limit` bytes. A conversion that did not
  // end cleanly (no answer in time, too large, garbled) may still be
  // answered: a late reply, or the pieces of a transfer given up, which the
  // owner sends each time the property is deleted. Its window is retired
  // then, left alone (never a property deleted there, so such an owner
  // stops after one more piece), and later conversions read on a new one,
  // so that nothing of the old transfer lands in their answers. Retired
  // windows are destroyed once no owner can be expected to write to them;
  // not at once, since an owner of the Xlib kind that writes to a window
  // gone dies of the error.
  Converted convert_raw(Selection sel, uint32_t target, size_t limit) {
    using Status = Converted::Status;
    xcb_connection_t* c = reader_.get();
    const auto now = Clock::now();
    std::erase_if(retired_, [&](const Retired& r) {
      if (now - r.since < kRetiredLife) return false;
      xcb_destroy_window(c, r.window);
      return true;
    });
    Converted r = convert_on(reader_window_, sel, target, limit);
    if (r.status == Status::NoAnswer || r.status == Status::TooLarge || r.status == Status::Garbled) {
      retired_.push_back({reader_window_, now});
      reader_window_ = make_hidden_window(c, reader_root_, XCB_EVENT_MASK_PROPERTY_CHANGE);
    }
    xcb_flush(c);
    return r;
  }

  Converted convert_on(uint32_t window, Selection sel, uint32_t target, size_t limit) {
    using Status = Converted::Status;
    xcb_connection_t* c = reader_.get();
    const uint32_t selection = atom_of(sel);
    xcb_convert_selection(c, window, selection, target, atoms_.property, XCB_CURRENT_TIME);
    xcb_flush(c);
    Event e = wait_reader_event(Clock::now() + kReadStepLimit, [&](xcb_generic_event_t* ev) {
      if ((ev->response_type & 0x7F) != XCB_SELECTION_NOTIFY) return false;
      auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
      return n->requestor == window && n->selection == selection && n->target == target;
    });
    if (!e) return {};
    auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e.get());
    if (n->property == XCB_NONE) return {Status::Refused};
    Converted all{Status::Ok};
    auto first = take_property(window, limit, all.data);
    if (!first) return {};
    if (first->too_large) return {Status::TooLarge};
    if (first->type != atoms_.incr) {
      if (!answers(target, first->type, first->format)) return {Status::Garbled};
      all.type = first->type;
      all.format = first->format;
      return all;
    }
    // Incremental: each new value of the property is the next piece; deleting
    // it (done by take_property) asks for the next; an empty piece ends it.
    // The size announced is only a lower bound, so the limit counts pieces.
    // Every piece is of the one type of the first.
    uint32_t announced = 0;
    if (first->format == 32 && all.data.size() >= 4) std::memcpy(&announced, all.data.data(), 4);
    all.data.clear();
    // A lower bound the owner states: trusted only as far as the bound.
    all.data.reserve(std::min({size_t(announced), limit, kSavedSelectionLimit}));
    all.type = XCB_NONE;
    for (;;) {
      Event pe = wait_reader_event(Clock::now() + kReadStepLimit, [&](xcb_generic_event_t* ev) {
        if ((ev->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        return p->window == window && p->atom == atoms_.property && p->state == XCB_PROPERTY_NEW_VALUE;
      });
      if (!pe) return {};
      auto piece = take_property(window, limit, all.data);
      if (!piece) return {};
      if (piece->too_large) return {Status::TooLarge};
      const bool first_piece = all.type == XCB_NONE;
      if (piece->size == 0 && !first_piece) return all;  // the end, whatever type it names
      if (!answers(target, piece->type, piece->format) ||
          (!first_piece && (piece->type != all.type || piece->format != all.format)))
        return {Status::Garbled};
      all.type = piece->type;
      all.format = piece->format;
      if (piece->size == 0) return all;
    }
  }

  // ---- the owner thread ----

  void run() {
    set_current_thread_name("fenro-clipboard");
    xcb_connection_t* c = owner_.get();
    uint64_t handled = 0;
    while (!stop_) {
      while (Event e{xcb_poll_for_event(c)}) handle(e.get());
      if (xcb_connection_has_error(c)) break;
      // Its round trips read whatever came before their replies into the
      // connection's queue, where no poll of the socket would see it: a
      // request there would go unanswered until the next one came.
      if (run_late_restores()) continue;
      uint64_t wanted;
      Selection sel;
      {
        std::lock_guard lock(cmd_mu_);
        wanted = own_requested_;
        sel = own_selection_;
      }
      if (wanted != handled) {
        bool ok = take_ownership(atom_of(sel));
        handled = wanted;
        {
          std::lock_guard lock(cmd_mu_);
          own_ok_ = ok;
          own_done_ = handled;
        }
        cmd_cv_.notify_all();
        continue;  // the round trip may have queued events
      }
      expire_transfers();
      pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int timeout = transfers_.empty() ? -1 : 1000;
      if (next_late_restore_) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*next_late_restore_ - Clock::now()).count();
        const int ms = int(std::clamp<int64_t>(left, 0, 1000));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
      poll(fds, 2, timeout);
      if (fds[1].revents & POLLIN) {
        uint64_t n;
        (void)!read(wake_fd_, &n, sizeof n);
      }
    }
    // The connection is gone: let a waiting writer know at once.
    std::lock_guard lock(cmd_mu_);
    own_ok_ = false;
    own_done_ = own_requested_;
    cmd_cv_.notify_all();
  }

  bool take_ownership(uint32_t selection) {
    xcb_connection_t* c = owner_.get();
    xcb_set_selection_owner(c, owner_window_, selection, XCB_CURRENT_TIME);
    auto cookie = xcb_get_selection_owner(c, selection);
    Reply<xcb_get_selection_owner_reply_t> r(xcb_get_selection_owner_reply(c, cookie, nullptr));
    return r && r->owner == owner_window_;
  }

  void notify(const xcb_selection_request_event_t* req, uint32_t property) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = req->time;
    n.requestor = req->requestor;
    n.selection = req->selection;
    n.target = req->target;
    n.property = property;
    xcb_send_event(owner_.get(), 0, req->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
  }

  void handle(xcb_generic_event_t* ev) {
    uint8_t type = ev->response_type & 0x7F;
    if (type == XCB_SELECTION_REQUEST) {
      answer(reinterpret_cast<xcb_selection_request_event_t*>(ev));
    } else if (type == XCB_PROPERTY_NOTIFY) {
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
      if (p->state == XCB_PROPERTY_DELETE) continue_transfer(p->window, p->atom);
    } else if (type == XCB_SELECTION_CLEAR) {
      // Requests only come while we own it; what waits for a late paste
      // must not outlive the loss.
      lost_selection(reinterpret_cast<xcb_selection_clear_event_t*>(ev)->selection);
    }
  }

  void answer(const xcb_selection_request_event_t* req) {
    xcb_connection_t* c = owner_.get();
    // Obsolete clients name no property: use the target.
    uint32_t property = req->property == XCB_NONE ? req->target : req->property;
    const bool known = req->selection == atoms_.clipboard || req->selection == XCB_ATOM_PRIMARY;
    const Selection sel = req->selection == XCB_ATOM_PRIMARY ? Selection::Primary : Selection::Clipboard;
    std::shared_ptr<const SelectionContent> offer = known ? offer_of(sel) : nullptr;
    const std::shared_ptr<const SelectionContent> offered = offer;
    if (known && req->owner == owner_window_) {
      // The window of a paste still to be fetched gets that paste's text,
      // whatever was offered since (a text left for the user elsewhere).
      std::lock_guard lock(answer_mu_);
      if (auto own = book_.reserved_for(sel, [&](const PasteRecord& r) { return is_window_of(r.window, req->requestor); }))
        offer = std::move(own);
    }
    bool served = false, listed = false;
    uint32_t answered_in = XCB_NONE;
    if (offer && req->owner == owner_window_) {
      if (req->target == atoms_.multiple) {
        // Several targets in one request, as a clipboard manager saving the
        // clipboard asks for them.
        if (req->property != XCB_NONE && answer_multiple(*offer, req->requestor, req->property, served))
          answered_in = req->property;
      } else if (put_target(*offer, req->requestor, req->target, property, served)) {
        answered_in = property;
        listed = req->target == atoms_.targets;
      }
    }
    // The answer is noted before the requestor is told of it: once told, it
    // may have pasted the text and a quit may ask whether it has. The
    // content is in the requestor's property first (the server has taken
    // the write), since whoever waits for the bridge's copy reads that
    // property to see whether it was taken in.
    if (served) {
      Reply<xcb_get_input_focus_reply_t> synced(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      std::lock_guard lock(answer_mu_);
      uint64_t& count = sel == Selection::Primary ? answered_.primary : answered_.clipboard;
      served_.push_back({sel, ++count, req->requestor, offer->id, true, Clock::now(), property});
      if (served_.size() > kServedKept) served_.pop_front();
      const Served& s = served_.back();
      note_first_read(s, offer == offered);
      end_bridge_copies(s);
      (void)book_.note_answer(s.sel, s.seq, s.content, s.at,
                              [&](const PasteRecord& r) { return counts(r.window, s.requestor); });
      answer_cv_.notify_all();
    } else if (listed) {
      std::lock_guard lock(answer_mu_);
      served_.push_back({sel, mark_of(answered_, sel), req->requestor, offer->id, false});
      if (served_.size() > kServedKept) served_.pop_front();
      note_first_read(served_.back(), offer == offered);
      answer_cv_.notify_all();
    }
    notify(req, answered_in);
    xcb_flush(c);
  }

  // Writes `offer` as `target` into `property` of `requestor`; false when it
  // has no such target. `content` is set when what went out is content (not
  // the list of targets).
  bool put_target(const SelectionContent& offer, uint32_t requestor, uint32_t target, uint32_t property,
                  bool& content) {
    if (target == atoms_.targets) {
      // MULTIPLE is answered but not listed: a content put back lists what
      // its first owner listed.
      std::vector<uint32_t> targets = {atoms_.targets};
      if (offer.text) {
        targets.insert(targets.end(), {atoms_.utf8, atoms_.text, kAtomString});
      } else {
        for (const auto& t : offer.targets) targets.push_back(t.target);
      }
      xcb_change_property(owner_.get(), XCB_PROP_MODE_REPLACE, requestor, property, atoms_.atom, 32,
                          uint32_t(targets.size()), targets.data());
      return true;
    }
    if (offer.text) {
      if (target != atoms_.utf8 && target != atoms_.text && target != kAtomString) return false;
      const bool latin1 = target == kAtomString;
      write_data(requestor, property, latin1 ? kAtomString : atoms_.utf8, 8,
                 latin1 ? utf8_to_latin1(*offer.text) : *offer.text);
      content = true;
      return true;
    }
    auto it = std::find_if(offer.targets.begin(), offer.targets.end(),
                           [&](const SelectionContent::Target& t) { return t.target == target; });
    if (it == offer.targets.end()) return false;
    write_data(requestor, property, it->type, it->format, it->data);
    content = true;
    return true;
  }

  // A MULTIPLE request: its property holds (target, property) pairs; each
  // target is written to its property, and a pair whose target is not offered
  // gets None as its property. False when the pairs cannot be read.
  bool answer_multiple(const SelectionContent& offer, uint32_t requestor, uint32_t property, bool& content) {
    xcb_connection_t* c = owner_.get();
    auto cookie = xcb_get_property(c, 0, requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096);
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, cookie, nullptr));
    if (!r || r->format != 32) return false;
    const int n = xcb_get_property_value_length(r.get()) / 8;
    std::vector<uint32_t> pairs(size_t(n) * 2);
    if (n > 0) std::memcpy(pairs.data(), xcb_get_property_value(r.get()), pairs.size() * 4);
    bool refused = false;
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
      const uint32_t target = pairs[i];
      if (pairs[i + 1] == XCB_NONE || target == atoms_.multiple ||
          !put_target(offer, requestor, target, pairs[i + 1], content)) {
        pairs[i + 1] = XCB_NONE;
        refused = true;
      }
    }
    if (refused)
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, r->type, 32, uint32_t(pairs.size()),
                          pairs.data());
    return true;
  }

  // Puts back what a paste replaced once the window it was meant for has
  // fetched the text, when that came after the insertion stopped waiting.
  // The content is swapped under the requests' lock, in one step with the
  // record's end, so that a save meanwhile finds either the paste (and the
  // user's content it holds) or the user's content offered again, never the
  // paste's text without its record. Owner thread; true when it took a
  // selection anew (a round trip, which may have queued events).
  bool run_late_restores() {
    std::vector<Selection> retaken;
    {
      std::lock_guard lock(answer_mu_);
      const std::vector<PasteBook::Restore> due = book_.due(Clock::now(), &next_late_restore_);
      std::lock_guard offer_lock(offer_mu_);
      for (const PasteBook::Restore& r : due) {
        // Only over the pasted text itself: anything the program offered
        // since then stays.
        if (offer_[size_t(r.sel)] != r.over) continue;
        offer_[size_t(r.sel)] = r.saved;
        retaken.push_back(r.sel);
      }
      if (retaken.empty()) return false;
      restoring_ = true;
    }
    for (Selection sel : retaken) {
      // Taken anew, so that clipboard managers see the content change back.
      (void)take_ownership(atom_of(sel));
      if (sel == Selection::Clipboard)
        log::info(kInsertLog, "the window fetched the pasted text late; the clipboard is put back");
    }
    std::lock_guard lock(answer_mu_);
    restoring_ = false;
    answer_cv_.notify_all();
    return true;
  }

  // Another program took the selection: what the user copied there is the
  // clipboard now, and no late paste may put an older content over it.
  void lost_selection(uint32_t selection) {
    const Selection sel = selection == XCB_ATOM_PRIMARY ? Selection::Primary : Selection::Clipboard;
    if (selection != XCB_ATOM_PRIMARY && selection != atoms_.clipboard) return;
    std::lock_guard lock(answer_mu_);
    book_.lost(sel);
    answer_cv_.notify_all();
  }

  // Puts the data in the requestor's property, incrementally when it is too
  // large for one request; the caller then tells the requestor.
  void write_data(uint32_t requestor, uint32_t property, uint32_t type, uint8_t format, std::string data) {
    xcb_connection_t* c = owner_.get();
    const size_t unit = std::max<size_t>(1, format / 8);
    if (data.size() <= chunk_) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, type, format,
                          uint32_t(data.size() / unit), data.data());
    } else {
      // Too large for one request: announce the size, then hand out a
      // piece each time the reader deletes the property.
      uint32_t values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
      xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, values);
      uint32_t size = uint32_t(std::min<size_t>(data.size(), UINT32_MAX));
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.incr, 32, 1, &size);
      std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
      transfers_.push_back(Transfer{requestor, property, type, format, std::move(data), 0, Clock::now()});
    }
  }

  void continue_transfer(uint32_t window, uint32_t property) {
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != window || it->property != property) continue;
      // chunk_ is a multiple of 4, so a piece never splits an item.
      size_t n = std::min(chunk_, it->data.size() - it->offset);
      const size_t unit = std::max<size_t>(1, it->format / 8);
      xcb_change_property(owner_.get(), XCB_PROP_MODE_REPLACE, window, property, it->type, it->format,
                          uint32_t(n / unit), it->data.data() + it->offset);
      it->offset += n;
      it->touched = Clock::now();
      if (n == 0) {
        // The empty piece just written ends the transfer. Another one to the
        // same window (several large targets of one MULTIPLE request) still
        // needs its property changes.
        transfers_.erase(it);
        if (std::none_of(transfers_.begin(), transfers_.end(),
                         [&](const Transfer& t) { return t.requestor == window; })) {
          uint32_t values[] = {XCB_EVENT_MASK_NO_EVENT};
          xcb_change_window_attributes(owner_.get(), window, XCB_CW_EVENT_MASK, values);
        }
      }
      xcb_flush(owner_.get());
      return;
    }
  }

  void expire_transfers() {
    auto now = Clock::now();
    std::erase_if(transfers_, [&](const Transfer& t) { return now - t.touched > kTransferLimit; });
  }

  XcbConnectionPtr owner_;
  XcbConnectionPtr reader_;
  uint32_t owner_window_ = 0;
  uint32_t reader_root_ = 0;
  uint32_t reader_window_ = 0;  // where conversions are read; replaced when one is given up
  struct Retired {
    uint32_t window;
    Clock::time_point since;
  };
  std::vector<Retired> retired_;  // reading side only
  Atoms atoms_;
  size_t chunk_ = kMaxChunk;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};

  std::mutex offer_mu_;  // offer_, shared with the owner thread
  std::shared_ptr<const SelectionContent> offer_[kSelections];

  // answered_, served_, book_: content requests served, the pastes they count for
  std::mutex answer_mu_;
  std::condition_variable answer_cv_;
  ContentRequests answered_;
  std::deque<Served> served_;
  // The first reads of what the clipboard offers, kept whatever came after
  // them: the compositor's copy of a content offered long before the quit.
  uint64_t first_reads_of_ = 0;
  std::vector<Served> first_reads_;
  // When the next late restore whose fetch came is due. Owner thread.
  std::optional<Clock::time_point> next_late_restore_;
  PasteBook book_;
  bool restoring_ = false;  // the owner thread is putting back contents of pastes fetched late
  std::vector<uint64_t> settled_;  // the pastes a quit settled: what it left on the clipboard stays

  std::mutex cmd_mu_;  // the ownership requests below
  std::condition_variable cmd_cv_;
  Selection own_selection_ = Selection::Clipboard;
  uint64_t own_requested_ = 0;
  uint64_t own_done_ = 0;
  bool own_ok_ = false;

  std::vector<Transfer> transfers_;  // owner thread only
};

// The clipboard slot. Never destroyed: the owner thread must outlive every
// static destructor at exit.
struct ClipboardSlot {
  std::mutex mu;
  std::shared_ptr<XClipboard> clip;
};

ClipboardSlot& slot() {
  static ClipboardSlot* s = new ClipboardSlot();
  return *s;
}

// The current object's owner window, for the end of the process, which must
// not wait for the slot's lock.
std::atomic<uint32_t> g_owner_window{0};

// The current object, for the end of the process too: an insertion may hold
// the slot's lock for seconds (reading a large clipboard). Never destroyed.
struct QuitSlot {
  std::mutex mu;
  std::shared_ptr<XClipboard> clip;
};
QuitSlot& quit_slot() {
  static QuitSlot* q = new QuitSlot();
  return *q;
}

// Makes the object when the slot is empty, or again when the X server it
// talked to went away. Call with the slot's lock held.
XClipboard* ensure(ClipboardSlot& s, std::string* error) {
  if (s.clip && !s.clip->alive()) {
    s.clip->shutdown();
    s.clip.reset();
  }
  if (!s.clip) s.clip = XClipboard::create(error);
  g_owner_window.store(s.clip ? s.clip->window() : 0);
  {
    std::lock_guard lock(quit_slot().mu);
    if (quit_slot().clip != s.clip) quit_slot().clip = s.clip;
  }
  return s.clip.get();
}

// Wayland's own clipboard object when the selection is kept there (the
// primary selection only where data control has it).
std::shared_ptr<WaylandClipboard> wayland_for(Selection sel) {
  auto wl = WaylandClipboard::get();
  if (wl && sel == Selection::Primary && !wl->has_primary()) return nullptr;
  return wl;
}

std::optional<std::string> selection_text(Selection sel) {
  if (auto wl = wayland_for(sel)) return sel == Selection::Clipboard ? wl->text() : wl->primary_text();
  auto& s = slot();
  std::lock_guard lock(s.mu);
  std::string error;
  XClipboard* clip = ensure(s, &error);
  if (!clip) return std::nullopt;
  return clip->text(sel);
}

std::optional<std::string> set_selection_text(Selection sel, std::string_view text) {
  if (auto wl = wayland_for(sel)) {
    if (sel == Selection::Primary) return wl->set_primary_text(text);
    auto content = std::make_shared<SelectionContent>();
    content->text.emplace(text);
    return wl->set_content(std::move(content));
  }
  auto& s = slot();
  std::lock_guard lock(s.mu);
  std::string error;
  XClipboard* clip = ensure(s, &error);
  if (!clip) return error;
  return clip->set_text(sel, text);
}

// The object, for a wait that must not hold the slot's lock; none when it
// cannot be made.
std::shared_ptr<XClipboard> current() {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  std::string error;
  ensure(s, &error);
  return s.clip;
}

// The object when one was made and still talks to its X server; never
// makes one (with none, no paste can be waiting for a fetch).
std::shared_ptr<XClipboard> existing() {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  return s.clip && s.clip->alive() ? s.clip : nullptr;
}

}  // namespace

std::optional<std::string> SelectionContent::text_target(uint32_t utf8) const {
  for (const auto& t : targets)
    if (t.target == utf8) return t.data;
  for (const auto& t : targets)
    if (t.target == kAtomString) return latin1_to_utf8(t.data);
  return std::nullopt;
}

SavedSelection save_selection(Selection sel, size_t limit) {
  if (auto wl = wayland_for(sel)) return sel == Selection::Clipboard ? wl->save(limit) : wl->save_primary(limit);
  auto& s = slot();
  std::lock_guard lock(s.mu);
  std::string error;
  XClipboard* clip = ensure(s, &error);
  if (!clip) return {};
  return clip->save(sel, limit);
}

std::optional<std::string> restore_selection(Selection sel, std::shared_ptr<const SelectionContent> content) {
  if (auto wl = wayland_for(sel))
    return sel == Selection::Clipboard ? wl->set_content(std::move(content)) : wl->set_primary(std::move(content));
  auto& s = slot();
  std::lock_guard lock(s.mu);
  std::string error;
  XClipboard* clip = ensure(s, &error);
  if (!clip) return error;
  return clip->set_content(sel, std::move(content));
}

ContentRequests content_requests_answered() {
  // Wayland's own clipboard counts its reads in each paste's record
  // (WaylandClipboard::paste_keys_going): these are X's.
  auto clip = current();
  return clip ? clip->answered() : ContentRequests{};
}

bool wait_for_content_request(const ContentRequests& after, bool primary_too, const PasteFetcher& fetcher,
                              std::chrono::steady_clock::time_point deadline) {
  // Wayland's clipboard does not say which window reads: its own record
  // judges each read (a watcher's first reads of a content, and the
  // compositor's reads for an X client that did not ask, never count).
  if (auto wl = WaylandClipboard::get()) return wl->wait_for_fetch(after.clipboard, deadline);
  auto clip = current();
  return clip && clip->wait_answer(after, primary_too, fetcher, deadline);
}

bool wait_for_bridge_copy(const PasteFetcher& fetcher, std::chrono::steady_clock::time_point deadline,
                          Selection sel) {
  // Wayland's own clipboard holds the text already: no bridge copies it.
  if (WaylandClipboard::get()) return true;
  auto clip = current();
  return clip && fetcher.bridge != 0 && clip->wait_bridge_copy(fetcher, deadline, sel);
}

void restore_after_late_fetch(const ContentRequests& after, std::string_view text) {
  if (auto wl = WaylandClipboard::get()) wl->restore_after_late_fetch(after.clipboard, text);
}

PendingPaste pending_paste(const PasteFetcher& focused) {
  auto clip = existing();
  if (!clip) return PendingPaste::None;
  const std::vector<std::pair<bool, uint32_t>> pending = clip->pending(focused);
  if (pending.empty()) return PendingPaste::None;
  // A paste into a window closed since will never be fetched: it holds
  // nobody back.
  auto conn = x11_connect();
  PendingPaste out = PendingPaste::None;
  for (const auto& [same, window] : pending) {
    if (conn && window != 0 && !window_exists(conn->get(), window)) continue;
    if (same) return PendingPaste::SameWindow;
    out = PendingPaste::OtherWindow;
  }
  return out;
}

bool wait_for_pending_paste(const PasteFetcher& focused, std::chrono::steady_clock::time_point deadline) {
  auto clip = existing();
  return !clip || clip->wait_pending(focused, deadline);
}

bool append_to_pending_paste(const PasteFetcher& focused, std::string_view text) {
  auto clip = existing();
  return clip && clip->append_pending(focused, text);
}

uint32_t selection_owner_window() { return g_owner_window.load(); }

uint64_t open_paste(std::string_view text) {
  auto clip = current();
  return clip ? clip->open_paste(text) : 0;
}

std::optional<std::string> offer_paste(uint64_t paste, Selection sel, std::string_view text, SavedSelection saved) {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  std::string error;
  XClipboard* clip = ensure(s, &error);
  if (!clip) return error;
  return clip->offer_paste(paste, sel, text, std::move(saved));
}

bool can_paste_beside(Selection sel, const PasteFetcher& window) {
  auto clip = existing();
  return clip && clip->can_go_beside(sel, window);
}

bool offer_paste_beside(uint64_t paste, Selection sel, std::string_view text, const PasteFetcher& window) {
  auto clip = existing();
  return clip && clip->offer_paste_beside(paste, sel, text, window);
}

void paste_keys_going(uint64_t paste, const PasteFetcher& window, const ContentRequests& mark) {
  if (auto clip = existing()) clip->paste_keys(paste, window, mark);
}

std::optional<std::chrono::steady_clock::time_point> wait_for_paste_fetch(
    uint64_t paste, std::chrono::steady_clock::time_point deadline) {
  auto clip = existing();
  return clip ? clip->wait_paste_fetch(paste, deadline) : std::nullopt;
}

PasteEnd end_paste(uint64_t paste, bool fetched, int* fetches) {
  auto clip = existing();
  if (!clip) return PasteEnd::Gone;
  switch (fetched ? clip->restore_paste(paste, fetches) : clip->leave_paste_waiting(paste)) {
    case XClipboard::PasteEnd::Restored: return PasteEnd::Restored;
    case XClipboard::PasteEnd::NotRestored: return PasteEnd::NotRestored;
    case XClipboard::PasteEnd::Waiting: return PasteEnd::Waiting;
    case XClipboard::PasteEnd::Gone: return PasteEnd::Gone;
  }
  return PasteEnd::Gone;
}

void close_paste(uint64_t paste) {
  if (paste == 0) return;
  if (auto clip = existing()) clip->close_paste(paste);
}

namespace {

// The object for the end of the process, without the slot's lock.
std::shared_ptr<XClipboard> quitting_clipboard() {
  std::shared_ptr<XClipboard> clip;
  {
    std::lock_guard lock(quit_slot().mu);
    clip = quit_slot().clip;
  }
  return clip && clip->alive() ? clip : nullptr;
}

}  // namespace

void settle_pastes_at_quit(ClipboardKeeper keeper, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  // Wayland's own clipboard keeps the pastes of its own.
  if (auto wl = WaylandClipboard::existing()) wl->settle_at_quit();
  if (auto clip = quitting_clipboard()) clip->settle_at_quit(keeper, deadline);
}

bool wait_for_bridge_copy_at_quit(std::chrono::steady_clock::time_point deadline) {
  auto clip = quitting_clipboard();
  if (!clip) return false;
  const PasteFetcher bridge = wayland_paste_fetcher();
  return bridge.bridge != 0 && clip->bridge_copied(bridge, deadline);
}

bool PasteFetcher::is_bridge(uint32_t requestor) const {
  return bridge != 0 && (requestor & ~id_mask) == bridge;
}

bool PasteFetcher::matches(uint32_t requestor) const {
  if (any()) return true;
  if (std::find(windows.begin(), windows.end(), requestor) != windows.end()) return true;
  return std::find(clients.begin(), clients.end(), requestor & ~id_mask) != clients.end();
}

namespace {

// The process of every X client, by the client part of its IDs, as the X
// server knows it (the X Resource extension's local client PIDs: what the
// server read off the client's socket, unlike a window's _NET_WM_PID, which
// is whatever the program set). Empty where the server cannot tell.
std::map<uint32_t, uint32_t> client_processes(xcb_connection_t* c, uint32_t id_mask) {
  std::map<uint32_t, uint32_t> pids;
  Reply<xcb_res_query_version_reply_t> version(
      xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr));
  if (!version || (version->server_major == 1 && version->server_minor < 2)) return pids;
  // Client None: every client.
  const xcb_res_client_id_spec_t all{0, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  Reply<xcb_res_query_client_ids_reply_t> ids(
      xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &all), nullptr));
  if (!ids) return pids;
  for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem > 0; xcb_res_client_id_value_next(&it)) {
    if (!(it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) ||
        xcb_res_client_id_value_value_length(it.data) < 1)
      continue;
    const uint32_t pid = *xcb_res_client_id_value_value(it.data);
    if (pid != 0) pids[it.data->spec.client & ~id_mask] = pid;
  }
  return pids;
}

// A program may read the clipboard through another X connection of its own
// than the one that made its window (Alacritty does): every client of the
// focused windows' processes fetches for them, never a client of another
// process, nor one of `except`'s process (the compositor's, under Xwayland).
void add_process_clients(xcb_connection_t* c, PasteFetcher& f, uint32_t except = 0) {
  if (f.clients.empty()) return;
  const std::map<uint32_t, uint32_t> pids = client_processes(c, f.id_mask);
  if (pids.empty()) return;
  auto pid_of = [&](uint32_t client) {
    auto it = pids.find(client);
    return it == pids.end() ? 0u : it->second;
  };
  std::vector<uint32_t> processes;
  for (uint32_t client : f.clients)
    if (uint32_t pid = pid_of(client)) processes.push_back(pid);
  const uint32_t excluded = except ? pid_of(except) : 0;
  std::erase(processes, excluded == 0 ? ~0u : excluded);
  for (const auto& [client, pid] : pids)
    if (std::find(processes.begin(), processes.end(), pid) != processes.end() &&
        std::find(f.clients.begin(), f.clients.end(), client) == f.clients.end())
      f.clients.push_back(client);
}

// The focused windows and their trees, without their processes' other
// clients.
PasteFetcher focused_windows(xcb_connection_t* c, xcb_window_t root) {
  PasteFetcher f;
  // Every client's IDs share this mask; the bits above it name the client.
  f.id_mask = xcb_get_setup(c)->resource_id_mask;
  std::vector<uint32_t> focused;
  if (uint32_t active = active_window()) focused.push_back(active);
  Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  // None (0) and PointerRoot (1) name no window; the root is nobody's.
  if (focus && focus->focus > 1 && focus->focus != root &&
      std::find(focused.begin(), focused.end(), focus->focus) == focused.end())
    focused.push_back(focus->focus);
  // The trees below the focused windows, breadth first, bounded: a window
  // embedded from another program (a terminal in a tabbing container) is
  // where its keys go.
  constexpr size_t kTreeLimit = 4096;
  for (uint32_t w : focused) {
    const uint32_t client = w & ~f.id_mask;
    if (std::find(f.clients.begin(), f.clients.end(), client) == f.clients.end()) f.clients.push_back(client);
    size_t next = f.windows.size();
    f.windows.push_back(w);
    while (next < f.windows.size() && f.windows.size() < kTreeLimit) {
      Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, f.windows[next++]), nullptr));
      if (!tree) continue;
      const xcb_window_t* children = xcb_query_tree_children(tree.get());
      for (int i = 0; i < xcb_query_tree_children_length(tree.get()) && f.windows.size() < kTreeLimit; ++i)
        f.windows.push_back(children[i]);
    }
  }
  return f;
}

}  // namespace

PasteFetcher focused_paste_fetcher() {
  auto conn = x11_connect();
  if (!conn) return {};
  PasteFetcher f = focused_windows(conn->get(), conn->root);
  add_process_clients(conn->get(), f);
  return f;
}

PasteFetcher wayland_paste_fetcher() {
  auto conn = x11_connect();
  if (!conn) return {};
  xcb_connection_t* c = conn->get();
  PasteFetcher f = focused_windows(c, conn->root);
  static constexpr char kName[] = "_NET_SUPPORTING_WM_CHECK";
  Reply<xcb_intern_atom_reply_t> atom(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof(kName) - 1, kName), nullptr));
  Reply<xcb_get_property_reply_t> check(
      atom ? xcb_get_property_reply(c, xcb_get_property(c, 0, conn->root, atom->atom, kAtomWindow, 0, 1), nullptr)
           : nullptr);
  uint32_t wm = 0;
  if (check && check->format == 32 && xcb_get_property_value_length(check.get()) >= 4)
    std::memcpy(&wm, xcb_get_property_value(check.get()), 4);
  if (wm == 0) {
    add_process_clients(c, f);
    return f;
  }
  // Under Xwayland the window manager is the compositor itself: its X
  // client is the bridge between the two clipboards. Its own windows (where
  // it keeps the X focus while a Wayland window has it) are no X window
  // that pastes.
  f.bridge = wm & ~f.id_mask;
  std::erase_if(f.windows, [&](uint32_t w) { return (w & ~f.id_mask) == f.bridge; });
  std::erase(f.clients, f.bridge);
  add_process_clients(c, f, f.bridge);
  if (f.clients.empty() && f.windows.empty()) f.settle = std::chrono::milliseconds(1000);
  return f;
}

std::optional<std::string> clipboard_text() { return selection_text(Selection::Clipboard); }

std::optional<std::string> set_clipboard_text(std::string_view text) {
  return set_selection_text(Selection::Clipboard, text);
}

std::optional<std::string> primary_text() { return selection_text(Selection::Primary); }

std::optional<std::string> set_primary_text(std::string_view text) {
  return set_selection_text(Selection::Primary, text);
}

std::optional<std::string> set_window_clipboard_text(std::string_view text) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::string(kClipboardNotSupported);
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return std::string(kClipboardNotSupported);
  // GTK copies the text and serves it from the main loop for as long as the
  // program owns the clipboard.
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  return std::nullopt;
}

}  // namespace fenro::linux
