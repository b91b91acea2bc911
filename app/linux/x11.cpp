#include "app/linux/x11.h"
#include "app/linux/xcb_reply.h"

#include <xcb/xtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace fenro::linux {

uint32_t KeyboardMapping::keysym(unsigned keycode, unsigned col) const {
  if (keycode < first_keycode || col >= keysyms_per_keycode) return 0;
  size_t index = size_t(keycode - first_keycode) * keysyms_per_keycode + col;
  return index < keysyms.size() ? keysyms[index] : 0;
}

unsigned KeyboardMapping::last_keycode() const {
  if (keysyms_per_keycode == 0) return unsigned(first_keycode) - 1;
  size_t count = (keysyms.size() + keysyms_per_keycode - 1) / keysyms_per_keycode;
  return unsigned(first_keycode) + unsigned(count) - 1;
}

std::optional<X11Connection> x11_connect() {
  int screen_number = 0;
  // xcb_connect reads the authority file through libXau, whose file name
  // lives in one static buffer: two threads connecting at once (the
  // clipboard owner, a typing's give-back, a key reader) would write it
  // together.
  static std::mutex connect_mu;
  XcbConnectionPtr conn;
  {
    std::lock_guard lock(connect_mu);
    conn.reset(xcb_connect(nullptr, &screen_number));
  }
  // xcb_connect never answers null; a failed connection is an error object.
  if (!conn || xcb_connection_has_error(conn.get())) return std::nullopt;
  const xcb_setup_t* setup = xcb_get_setup(conn.get());
  if (!setup || screen_number < 0) return std::nullopt;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem <= 0 || !it.data) return std::nullopt;
  X11Connection c;
  c.root = it.data->root;
  c.screen = screen_number;
  c.conn = std::move(conn);
  return c;
}

std::optional<uint32_t> net_active_window_atom(xcb_connection_t* conn) {
  static constexpr char kName[] = "_NET_ACTIVE_WINDOW";
  auto cookie = xcb_intern_atom(conn, 0, sizeof(kName) - 1, kName);
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(conn, cookie, nullptr));
  if (!reply) return std::nullopt;
  return reply->atom;
}

uint32_t active_window() {
  auto c = x11_connect();
  if (!c) return 0;
  auto atom = net_active_window_atom(c->get());
  if (!atom) return 0;
  auto cookie = xcb_get_property(c->get(), 0, c->root, *atom, kAtomWindow, 0, 1);
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c->get(), cookie, nullptr));
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return 0;
  uint32_t window = 0;
  std::memcpy(&window, xcb_get_property_value(reply.get()), 4);
  return window;
}

std::optional<KeyboardMapping> keyboard_mapping(xcb_connection_t* conn) {
  const xcb_setup_t* setup = xcb_get_setup(conn);
  if (!setup || setup->max_keycode < setup->min_keycode) return std::nullopt;
  uint8_t count = uint8_t(setup->max_keycode - setup->min_keycode + 1);
  auto cookie = xcb_get_keyboard_mapping(conn, setup->min_keycode, count);
  Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(conn, cookie, nullptr));
  if (!reply) return std::nullopt;
  KeyboardMapping m;
  m.first_keycode = setup->min_keycode;
  m.keysyms_per_keycode = reply->keysyms_per_keycode;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
  int n = xcb_get_keyboard_mapping_keysyms_length(reply.get());
  if (n > 0) m.keysyms.assign(syms, syms + n);
  return m;
}

bool mapping_has_altgr(const KeyboardMapping& m) {
  if (kRightAltKeycode < m.first_keycode || m.keysyms_per_keycode == 0) return false;
  for (unsigned j = 0; j < m.keysyms_per_keycode; ++j) {
    uint32_t sym = m.keysym(kRightAltKeycode, j);
    if (sym == kKeysymModeSwitch || sym == kKeysymIsoLevel3Shift) return true;
  }
  return false;
}

