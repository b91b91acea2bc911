// Whether another X client holds the keyboard: a screen locker, an open menu,
// a game or a viewer that took it. While a client holds an active keyboard
// grab every key event goes to it, whatever window has the focus, so keys
// sent for a dictation would land there (in a locker's password field).
//
// The X protocol names no grab holder. A grab attempt tells it: the server
// answers AlreadyGrabbed when another client holds the keyboard. The attempt
// is made with a time ahead of the server's clock, which the server refuses
// (InvalidTime) only after it checked for another client's grab: so the
// keyboard is never taken, and the focused window sees no focus change.
// The X11 key reader of this program grabs nothing (it reads raw events), so
// a grab seen here is never the program's own reader.
//
// Thread contract: any thread; a connection passed in is the caller's alone
// for the call.
#pragma once

#include <xcb/xcb.h>

namespace fenro::linux {

// Reads the server's clock (on a connection of its own, through a property
// change on a window of its own) so that the probes of the insertion that
// follows need no clock read, also under a server grab. Call outside any
// server grab, before the keys of an insertion. False when the server could
// not be reached or did not answer in time.
bool prepare_keyboard_grab_probe();

// True when another client holds an active grab of the keyboard (a core or
// an XInput 2 grab, also a passive grab its key press made active). On the
// caller's connection, also inside a server grab the caller holds. Before
// prepare_keyboard_grab_probe has succeeded once, the probe takes the
// keyboard for an instant and gives it back at once. False when the request
// fails.
bool keyboard_grabbed_elsewhere(xcb_connection_t* conn);

// The same on a connection of its own, after preparing the probe: for the
// check before an insertion begins.
bool keyboard_grabbed_elsewhere();

}  // namespace fenro::linux
