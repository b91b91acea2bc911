#include "app/linux/clipboard.h"

#include "app/linux/x11.h"
#include "fenro-core/thread_name.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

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
};

// The selections served: the regular clipboard and the primary selection.
enum class Selection : size_t { Clipboard = 0, Primary = 1 };
constexpr size_t kSelections = 2;

std::optional<Atoms> intern_atoms(xcb_connection_t* c) {
  const char* names[] = {"CLIPBOARD", "TARGETS", "UTF8_STRING", "TEXT", "INCR", "ATOM", "FENRO_CLIPBOARD"};
  xcb_intern_atom_cookie_t cookies[7];
  for (int i = 0; i < 7; ++i) cookies[i] = xcb_intern_atom(c, 0, uint16_t(std::strlen(names[i])), names[i]);
  uint32_t values[7];
  bool ok = true;
  for (int i = 0; i < 7; ++i) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookies[i], nullptr));
    if (!r) ok = false;
    values[i] = r ? r->atom : 0;
  }
  if (!ok) return std::nullopt;
  return Atoms{values[0], values[1], values[2], values[3], values[4], values[5], values[6]};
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

// One incremental transfer to a reader that asked for a large text.
struct Transfer {
  uint32_t requestor = 0;
  uint32_t property = 0;
  uint32_t type = 0;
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
    {
      std::lock_guard lock(text_mu_);
      text_[size_t(sel)].assign(text);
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
      std::lock_guard lock(text_mu_);
      return text_[size_t(sel)];
    }
    if (auto t = convert(sel, atoms_.utf8)) return t;
    if (auto t = convert(sel, kAtomString)) return latin1_to_utf8(*t);
    return std::nullopt;
  }

 private:
  XClipboard() = default;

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

  // Reads and deletes the reader's property whole; none on failure.
  std::optional<std::pair<uint32_t, std::string>> take_property() {
    xcb_connection_t* c = reader_.get();
    std::string data;
    uint32_t type = 0;
    uint32_t offset = 0;
    for (;;) {
      auto cookie = xcb_get_property(c, 0, reader_window_, atoms_.property, XCB_GET_PROPERTY_TYPE_ANY,
                                     offset, 0x1000000);
      Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c, cookie, nullptr));
      if (!r) return std::nullopt;
      type = r->type;
      int len = xcb_get_property_value_length(r.get());
      data.append(static_cast<const char*>(xcb_get_property_value(r.get())), size_t(len));
      if (r->bytes_after == 0) break;
      offset += uint32_t(len / 4);
    }
    xcb_delete_property(c, reader_window_, atoms_.property);
    xcb_flush(c);
    return std::make_pair(type, std::move(data));
  }

  std::optional<std::string> convert(Selection sel, uint32_t target) {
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
    if (!e) return std::nullopt;
    auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e.get());
    if (n->property == XCB_NONE) return std::nullopt;
    auto first = take_property();
    if (!first) return std::nullopt;
    if (first->first != atoms_.incr) return std::move(first->second);
    // Incremental: each new value of the property is the next piece; deleting
    // it (done by take_property) asks for the next; an empty piece ends it.
    std::string all;
    for (;;) {
      Event pe = wait_reader_event(Clock::now() + kReadStepLimit, [&](xcb_generic_event_t* ev) {
        if ((ev->response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        return p->window == reader_window_ && p->atom == atoms_.property &&
               p->state == XCB_PROPERTY_NEW_VALUE;
      });
      if (!pe) return std::nullopt;
      auto piece = take_property();
      if (!piece) return std::nullopt;
      if (piece->second.empty()) return all;
      all += piece->second;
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
    if (!known || req->owner != owner_window_) {
      notify(req, XCB_NONE);
    } else if (req->target == atoms_.targets) {
      uint32_t targets[] = {atoms_.targets, atoms_.utf8, atoms_.text, kAtomString};
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, property, atoms_.atom, 32, 4, targets);
      notify(req, property);
    } else if (req->target == atoms_.utf8 || req->target == atoms_.text || req->target == kAtomString) {
      std::string data;
      {
        std::lock_guard lock(text_mu_);
        const std::string& text = text_[size_t(sel)];
        data = req->target == kAtomString ? utf8_to_latin1(text) : text;
      }
      uint32_t data_type = req->target == kAtomString ? kAtomString : atoms_.utf8;
      if (data.size() <= chunk_) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, property, data_type, 8,
                            uint32_t(data.size()), data.data());
      } else {
        // Too large for one request: announce the size, then hand out a
        // piece each time the reader deletes the property.
        uint32_t values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
        xcb_change_window_attributes(c, req->requestor, XCB_CW_EVENT_MASK, values);
        uint32_t size = uint32_t(std::min<size_t>(data.size(), UINT32_MAX));
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, property, atoms_.incr, 32, 1, &size);
        std::erase_if(transfers_, [&](const Transfer& t) {
          return t.requestor == req->requestor && t.property == property;
        });
        transfers_.push_back(Transfer{req->requestor, property, data_type, std::move(data), 0, Clock::now()});
      }
      notify(req, property);
    } else {
      notify(req, XCB_NONE);
    }
    xcb_flush(c);
  }

  void continue_transfer(uint32_t window, uint32_t property) {
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != window || it->property != property) continue;
      size_t n = std::min(chunk_, it->data.size() - it->offset);
      xcb_change_property(owner_.get(), XCB_PROP_MODE_REPLACE, window, property, it->type, 8, uint32_t(n),
                          it->data.data() + it->offset);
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

  std::mutex text_mu_;  // text_, shared with the owner thread
  std::string text_[kSelections];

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

}  // namespace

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
