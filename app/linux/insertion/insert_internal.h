// What the two insertion paths (insert.cpp under X11, insert_wayland.cpp
// under Wayland) share, defined in insert_common.cpp: the end of a paste and
// the paste keys of the active X window. Not for callers outside insertion:
// they use insert.h.
#pragma once

#include "app/linux/insertion/clipboard.h"
#include "app/linux/insertion/insert.h"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace fenro::linux {

// After the paste keys went out at `sent`, through Wayland's own clipboard
// (data control): waits for `fetcher` to fetch the text, then puts the saved clipboard (and primary selection) back, or leaves
// the text for the user (Copied) when the window has not fetched it in time.
InsertOutcome finish_paste(std::string_view text, PasteKeys keys, const ContentRequests& mark,
                           const PasteFetcher& fetcher, std::chrono::steady_clock::time_point sent,
                           const SavedSelection& clipboard, const SavedSelection* primary);

// The record of a paste through X's clipboard (paste_record.h), from the
// moment the insertion means to paste until it returns: one that did not
// paste (typed instead, left for the user) ends with it; one left waiting for
// a late fetch stays with the clipboard. While it is open, a quit leaves the
// dictation or puts the user's copy back, as the paste got.
class PasteTicket {
 public:
  PasteTicket() = default;
  ~PasteTicket() { close(); }
  PasteTicket(const PasteTicket&) = delete;
  PasteTicket& operator=(const PasteTicket&) = delete;
  void open(std::string_view text) {
    close();
    id_ = open_paste(text);
  }
  void close() {
    close_paste(id_);
    id_ = 0;
  }
  uint64_t id() const { return id_; }

 private:
  uint64_t id_ = 0;
};

// After the keys of the paste `paste` (its record, which names the window)
// went out at `sent`: waits for that window's fetch, then puts the user's
// content back, or leaves the record waiting for a late fetch (Copied);
// `fetches` (when given) gets how many times the window read the text before
// the user's content came back.
InsertOutcome finish_x11_paste(uint64_t paste, PasteKeys keys, const PasteFetcher& fetcher,
                               std::chrono::steady_clock::time_point sent, int* fetches = nullptr);

// The paste keys of the active X window (_NET_ACTIVE_WINDOW), by its class:
// Ctrl+V when there is none or its class cannot be read.
PasteKeys active_window_paste_keys();

}  // namespace fenro::linux
