#include "app/linux/insertion/wayland_clipboard.h"

#include "app/linux/insertion/clipboard_readers.h"
#include "app/linux/insertion/focused_process.h"
#include "app/linux/insertion/paste_record.h"
#include "app/linux/insertion/selection_content.h"
#include "fenro-core/log.h"
#include "fenro-core/thread_name.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace fenro::linux {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kInsertLog = "fenro::linux::insert";

// How long a read waits for the source's next bytes, how long a caller waits
// for the connection's thread, and how long a transfer to a reader that
// stopped reading is kept.
constexpr auto kReadStepLimit = std::chrono::milliseconds(1000);
constexpr auto kCallLimit = std::chrono::milliseconds(2000);
constexpr auto kTransferLimit = std::chrono::seconds(30);
// A content the program puts back for the user is pasted only when the user
// pastes it, never at once: a process that reads it this soon after it was
// offered reads every new content by itself (a clipboard manager).
constexpr auto kWatcherRead = std::chrono::seconds(2);
// How long a reader is given to take in what it was sent before the
// clipboard changes: a toolkit reads the pipe from its own main loop, and
// GTK drops a paste still being read when a new clipboard is offered, and
// pastes that one.
constexpr auto kReaderGrace = std::chrono::milliseconds(200);
// How long a next insertion waits, past its own deadline, for a read of a
// waiting paste's text that its window has begun: the window takes it in as
// soon as it runs, and the clipboard changed under that read would be
// pasted in its place.
constexpr auto kReadUnderWayLimit = std::chrono::milliseconds(2000);
// How often a reader is looked at while the last bytes it was sent wait in
// the pipe: often at first, when a window is taking them in, seldom once it
// has let them wait a while (a reader stopped or hung).
constexpr auto kDrainCheck = std::chrono::milliseconds(10);
constexpr auto kSlowDrainCheck = std::chrono::milliseconds(200);
constexpr auto kSlowDrainAfter = std::chrono::seconds(1);

// The types a text is offered as, the first the one it is read from.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT"};

// Types an X owner may list through the compositor's bridge that name a
// request, not a content: never saved.
constexpr std::string_view kRequestTypes[] = {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS",
                                              "DELETE",  "INSERT_SELECTION", "INSERT_PROPERTY"};

// ---- the protocol ----
//
// Both data-control protocols have the same four interfaces with the same
// messages in the same order and with the same arguments; they differ in
// their names and versions (the wlr one has the primary selection from its
// version 2). These are their descriptions for libwayland, which reads a
// message's opcode from its place and its arguments from its signature.

struct Protocol {
  std::string names[4];
  wl_interface manager{}, device{}, source{}, offer{};
  const wl_interface* none[2] = {nullptr, nullptr};
  const wl_interface* source_type[1] = {nullptr};
  const wl_interface* offer_type[1] = {nullptr};
  const wl_interface* device_types[2] = {nullptr, nullptr};
  wl_message manager_requests[3]{}, device_requests[3]{}, device_events[4]{}, source_requests[2]{},
      source_events[2]{}, offer_requests[2]{}, offer_events[1]{};

  Protocol(std::string_view prefix, std::string_view suffix, int manager_version, const char* primary_signature) {
    const char* parts[4] = {"manager", "device", "source", "offer"};
    for (int i = 0; i < 4; ++i) names[i] = std::string(prefix) + parts[i] + std::string(suffix);
    source_type[0] = &source;
    offer_type[0] = &offer;
    device_types[0] = &device;
    device_types[1] = &wl_seat_interface;
    manager_requests[0] = {"create_data_source", "n", source_type};
    manager_requests[1] = {"get_data_device", "no", device_types};
    manager_requests[2] = {"destroy", "", none};
    device_requests[0] = {"set_selection", "?o", source_type};
    device_requests[1] = {"destroy", "", none};
    device_requests[2] = {"set_primary_selection", primary_signature, source_type};
    device_events[0] = {"data_offer", "n", offer_type};
    device_events[1] = {"selection", "?o", offer_type};
    device_events[2] = {"finished", "", none};
    device_events[3] = {"primary_selection", primary_signature, offer_type};
    source_requests[0] = {"offer", "s", none};
    source_requests[1] = {"destroy", "", none};
    source_events[0] = {"send", "sh", none};
    source_events[1] = {"cancelled", "", none};
    offer_requests[0] = {"receive", "sh", none};
    offer_requests[1] = {"destroy", "", none};
    offer_events[0] = {"offer", "s", none};
    manager = {names[0].c_str(), manager_version, 3, manager_requests, 0, nullptr};
    device = {names[1].c_str(), manager_version, 3, device_requests, 4, device_events};
    source = {names[2].c_str(), 1, 2, source_requests, 2, source_events};
    offer = {names[3].c_str(), 1, 2, offer_requests, 1, offer_events};
  }
};

const Protocol& ext_protocol() {
  static const Protocol* p = new Protocol("ext_data_control_", "_v1", 1, "?o");
  return *p;
}
const Protocol& wlr_protocol() {
  static const Protocol* p = new Protocol("zwlr_data_control_", "_v1", 2, "2?o");
  return *p;
}

// Opcodes, the same in both.
enum : uint32_t { kCreateDataSource = 0, kGetDataDevice = 1, kManagerDestroy = 2 };
enum : uint32_t { kSetSelection = 0, kDeviceDestroy = 1, kSetPrimarySelection = 2 };
enum : uint32_t { kSourceOffer = 0, kSourceDestroy = 1 };
enum : uint32_t { kOfferReceive = 0, kOfferDestroy = 1 };

struct DeviceListener {
  void (*data_offer)(void* data, wl_proxy* device, wl_proxy* offer);
  void (*selection)(void* data, wl_proxy* device, wl_proxy* offer);
  void (*finished)(void* data, wl_proxy* device);
  void (*primary_selection)(void* data, wl_proxy* device, wl_proxy* offer);
};
struct SourceListener {
  void (*send)(void* data, wl_proxy* source, const char* mime, int32_t fd);
  void (*cancelled)(void* data, wl_proxy* source);
};
struct OfferListener {
  void (*offer)(void* data, wl_proxy* offer, const char* mime);
};

void destroy_proxy(wl_proxy* p, uint32_t opcode) {
  wl_proxy_marshal_flags(p, opcode, nullptr, wl_proxy_get_version(p), WL_MARSHAL_FLAG_DESTROY);
}

// ---- who reads a pipe ----

