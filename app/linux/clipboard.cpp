#include "app/linux/clipboard.h"

#include "app/linux/x11.h"
#include "fenro-core/thread_name.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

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

// A selection's content as this program offers it: a text it set, or what
// another owner offered, saved target by target.
struct SelectionContent {
  struct Target {
    uint32_t target = 0;
    uint32_t type = 0;
    uint8_t format = 8;  // 8, 16 or 32 bits per item, as the owner wrote it
    std::string data;    // the property's bytes (32-bit items in this machine's order, as xcb gives them)
  };
  std::optional<std::string> text;  // served as UTF8_STRING, TEXT and STRING
  std::vector<Target> targets;      // otherwise these, as they came

  // Where a saved content keeps its text; none when it has no text target.
  std::optional<std::string> text_target(uint32_t utf8) const;
};

std::string clipboard_unknown_error(std::string_view detail) {
  return fmt::format("Unknown error while interacting with the clipboard: {}", detail);
}

namespace {

using Clock = std::chrono::steady_clock;

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;
using Event = Reply<xcb_generic_event_t>;

// How long a read waits for the owner of the clipboard at each step, and how
// long the owner thread keeps an incremental transfer whose reader went quiet.
constexpr auto kReadStepLimit = std::chrono::milliseconds(1000);
constexpr auto kOwnLimit = std::chrono::milliseconds(2000);
constexpr auto kTransferLimit = std::chrono::seconds(30);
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
      // Our own content: shared, never changed once made.
      std::shared_ptr<const SelectionContent> offer = offer_of(sel);
      if (!offer) return {};
      return {State::Saved, std::move(offer)};
    }
    std::vector<uint32_t> wanted;
    Converted list = convert_raw(sel, atoms_.targets, limit);
    if (list.status == Converted::Status::NoAnswer || list.status == Converted::Status::TooLarge)
      return {State::NotSaved, nullptr};
    if (list.status == Converted::Status::Ok && list.format == 32) {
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
      if (r.status != Converted::Status::Ok) return {State::NotSaved, nullptr};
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

  bool wait_answer(const ContentRequests& after, bool primary_too, Clock::time_point deadline) {
    std::unique_lock lock(answer_mu_);
    return answer_cv_.wait_until(lock, deadline, [&] {
      return answered_.clipboard > after.clipboard || (primary_too && answered_.primary > after.primary);
    });
  }

 private:
  XClipboard() = default;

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
    std::string data;
    bool too_large = false;  // more than the limit: `data` is incomplete
  };

  // Reads and deletes the reader's property whole (at most `limit` bytes);
  // none on failure.
  std::optional<Property> take_property(size_t limit) {
    xcb_connection_t* c = reader_.get();
    Property p;
    uint32_t offset = 0;
    for (;;) {
      auto cookie = xcb_get_property(c, 0, reader_window_, atoms_.property, XCB_GET_PROPERTY_TYPE_ANY,
                                     offset, 0x1000000);
      Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, cookie, nullptr));
      if (!r) return std::nullopt;
      p.type = r->type;
      p.format = r->format;
      int len = xcb_get_property_value_length(r.get());  // in bytes
      if (size_t(len) + r->bytes_after > limit - std::min(limit, p.data.size())) {
        p.too_large = true;
        break;
      }
      p.data.append(static_cast<const char*>(xcb_get_property_value(r.get())), size_t(len));
      if (r->bytes_after == 0) break;
      offset += uint32_t(len / 4);
    }
    xcb_delete_property(c, reader_window_, atoms_.property);
    xcb_flush(c);
    return p;
  }

  struct Converted {
    enum class Status { Ok, Refused, NoAnswer, TooLarge } status = Status::NoAnswer;
    uint32_t type = 0;
    uint8_t format = 8;
    std::string data;
  };

  std::optional<std::string> convert(Selection sel, uint32_t target) {
    Converted r = convert_raw(sel, target, SIZE_MAX);
    if (r.status != Converted::Status::Ok) return std::nullopt;
    return std::move(r.data);
  }

  // Asks the owner of `sel` for `target` and reads the answer, also when it
  // comes incrementally; at most `limit` bytes.
  Converted convert_raw(Selection sel, uint32_t target, size_t limit) {
    using Status = Converted::Status;
    xcb_connection_t* c = reader_.get();
    const uint32_t selection = atom_of(sel);
    xcb_delete_property(c, reader_window_, atoms_.property);
    xcb_convert_selection(c, reader_window_, selection, target, atoms_.property, XCB_CURRENT_TIME);
    xcb_flush(c);
    Event e = wait_reader_event(Clock::now() + kReadStepLimit, [&](xcb_generic_event_t* ev) {
      if ((ev->response_type & 0x7F) != XCB_SELECTION_NOTIFY) return false;
      auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
      // A late answer to an earlier conversion names another target.
      return n->requestor == reader_window_ && n->selection == selection && n->target == target;
    });
    if (!e) return {};
    auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e.get());
    if (n->property == XCB_NONE) return {Status::Refused};
    auto first = take_property(limit);
    if (!first) return {};
    if (first->too_large) return {Status::TooLarge};
    if (first->type != atoms_.incr) return {Status::Ok, first->type, first->format, std::move(first->data)};
    // Incremental: each new value of the property is the next piece; deleting
    // it (done by take_property) asks for the next; an empty piece ends it.
    // The size announced is only a lower bound, so the limit counts pieces.
    Converted all{Status::Ok};
    for (;;) {
      Event pe = wait_reader_event(Clock::now() + kReadStepLimit, [&](xcb_generic_event_t* ev) {
        if ((ev->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        return p->window == reader_window_ && p->atom == atoms_.property &&
               p->state == XCB_PROPERTY_NEW_VALUE;
      });
      if (!pe) return {};
      auto piece = take_property(limit - all.data.size());
      if (!piece) return {};
      if (piece->too_large) return {Status::TooLarge};
      if (piece->data.empty()) return all;
      all.type = piece->type;
      all.format = piece->format;
      all.data += piece->data;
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
      poll(fds, 2, transfers_.empty() ? -1 : 1000);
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
    }
    // SelectionClear needs nothing: requests only come while we own it.
  }

  void answer(const xcb_selection_request_event_t* req) {
    xcb_connection_t* c = owner_.get();
    // Obsolete clients name no property: use the target.
    uint32_t property = req->property == XCB_NONE ? req->target : req->property;
    const bool known = req->selection == atoms_.clipboard || req->selection == XCB_ATOM_PRIMARY;
    const Selection sel = req->selection == XCB_ATOM_PRIMARY ? Selection::Primary : Selection::Clipboard;
    std::shared_ptr<const SelectionContent> offer = known ? offer_of(sel) : nullptr;
    bool served = false;
    if (!offer || req->owner != owner_window_) {
      notify(req, XCB_NONE);
    } else if (req->target == atoms_.targets) {
      std::vector<uint32_t> targets = {atoms_.targets};
      if (offer->text) {
        targets.insert(targets.end(), {atoms_.utf8, atoms_.text, kAtomString});
      } else {
        for (const auto& t : offer->targets) targets.push_back(t.target);
      }
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, property, atoms_.atom, 32,
                          uint32_t(targets.size()), targets.data());
      notify(req, property);
    } else if (offer->text) {
      if (req->target == atoms_.utf8 || req->target == atoms_.text || req->target == kAtomString) {
        const bool latin1 = req->target == kAtomString;
        write_data(req, property, latin1 ? kAtomString : atoms_.utf8, 8,
                   latin1 ? utf8_to_latin1(*offer->text) : *offer->text);
        served = true;
      } else {
        notify(req, XCB_NONE);
      }
    } else {
      auto it = std::find_if(offer->targets.begin(), offer->targets.end(),
                             [&](const SelectionContent::Target& t) { return t.target == req->target; });
      if (it == offer->targets.end()) {
        notify(req, XCB_NONE);
      } else {
        write_data(req, property, it->type, it->format, it->data);
        served = true;
      }
    }
    xcb_flush(c);
    if (served) {
      std::lock_guard lock(answer_mu_);
      ++(sel == Selection::Primary ? answered_.primary : answered_.clipboard);
      answer_cv_.notify_all();
    }
  }

  // Puts the data in the requestor's property (incrementally when it is too
  // large for one request) and tells the requestor.
  void write_data(const xcb_selection_request_event_t* req, uint32_t property, uint32_t type, uint8_t format,
                  std::string data) {
    xcb_connection_t* c = owner_.get();
    const size_t unit = std::max<size_t>(1, format / 8);
    if (data.size() <= chunk_) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, property, type, format,
                          uint32_t(data.size() / unit), data.data());
    } else {
      // Too large for one request: announce the size, then hand out a
      // piece each time the reader deletes the property.
      uint32_t values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
      xcb_change_window_attributes(c, req->requestor, XCB_CW_EVENT_MASK, values);
      uint32_t size = uint32_t(std::min<size_t>(data.size(), UINT32_MAX));
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, property, atoms_.incr, 32, 1, &size);
      std::erase_if(transfers_,
                    [&](const Transfer& t) { return t.requestor == req->requestor && t.property == property; });
      transfers_.push_back(Transfer{req->requestor, property, type, format, std::move(data), 0, Clock::now()});
    }
    notify(req, property);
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
        // The empty piece just written ends the transfer.
        uint32_t values[] = {XCB_EVENT_MASK_NO_EVENT};
        xcb_change_window_attributes(owner_.get(), window, XCB_CW_EVENT_MASK, values);
        transfers_.erase(it);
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
  uint32_t reader_window_ = 0;
  Atoms atoms_;
  size_t chunk_ = kMaxChunk;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};

  std::mutex offer_mu_;  // offer_, shared with the owner thread
  std::shared_ptr<const SelectionContent> offer_[kSelections];

  std::mutex answer_mu_;  // answered_: content requests served
  std::condition_variable answer_cv_;
  ContentRequests answered_;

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

