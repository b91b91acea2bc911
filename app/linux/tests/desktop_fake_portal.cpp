// A stand-in for the desktop portal's GlobalShortcuts and host Registry
// interfaces on a private session bus, for the desktop tests. It owns
// org.freedesktop.portal.Desktop, answers each request through its Request
// object's Response signal, and appends every call to a log file, one line
// each:
//   Get <interface> <property>
//   CreateSession handle_token=<t> session_handle_token=<t>
//   BindShortcuts session=<o> id=<id> description=<d> preferred_trigger=<k> parent=<p> handle_token=<t>
//   Register <app id> options=<n>
// A control interface (com.torvex.FenroTest.Control, same object) lets the
// test make the portal emit a signal:
//   Emit(s member, s shortcut_id, t timestamp)   Activated / Deactivated
//   EmitRaw(s member)                            a body of another signature
//   EmitTap(t timestamp)                         Activated then Deactivated of
//                                                "dictate", both at once
// Arguments: <log file> [version=<n>] [noshortcuts] [noregistry] [silent]
//            [session=ok|refuse] [bind=ok|refuse|cancel|nodictate|none|never]
//            [trigger=<text>] [register=ok|fail]
// Prints "ready" once it owns the name.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

FILE* out;
guint32 version = 1;
bool no_shortcuts = false, no_registry = false, silent = false;
std::string session_mode = "ok", bind_mode = "ok", register_mode = "ok";
std::string trigger = "Press F9";
GDBusConnection* bus;

const char* kPath = "/org/freedesktop/portal/desktop";
const char* kShortcutsXml =
    "<node><interface name='org.freedesktop.portal.GlobalShortcuts'>"
    " <method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    " <method name='BindShortcuts'><arg type='o' direction='in'/><arg type='a(sa{sv})' direction='in'/>"
    "  <arg type='s' direction='in'/><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    " <signal name='Activated'><arg type='o'/><arg type='s'/><arg type='t'/><arg type='a{sv}'/></signal>"
    " <signal name='Deactivated'><arg type='o'/><arg type='s'/><arg type='t'/><arg type='a{sv}'/></signal>"
    " <property name='version' type='u' access='read'/>"
    "</interface></node>";
const char* kRegistryXml =
    "<node><interface name='org.freedesktop.host.portal.Registry'>"
    " <method name='Register'><arg type='s' direction='in'/><arg type='a{sv}' direction='in'/></method>"
    "</interface></node>";
const char* kControlXml =
    "<node><interface name='com.torvex.FenroTest.Control'>"
    " <method name='Emit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "  <arg type='t' direction='in'/></method>"
    " <method name='EmitRaw'><arg type='s' direction='in'/></method>"
    " <method name='EmitTap'><arg type='t' direction='in'/></method>"
    "</interface></node>";

std::string session_path = "/org/freedesktop/portal/desktop/session/fake/s1";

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
  return "(none)";
}

void log_line(const std::string& line) {
  fprintf(out, "%s\n", line.c_str());
  fflush(out);
}

// Sends the Response of a request to the caller, a little after the reply.
void respond(const char* sender, const std::string& request, guint32 code, GVariant* results) {
  g_dbus_connection_emit_signal(bus, sender, request.c_str(), "org.freedesktop.portal.Request", "Response",
                                g_variant_new("(u@a{sv})", code, results), nullptr);
}

GVariant* empty_results() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

void shortcuts_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                    GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  if (g_strcmp0(method, "CreateSession") == 0) {
    GVariant* options = g_variant_get_child_value(params, 0);
    std::string token = option_string(options, "handle_token");
    log_line("CreateSession handle_token=" + token +
             " session_handle_token=" + option_string(options, "session_handle_token"));
    g_variant_unref(options);
    std::string request = "/org/freedesktop/portal/desktop/request/" + sender_element(sender) + "/" + token;
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", request.c_str()));
    if (session_mode == "ok") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&b, "{sv}", "session_handle", g_variant_new_string(session_path.c_str()));
      respond(sender, request, 0, g_variant_builder_end(&b));
    } else {
      respond(sender, request, 2, empty_results());
    }
    return;
  }
  if (g_strcmp0(method, "BindShortcuts") == 0) {
    const gchar* session = nullptr;
    GVariant* shortcuts = nullptr;
    const gchar* parent = nullptr;
    GVariant* options = nullptr;
    g_variant_get(params, "(&o@a(sa{sv})&s@a{sv})", &session, &shortcuts, &parent, &options);
    std::string line = std::string("BindShortcuts session=") + session;
    GVariantIter it;
    g_variant_iter_init(&it, shortcuts);
    const gchar* id;
    GVariant* props;
    while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
      line += std::string(" id=") + id + " description=" + option_string(props, "description") +
              " preferred_trigger=" + option_string(props, "preferred_trigger");
      g_variant_unref(props);
    }
    std::string token = option_string(options, "handle_token");
    line += std::string(" parent=") + (*parent ? parent : "(empty)") + " handle_token=" + token;
    g_variant_unref(shortcuts);
    g_variant_unref(options);
    std::string request = "/org/freedesktop/portal/desktop/request/" + sender_element(sender) + "/" + token;
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", request.c_str()));
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    log_line(line);  // after the reply is out, so a test may stop the portal then
    if (bind_mode == "never") return;  // the dialog stays open
    if (bind_mode == "refuse" || bind_mode == "cancel") {
      respond(sender, request, bind_mode == "cancel" ? 1 : 2, empty_results());
      return;
    }
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    if (bind_mode != "none") {
      GVariantBuilder p;
      g_variant_builder_init(&p, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&p, "{sv}", "description", g_variant_new_string("Start and stop dictation"));
      g_variant_builder_add(&p, "{sv}", "trigger_description", g_variant_new_string(trigger.c_str()));
      g_variant_builder_add(&list, "(s@a{sv})", bind_mode == "nodictate" ? "other" : "dictate",
                            g_variant_builder_end(&p));
    }
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "shortcuts", g_variant_builder_end(&list));
    respond(sender, request, 0, g_variant_builder_end(&b));
    return;
  }
}