bool right_alt_is_altgr() {
  auto c = x11_connect();
  if (!c) return false;
  auto m = keyboard_mapping(c->get());
  return m && mapping_has_altgr(*m);
}

namespace {

// The keys this process holds down through XTEST. The X server keeps such a
// key down after its client is gone: a process ending between the press of
// Ctrl and its release would leave every key the user types a shortcut.
struct HeldKeys {
  // Held across each ServerGrab, and by release_held_keys across its work
  // on the server; taken before `mu`. A thread that holds the server may
  // wait for `mu`, so the release must never wait on the server while it
  // holds `mu`, nor while another thread of this process holds the server
  // (it would wait for that thread, which would wait for it).
  std::mutex grab_mu;
  std::mutex mu;  // held across each fake key request, so that no press slips past release_held_keys
  std::array<bool, 256> down{};
  bool closed = false;  // release_held_keys ran: no press and no grab goes out any more
};
// Never destroyed: key senders may still run while the process ends.
HeldKeys& held_keys_slot() {
  static HeldKeys* h = new HeldKeys();
  return *h;
}

}  // namespace

bool fake_key(xcb_connection_t* conn, uint8_t keycode, bool release) {
  if (xcb_connection_has_error(conn)) return false;
  HeldKeys& held = held_keys_slot();
  std::lock_guard lock(held.mu);
  if (!release && held.closed) return false;
  // A press counts as held from before it is sent: one that fails half way
  // may still have reached the server, and a spare release is harmless.
  if (!release) held.down[keycode] = true;
  uint8_t type = release ? XCB_KEY_RELEASE : XCB_KEY_PRESS;
  // Unchecked: a rejection arrives later as an error event nobody reads.
  xcb_test_fake_input(conn, type, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  if (xcb_flush(conn) <= 0 || xcb_connection_has_error(conn)) return false;
  if (release) {
    held.down[keycode] = false;
    return true;
  }
  // The press is handled by the server before the lock goes: a release that
  // release_held_keys sends on a connection of its own can never overtake it.
  return x11_sync(conn);
}

std::vector<uint8_t> held_keys() {
  HeldKeys& held = held_keys_slot();
  std::lock_guard lock(held.mu);
  std::vector<uint8_t> keys;
  for (unsigned k = 0; k < held.down.size(); ++k)
    if (held.down[k]) keys.push_back(uint8_t(k));
  return keys;
}

bool release_held_keys() {
  HeldKeys& held = held_keys_slot();
  std::lock_guard grab(held.grab_mu);
  std::vector<uint8_t> keys;
  {
    std::lock_guard lock(held.mu);
    held.closed = true;
    for (unsigned k = 0; k < held.down.size(); ++k)
      if (held.down[k]) keys.push_back(uint8_t(k));
  }
  if (keys.empty()) return true;
  // Closed: no press can come any more, and every one sent was handled by
  // the server before its lock went, so these releases come after it.
  auto c = x11_connect();
  if (!c) return false;
  for (uint8_t k : keys) xcb_test_fake_input(c->get(), XCB_KEY_RELEASE, k, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  if (!x11_sync(c->get())) return false;
  std::lock_guard lock(held.mu);
  for (uint8_t k : keys) held.down[k] = false;
  return true;
}

bool keys_closed() {
  HeldKeys& held = held_keys_slot();
  std::lock_guard lock(held.mu);
  return held.closed;
}

ServerGrab::ServerGrab(xcb_connection_t* conn) : conn_(conn), lock_(held_keys_slot().grab_mu) {
  {
    std::lock_guard lock(held_keys_slot().mu);
    if (held_keys_slot().closed) return;
  }
  xcb_grab_server(conn_);
  held_ = true;
}

ServerGrab::~ServerGrab() {
  if (!held_) return;
  xcb_ungrab_server(conn_);
  xcb_flush(conn_);
}

bool x11_sync(xcb_connection_t* conn) {
  auto cookie = xcb_get_input_focus(conn);
  Reply<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(conn, cookie, nullptr));
  return reply != nullptr;
}

}  // namespace fenro::linux
