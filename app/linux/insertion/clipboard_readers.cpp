#include "app/linux/insertion/clipboard_readers.h"

#include "app/linux/x11.h"
#include "app/linux/xcb_reply.h"

#include <sys/socket.h>
#include <xcb/record.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <byteswap.h>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace fenro::linux {

namespace {

// The X server's clock and ours are the same monotonic clock, read in whole
// milliseconds there (and at times a tick behind): a request and the read it
// caused are compared with this much room.
constexpr auto kClockSlack = std::chrono::milliseconds(10);

}  // namespace

void ClipboardReaders::learn_watcher(int32_t reader, int reads) {
  if (reader == 0 || reader == compositor_) return;
  int& own = watch_reads_[reader];
  own = std::max({own, reads, 1});
}

bool ClipboardReaders::counts(const ContentRead& read, const PasteReads& paste, const std::deque<ContentRead>& reads,
                              const std::vector<XContentRequest>* x_requests) const {
  if (paste.content == 0 || read.content != paste.content || read.seq <= paste.after || !read.done) return false;
  // Nothing tells a reader that cannot be named from the window.
  if (read.reader == 0) return true;
  if (compositor_ != 0 && read.reader == compositor_) {
    // The compositor reads for X clients alone: never the paste of a
    // Wayland window.
    const bool x_window = !paste.window.clients.empty() || !paste.window.windows.empty();
    if (!x_window) return false;
    if (!x_requests) return paste.left && read.asked >= *paste.left;
    return std::any_of(x_requests->begin(), x_requests->end(), [&](const XContentRequest& q) {
      const bool mine = paste.window.matches(q.requestor) ||
                        std::find(paste.window.clients.begin(), paste.window.clients.end(), q.client) !=
                            paste.window.clients.end();
      return mine && q.at + kClockSlack >= paste.keys && read.asked + kClockSlack >= q.at;
    });
  }
  // A process the compositor never named as the focused window's has no
  // window the keys went to, whichever read comes first.
  const bool x_window = !paste.window.clients.empty() || !paste.window.windows.empty();
  if (!x_window && paste.named && std::find(paste.named->begin(), paste.named->end(), read.reader) == paste.named->end())
    return false;
  auto own = watch_reads_.find(read.reader);
  if (own == watch_reads_.end()) return true;
  // A watcher's first reads of each content in each selection are its own;
  // a read past them is its window's.
  const auto earlier = std::count_if(reads.begin(), reads.end(), [&](const ContentRead& r) {
    return r.seq < read.seq && r.reader == read.reader && r.content == read.content && r.primary == read.primary;
  });
  return earlier >= own->second;
}

bool ClipboardReaders::keeps(const ContentRead& read, std::optional<uint64_t> keys_after) const {
  if (!read.done) return false;
  if (compositor_ != 0 && read.reader == compositor_) return false;
  if (watcher(read.reader)) return true;
  return !keys_after || read.seq <= *keys_after;
}

// ---- the X server's selection requests, through RECORD ----

namespace {

constexpr uint8_t kConvertSelection = 24;
// RECORD's categories of a recorded piece.
constexpr uint8_t kFromClient = 1, kStartOfData = 4, kEndOfData = 5;
constexpr size_t kRequestsKept = 256;

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr));
  return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

uint32_t word(const uint8_t* p, bool swapped) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return swapped ? bswap_32(v) : v;
}

class RecordedRequests final : public XSelectionRequests {
 public:
  explicit RecordedRequests(std::function<void()> on_request) : on_request_(std::move(on_request)) {}

