// The event code of XFixes' selection-owner notices on a test's own
// connection, and a watch of X's clipboard on one, for the tests that watch
// who takes a selection.
#pragma once

#include "app/linux/x11.h"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

namespace fenro::linux::testing {

// Asks for XFixes 5 (a client must before it selects selection events);
// none when the server lacks it.
inline std::optional<uint8_t> selection_owner_event(xcb_connection_t* c) {
  auto* version = xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr);
  if (!version) return std::nullopt;
  free(version);
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (!ext || !ext->present) return std::nullopt;
  return uint8_t(ext->first_event + XCB_XFIXES_SELECTION_NOTIFY);
}

// A connection of the test's own that XFixes tells of the clipboard's
// `events` (a mask of its selection events), and the code of those events;
// none without an X server that has XFixes.
struct ClipboardEvents {
  XcbConnectionPtr conn;
  uint8_t code = 0;
};
inline std::optional<ClipboardEvents> watch_clipboard(uint32_t events) {
  auto conn = x11_connect();
  if (!conn) return std::nullopt;
  xcb_connection_t* c = conn->get();
  const std::optional<uint8_t> code = selection_owner_event(c);
  if (!code) return std::nullopt;
  static constexpr char kClipboard[] = "CLIPBOARD";
  auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof kClipboard - 1, kClipboard), nullptr);
  if (!atom) return std::nullopt;
  xcb_xfixes_select_selection_input(c, conn->root, atom->atom, events);
  free(atom);
  if (!x11_sync(c)) return std::nullopt;
  return ClipboardEvents{std::move(conn->conn), *code};
}

// Tells each new owner of X's clipboard.
class ClipboardOwnerWatch {
 public:
  bool start() {
    auto watch = watch_clipboard(XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    if (!watch) return false;
    conn_ = std::move(watch->conn);
    owner_changed_ = watch->code;
    return true;
  }

  // Waits for the next new owner, at most `limit`.
  bool next(std::chrono::milliseconds limit) {
    xcb_connection_t* c = conn_.get();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
        const bool changed = (e->response_type & 0x7F) == owner_changed_;
        free(e);
        if (changed) return true;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (xcb_connection_has_error(c) || left.count() <= 0) return false;
      pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
      poll(&p, 1, int(left.count()));
    }
  }

 private:
  XcbConnectionPtr conn_;
  uint8_t owner_changed_ = 0;
};

}  // namespace fenro::linux::testing