GVariant* shortcuts_get(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* prop,
                        GError**, gpointer) {
  log_line(std::string("Get ") + iface + " " + prop);
  return g_variant_new_uint32(version);
}

void registry_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                   GDBusMethodInvocation* inv, gpointer) {
  const gchar* app = nullptr;
  GVariant* options = nullptr;
  g_variant_get(params, "(&s@a{sv})", &app, &options);
  log_line(std::string("Register ") + app + " options=" + std::to_string(g_variant_n_children(options)));
  g_variant_unref(options);
  if (register_mode == "fail")
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.Failed", "registration refused");
  else
    g_dbus_method_invocation_return_value(inv, nullptr);
}

void control_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                  GDBusMethodInvocation* inv, gpointer) {
  if (g_strcmp0(method, "Emit") == 0) {
    const gchar* member = nullptr;
    const gchar* id = nullptr;
    guint64 ts = 0;
    g_variant_get(params, "(&s&st)", &member, &id, &ts);
    g_dbus_connection_emit_signal(bus, nullptr, kPath, "org.freedesktop.portal.GlobalShortcuts", member,
                                  g_variant_new("(ost@a{sv})", session_path.c_str(), id, ts, empty_results()),
                                  nullptr);
  } else if (g_strcmp0(method, "EmitTap") == 0) {
    guint64 ts = 0;
    g_variant_get(params, "(t)", &ts);
    for (const char* member : {"Activated", "Deactivated"})
      g_dbus_connection_emit_signal(bus, nullptr, kPath, "org.freedesktop.portal.GlobalShortcuts", member,
                                    g_variant_new("(ost@a{sv})", session_path.c_str(), "dictate", ts, empty_results()),
                                    nullptr);
  } else {
    const gchar* member = nullptr;
    g_variant_get(params, "(&s)", &member);
    g_dbus_connection_emit_signal(bus, nullptr, kPath, "org.freedesktop.portal.GlobalShortcuts", member,
                                  g_variant_new("(sst)", "dictate", "x", guint64(5)), nullptr);
  }
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_dbus_method_invocation_return_value(inv, nullptr);
}

// In silent mode every call to the portal is swallowed without an answer.
GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  const char* iface = g_dbus_message_get_interface(message);
  if (iface && g_str_has_prefix(iface, "com.torvex.FenroTest")) return message;
  const char* dest = g_dbus_message_get_destination(message);
  if (dest && g_str_equal(dest, "org.freedesktop.portal.Desktop")) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

void register_iface(const char* xml, GDBusInterfaceMethodCallFunc call, GDBusInterfaceGetPropertyFunc get) {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
  static GDBusInterfaceVTable vtables[8];
  static int n = 0;
  GDBusInterfaceVTable* vt = &vtables[n++];
  vt->method_call = call;
  vt->get_property = get;
  g_dbus_connection_register_object(bus, kPath, info->interfaces[0], vt, nullptr, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  out = fopen(argv[1], "a");
  if (!out) return 2;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("version=", 0) == 0) version = guint32(strtoul(a.c_str() + 8, nullptr, 10));
    else if (a == "noshortcuts") no_shortcuts = true;
    else if (a == "noregistry") no_registry = true;
    else if (a == "silent") silent = true;
    else if (a.rfind("session=", 0) == 0) session_mode = a.substr(8);
    else if (a.rfind("bind=", 0) == 0) bind_mode = a.substr(5);
    else if (a.rfind("trigger=", 0) == 0) trigger = a.substr(8);
    else if (a.rfind("register=", 0) == 0) register_mode = a.substr(9);
  }
  GError* error = nullptr;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return 3;
  if (silent) g_dbus_connection_add_filter(bus, drop_calls, nullptr, nullptr);
  if (!no_shortcuts) register_iface(kShortcutsXml, shortcuts_call, shortcuts_get);
  if (!no_registry) register_iface(kRegistryXml, registry_call, nullptr);
  register_iface(kControlXml, control_call, nullptr);
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!r) return 4;
  g_variant_unref(r);
  printf("ready\n");
  fflush(stdout);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
