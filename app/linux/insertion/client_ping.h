// Proof that an X client has handled the input sent to it so far, through
// the _NET_WM_PING protocol: the client answers a ping when it reads it from
// its event queue, that is after every key event queued before it. Typing
// needs that proof before it gives a borrowed keycode another keysym: the
// client translates a key with the keymap it holds when it gets to the key.
// It also tells how much of a text a window that went away had taken.
//
// The connection passed in is the caller's alone for the call (a Pinger's
// for its life); pinging selects SubstructureNotify on the root window for
// it (the answer comes back as an event sent to the root window).
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace fenro::linux {

// The window X sends keys to now (GetInputFocus): a window id, or 0 (None)
// or 1 (PointerRoot); none when the request fails.
std::optional<uint32_t> input_focus(xcb_connection_t* conn);

// The window that speaks for `window`'s client in the window manager
// protocols: `window` or its nearest ancestor whose WM_PROTOCOLS lists
// _NET_WM_PING; 0 when none does (xterm, for one, does not answer pings) or
// `window` is 0, PointerRoot or the root.
uint32_t ping_window(xcb_connection_t* conn, uint32_t root, uint32_t window);

// Whether the window still exists.
bool window_exists(xcb_connection_t* conn, uint32_t window);

// Pings sent on one connection (the caller's, for as long as the value
// lives), and the answers read there. Several may be out at once: a typing
// pings after each character and reads the answers as they come.
class Pinger {
 public:
  Pinger(xcb_connection_t* conn, uint32_t root) : conn_(conn), root_(root) {}

  // Sends a _NET_WM_PING to `window` (a window ping_window answered); the
  // token its answer carries, 0 when it could not be sent.
  uint32_t send(uint32_t window);

  // True once the ping of `token` was answered: every event queued for its
  // client before the ping has been translated. Reads the answers that have
  // come, waiting for them until `deadline` (now: no wait).
  bool answered(uint32_t token, std::chrono::steady_clock::time_point deadline);

 private:
  bool ready();

  xcb_connection_t* conn_;
  uint32_t root_;
  uint32_t protocols_ = 0, ping_ = 0;  // the atoms, once interned
  bool selected_ = false;              // SubstructureNotify selected on the root
  std::vector<uint32_t> sent_;         // tokens sent and not yet found answered
  std::vector<uint32_t> answers_;      // tokens of sent_ answered, not yet asked for
};

// Sends a _NET_WM_PING to `window` (a window ping_window answered) and waits
// for its answer until `deadline`. True once the client answered.
bool ping_client(Pinger& pinger, uint32_t window, std::chrono::steady_clock::time_point deadline);

}  // namespace fenro::linux
