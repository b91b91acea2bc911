// The process of the window that has the keyboard focus under Wayland, as
// the compositor tells it, where it can.
//
// Wayland lets no client see which window has the focus. A clipboard
// manager and the window a paste's keys went to both read the pasted text
// from Wayland's clipboard, in whatever order a busy desktop lets them; the
// process of the focused window tells the window's read from the manager's
// (clipboard_readers.h).
//
// KWin runs scripts that see its windows: a small one of the program's,
// loaded through KWin's scripting service, calls the program back over the
// session bus each time another window is activated, with that window's
// process. A process never named has no window the keys could have gone
// to; which of those named has the focus right now is only as fresh as the
// last call. Only calls from the connection that owns KWin's bus name are
// taken. Elsewhere (GNOME, sway, X11) nothing is known, and the readers are
// judged as before.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace fenro::linux {

// Starts following the focus where the compositor can tell it; the work is
// done on a thread of its own. Any thread; only the first call starts it.
void follow_focused_process();

// The process of the focused window as the compositor last told it; 0 when
// nothing is known. Where following has started but the compositor has not
// told it yet, waits for its first word at most until `deadline`.
int32_t focused_process(std::chrono::steady_clock::time_point deadline);

// Every process the compositor named as the focused window's since
// following started (the latest 64): a window the keys go to has been
// activated first, so a reader never named is no window's. None while the
// compositor has told nothing.
std::optional<std::vector<int32_t>> named_window_processes();

// Runs `listener` on the bus thread, with no lock held, each time the
// compositor names a window's process.
void on_window_named(std::function<void()> listener);

// Ends the following (the compositor drops the program's script). At the
// end of the process.
void stop_following_focused_process();

}  // namespace fenro::linux
