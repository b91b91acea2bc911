// The Wayland path of text insertion (insert_wayland.cpp), which insert_text
// takes in a Wayland session. Not for callers outside insertion: they use
// insert.h.
#pragma once

#include "app/linux/insertion/insert.h"

#include <string_view>

namespace fenro::linux {

// Inserts under Wayland: keys through the RemoteDesktop portal, the paste
// through the clipboard as Xwayland serves it, or through Wayland's own.
InsertOutcome insert_wayland(std::string_view text, bool typed);

}  // namespace fenro::linux
