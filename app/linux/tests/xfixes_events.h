// The event code of XFixes' selection-owner notices on a test's own
// connection, for the tests that watch who takes a selection.
#pragma once

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdint>
#include <cstdlib>
#include <optional>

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

}  // namespace fenro::linux::testing
