// A small X client for the insertion tests. It acts as a minimal window
// manager (answers _NET_ACTIVE_WINDOW requests, maps the windows of other
// programs and gives each the focus as it shows) and owns one window per
// argument (there may be none), each with the WM_CLASS given as
// "instance,Class", which answers _NET_WM_PING as toolkits do. The last
// window gets the focus. It appends to the log
// file:
//   key <window index> <keycode> <state> <keysym hex>   for every key press
//   paste <window index> <state> <text hex>|NONE        after each Ctrl+V (the
//                                                       clipboard) or
//                                                       Shift+Insert (PRIMARY)
//   activate <window index>                             on a focus request
//   manage <window id>                                  another program's
//                                                       window shown
// and prints "ready <id> <id>..." on standard output once the windows show.
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

xcb_connection_t* c;
xcb_window_t root;
std::vector<xcb_window_t> windows;
FILE* out;
xcb_atom_t net_active, clipboard, utf8, paste_prop, wm_protocols, net_wm_ping;
std::vector<uint32_t> syms;
uint8_t per = 0, first = 0;
uint16_t paste_state = 0;

xcb_atom_t atom(const char* name) {
  auto r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
  xcb_atom_t a = r ? r->atom : 0;
  free(r);
  return a;
}

void read_mapping() {
  const xcb_setup_t* s = xcb_get_setup(c);
  auto r = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, s->min_keycode, uint8_t(s->max_keycode - s->min_keycode + 1)), nullptr);
  if (!r) return;
  per = r->keysyms_per_keycode;
  first = s->min_keycode;
  auto* k = xcb_get_keyboard_mapping_keysyms(r);
  syms.assign(k, k + xcb_get_keyboard_mapping_keysyms_length(r));
  free(r);
}

uint32_t keysym(uint8_t code, unsigned col) {
  if (code < first || col >= per) return 0;
  size_t i = size_t(code - first) * per + col;
  return i < syms.size() ? syms[i] : 0;
}

int index_of(xcb_window_t w) {
  for (size_t i = 0; i < windows.size(); ++i)
    if (windows[i] == w) return int(i);
  return -1;
}

