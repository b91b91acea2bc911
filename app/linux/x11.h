// Small helpers on the X server, spoken through xcb (no Xlib, so no
// process-wide error handlers). Every operation that takes no connection
// opens its own and closes it before returning, so each may be called from
// any thread at any time, also with no X server at all: failures answer the
// neutral value (none, 0 or false) and are not logged here.
//
// A connection passed in is used by the calling thread alone for the call.
// The only state kept is the set of keys this process holds down through
// fake_key, and whether a ServerGrab stands (see release_held_keys).
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace fenro::linux {

struct XcbDisconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using XcbConnectionPtr = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

// An open connection to the display of DISPLAY and the root window of its
// default screen. Closed when the value goes.
struct X11Connection {
  XcbConnectionPtr conn;
  uint32_t root = 0;
  int screen = 0;  // the default screen's number

  xcb_connection_t* get() const { return conn.get(); }
};

// The keyboard mapping as GetKeyboardMapping answers it.
struct KeyboardMapping {
  std::vector<uint32_t> keysyms;  // keysyms_per_keycode entries per keycode
  uint8_t keysyms_per_keycode = 0;
  uint8_t first_keycode = 0;

  // Keysym in column `col` of `keycode`; 0 (NoSymbol) for anything outside
  // the list.
  uint32_t keysym(unsigned keycode, unsigned col) const;
  // Highest keycode the list covers (first_keycode - 1 when it is empty).
  unsigned last_keycode() const;
};

inline constexpr uint32_t kAtomWindow = 33;
inline constexpr uint32_t kAtomString = 31;
inline constexpr uint32_t kAtomWmClass = 67;
inline constexpr uint8_t kRightAltKeycode = 108;
inline constexpr uint32_t kKeysymModeSwitch = 0xFF7E;
inline constexpr uint32_t kKeysymIsoLevel3Shift = 0xFE03;

// Connects to DISPLAY. None when the connection fails or the default screen
// is not among the server's screens.
std::optional<X11Connection> x11_connect();

// InternAtom "_NET_ACTIVE_WINDOW" (only-if-exists false); none on failure.
std::optional<uint32_t> net_active_window_atom(xcb_connection_t* conn);

// The window named by the root's _NET_ACTIVE_WINDOW; 0 for none or on any
// failure.
uint32_t active_window();

// GetKeyboardMapping for the server's whole keycode range; none on failure.
std::optional<KeyboardMapping> keyboard_mapping(xcb_connection_t* conn);

// True when keycode 108 (right Alt) carries ISO_Level3_Shift or Mode_switch
// in any column; false otherwise and on any failure.
bool right_alt_is_altgr();

// Pure part of right_alt_is_altgr, for a mapping already read.
bool mapping_has_altgr(const KeyboardMapping& mapping);

// One XTEST key press (release false) or release with the current time,
// then a flush. The server's error for the request, if any, is discarded.
// True when the request went out and the flush succeeded.
// A press waits for the server to handle it (a round trip), and is refused
// (false) once release_held_keys has run. Every key pressed here and not yet
// released is tracked for release_held_keys.
bool fake_key(xcb_connection_t* conn, uint8_t keycode, bool release);

// The keycodes this process pressed through fake_key and has not released,
// lowest first.
std::vector<uint8_t> held_keys();

// For the end of the process: releases every key this process holds down
// through fake_key (the X server keeps XTEST keys down after the client is
// gone) on a connection of its own, and refuses every later press and every
// later ServerGrab, so that a paste or a typing still running on another
// thread cannot press another key, and nothing the ending process then asks
// of the server waits behind a hold of its own. Waits for a ServerGrab that
// stands to end first: the server serves no other connection meanwhile, not
// even a new one. True when no key is left down (none was, or the server
// handled the releases). Any thread, not from a signal handler, and not
// while the calling thread holds the server itself.
bool release_held_keys();

// Whether release_held_keys has run: from then on no key is pressed (an
// insertion still under way stops at its next character).
bool keys_closed();

// Holds the X server for `conn` alone (GrabServer) until the value goes,
// then lets it go and flushes: for a read and the keys that depend on it,
// with no other client in between. One such hold in the process at a time,
// and none once release_held_keys has run (the hold is then not taken, and
// held() is false). While holding, the thread may send requests on `conn`
// and call fake_key, and must wait on nothing else.
class ServerGrab {
 public:
  explicit ServerGrab(xcb_connection_t* conn);
  ~ServerGrab();
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

  bool held() const { return held_; }

 private:
  xcb_connection_t* conn_;
  std::unique_lock<std::mutex> lock_;
  bool held_ = false;
};

// A round trip (GetInputFocus): true once the server has handled every
// request sent before it.
bool x11_sync(xcb_connection_t* conn);

}  // namespace fenro::linux
