#include "app/linux/insertion/keyboard_grab.h"
#include "app/linux/x11.h"
#include "app/linux/xcb_reply.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <optional>

namespace fenro::linux {

namespace {

using Clock = std::chrono::steady_clock;

// A time this far ahead of the server's clock stays ahead for the whole of
// any insertion, and within the half of the 32-bit clock's range that the
// server reads as the future.
constexpr uint32_t kAhead = 24u * 60u * 60u * 1000u;
constexpr auto kClockAnswerLimit = std::chrono::seconds(1);

// The server's time a day ahead, as read by the last preparation; 0 (the
// protocol's CurrentTime) before the first.
std::atomic<uint32_t> g_probe_time{0};

// The server's time, from the PropertyNotify of a change on a window of this
// connection's own: the one request whose answer carries the server's clock.
std::optional<uint32_t> read_server_time(xcb_connection_t* c, uint32_t root) {
  const xcb_window_t w = xcb_generate_id(c);
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, 0, w, root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                    XCB_CW_EVENT_MASK, &mask);
  xcb_change_property(c, XCB_PROP_MODE_APPEND, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
  if (xcb_flush(c) <= 0) return std::nullopt;
  const auto deadline = Clock::now() + kClockAnswerLimit;
  for (;;) {
    while (Reply<xcb_generic_event_t> e{xcb_poll_for_event(c)}) {
      if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e.get());
      if (p->window == w) return p->time;
    }
    if (xcb_connection_has_error(c)) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    (void)::poll(&p, 1, int(left.count()) + 1);
  }
}

uint32_t first_root(xcb_connection_t* conn) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  return it.rem > 0 && it.data ? it.data->root : 0;
}

}  // namespace

bool prepare_keyboard_grab_probe() {
  auto c = x11_connect();
  if (!c) return false;
  std::optional<uint32_t> now = read_server_time(c->get(), c->root);
  if (!now) return false;
  uint32_t ahead = *now + kAhead;
  if (ahead == XCB_CURRENT_TIME) ahead = 1;
  g_probe_time.store(ahead);
  return true;
}

bool keyboard_grabbed_elsewhere(xcb_connection_t* conn) {
  // The root window is always viewable, so the answer is never NotViewable
  // before the server looked for another grab.
  const uint32_t root = first_root(conn);
  if (root == 0) return false;
  auto cookie = xcb_grab_keyboard(conn, 0, root, g_probe_time.load(), XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  Reply<xcb_grab_keyboard_reply_t> r(xcb_grab_keyboard_reply(conn, cookie, nullptr));
  if (!r) return false;
  // Taken after all (no clock read yet, or a server that checks the time
  // first): given back before any key can reach this connection.
  if (r->status == XCB_GRAB_STATUS_SUCCESS) xcb_ungrab_keyboard(conn, XCB_CURRENT_TIME);
  // Frozen: another client's synchronous grab holds the keyboard's events.
  return r->status == XCB_GRAB_STATUS_ALREADY_GRABBED || r->status == XCB_GRAB_STATUS_FROZEN;
}

bool keyboard_grabbed_elsewhere() {
  (void)prepare_keyboard_grab_probe();
  auto c = x11_connect();
  if (!c) return false;
  const bool grabbed = keyboard_grabbed_elsewhere(c->get());
  (void)x11_sync(c->get());
  return grabbed;
}

}  // namespace fenro::linux