  ~RecordedRequests() override {
    // The thread waits for the server's next piece: a closed socket ends
    // that wait.
    if (conn_) shutdown(xcb_get_file_descriptor(conn_->get()), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }

  bool start() {
    conn_ = x11_connect();
    if (!conn_) return false;
    xcb_connection_t* c = conn_->get();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_record_id);
    if (!ext || !ext->present) return false;
    Reply<xcb_record_query_version_reply_t> version(
        xcb_record_query_version_reply(c, xcb_record_query_version(c, 1, 13), nullptr));
    if (!version) return false;
    clipboard_ = intern(c, "CLIPBOARD");
    targets_ = intern(c, "TARGETS");
    timestamp_ = intern(c, "TIMESTAMP");
    if (clipboard_ == XCB_ATOM_NONE) return false;
    const xcb_record_context_t context = xcb_generate_id(c);
    xcb_record_range_t range{};
    range.core_requests = {kConvertSelection, kConvertSelection};
    const xcb_record_client_spec_t every = XCB_RECORD_CS_ALL_CLIENTS;
    Reply<xcb_generic_error_t> error(xcb_request_check(
        c, xcb_record_create_context_checked(c, context, XCB_RECORD_H_TYPE_FROM_CLIENT_TIME, 1, 1, &every, &range)));
    if (error) return false;
    cookie_ = xcb_record_enable_context(c, context);
    xcb_flush(c);
    thread_ = std::thread([this] { run(); });
    // Requests count from the moment the server records them.
    std::unique_lock lock(mu_);
    started_cv_.wait_for(lock, std::chrono::seconds(1), [&] { return started_ || ended_; });
    return started_ && !ended_;
  }

  bool seeing() const override { return !ended_; }

  std::vector<XContentRequest> since(ReadClock::time_point since) override {
    std::lock_guard lock(mu_);
    std::vector<XContentRequest> out;
    for (const XContentRequest& q : seen_)
      if (q.at >= since) out.push_back(q);
    return out;
  }

 private:
  void run() {
    xcb_connection_t* c = conn_->get();
    for (;;) {
      xcb_generic_error_t* e = nullptr;
      Reply<xcb_record_enable_context_reply_t> r(xcb_record_enable_context_reply(c, cookie_, &e));
      std::free(e);
      if (!r || r->category == kEndOfData) break;
      if (r->category == kStartOfData) {
        std::lock_guard lock(mu_);
        started_ = true;
        started_cv_.notify_all();
        continue;
      }
      if (r->category != kFromClient) continue;
      if (take(r.get())) on_request_();
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    started_cv_.notify_all();
  }

  // The selection requests in one recorded piece: each is the time the
  // server took it, then the request itself. True when one was kept.
  bool take(const xcb_record_enable_context_reply_t* r) {
    const uint8_t* data = xcb_record_enable_context_data(r);
    const size_t size = size_t(xcb_record_enable_context_data_length(r));
    const bool swapped = r->client_swapped != 0;
    const auto now = ReadClock::now();
    const auto now_ms = uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
    bool kept = false;
    for (size_t at = 0; at + 4 + 24 <= size;) {
      const uint32_t server_ms = word(data + at, swapped);
      const uint8_t* request = data + at + 4;
      uint16_t units;
      std::memcpy(&units, request + 2, 2);
      if (swapped) units = bswap_16(units);
      const size_t length = size_t(units) * 4;
      if (length < 24 || at + 4 + length > size) break;
      at += 4 + length;
      if (request[0] != kConvertSelection) continue;
      const uint32_t selection = word(request + 8, swapped), target = word(request + 12, swapped);
      if ((selection != clipboard_ && selection != XCB_ATOM_PRIMARY) || target == targets_ || target == timestamp_)
        continue;
      // The server's milliseconds wrap at 32 bits; a time that is not
      // shortly before now (another clock) is taken as now.
      const int32_t ago = int32_t(now_ms - server_ms);
      const auto taken = ago >= 0 && ago < 10000 ? now - std::chrono::milliseconds(ago) : now;
      std::lock_guard lock(mu_);
      seen_.push_back({r->xid_base, word(request + 4, swapped), taken});
      if (seen_.size() > kRequestsKept) seen_.pop_front();
      kept = true;
    }
    return kept;
  }

  std::function<void()> on_request_;
  std::optional<X11Connection> conn_;
  xcb_record_enable_context_cookie_t cookie_{};
  xcb_atom_t clipboard_ = XCB_ATOM_NONE, targets_ = XCB_ATOM_NONE, timestamp_ = XCB_ATOM_NONE;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable started_cv_;
  bool started_ = false;
  std::atomic<bool> ended_{false};
  std::deque<XContentRequest> seen_;
};

}  // namespace

std::shared_ptr<XSelectionRequests> watch_x_selection_requests(std::function<void()> on_request) {
  auto watch = std::make_shared<RecordedRequests>(std::move(on_request));
  if (!watch->start()) return nullptr;
  return watch;
}

}  // namespace fenro::linux
