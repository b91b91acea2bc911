// What the insertion paths of app/linux share among themselves: the end of a
// paste (insert.cpp) and the Wayland path (insert_wayland.cpp). Not for
// callers outside insertion: they use app/linux/insert.h.
#pragma once

#include "app/linux/clipboard.h"
#include "app/linux/insert.h"

#include <chrono>
#include <string_view>

namespace fenro::linux {

// After the paste keys went out at `sent`: waits for `fetcher` to fetch the
// text, then puts the saved clipboard (and primary selection) back, or leaves
// the text for the user (Copied) when the window has not fetched it in time.
InsertOutcome finish_paste(std::string_view text, PasteKeys keys, const ContentRequests& mark,
                           const PasteFetcher& fetcher, std::chrono::steady_clock::time_point sent,
                           const SavedSelection& clipboard, const SavedSelection* primary);

// The paste keys of the active X window (_NET_ACTIVE_WINDOW), by its class:
// Ctrl+V when there is none or its class cannot be read.
PasteKeys active_window_paste_keys();

// Inserts under Wayland: keys through the RemoteDesktop portal, the paste
// through the clipboard as Xwayland serves it.
InsertOutcome insert_wayland(std::string_view text, bool typed);

}  // namespace fenro::linux
