#include "app/linux/insertion/client_ping.h"
#include "app/linux/xcb_reply.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace fenro::linux {

namespace {


std::optional<xcb_atom_t> atom(xcb_connection_t* c, const char* name) {
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr));
  if (!r) return std::nullopt;
  return r->atom;
}

bool lists_ping(xcb_connection_t* c, uint32_t window, xcb_atom_t protocols, xcb_atom_t ping) {
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, protocols, XCB_ATOM_ATOM, 0, 64), nullptr));
  if (!r || r->format != 32) return false;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(r.get()));
  const int n = xcb_get_property_value_length(r.get()) / 4;
  for (int i = 0; i < n; ++i)
    if (atoms[i] == ping) return true;
  return false;
}

}  // namespace

std::optional<uint32_t> input_focus(xcb_connection_t* conn) {
  Reply<xcb_get_input_focus_reply_t> r(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
  if (!r) return std::nullopt;
  return r->focus;
}

uint32_t ping_window(xcb_connection_t* conn, uint32_t root, uint32_t window) {
  auto protocols = atom(conn, "WM_PROTOCOLS");
  auto ping = atom(conn, "_NET_WM_PING");
  if (!protocols || !ping) return 0;
  // A toolkit may give the focus to a child of its top-level window; the
  // protocols are on the top-level one. Bounded: a tree is never that deep.
  for (int depth = 0; depth < 32 && window > XCB_INPUT_FOCUS_POINTER_ROOT && window != root; ++depth) {
    if (lists_ping(conn, window, *protocols, *ping)) return window;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn, xcb_query_tree(conn, window), nullptr));
    if (!tree) return 0;
    window = tree->parent;
  }
  return 0;
}

bool window_exists(xcb_connection_t* conn, uint32_t window) {
  Reply<xcb_get_window_attributes_reply_t> r(
      xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, window), nullptr));
  return r != nullptr;
}

bool Pinger::ready() {
  if (ping_ == 0) {
    auto protocols = atom(conn_, "WM_PROTOCOLS");
    auto ping = atom(conn_, "_NET_WM_PING");
    if (!protocols || !ping) return false;
    protocols_ = *protocols;
    ping_ = *ping;
  }
  if (!selected_) {
    // The client sends its answer to the root window for the window
    // manager; every client that selects SubstructureNotify there sees it too.
    const uint32_t mask[] = {XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
    xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, mask);
    selected_ = true;
  }
  return true;
}

uint32_t Pinger::send(uint32_t window) {
  if (window == 0 || !ready()) return 0;
  // The timestamp field carries a number of our own, which the client sends
  // back unchanged: an answer to an earlier ping, or to the window manager's,
  // does not count.
  static std::atomic<uint32_t> serial{0};
  uint32_t token = ++serial;
  if (token == 0) token = ++serial;
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = window;
  ev.type = protocols_;
  ev.data.data32[0] = ping_;
  ev.data.data32[1] = token;
  ev.data.data32[2] = window;
  xcb_send_event(conn_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
  if (xcb_flush(conn_) <= 0) return 0;
  sent_.push_back(token);
  return token;
}

bool Pinger::answered(uint32_t token, std::chrono::steady_clock::time_point deadline) {
  if (token == 0) return false;
  auto take = [&] {
    auto it = std::find(answers_.begin(), answers_.end(), token);
    if (it == answers_.end()) return false;
    answers_.erase(it);
    return true;
  };
  const int fd = xcb_get_file_descriptor(conn_);
  for (;;) {
    while (Reply<xcb_generic_event_t> e{xcb_poll_for_event(conn_)}) {
      if ((e->response_type & 0x7F) != XCB_CLIENT_MESSAGE) continue;
      const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(e.get());
      if (m->format != 32 || m->type != protocols_ || m->data.data32[0] != ping_) continue;
      auto it = std::find(sent_.begin(), sent_.end(), m->data.data32[1]);
      if (it == sent_.end()) continue;
      sent_.erase(it);
      answers_.push_back(m->data.data32[1]);
    }
    if (take()) return true;
    if (xcb_connection_has_error(conn_)) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, int(left.count()) + 1);
  }
}

bool ping_client(Pinger& pinger, uint32_t window, std::chrono::steady_clock::time_point deadline) {
  return pinger.answered(pinger.send(window), deadline);
}

}  // namespace fenro::linux
