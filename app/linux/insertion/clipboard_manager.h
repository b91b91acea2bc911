// At the end of the process: what the program holds on the regular
// clipboard (the user's earlier clipboard put back after a paste, a
// dictation left there to paste, a copied text) is handed to the desktop's
// clipboard manager, which then serves it in the program's place. X11 keeps a
// selection only as long as its owner runs, so without a manager it goes
// with the process.
//
// The manager is whoever owns the CLIPBOARD_MANAGER selection; asked to
// convert it to SAVE_TARGETS, it reads every target of the clipboard from
// its owner (the program's clipboard thread answers) and then answers the
// request. The PRIMARY selection has no such hand-over.
//
// Wayland's own clipboard (data control) has none either: a manager there
// reads each new content by itself and offers the last one again once the
// clipboard empties, so the end of the process waits (within the same
// limit) until a manager has read what the program holds there
// (wayland_clipboard.h).
//
// Under Xwayland with no such manager, the compositor's bridge copies each
// new owner's content of X's clipboard into Wayland's, and a compositor that
// keeps Wayland's clipboard (GNOME's does) keeps that copy once the program
// is gone: the end of the process waits (within the same limit) until the
// bridge has copied what the program holds.
#pragma once

#include "app/linux/insertion/clipboard.h"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace fenro::linux {

// How long the end of the process waits for the manager's answer: a manager
// that does not answer only delays the quit by this much.
inline constexpr std::chrono::milliseconds kClipboardHandOverLimit{5000};

enum class HandOver : uint8_t {
  NothingHeld,  // the program owns no clipboard content (or there is no X display)
  NoManager,    // no clipboard manager runs
  Saved,        // the manager took the content
  Refused,      // the manager answered that it did not take it
  NoAnswer,     // no answer within the limit, or the X server went away
  Copied,       // under Xwayland, the compositor's bridge copied it
};

std::string_view hand_over_text(HandOver h);

// What will keep X's clipboard once the program ends: a clipboard manager
// (an owner of CLIPBOARD_MANAGER), else under Xwayland the compositor,
// else nothing.
ClipboardKeeper clipboard_keeper();

// Hands the program's clipboard content to `keeper` (clipboard_keeper) and
// waits for its answer, or under Xwayland for the compositor's copy, at most
// `limit`. Logs what came of it when there was something to hand over. Any
// thread; the program's clipboard thread must be running to answer the
// manager (it runs for as long as the process does).
HandOver hand_clipboard_to_manager(ClipboardKeeper keeper, std::chrono::milliseconds limit = kClipboardHandOverLimit);

}  // namespace fenro::linux