// Makes the object when the slot is empty, or again when the X server it
// talked to went away. Call with the slot's lock held.
XClipboard* ensure(ClipboardSlot& s, std::string* error) {
  if (s.clip && !s.clip->alive()) {
    s.clip->shutdown();
    s.clip.reset();
  }
  if (!s.clip) s.clip = XClipboard::create(error);
  return s.clip.get();
}

std::optional<std::string> selection_text(Selection sel) {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  std::string error;
  XClipboard* clip = ensure(s, &error);
  if (!clip) return std::nullopt;
  return clip->text(sel);
}

std::optional<std::string> set_selection_text(Selection sel, std::string_view text) {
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

}  // namespace

std::optional<std::string> SelectionContent::text_target(uint32_t utf8) const {
  for (const auto& t : targets)
    if (t.target == utf8) return t.data;
  for (const auto& t : targets)
    if (t.target == kAtomString) return latin1_to_utf8(t.data);
  return std::nullopt;
}

SavedSelection save_selection(Selection sel, size_t limit) {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  std::string error;
  XClipboard* clip = ensure(s, &error);
  if (!clip) return {};
  return clip->save(sel, limit);
}

std::optional<std::string> restore_selection(Selection sel, std::shared_ptr<const SelectionContent> content) {
  auto& s = slot();
  std::lock_guard lock(s.mu);
  std::string error;
  XClipboard* clip = ensure(s, &error);
  if (!clip) return error;
  return clip->set_content(sel, std::move(content));
}

ContentRequests content_requests_answered() {
  auto clip = current();
  return clip ? clip->answered() : ContentRequests{};
}

bool wait_for_content_request(const ContentRequests& after, bool primary_too,
                              std::chrono::steady_clock::time_point deadline) {
  auto clip = current();
  return clip && clip->wait_answer(after, primary_too, deadline);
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
