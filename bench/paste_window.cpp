// The dictation benchmark's target window: one plain X window that holds the
// keyboard focus and is named as the active window on the root, so that the
// program under test pastes into it. It is no window manager: the program's
// own windows (its overlay) map and draw as they would without one.
//
// Prints "ready <window id>" once the window shows, then for each Ctrl+V the
// text it fetched from the clipboard:
//   paste <monotonic clock, ns> <text hex>|NONE|EMPTY
// The time is taken when the clipboard's owner reports the text stored, on the same clock as the
// benchmark's steady_clock, so the benchmark can set it against the key's
// release without depending on when it reads the line.
#include <time.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

xcb_connection_t* c;
xcb_window_t root, window;
xcb_atom_t net_active, clipboard, utf8, paste_prop;
std::vector<uint32_t> syms;
uint8_t per = 0, first = 0;

xcb_atom_t atom(const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : 0;
  free(r);
  return a;
}

void read_mapping() {
  const xcb_setup_t* s = xcb_get_setup(c);
  auto* r = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, s->min_keycode, uint8_t(s->max_keycode - s->min_keycode + 1)), nullptr);
  if (!r) return;
  per = r->keysyms_per_keycode;
  first = s->min_keycode;
  auto* k = xcb_get_keyboard_mapping_keysyms(r);
  syms.assign(k, k + xcb_get_keyboard_mapping_keysyms_length(r));
  free(r);
}

uint32_t keysym(uint8_t code) {
  if (code < first || per == 0) return 0;
  const size_t i = size_t(code - first) * per;
  return i < syms.size() ? syms[i] : 0;
}

void activate() {
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, net_active, XCB_ATOM_WINDOW, 32, 1, &window);
  xcb_flush(c);
}

long long monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main() {
  int screen_num = 0;
  c = xcb_connect(nullptr, &screen_num);
  if (xcb_connection_has_error(c)) return 3;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  root = screen->root;
  net_active = atom("_NET_ACTIVE_WINDOW");
  clipboard = atom("CLIPBOARD");
  utf8 = atom("UTF8_STRING");
  paste_prop = atom("BENCH_PASTE");
  read_mapping();

  // Focus requests arrive as client messages sent to the root.
  uint32_t root_mask[] = {XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
  xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, root_mask);

  window = xcb_generate_id(c);
  uint32_t mask[] = {XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root, 20, 20, 400, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_EVENT_MASK, mask);
  const char cls[] = "editor\0Editor";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof cls, cls);
  xcb_map_window(c, window);
  xcb_flush(c);
  for (;;) {
    xcb_generic_event_t* e = xcb_wait_for_event(c);
    if (!e) return 5;
    const bool mapped = (e->response_type & 0x7F) == XCB_MAP_NOTIFY &&
                        reinterpret_cast<xcb_map_notify_event_t*>(e)->window == window;
    free(e);
    if (mapped) break;
  }
  activate();
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  std::printf("ready %u\n", window);
  std::fflush(stdout);

  while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
    switch (e->response_type & 0x7F) {
      case XCB_KEY_PRESS: {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
        const uint32_t sym = keysym(k->detail);
        if ((k->state & XCB_MOD_MASK_CONTROL) && (sym == 'v' || sym == 'V')) {
          xcb_convert_selection(c, window, clipboard, utf8, paste_prop, XCB_CURRENT_TIME);
          xcb_flush(c);
        }
        break;
      }
      case XCB_SELECTION_NOTIFY: {
        const long long arrived = monotonic_ns();
        auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
        std::string hex = "NONE";
        if (n->property != XCB_NONE) {
          auto* r = xcb_get_property_reply(
              c, xcb_get_property(c, 1, window, paste_prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
          if (r) {
            hex.clear();
            const auto* v = static_cast<const unsigned char*>(xcb_get_property_value(r));
            for (int i = 0; i < xcb_get_property_value_length(r); ++i) {
              char b[3];
              std::snprintf(b, sizeof b, "%02x", v[i]);
              hex += b;
            }
            if (hex.empty()) hex = "EMPTY";
            free(r);
          }
        }
        std::printf("paste %lld %s\n", arrived, hex.c_str());
        std::fflush(stdout);
        break;
      }
      case XCB_CLIENT_MESSAGE: {
        auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
        if (m->type == net_active && m->window == window) activate();
        break;
      }
      case XCB_MAPPING_NOTIFY:
        read_mapping();
        break;
      default:
        break;
    }
    free(e);
  }
  return 0;
}