void activate(xcb_window_t w) {
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, net_active, XCB_ATOM_WINDOW, 32, 1, &w);
  xcb_flush(c);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  out = fopen(argv[1], "a");
  if (!out) return 2;
  int screen_num = 0;
  c = xcb_connect(nullptr, &screen_num);
  if (xcb_connection_has_error(c)) return 3;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  root = screen->root;
  net_active = atom("_NET_ACTIVE_WINDOW");
  clipboard = atom("CLIPBOARD");
  utf8 = atom("UTF8_STRING");
  paste_prop = atom("TEST_PASTE");
  wm_protocols = atom("WM_PROTOCOLS");
  net_wm_ping = atom("_NET_WM_PING");
  read_mapping();

  uint32_t root_mask[] = {XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT};
  auto err = xcb_request_check(c, xcb_change_window_attributes_checked(c, root, XCB_CW_EVENT_MASK, root_mask));
  if (err) return 4;  // another window manager runs

  for (int i = 2; i < argc; ++i) {
    xcb_window_t w = xcb_generate_id(c);
    uint32_t mask[] = {XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 10 * i, 10 * i, 100, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, mask);
    std::string cls = argv[i];
    for (char& ch : cls)
      if (ch == ',') ch = '\0';
    cls.push_back('\0');
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        uint32_t(cls.size()), cls.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, wm_protocols, XCB_ATOM_ATOM, 32, 1, &net_wm_ping);
    xcb_map_window(c, w);
    windows.push_back(w);
  }
  xcb_flush(c);
  size_t mapped = 0;
  while (mapped < windows.size()) {
    xcb_generic_event_t* e = xcb_wait_for_event(c);
    if (!e) return 5;
    if ((e->response_type & 0x7F) == XCB_MAP_NOTIFY) ++mapped;
    free(e);
  }
  if (!windows.empty()) activate(windows.back());
  xcb_get_input_focus_reply_t* f = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
  free(f);
  printf("ready");
  for (auto w : windows) printf(" %u", w);
  printf("\n");
  fflush(stdout);

  while (xcb_generic_event_t* e = xcb_wait_for_event(c)) {
    switch (e->response_type & 0x7F) {
      case XCB_KEY_PRESS: {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
        uint32_t sym = keysym(k->detail, (k->state & XCB_MOD_MASK_SHIFT) ? 1 : 0);
        if (sym == 0) sym = keysym(k->detail, 0);
        fprintf(out, "key %d %u %u %x\n", index_of(k->event), k->detail, k->state, sym);
        fflush(out);
        if ((k->state & XCB_MOD_MASK_CONTROL) && (sym == 'v' || sym == 'V')) {
          paste_state = k->state;
          xcb_convert_selection(c, k->event, clipboard, utf8, paste_prop, XCB_CURRENT_TIME);
          xcb_flush(c);
        } else if ((k->state & XCB_MOD_MASK_SHIFT) && keysym(k->detail, 0) == 0xff63) {  // Insert
          paste_state = k->state;
          xcb_convert_selection(c, k->event, XCB_ATOM_PRIMARY, utf8, paste_prop, XCB_CURRENT_TIME);
          xcb_flush(c);
        }
        break;
      }
      case XCB_SELECTION_NOTIFY: {
        auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
        std::string hex = "NONE";
        if (n->property != XCB_NONE) {
          auto r = xcb_get_property_reply(
              c, xcb_get_property(c, 1, n->requestor, paste_prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
          if (r) {
            hex.clear();
            auto* v = static_cast<unsigned char*>(xcb_get_property_value(r));
            for (int i = 0; i < xcb_get_property_value_length(r); ++i) {
              char b[3];
              snprintf(b, sizeof b, "%02x", v[i]);
              hex += b;
            }
            if (hex.empty()) hex = "EMPTY";
            free(r);
          }
        }
        fprintf(out, "paste %d %u %s\n", index_of(n->requestor), paste_state, hex.c_str());
        fflush(out);
        break;
      }
      case XCB_CLIENT_MESSAGE: {
        auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
        if (m->type == wm_protocols && m->data.data32[0] == net_wm_ping && index_of(m->window) >= 0) {
          // The answer goes to the root window, the rest of the message unchanged.
          xcb_client_message_event_t pong = *m;
          pong.response_type = XCB_CLIENT_MESSAGE;
          pong.window = root;
          xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                         reinterpret_cast<const char*>(&pong));
          xcb_flush(c);
        } else if (m->type == net_active && index_of(m->window) >= 0) {
          activate(m->window);
          fprintf(out, "activate %d\n", index_of(m->window));
          fflush(out);
        }
        break;
      }
      case XCB_MAP_REQUEST: {
        auto* m = reinterpret_cast<xcb_map_request_event_t*>(e);
        xcb_map_window(c, m->window);
        activate(m->window);
        fprintf(out, "manage %u\n", m->window);
        fflush(out);
        break;
      }
      case XCB_CONFIGURE_REQUEST: {
        // Granted as asked: the values come in the order of their mask bits.
        auto* r = reinterpret_cast<xcb_configure_request_event_t*>(e);
        uint32_t values[7];
        int n = 0;
        uint16_t mask = r->value_mask;
        if (mask & XCB_CONFIG_WINDOW_X) values[n++] = uint32_t(r->x);
        if (mask & XCB_CONFIG_WINDOW_Y) values[n++] = uint32_t(r->y);
        if (mask & XCB_CONFIG_WINDOW_WIDTH) values[n++] = r->width;
        if (mask & XCB_CONFIG_WINDOW_HEIGHT) values[n++] = r->height;
        if (mask & XCB_CONFIG_WINDOW_BORDER_WIDTH) values[n++] = r->border_width;
        if (mask & XCB_CONFIG_WINDOW_SIBLING) values[n++] = r->sibling;
        if (mask & XCB_CONFIG_WINDOW_STACK_MODE) values[n++] = r->stack_mode;
        xcb_configure_window(c, r->window, mask, values);
        xcb_flush(c);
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