// Whether process `pid` holds the read end of the pipe shown as `link`.
bool holds_read_end(pid_t pid, const std::string& link) {
  const std::string base = "/proc/" + std::to_string(pid);
  DIR* fds = opendir((base + "/fd").c_str());
  if (!fds) return false;
  bool found = false;
  while (dirent* f = readdir(fds)) {
    if (f->d_name[0] == '.') continue;
    char target[64];
    ssize_t n = readlinkat(dirfd(fds), f->d_name, target, sizeof target - 1);
    if (n <= 0 || std::string_view(target, size_t(n)) != link) continue;
    // Both ends show the same pipe: the reader's is opened read-only.
    std::ifstream info(base + "/fdinfo/" + f->d_name);
    for (std::string line; std::getline(info, line);) {
      if (line.rfind("flags:", 0) != 0) continue;
      found = (std::strtoul(line.c_str() + 6, nullptr, 8) & O_ACCMODE) == O_RDONLY;
      break;
    }
    if (found) break;
  }
  closedir(fds);
  return found;
}

// The process that holds the read end of the pipe whose write end is `fd`:
// the program that asked for the content (the compositor itself when it
// reads for an X client). The processes in `likely` (earlier readers) are
// looked at first. 0 when no process of this user shows it.
pid_t pipe_reader(int fd, const std::vector<pid_t>& likely) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return 0;
  const std::string link = "pipe:[" + std::to_string(st.st_ino) + "]";
  const pid_t self = getpid();
  for (pid_t pid : likely)
    if (pid != self && holds_read_end(pid, link)) return pid;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  pid_t found = 0;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    if (std::find(likely.begin(), likely.end(), pid_t(pid)) != likely.end()) continue;
    if (holds_read_end(pid_t(pid), link)) {
      found = pid_t(pid);
      break;
    }
  }
  closedir(proc);
  return found;
}

// Whether the pipe whose write end is `fd` has no reader left: one that gave
// up before it was served has fetched nothing.
bool pipe_unread(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
}

// The text in a content of the program's: its own text, or a saved text type.
std::optional<std::string> text_of(const SelectionContent& c) {
  if (c.text) return c.text;
  for (const char* type : kTextTypes)
    for (const auto& m : c.mimes)
      if (m.type == type) return m.data;
  return std::nullopt;
}

// What a content holds for one type; none when it has no such type.
std::optional<std::string> data_of(const SelectionContent& c, std::string_view type) {
  if (c.text) {
    for (const char* t : kTextTypes)
      if (type == t) return c.text;
    return std::nullopt;
  }
  for (const auto& m : c.mimes)
    if (m.type == type) return m.data;
  return std::nullopt;
}

