// A stand-in for the desktop portal's RemoteDesktop interface on a private
// session bus, for the tests. It owns org.freedesktop.portal.Desktop, answers
// each request through its Request object's Response signal as told, and
// appends every call to a log file, one line each:
//   CreateSession
//   SelectDevices types=<u> persist_mode=<u> restore_token=<text>|(none)
//   Start parent=<text>
//   Keycode <code> <state>
//   Keysym <hex> <state>
//   Close <request path>
// Arguments: <log file> [start=grant|refuse|cancel|never|die|late] [token=<text>]
//            [noiface] [keysym_fail_after=<n>] [keycode_fail_after=<n>]
//            [devices=<n>] [session=<code>]
// devices=<n> states the property AvailableDeviceTypes as n (without it the
// interface has no properties); session=<code> answers CreateSession with
// that response code (0 by default).
// start=late answers the first Start with a grant 1.5 s late (a user slow to
// read the dialog) and every later Start at once. start_after=<path> answers
// a granted Start only once that file exists (a dialog the test answers).
// late_release=<code>:<ms> passes the first release of that key code on
// and answers it only <ms> later, and every key after it behind it, in order
// (a portal whose process was stopped between the press and the release).
// late_press_answer=<code>:<ms> passes the first press of that key code on at
// once and answers it only <ms> later (a portal whose process was stopped
// after it passed the press on and before it answered).
// Prints "ready" once it owns the name.
// Built with FENRO_FAKE_PORTAL_KWIN_KEYS (fenro_kwin_portal), it also presses
// every key code it is sent in the KWin session of WAYLAND_DISPLAY, as the
// real portal does in the user's session.
#include <gio/gio.h>

#ifdef FENRO_FAKE_PORTAL_KWIN_KEYS
#include "app/linux/tests/kwin_keys.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

FILE* out;
std::string start_mode = "grant";
std::string token;
bool has_token = false;
std::string start_after;
bool no_iface = false;
long devices = -1;
guint32 session_code = 0;
long keysym_fail_after = -1, keycode_fail_after = -1;
long keysym_calls = 0, keycode_calls = 0;
long start_calls = 0;
GMainLoop* loop;
#ifdef FENRO_FAKE_PORTAL_KWIN_KEYS
fenro::testing::KwinKeys* kwin_keys = nullptr;
#endif
long late_code = -1, late_ms = 0;
long late_press_code = -1, late_press_ms = 0;
bool holding = false;                             // keys wait behind a late release
std::vector<std::pair<uint32_t, bool>> held_keys;  // in order

void press_key(uint32_t code, bool down) {
#ifdef FENRO_FAKE_PORTAL_KWIN_KEYS
  kwin_keys->key(code, down);
#else
  (void)code;
  (void)down;
#endif
}

const char* kXml =
    "<node>"
    " <interface name='org.freedesktop.portal.RemoteDesktop'>"
    "  <method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "  <method name='SelectDevices'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
    "   <arg type='o' direction='out'/></method>"
    "  <method name='Start'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
    "   <arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "  <method name='NotifyKeyboardKeycode'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
    "   <arg type='i' direction='in'/><arg type='u' direction='in'/></method>"
    "  <method name='NotifyKeyboardKeysym'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
    "   <arg type='i' direction='in'/><arg type='u' direction='in'/></method>"
    "  <property name='AvailableDeviceTypes' type='u' access='read'/>"
    " </interface>"
    " <interface name='org.freedesktop.portal.Request'><method name='Close'/></interface>"
    "</node>";
GDBusNodeInfo* info;

std::string sender_element(const char* sender) {
  std::string s = sender;
  if (!s.empty() && s[0] == ':') s.erase(0, 1);
  for (char& c : s)
    if (c == '.') c = '_';
  return s;
}

std::string option_string(GVariant* options, const char* key) {
  const char* v = nullptr;
  if (g_variant_lookup(options, key, "&s", &v)) return v;
  return "";
}

void request_method(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method, GVariant*,
                    GDBusMethodInvocation* inv, gpointer) {
  if (strcmp(method, "Close") == 0) {
    fprintf(out, "Close %s\n", path);
    fflush(out);
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

const GDBusInterfaceVTable request_vtable = {request_method, nullptr, nullptr, {}};

struct LateResponse {
  GDBusConnection* conn;
  std::string path;
  GVariant* results;
};

gboolean send_late_response(gpointer p) {
  auto* late = static_cast<LateResponse*>(p);
  g_dbus_connection_emit_signal(late->conn, nullptr, late->path.c_str(), "org.freedesktop.portal.Request", "Response",
                                g_variant_new("(u@a{sv})", 0u, late->results), nullptr);
  g_dbus_connection_flush_sync(late->conn, nullptr, nullptr);
  delete late;
  return G_SOURCE_REMOVE;
}

// Sends the Response once the file start_after names exists.
gboolean send_response_after_file(gpointer p) {
  if (access(start_after.c_str(), F_OK) != 0) return G_SOURCE_CONTINUE;
  return send_late_response(p);
}

// Registers the Request object, answers the call with its path, then (unless
// told not to) sends the Response; with `late_ms` the Response goes that much
// later.
void answer_request(GDBusConnection* conn, GDBusMethodInvocation* inv, GVariant* options, bool respond,
                    guint32 code, GVariant* results, guint late_ms = 0, bool after_file = false) {
  std::string path = "/org/freedesktop/portal/desktop/request/" +
                     sender_element(g_dbus_method_invocation_get_sender(inv)) + "/" +
                     option_string(options, "handle_token");
  g_dbus_connection_register_object(conn, path.c_str(), info->interfaces[1], &request_vtable, nullptr, nullptr,
                                    nullptr);
  g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
  if (respond && after_file) {
    g_timeout_add(10, send_response_after_file, new LateResponse{conn, path, g_variant_ref_sink(results)});
  } else if (respond && late_ms > 0) {
    g_timeout_add(late_ms, send_late_response, new LateResponse{conn, path, g_variant_ref_sink(results)});
  } else if (respond) {
    g_dbus_connection_emit_signal(conn, nullptr, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", code, results), nullptr);
    g_dbus_connection_flush_sync(conn, nullptr, nullptr);
  } else if (results) {
    g_variant_unref(g_variant_ref_sink(results));
  }
}

void method(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar* name,
            GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  if (strcmp(name, "CreateSession") == 0) {
    GVariant* options = nullptr;
    g_variant_get(params, "(@a{sv})", &options);
    fprintf(out, "CreateSession\n");
    fflush(out);
    std::string session = "/org/freedesktop/portal/desktop/session/" + sender_element(sender) + "/" +
                          option_string(options, "session_handle_token");
    g_variant_builder_add(&b, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
    answer_request(conn, inv, options, true, session_code, g_variant_builder_end(&b));
    g_variant_unref(options);
  } else if (strcmp(name, "SelectDevices") == 0) {
    GVariant* options = nullptr;
    const char* session = nullptr;
    g_variant_get(params, "(&o@a{sv})", &session, &options);
    guint32 types = 0, persist = 0;
    g_variant_lookup(options, "types", "u", &types);
    g_variant_lookup(options, "persist_mode", "u", &persist);
    const char* restore = nullptr;
    bool has = g_variant_lookup(options, "restore_token", "&s", &restore);
    fprintf(out, "SelectDevices types=%u persist_mode=%u restore_token=%s\n", types, persist,
            has ? restore : "(none)");
    fflush(out);
    answer_request(conn, inv, options, true, 0, g_variant_builder_end(&b));
    g_variant_unref(options);
  } else if (strcmp(name, "Start") == 0) {
    GVariant* options = nullptr;
    const char *session = nullptr, *parent = nullptr;
    g_variant_get(params, "(&o&s@a{sv})", &session, &parent, &options);
    fprintf(out, "Start parent=%s\n", parent);
    fflush(out);
    ++start_calls;
    if (start_mode == "grant" || start_mode == "late") {
      g_variant_builder_add(&b, "{sv}", "devices", g_variant_new_uint32(1));
      if (has_token) g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
      const bool late = start_mode == "late" && start_calls == 1;
      answer_request(conn, inv, options, true, 0, g_variant_builder_end(&b), late ? 1500 : 0, !start_after.empty());
    } else if (start_mode == "refuse" || start_mode == "cancel") {
      answer_request(conn, inv, options, true, start_mode == "refuse" ? 1 : 2, g_variant_builder_end(&b));
    } else if (start_mode == "die") {
      answer_request(conn, inv, options, false, 0, g_variant_builder_end(&b));
      fclose(out);
      _exit(0);
    } else {
      answer_request(conn, inv, options, false, 0, g_variant_builder_end(&b));
    }
    g_variant_unref(options);
  } else if (strcmp(name, "NotifyKeyboardKeycode") == 0 || strcmp(name, "NotifyKeyboardKeysym") == 0) {
    g_variant_builder_clear(&b);
    bool keysym = strcmp(name, "NotifyKeyboardKeysym") == 0;
    const char* session = nullptr;
    gint32 value = 0;
    guint32 state = 0;
    g_variant_get(params, "(&o@a{sv}iu)", &session, nullptr, &value, &state);
    long& calls = keysym ? keysym_calls : keycode_calls;
    long limit = keysym ? keysym_fail_after : keycode_fail_after;
    if (limit >= 0 && calls >= limit) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "keys are not allowed");
      return;
    }
    ++calls;
    if (keysym) fprintf(out, "Keysym %x %u\n", unsigned(value), state);
    else fprintf(out, "Keycode %d %u\n", value, state);
    fflush(out);
    if (!keysym && state == 1 && value == late_press_code) {
      late_press_code = -1;
      press_key(uint32_t(value), true);
      g_timeout_add(guint(late_press_ms), [](gpointer late_inv) -> gboolean {
        g_dbus_method_invocation_return_value(static_cast<GDBusMethodInvocation*>(late_inv), nullptr);
        return G_SOURCE_REMOVE;
      }, inv);
      return;
    }
    if (!keysym && state == 0 && value == late_code) {
      late_code = -1;
      holding = true;
      held_keys.push_back({uint32_t(value), false});
      g_timeout_add(guint(late_ms), [](gpointer late_inv) -> gboolean {
        for (auto [code, down] : held_keys) press_key(code, down);
        held_keys.clear();
        holding = false;
        g_dbus_method_invocation_return_value(static_cast<GDBusMethodInvocation*>(late_inv), nullptr);
        return G_SOURCE_REMOVE;
      }, inv);
      return;
    } else if (!keysym && holding) {
      held_keys.push_back({uint32_t(value), state != 0});
    } else if (!keysym) {
      press_key(uint32_t(value), state != 0);
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
    return;
  }
}

// Only with devices=<n>: without it the property reads as missing.
GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
                       gpointer) {
  if (devices >= 0 && strcmp(name, "AvailableDeviceTypes") == 0) return g_variant_new_uint32(guint32(devices));
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

const GDBusInterfaceVTable vtable = {method, get_property, nullptr, {}};

void on_name(GDBusConnection* conn, const gchar*, gpointer) {
  if (!no_iface) {
    GError* e = nullptr;
    if (!g_dbus_connection_register_object(conn, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable,
                                           nullptr, nullptr, &e)) {
      fprintf(stderr, "register: %s\n", e->message);
      exit(3);
    }
  }
  printf("ready\n");
  fflush(stdout);
}

void on_lost(GDBusConnection*, const gchar*, gpointer) { exit(4); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  out = fopen(argv[1], "a");
  if (!out) return 2;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("start=", 0) == 0) start_mode = a.substr(6);
    else if (a.rfind("token=", 0) == 0) token = a.substr(6), has_token = true;
    else if (a == "noiface") no_iface = true;
    else if (a.rfind("devices=", 0) == 0) devices = atol(a.c_str() + 8);
    else if (a.rfind("session=", 0) == 0) session_code = guint32(atol(a.c_str() + 8));
    else if (a.rfind("start_after=", 0) == 0) start_after = a.substr(12);
    else if (a.rfind("keysym_fail_after=", 0) == 0) keysym_fail_after = atol(a.c_str() + 18);
    else if (a.rfind("keycode_fail_after=", 0) == 0) keycode_fail_after = atol(a.c_str() + 19);
    else if (a.rfind("late_press_answer=", 0) == 0) {
      late_press_code = atol(a.c_str() + 18);
      if (const char* colon = strchr(a.c_str(), ':')) late_press_ms = atol(colon + 1);
    } else if (a.rfind("late_release=", 0) == 0) {
      late_code = atol(a.c_str() + 13);
      if (const char* colon = strchr(a.c_str(), ':')) late_ms = atol(colon + 1);
    }
  }
#ifdef FENRO_FAKE_PORTAL_KWIN_KEYS
  kwin_keys = new fenro::testing::KwinKeys();
  if (!kwin_keys->connect()) {
    fprintf(stderr, "no fake input in the KWin session\n");
    return 3;
  }
#endif
  info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr,
                 on_name, on_lost, nullptr, nullptr);
  loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