class DataControlClipboard final : public WaylandClipboard,
                                   public std::enable_shared_from_this<DataControlClipboard> {
 public:
  // Connects, binds the seat and the data-control manager and starts the
  // thread. Null when there is no compositor, or it offers no data control
  // (`*without` then set).
  static std::shared_ptr<DataControlClipboard> create(bool* without) {
    *without = false;
    auto clip = std::shared_ptr<DataControlClipboard>(new DataControlClipboard());
    if (!clip->init(without)) return nullptr;
    std::thread([self = clip] { self->run(); }).detach();
    // A window named after its read was served: that read is judged again.
    on_window_named([weak = std::weak_ptr<DataControlClipboard>(clip)] {
      if (auto self = weak.lock()) self->rejudge();
    });
    return clip;
  }

  ~DataControlClipboard() override {
    x_requests_.reset();
    release_proxies();
    if (display_) wl_display_disconnect(display_);
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  bool alive() const { return !dead_; }

  // Asks the thread to end; it lets go of the object when it does.
  void shutdown() {
    stop_ = true;
    wake();
  }

  std::optional<std::string> text() override {
    if (auto own = own_content()) return text_of(*own);
    auto types = current_types();
    if (!types) return std::nullopt;
    for (const char* type : kTextTypes) {
      if (std::find(types->begin(), types->end(), type) == types->end()) continue;
      Read r = receive(type, SIZE_MAX);
      if (r.status == Read::Status::Ok) return std::move(r.data);
    }
    return std::nullopt;
  }

  std::optional<std::string> set_content(std::shared_ptr<const SelectionContent> content) override {
    auto done = call<bool>([this, content] { return offer_now(content) && wl_display_roundtrip(display_) >= 0; });
    if (!done) return clipboard_unknown_error("the Wayland clipboard's thread did not answer");
    if (!*done) return clipboard_unknown_error("the connection to the Wayland compositor was lost");
    // The compositor cancels a source it does not take.
    std::lock_guard lock(state_mu_);
    if (own_content_ != content) return std::string(kClipboardOccupied);
    return std::nullopt;
  }

  SavedSelection save(size_t limit) override {
    using State = SavedSelection::State;
    if (auto own = saved_under_own(Selection::Clipboard)) return std::move(*own);
    auto types = current_types();
    if (!types || types->empty()) return {};
    auto content = std::make_shared<SelectionContent>();
    size_t total = 0;
    for (size_t i = 0; i < types->size(); ++i) {
      const std::string& type = (*types)[i];
      if (std::find(std::begin(kRequestTypes), std::end(kRequestTypes), type) != std::end(kRequestTypes)) continue;
      if (std::find(types->begin(), types->begin() + ptrdiff_t(i), type) != types->begin() + ptrdiff_t(i)) continue;
      Read r = receive(type, limit - total);
      if (r.status == Read::Status::Gone) return {};  // the clipboard changed meanwhile: nothing of it is ours to keep
      if (r.status == Read::Status::NoAnswer) return {State::Unreadable, nullptr};
      if (r.status != Read::Status::Ok) return {State::NotSaved, nullptr};
      total += r.data.size();
      content->mimes.push_back({type, std::move(r.data)});
    }
    if (content->mimes.empty()) return {};
    return {State::Saved, std::move(content)};
  }

  bool has_primary() const override { return primary_; }

  std::optional<std::string> primary_text() override {
    if (auto own = own_content(true)) return text_of(*own);
    auto types = current_types(true);
    if (!types) return std::nullopt;
    for (const char* type : kTextTypes) {
      if (std::find(types->begin(), types->end(), type) == types->end()) continue;
      Read r = receive(type, SIZE_MAX, true);
      if (r.status == Read::Status::Ok) return std::move(r.data);
    }
    return std::nullopt;
  }

  std::optional<std::string> set_primary_text(std::string_view text) override {
    // The clipboard's own content when it is the same text: a read of either
    // selection is then a read of the paste's content.
    std::shared_ptr<const SelectionContent> content = own_content();
    if (!content || !content->text || *content->text != text) {
      auto made = std::make_shared<SelectionContent>();
      made->text.emplace(text);
      content = std::move(made);
    }
    return set_primary(std::move(content));
  }

  std::optional<std::string> set_primary(std::shared_ptr<const SelectionContent> content) override {
    if (!primary_) return std::string(kClipboardNotSupported);
    auto done =
        call<bool>([this, content] { return offer_now(content, true) && wl_display_roundtrip(display_) >= 0; });
    if (!done) return clipboard_unknown_error("the Wayland clipboard's thread did not answer");
    if (!*done) return clipboard_unknown_error("the connection to the Wayland compositor was lost");
    std::lock_guard lock(state_mu_);
    if (own_primary_content_ != content) return std::string(kClipboardOccupied);
    return std::nullopt;
  }

  SavedSelection save_primary(size_t limit) override {
    using State = SavedSelection::State;
    if (auto own = saved_under_own(Selection::Primary)) return std::move(*own);
    auto types = current_types(true);
    if (!types || types->empty()) return {};
    auto content = std::make_shared<SelectionContent>();
    size_t total = 0;
    for (size_t i = 0; i < types->size(); ++i) {
      const std::string& type = (*types)[i];
      if (std::find(std::begin(kRequestTypes), std::end(kRequestTypes), type) != std::end(kRequestTypes)) continue;
      if (std::find(types->begin(), types->begin() + ptrdiff_t(i), type) != types->begin() + ptrdiff_t(i)) continue;
      Read r = receive(type, limit - total, true);
      if (r.status == Read::Status::Gone) return {};
      if (r.status != Read::Status::Ok) return {State::NotSaved, nullptr};
      total += r.data.size();
      content->mimes.push_back({type, std::move(r.data)});
    }
    if (content->mimes.empty()) return {};
    return {State::Saved, std::move(content)};
  }

  uint64_t begin_paste(std::shared_ptr<const SelectionContent> saved, const PasteFetcher& window) override {
    auto own = own_content();
    // Nothing of the program's on the clipboard: the keys paste another
    // program's content, and no read of it is this paste's.
    if (!own) return 0;
    watch_x_requests(window);
    std::lock_guard lock(answer_mu_);
    const uint64_t id = book_.open(text_of(*own).value_or(""));
    book_.offer(id, Selection::Clipboard, own,
                saved ? SavedSelection{SavedSelection::State::Saved, std::move(saved)} : SavedSelection{});
    keys_out(id, own, window);
    return id;
  }

  uint64_t open_paste(std::string_view text, const SavedSelection& clipboard,
                      const SavedSelection* primary) override {
    auto own = own_content();
    auto own_primary = own_content(true);
    std::lock_guard lock(answer_mu_);
    const uint64_t id = book_.open(text);
    // Only the text this paste put there: a clipboard taken by another
    // program meanwhile is the user's own, and the keys then get a record
    // of their own (paste_keys_going).
    if (!own || !own->text || *own->text != text) {
      book_.close(id);
      return id;
    }
    book_.offer(id, Selection::Clipboard, own, clipboard);
    if (primary && own_primary && own_primary->text && *own_primary->text == text)
      book_.offer(id, Selection::Primary, own_primary, *primary);
    return id;
  }

  uint64_t paste_keys_going(uint64_t id, const PasteFetcher& window) override {
    auto own = own_content();
    watch_x_requests(window);
    {
      std::lock_guard lock(answer_mu_);
      const PasteRecord* r = book_.find(id);
      if (r && r->state == PasteState::Offered && !r->keys_sent) {
        keys_out(id, own, window);
        return id;
      }
    }
    // Gone (the quit settled it, or the clipboard changed since): the keys
    // still go out, on a record of their own.
    return begin_paste(nullptr, window);
  }

  void close_paste(uint64_t id) override {
    std::lock_guard lock(answer_mu_);
    const PasteRecord* r = book_.find(id);
    if (r && !r->waiting) book_.close(id);
  }

  bool wait_for_fetch(uint64_t id, Clock::time_point deadline) override {
    std::unique_lock lock(answer_mu_);
    if (!book_.find(id)) return false;
    if (!answer_cv_.wait_until(lock, deadline, [&] {
          judge();
          const PasteRecord* r = book_.find(id);
          return !r || r->state != PasteState::Offered;
        }))
      return false;
    const PasteRecord* r = book_.find(id);
    if (!r || r->state != PasteState::Fetched) return false;
    bool named = false;
    Clock::time_point taken = Clock::now();
    const Judged j = judged(*r);
    for (const Served& s : served_) {
      if (!counts(s, j)) continue;
      named = named || s.reader != 0;
      taken = std::min(taken, *s.done + kReaderGrace);
    }
    lock.unlock();
    answer_cv_.notify_all();
    if (!named) log::info(kInsertLog, "a program that cannot be named read the pasted text; taken as the window's paste");
    std::this_thread::sleep_until(taken);
    return true;
  }

  void restore_after_late_fetch(uint64_t id, std::string_view text) override {
    auto own = own_content();
    {
      std::lock_guard lock(answer_mu_);
      const PasteRecord* r = book_.find(id);
      // The quit settled the paste already: nothing comes back after it.
      if (!r || settled_) return;
      const PasteRecord::Entry* e = r->entry(Selection::Clipboard);
      if (!own || !e || e->offered != own || !own->text || *own->text != text) {
        // Its text left the clipboard: its window gets whatever it reads.
        book_.close(id);
        return;
      }
      // Its text waits for its window or for the user; what it replaced
      // comes back after the late fetch, on each selection it set.
      book_.wait_for_late_fetch(id);
    }
    answer_cv_.notify_all();
    // The fetch may have come already, between the end of the wait and now.
    call<bool>([this] {
      run_late_restores();
      return true;
    });
  }

  int fetches(uint64_t id) override {
    std::lock_guard lock(answer_mu_);
    const PasteRecord* r = book_.find(id);
    if (!r) return 0;
    // Per reading process: the compositor reads once more for an X window
    // besides its own copy, and a reader that cannot be named may be any.
    std::map<pid_t, int> reads;
    const Judged j = judged(*r);
    for (const Served& s : served_)
      if (counts(s, j) && s.reader != 0 && s.reader != compositor_) ++reads[s.reader];
    int n = 0;
    for (const auto& [reader, count] : reads) n = std::max(n, count);
    return n;
  }

  bool paste_waiting() override {
    std::lock_guard lock(answer_mu_);
    return !restoring_.empty() || std::any_of(book_.records().begin(), book_.records().end(),
                                              [](const PasteRecord& r) { return r.waiting; });
  }

  bool wait_while_paste_waits(Clock::time_point deadline) override {
    std::unique_lock lock(answer_mu_);
    for (;;) {
      judge();
      // A paste nobody read is waited for until the deadline; one whose
      // window has begun to read it or read it just now is given the time
      // to take it in whatever the deadline, since a clipboard changed
      // under that read is pasted in its place. A content being put back
      // is the user's again in a moment.
      bool unread = false;
      std::optional<Clock::time_point> taken_in;
      for (const PasteRecord& r : book_.records()) {
        if (!r.waiting) continue;
        if (auto t = taken_in_by(r)) taken_in = std::max(taken_in.value_or(*t), *t);
        else unread = true;
      }
      const auto now = Clock::now();
      if (!restoring_.empty()) taken_in = std::max(taken_in.value_or(now), now);
      // Past that time the restore is late only because this thread was
      // slow to run it: nothing of the window's is waited for any more.
      if (taken_in && now >= *taken_in + kReaderGrace && restoring_.empty()) taken_in.reset();
      if (!taken_in && (!unread || now >= deadline)) return !unread;
      Clock::time_point wake = deadline;
      if (taken_in) wake = unread && deadline > now ? std::min(deadline, *taken_in + kReaderGrace)
                                                    : *taken_in + kReaderGrace;
      answer_cv_.wait_until(lock, wake);
    }
  }

  bool join_waiting_paste(std::string_view text) override {
    auto done = call<bool>([this, joined_text = std::string(text)] {
      auto own = own_content();
      auto own_primary = own_content(true);
      std::vector<PasteBook::Joined> joined;
      {
        std::lock_guard lock(answer_mu_);
        judge();
        // The same paste, whose keys still wait in its window: only a read
        // of the whole counts as its fetch, and the user's clipboard comes
        // back after that one. Which Wayland window has the focus is never
        // told: the paste that waits is, for all the clipboard knows, in it.
        joined = book_.join(
            [&](const PasteRecord& r) {
              const PasteRecord::Entry* e = r.entry(Selection::Clipboard);
              return r.waiting && e && e->offered == own && !taken_in_by(r);
            },
            joined_text);
      }
      if (joined.empty()) return false;
      bool offered = true;
      for (const PasteBook::Joined& j : joined) {
        // Its key may read the primary selection (Shift+Insert in a
        // terminal): the whole goes there too while the paste's text is
        // still there.
        if (j.sel == Selection::Clipboard) offered = offer_now(j.joined) && offered;
        else if (own_primary == j.before) offered = offer_now(j.joined, true) && offered;
      }
      return offered && wl_display_roundtrip(display_) >= 0;
    });
    if (done && *done) return true;
    // The window may have begun to read the waiting text just now: it takes
    // it in before the clipboard changes.
    (void)wait_while_paste_waits(Clock::now());
    return false;
  }

  void settle_at_quit() override {
    PasteBook::AtQuit q;
    Clock::time_point taken_in = Clock::now();
    {
      std::unique_lock lock(answer_mu_);
      settled_ = true;
      // A window reading a paste's text right now takes it whole first, so
      // that the quit knows whether it was fetched.
      answer_cv_.wait_until(lock, Clock::now() + kReadUnderWayLimit, [&] {
        return std::none_of(book_.records().begin(), book_.records().end(), [&](const PasteRecord& r) {
          if (!r.live() || !r.keys_sent) return false;
          const Judged j = judged(r);
          return std::any_of(served_.begin(), served_.end(),
                             [&](const Served& s) { return s.open && !s.done && reads(s, j); });
        });
      });
      judge();
      // The window still takes in what it fetched: a toolkit drops a read
      // whose clipboard changes before it took it in.
      for (const PasteRecord& r : book_.records())
        if (r.state == PasteState::Fetched) taken_in = std::max(taken_in, r.fetched_at + kReaderGrace);
      q = book_.quit();
    }
    answer_cv_.notify_all();
    std::this_thread::sleep_until(taken_in);
    bool put_back = false;
    for (const PasteBook::Restore& r : q.restore) {
      // Only over the paste's own text, on each selection: the primary
      // selection the paste's key may have read comes back too while it
      // still holds that text.
      const bool primary = r.sel == Selection::Primary;
      auto done = call<bool>([this, r, primary] {
        if (own_content(primary) != r.over || !offer_now(r.saved, primary)) return false;
        return wl_display_roundtrip(display_) >= 0;
      });
      put_back = put_back || (!primary && done && *done);
    }
    if (put_back) log::info(kInsertLog, "quitting after the window fetched the pasted text; the clipboard is put back");
    // Every paste's text is on the clipboard from the moment its record
    // opens: none waits to be put there.
    if (q.left_before_keys > 0 || !q.leave.empty())
      log::info(kInsertLog, "quitting before the text was pasted; it is left on the clipboard for the user");
    if (q.left_offered > 0)
      log::info(kInsertLog,
                "quitting before the window fetched the pasted text; it is left on the clipboard for the user");
  }

  HandOver hand_to_manager(std::chrono::milliseconds limit) override {
    const Clock::time_point end = Clock::now() + limit;
    std::unique_lock lock(answer_mu_);
    for (;;) {
      if (!held_.content) return HandOver::NothingHeld;
      const Held h = held_;
      // The reads before the first keys that asked a window to paste this
      // content: a read after them may be that window's.
      std::optional<uint64_t> keys_after;
      if (auto k = keys_after_.find(h.content->id); k != keys_after_.end()) keys_after = k->second;
      const bool kept = std::any_of(served_.begin(), served_.end(), [&](const Served& r) {
        return r.content == h.content->id && !r.primary && r.seq > h.after && readers_.keeps(r, keys_after);
      });
      if (kept) return HandOver::Saved;
      // A manager reads each new content at once: one offered that long
      // ago and never read has none to keep it.
      const Clock::time_point until = std::min(end, h.offered + limit);
      if (Clock::now() >= until || dead_) return HandOver::NoAnswer;
      answer_cv_.wait_until(lock, until);
    }
  }

 private:
  DataControlClipboard() = default;

  // ---- set-up ----

  bool init(bool* without) {
    display_ = wl_display_connect(nullptr);
    if (!display_) return false;
    registry_ = wl_display_get_registry(display_);
    static const wl_registry_listener registry_listener = {
        [](void* data, wl_registry*, uint32_t name, const char* iface, uint32_t version) {
          static_cast<DataControlClipboard*>(data)->global(name, iface, version);
        },
        [](void*, wl_registry*, uint32_t) {}};
    wl_registry_add_listener(registry_, &registry_listener, this);
    if (wl_display_roundtrip(display_) < 0) return false;
    const bool ext = ext_name_ != 0;
    if ((!ext && wlr_name_ == 0) || seat_name_ == 0) {
      *without = true;
      return false;
    }
    proto_ = ext ? &ext_protocol() : &wlr_protocol();
    const uint32_t version = ext ? 1 : std::min<uint32_t>(wlr_version_, 2);
    primary_ = ext || version >= 2;
    seat_ = static_cast<wl_seat*>(wl_registry_bind(registry_, seat_name_, &wl_seat_interface, 1));
    manager_ = static_cast<wl_proxy*>(
        wl_registry_bind(registry_, ext ? ext_name_ : wlr_name_, &proto_->manager, version));
    device_ = wl_proxy_marshal_flags(manager_, kGetDataDevice, &proto_->device, wl_proxy_get_version(manager_), 0,
                                     nullptr, seat_);
    static const DeviceListener device_listener = {
        [](void* d, wl_proxy*, wl_proxy* offer) { static_cast<DataControlClipboard*>(d)->data_offer(offer); },
        [](void* d, wl_proxy*, wl_proxy* offer) { static_cast<DataControlClipboard*>(d)->take_offer(offer, false); },
        [](void* d, wl_proxy*) { static_cast<DataControlClipboard*>(d)->dead_ = true; },
        [](void* d, wl_proxy*, wl_proxy* offer) { static_cast<DataControlClipboard*>(d)->take_offer(offer, true); }};
    wl_proxy_add_listener(device_, reinterpret_cast<void (**)(void)>(const_cast<DeviceListener*>(&device_listener)),
                          this);
    // The device's first selection comes with this round trip.
    if (wl_display_roundtrip(display_) < 0) return false;
    // The compositor reads for X windows, each time one pastes: never a
    // clipboard manager of its own.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(wl_display_get_fd(display_), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0)
      compositor_ = peer.pid;
    readers_ = ClipboardReaders(compositor_);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return wake_fd_ >= 0;
  }

  void global(uint32_t name, const char* iface, uint32_t version) {
    std::string_view i(iface);
    if (i == "wl_seat" && seat_name_ == 0) seat_name_ = name;
    if (i == "ext_data_control_manager_v1") ext_name_ = name;
    if (i == "zwlr_data_control_manager_v1") wlr_name_ = name, wlr_version_ = version;
  }

  // ---- events (the thread) ----

  void data_offer(wl_proxy* offer) {
    static const OfferListener offer_listener = {[](void* d, wl_proxy* o, const char* mime) {
      static_cast<DataControlClipboard*>(d)->offered_type(o, mime);
    }};
    offers_[offer];
    wl_proxy_add_listener(offer, reinterpret_cast<void (**)(void)>(const_cast<OfferListener*>(&offer_listener)),
                          this);
  }

  // A type of an offer. The compositor may name one after the offer became
  // the clipboard (a type an X owner lists late through its bridge): it
  // then belongs to the clipboard's types, never to an offer still to come,
  // which would keep an offer that goes away with the next clipboard.
  void offered_type(wl_proxy* offer, const char* mime) {
    {
      std::lock_guard lock(state_mu_);
      if (offer == current_offer_) {
        current_types_.push_back(mime);
        return;
      }
    }
    auto it = offers_.find(offer);
    if (it != offers_.end()) it->second.push_back(mime);
  }

  // A new offer for the clipboard or the primary selection: its types, and
  // the last one let go (never the same offer named again, which would be
  // destroyed under itself).
  void take_offer(wl_proxy* offer, bool primary) {
    std::vector<std::string> types;
    if (offer) {
      auto it = offers_.find(offer);
      if (it != offers_.end()) {
        types = std::move(it->second);
        offers_.erase(it);
      }
    }
    wl_proxy* old = nullptr;
    {
      std::lock_guard lock(state_mu_);
      wl_proxy*& current = primary ? current_primary_offer_ : current_offer_;
      old = current;
      current = offer;
      (primary ? current_primary_types_ : current_types_) = std::move(types);
      ++(primary ? primary_generation_ : generation_);
    }
    if (old && old != offer) destroy_proxy(old, kOfferDestroy);
  }

  void send(wl_proxy* source, const char* mime, int fd) {
    auto it = sources_.find(source);
    std::optional<std::string> data;
    if (it != sources_.end()) data = data_of(*it->second.content, mime);
    if (!data) {
      close(fd);
      return;
    }
    std::vector<pid_t> likely;
    {
      std::lock_guard lock(answer_mu_);
      for (auto s = served_.rbegin(); s != served_.rend() && likely.size() < 8; ++s)
        if (s->reader && std::find(likely.begin(), likely.end(), s->reader) == likely.end())
          likely.push_back(s->reader);
    }
    const pid_t reader = pipe_reader(fd, likely);
    if (reader == 0 && pipe_unread(fd)) {
      close(fd);
      return;
    }
    {
      std::lock_guard lock(answer_mu_);
      const uint64_t content = it->second.content->id;
      const bool primary = it->second.primary;
      served_.push_back({++answered_, content, reader, Clock::now(), std::nullopt, primary});
      if (!it->second.content->text && Clock::now() - it->second.offered < kWatcherRead)
        readers_.learn_watcher(reader, int(std::count_if(served_.begin(), served_.end(), [&](const Served& s) {
                                 return s.reader == reader && s.content == content && s.primary == primary;
                               })));
      if (served_.size() > kServedKept) served_.pop_front();
    }
    answer_cv_.notify_all();
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    transfers_.push_back({fd, std::move(*data), 0, Clock::now(), answered()});
    write_some(transfers_.back());
    std::erase_if(transfers_, [](const Transfer& t) { return t.fd < 0; });
    run_late_restores();
  }

  void cancelled(wl_proxy* source) {
    sources_.erase(source);
    destroy_proxy(source, kSourceDestroy);
    std::lock_guard lock(state_mu_);
    const bool primary = own_primary_source_ == source;
    if (primary) {
      own_primary_source_ = nullptr;
      own_primary_content_ = nullptr;
    } else if (own_source_ == source) {
      own_source_ = nullptr;
      own_content_ = nullptr;
    } else {
      return;
    }
    // Another program took the selection: what the user copied there is the
    // selection now, and no late paste may put an older content over it.
    std::lock_guard answers(answer_mu_);
    if (!primary) held_ = {};
    book_.lost(primary ? Selection::Primary : Selection::Clipboard);
    answer_cv_.notify_all();
  }

  // Offers a content as the clipboard, or as the primary selection. The
  // thread.
  bool offer_now(std::shared_ptr<const SelectionContent> content, bool primary = false) {
    if (dead_) return false;
    wl_proxy* source = wl_proxy_marshal_flags(manager_, kCreateDataSource, &proto_->source,
                                              wl_proxy_get_version(manager_), 0, nullptr);
    if (!source) return false;
    static const SourceListener source_listener = {
        [](void* d, wl_proxy* s, const char* mime, int32_t fd) {
          static_cast<DataControlClipboard*>(d)->send(s, mime, fd);
        },
        [](void* d, wl_proxy* s) { static_cast<DataControlClipboard*>(d)->cancelled(s); }};
    wl_proxy_add_listener(source, reinterpret_cast<void (**)(void)>(const_cast<SourceListener*>(&source_listener)),
                          this);
    auto offer_type = [&](const char* type) {
      wl_proxy_marshal_flags(source, kSourceOffer, nullptr, wl_proxy_get_version(source), 0, type);
    };
    if (content->text) {
      for (const char* t : kTextTypes) offer_type(t);
    } else {
      for (const auto& m : content->mimes) offer_type(m.type.c_str());
    }
    sources_[source] = {content, Clock::now(), primary};
    {
      std::lock_guard lock(state_mu_);
      (primary ? own_primary_source_ : own_source_) = source;
      (primary ? own_primary_content_ : own_content_) = content;
    }
    if (!primary) {
      // A paste whose text leaves the clipboard gets whatever its window
      // reads when it wakes: nothing of it is waited for any more.
      std::lock_guard lock(answer_mu_);
      held_ = {content, Clock::now(), answered_};
      book_.replaced(Selection::Clipboard, content);
    }
    answer_cv_.notify_all();
    wl_proxy_marshal_flags(device_, primary ? kSetPrimarySelection : kSetSelection, nullptr,
                           wl_proxy_get_version(device_), 0, source);
    return wl_display_flush(display_) >= 0 || errno == EAGAIN;
  }

  // Puts back what a paste replaced once its text was fetched, when that
  // came after the insertion stopped waiting. The thread.
  void run_late_restores() {
    std::vector<PasteBook::Restore> due;
    {
      std::lock_guard lock(answer_mu_);
      judge();
      std::optional<Clock::time_point> next;
      due = book_.due(Clock::now(), &next);
      if (due.empty()) return;
      // Until the user's content is offered again, a save finds it here: the
      // paste's text is never taken for the user's.
      restoring_ = due;
    }
    for (const PasteBook::Restore& r : due) {
      // Only over the pasted text itself, on each selection.
      const bool primary = r.sel == Selection::Primary;
      if (own_content(primary) != r.over || !offer_now(r.saved, primary)) continue;
      if (!primary) log::info(kInsertLog, "the window fetched the pasted text late; the clipboard is put back");
    }
    {
      std::lock_guard lock(answer_mu_);
      restoring_.clear();
    }
    answer_cv_.notify_all();
  }

  // ---- transfers ----

  struct Transfer {
    int fd;
    std::string data;
    size_t offset;
    Clock::time_point touched;
    uint64_t seq;  // the read it answers
  };

  uint64_t answered() {
    std::lock_guard lock(answer_mu_);
    return answered_;
  }

  // The read `seq` ended: its reader had all it asked for (`taken`), or
  // went away first.
  void transfer_ended(uint64_t seq, bool taken) {
    {
      std::lock_guard lock(answer_mu_);
      for (Served& s : served_)
        if (s.seq == seq) {
          s.open = false;
          if (taken) s.done = Clock::now();
        }
    }
    answer_cv_.notify_all();
  }

  void end_transfer(Transfer& t, bool taken) {
    transfer_ended(t.seq, taken);
    close(t.fd);
    t.fd = -1;
  }

  // Writes what the reader takes now. Once all is written, the pipe stays
  // open until the reader has taken the last bytes, and the read counts only
  // then: a toolkit reads the pipe from its main loop, and drops a read whose
  // bytes still wait there when a new clipboard is offered, pasting that one
  // in its place. Closing the pipe at that moment brings the reader its end
  // of the content at once. Closes it too when the reader went away (its fd
  // then becomes -1).
  void write_some(Transfer& t) {
    while (t.offset < t.data.size()) {
      ssize_t n = write(t.fd, t.data.data() + t.offset, t.data.size() - t.offset);
      if (n > 0) {
        t.offset += size_t(n);
        t.touched = Clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EPIPE) {
        // The signal is blocked on this thread; take it back.
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
      }
      end_transfer(t, false);
      return;
    }
    int queued = 0;
    if (ioctl(t.fd, FIONREAD, &queued) != 0 || queued <= 0) {
      end_transfer(t, true);
      return;
    }
    if (pipe_unread(t.fd)) end_transfer(t, false);  // its reader left with bytes unread
  }

  bool written(const Transfer& t) const { return t.offset == t.data.size(); }

  // ---- the thread ----

  void run() {
    set_current_thread_name("fenro-wl-clipboard");
    // A reader that closes its pipe early must not end the process.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    const int display_fd = wl_display_get_fd(display_);
    while (!stop_ && !dead_) {
      bool failed = false;
      while (wl_display_prepare_read(display_) != 0) {
        if (wl_display_dispatch_pending(display_) < 0) {
          failed = true;
          break;
        }
      }
      if (failed) break;
      bool must_flush = false;
      if (wl_display_flush(display_) < 0) {
        if (errno != EAGAIN) {
          wl_display_cancel_read(display_);
          break;
        }
        must_flush = true;
      }
      std::vector<pollfd> fds = {{display_fd, short(POLLIN | (must_flush ? POLLOUT : 0)), 0}, {wake_fd_, POLLIN, 0}};
      // A transfer written whole is looked at on a short tick: no event tells
      // that its reader took the last bytes.
      std::optional<std::chrono::milliseconds> drain_tick;
      for (const Transfer& t : transfers_) {
        fds.push_back({t.fd, short(written(t) ? 0 : POLLOUT), 0});
        if (!written(t)) continue;
        const auto tick = Clock::now() - t.touched < kSlowDrainAfter ? kDrainCheck : kSlowDrainCheck;
        drain_tick = std::min(drain_tick.value_or(tick), tick);
      }
      bool waiting;
      {
        std::lock_guard lock(answer_mu_);
        waiting = std::any_of(book_.records().begin(), book_.records().end(),
                              [](const PasteRecord& r) { return r.waiting; });
      }
      // A late restore waits for its reader's grace: looked at again soon.
      int timeout = waiting ? 50 : transfers_.empty() ? -1 : 1000;
      if (drain_tick && (timeout < 0 || drain_tick->count() < timeout)) timeout = int(drain_tick->count());
      poll(fds.data(), fds.size(), timeout);
      if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
        if (wl_display_read_events(display_) < 0) break;
      } else {
        wl_display_cancel_read(display_);
      }
      if (wl_display_dispatch_pending(display_) < 0) break;
      if (fds[1].revents & POLLIN) {
        uint64_t n;
        (void)!read(wake_fd_, &n, sizeof n);
      }
      run_calls();
      run_late_restores();
      const auto now = Clock::now();
      // Reads served during this round were written to already, and may
      // have moved the ones polled: an event counts only for its own pipe.
      for (size_t i = 0; i < transfers_.size(); ++i) {
        Transfer& t = transfers_[i];
        const bool polled = 2 + i < fds.size() && fds[2 + i].fd == t.fd && fds[2 + i].revents;
        if (polled || written(t)) write_some(t);
        if (t.fd >= 0 && now - t.touched > kTransferLimit) end_transfer(t, false);
      }
      std::erase_if(transfers_, [](const Transfer& t) { return t.fd < 0; });
    }
    dead_ = true;
    for (Transfer& t : transfers_) end_transfer(t, false);
    transfers_.clear();
    release_proxies();
    // Waiting callers learn at once: their tasks are dropped unrun.
    std::lock_guard lock(call_mu_);
    calls_.clear();
  }

  // Lets go of every object on the connection, which ends with the object.
  void release_proxies() {
    for (auto& [offer, types] : offers_) wl_proxy_destroy(offer);
    offers_.clear();
    for (auto& [source, content] : sources_) wl_proxy_destroy(source);
    sources_.clear();
    std::lock_guard lock(state_mu_);
    if (current_offer_) wl_proxy_destroy(current_offer_);
    current_offer_ = nullptr;
    if (current_primary_offer_) wl_proxy_destroy(current_primary_offer_);
    current_primary_offer_ = nullptr;
    own_source_ = nullptr;
    own_primary_source_ = nullptr;
    if (device_) wl_proxy_destroy(device_);
    if (manager_) wl_proxy_destroy(manager_);
    if (seat_) wl_seat_destroy(seat_);
    if (registry_) wl_registry_destroy(registry_);
    device_ = manager_ = nullptr;
    seat_ = nullptr;
    registry_ = nullptr;
  }

  void wake() {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
  }

  void run_calls() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(call_mu_);
        if (calls_.empty()) return;
        fn = std::move(calls_.front());
        calls_.pop_front();
      }
      fn();
    }
  }

  // Runs `fn` on the thread and answers its result; none when the thread did
  // not run it within kCallLimit or has ended.
  template <typename T>
  std::optional<T> call(std::function<T()> fn) {
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> result = promise->get_future();
    {
      std::lock_guard lock(call_mu_);
      if (dead_) return std::nullopt;
      calls_.push_back([promise, fn = std::move(fn)] { promise->set_value(fn()); });
    }
    wake();
    if (result.wait_for(kCallLimit) != std::future_status::ready) return std::nullopt;
    try {
      return result.get();
    } catch (const std::future_error&) {
      return std::nullopt;
    }
  }

  // ---- reading (the caller's thread) ----

  std::shared_ptr<const SelectionContent> own_content(bool primary = false) {
    std::lock_guard lock(state_mu_);
    return primary ? own_primary_content_ : own_content_;
  }

  std::optional<std::vector<std::string>> current_types(bool primary = false) {
    std::lock_guard lock(state_mu_);
    if (!(primary ? current_primary_offer_ : current_offer_)) return std::nullopt;
    return primary ? current_primary_types_ : current_types_;
  }

  struct Read {
    enum class Status { Ok, NoAnswer, TooLarge, Gone } status = Status::NoAnswer;
    std::string data;
  };

  // Asks the clipboard's source (or the primary selection's) for one type
  // and reads what it writes, at most `limit` bytes, each piece within
  // kReadStepLimit.
  Read receive(const std::string& type, size_t limit, bool primary = false) {
    uint64_t generation = 0;
    {
      std::lock_guard lock(state_mu_);
      generation = primary ? primary_generation_ : generation_;
    }
    auto fd = call<int>([this, type, generation, primary] {
      std::lock_guard lock(state_mu_);
      wl_proxy* offer = primary ? current_primary_offer_ : current_offer_;
      if (!offer || (primary ? primary_generation_ : generation_) != generation) return -2;
      int p[2];
      if (pipe2(p, O_CLOEXEC) != 0) return -1;
      wl_proxy_marshal_flags(offer, kOfferReceive, nullptr, wl_proxy_get_version(offer), 0, type.c_str(), p[1]);
      wl_display_flush(display_);
      close(p[1]);
      return p[0];
    });
    if (!fd || *fd == -1) return {};
    if (*fd == -2) return {Read::Status::Gone};
    Read r{Read::Status::Ok};
    char buf[65536];
    for (;;) {
      pollfd p{*fd, POLLIN, 0};
      if (poll(&p, 1, int(kReadStepLimit.count())) <= 0) {
        r = {};
        break;
      }
      ssize_t n = read(*fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        r = {};
        break;
      }
      if (n == 0) break;
      if (size_t(n) > limit - std::min(limit, r.data.size())) {
        r = {Read::Status::TooLarge};
        break;
      }
      r.data.append(buf, size_t(n));
    }
    close(*fd);
    return r;
  }

  // ---- what was served (under answer_mu_) ----

  using Served = ContentRead;

  // The user's content under the program's own on `sel`: what a paste
  // replaced when that is a paste's text (handed on to the caller's paste,
  // which puts it back now), else the program's content itself. None when
  // the program holds no content there. The content is read with the
  // records, so that a late restore under way is never missed.
  std::optional<SavedSelection> saved_under_own(Selection sel) {
    std::lock_guard state(state_mu_);
    std::lock_guard answers(answer_mu_);
    std::shared_ptr<const SelectionContent> own = sel == Selection::Primary ? own_primary_content_ : own_content_;
    if (!own) return std::nullopt;
    for (const PasteBook::Restore& r : restoring_)
      if (r.sel == sel && r.over == own) return SavedSelection{SavedSelection::State::Saved, r.saved};
    if (std::optional<SavedSelection> user = book_.hand_on(sel, own)) return user;
    return SavedSelection{SavedSelection::State::Saved, std::move(own)};
  }

  // Paste `id`'s keys go out now, with `own` on the clipboard: no read served
  // so far is its window's, and a process that read that content already
  // reads every new content by itself. Under answer_mu_.
  void keys_out(uint64_t id, const std::shared_ptr<const SelectionContent>& own, const PasteFetcher& window) {
    if (own) {
      std::map<std::pair<pid_t, bool>, int> before;  // per reader and selection
      for (const Served& s : served_)
        if (s.content == own->id) ++before[{s.reader, s.primary}];
      for (const auto& [read, reads] : before) readers_.learn_watcher(read.first, reads);
      keys_after_.try_emplace(own->id, answered_);
      while (keys_after_.size() > kKeysKept) keys_after_.erase(keys_after_.begin());
    }
    // A read here counts once its reader took the last bytes: it needs
    // only the reader's own grace before the clipboard may change.
    PasteFetcher w = window;
    w.settle = std::chrono::duration_cast<std::chrono::milliseconds>(kReaderGrace);
    book_.keys_sent(id, std::move(w), {answered_, answered_});
  }

  // A paste as its reads are judged, for content `content`: with the X
  // server's requests since its keys, where they are seen.
  struct Judged {
    PasteReads paste;
    std::optional<std::vector<XContentRequest>> x_requests;
  };

  Judged judged(const PasteRecord& r, uint64_t content) const {
    Judged j;
    j.paste = {r.mark.clipboard, content, r.keys_at, r.window,
               r.waiting ? std::optional<Clock::time_point>(r.waiting_since) : std::nullopt};
    if (x_requests_ && x_requests_->seeing()) j.x_requests = x_requests_->since(r.keys_at - std::chrono::seconds(1));
    j.paste.named = named_window_processes();
    return j;
  }

  // The same for the paste's text on the clipboard.
  Judged judged(const PasteRecord& r) const {
    const PasteRecord::Entry* e = r.entry(Selection::Clipboard);
    return judged(r, e && e->offered ? e->offered->id : 0);
  }

  // Tells the records every read taken whole, and whose window it was
  // (clipboard_readers.h). Each read is judged again until it counts: an X
  // client's request that tells it may come after the read. Under
  // answer_mu_.
  void judge() {
    if (book_.records().empty()) return;
    for (const Served& s : served_) {
      if (!s.done) continue;
      (void)book_.note_answer(s.primary ? Selection::Primary : Selection::Clipboard, s.seq, s.content, *s.done,
                              [&](const PasteRecord& r) { return counts(s, judged(r, s.content)); });
    }
  }

  // When the window of paste `r` has taken in its text: a read of it taken
  // whole (its reader's grace follows), or, for a read under way, the
  // latest it is waited for. None while no read of it was asked for.
  std::optional<Clock::time_point> taken_in_by(const PasteRecord& r) const {
    const Judged j = judged(r);
    std::optional<Clock::time_point> at;
    for (const Served& s : served_) {
      if (!reads(s, j)) continue;
      Clock::time_point t;
      if (s.done) t = *s.done;
      else if (s.open) t = s.asked + kReadUnderWayLimit;
      else continue;  // its reader left before it had it all
      at = at ? std::min(*at, t) : t;
    }
    return at;
  }

  // Whether read `s` is the window's fetch of the paste (clipboard_readers.h).
  bool counts(const Served& s, const Judged& j) const {
    return readers_.counts(s, j.paste, served_, j.x_requests ? &*j.x_requests : nullptr);
  }

  // The same, whether or not the read was taken whole yet.
  bool reads(const Served& s, const Judged& j) const {
    Served whole = s;
    if (!whole.done) whole.done = whole.asked;
    return counts(whole, j);
  }

  // For a paste into an X window: the X server's selection requests tell
  // its window's reads from an X clipboard manager's, both of which the
  // compositor makes. Watched from the first such paste on.
  void watch_x_requests(const PasteFetcher& window) {
    if (window.clients.empty() && window.windows.empty()) return;
    {
      std::lock_guard lock(answer_mu_);
      if (x_requests_ && x_requests_->seeing()) return;
    }
    // The object ends the watch before anything the call uses.
    auto watch = watch_x_selection_requests([this] { rejudge(); });
    if (!watch)
      log::info(kInsertLog,
                "the X server's clipboard requests cannot be seen; a read for an X window counts only once the "
                "insertion stopped waiting");
    std::shared_ptr<XSelectionRequests> old;
    std::lock_guard lock(answer_mu_);
    old = std::exchange(x_requests_, std::move(watch));
  }

  // Something a read is judged by changed: the waits and the owner
  // thread judge the reads again.
  void rejudge() {
    { std::lock_guard lock(answer_mu_); }
    answer_cv_.notify_all();
    wake();
  }

  static constexpr size_t kServedKept = 256;
  static constexpr size_t kKeysKept = 16;

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_proxy* manager_ = nullptr;
  wl_proxy* device_ = nullptr;
  const Protocol* proto_ = nullptr;
  uint32_t seat_name_ = 0, ext_name_ = 0, wlr_name_ = 0, wlr_version_ = 0;
  pid_t compositor_ = 0;
  bool primary_ = false;  // the device has the primary selection
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> dead_{false};

  // The thread's own.
  std::map<wl_proxy*, std::vector<std::string>> offers_;  // offers announced, with their types
  struct Source {
    std::shared_ptr<const SelectionContent> content;
    Clock::time_point offered;
    bool primary = false;  // offered as the primary selection
  };
  std::map<wl_proxy*, Source> sources_;
  std::vector<Transfer> transfers_;

  std::mutex state_mu_;  // the clipboard as it stands
  wl_proxy* current_offer_ = nullptr;
  std::vector<std::string> current_types_;
  uint64_t generation_ = 0;
  wl_proxy* own_source_ = nullptr;
  std::shared_ptr<const SelectionContent> own_content_;
  // The same for the primary selection.
  wl_proxy* current_primary_offer_ = nullptr;
  std::vector<std::string> current_primary_types_;
  uint64_t primary_generation_ = 0;
  wl_proxy* own_primary_source_ = nullptr;
  std::shared_ptr<const SelectionContent> own_primary_content_;

  std::mutex answer_mu_;  // taken after state_mu_ when both are held
  std::condition_variable answer_cv_;
  uint64_t answered_ = 0;
  std::deque<Served> served_;
  PasteBook book_;  // the pastes in flight (paste_record.h)
  // The late restores being offered now: a save meanwhile finds the user's
  // content here.
  std::vector<PasteBook::Restore> restoring_;
  // For the latest contents the program asked windows to paste: the reads
  // served before the first such keys.
  std::map<uint64_t, uint64_t> keys_after_;
  // The clipboard's content the program offers now, as its reads see it:
  // when it was offered, and the reads served before.
  struct Held {
    std::shared_ptr<const SelectionContent> content;
    Clock::time_point offered{};
    uint64_t after = 0;
  };
  Held held_;
  bool settled_ = false;  // the quit settled the pastes
  ClipboardReaders readers_;
  std::shared_ptr<XSelectionRequests> x_requests_;

  std::mutex call_mu_;
  std::deque<std::function<void()>> calls_;
};

struct Slot {
  std::mutex mu;
  std::shared_ptr<DataControlClipboard> clip;
  std::string display;  // the WAYLAND_DISPLAY it was made for
  // A display found without data control, not asked again.
  std::optional<std::string> without;
};

Slot& slot() {
  static Slot* s = new Slot();
  return *s;
}

}  // namespace

std::shared_ptr<WaylandClipboard> WaylandClipboard::existing() {
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  return s.clip;
}

std::shared_ptr<WaylandClipboard> WaylandClipboard::get() {
  // Only a display the session names: never a guessed default socket.
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return nullptr;
  Slot& s = slot();
  std::lock_guard lock(s.mu);
  if (s.clip && (!s.clip->alive() || s.display != name)) {
    s.clip->shutdown();
    s.clip.reset();
  }
  if (s.clip) return s.clip;
  if (s.without == name) return nullptr;
  bool without = false;
  s.clip = DataControlClipboard::create(&without);
  s.display = name;
  if (without) s.without = name;
  return s.clip;
}

}  // namespace fenro::linux
