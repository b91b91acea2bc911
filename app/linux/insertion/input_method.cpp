#include "app/linux/insertion/input_method.h"

#include "app/store/own_file.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <algorithm>
#include <memory>

namespace fenro::linux {

namespace {

using Clock = std::chrono::steady_clock;

template <typename T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// One method call's reply body, within the deadline; null on any failure.
// Never starts a service that is not running.
VariantPtr call(GDBusConnection* c, const char* dest, const char* path, const char* iface, const char* member,
                GVariant* params, const char* reply_type, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  GError* error = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(c, dest, path, iface, member, params, G_VARIANT_TYPE(reply_type),
                                               G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                               int(std::max<long>(left.count(), 1)), nullptr, &error));
  g_clear_error(&error);
  return reply;
}

void close_bus(GDBusConnection* c) {
  // No wait for the flush: nothing is left to send.
  if (c) g_dbus_connection_close(c, nullptr, nullptr, nullptr);
}

// A connection to the bus at `address`, authenticated and registered, or
// null. Made step by step, each step bounded: the socket's own timeout
// bounds the authentication (GDBus waits on it without limit), and the
// registration (Hello) is a call with a time limit, where GDBus's own would
// wait 25 s. All synchronous, on the calling thread and GDBus's worker.
GObjectPtr<GDBusConnection> connect_bus(const std::string& address, Clock::time_point deadline) {
  GError* error = nullptr;
  GIOStream* stream = g_dbus_address_get_stream_sync(address.c_str(), nullptr, nullptr, &error);
  g_clear_error(&error);
  if (!stream) return nullptr;
  GObjectPtr<GIOStream> held(stream);
  if (G_IS_SOCKET_CONNECTION(stream)) {
    // Whole seconds: the least a socket's timeout can be.
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now());
    g_socket_set_timeout(g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream)),
                         guint(std::max<long>(left.count(), 1)));
  }
  GObjectPtr<GDBusConnection> c(
      g_dbus_connection_new_sync(stream, nullptr, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr,
                                 &error));
  g_clear_error(&error);
  if (!c) return nullptr;
  g_dbus_connection_set_exit_on_close(c.get(), FALSE);
  if (!call(c.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", nullptr,
            "(s)", deadline)) {
    close_bus(c.get());
    return nullptr;
  }
  return c;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

std::string machine_id() {
  for (const char* path : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
    auto text = read_own_file(path, 256);
    if (text && !trim(*text).empty()) return trim(*text);
  }
  return "machine-id";
}

// Where ibus-daemon listens for the display of this session.
std::optional<std::string> ibus_address() {
  if (std::string a = env("IBUS_ADDRESS"); !a.empty()) return a;
  std::string config = env("XDG_CONFIG_HOME");
  if (config.empty()) {
    std::string home = env("HOME");
    if (home.empty()) return std::nullopt;
    config = home + "/.config";
  }
  const std::string file = config + "/ibus/bus/" + ibus_address_file_name(env("DISPLAY"), machine_id());
  auto text = read_own_file(file, 4096);
  if (!text) return std::nullopt;
  return ibus_address_from_file(*text);
}

// The string at `index` of an IBusEngineDesc (its serialised tuple: type
// name, attachments, then name, long name...), under any variant wrapping.
std::optional<std::string> engine_desc_name(GVariant* v) {
  VariantPtr held(g_variant_ref(v));
  while (g_variant_is_of_type(held.get(), G_VARIANT_TYPE_VARIANT)) held.reset(g_variant_get_variant(held.get()));
  if (!g_variant_is_container(held.get()) || g_variant_n_children(held.get()) < 3) return std::nullopt;
  VariantPtr name(g_variant_get_child_value(held.get(), 2));
  if (!g_variant_is_of_type(name.get(), G_VARIANT_TYPE_STRING)) return std::nullopt;
  return std::string(g_variant_get_string(name.get(), nullptr));
}

std::optional<std::string> ibus_engine(Clock::time_point deadline) {
  std::optional<std::string> address = ibus_address();
  if (!address) return std::nullopt;
  GObjectPtr<GDBusConnection> c = connect_bus(*address, deadline);
  if (!c) return std::nullopt;
  // Answers an error while no engine was ever set: keys then pass untouched.
  VariantPtr reply = call(c.get(), "org.freedesktop.IBus", "/org/freedesktop/IBus",
                          "org.freedesktop.DBus.Properties", "Get",
                          g_variant_new("(ss)", "org.freedesktop.IBus", "GlobalEngine"), "(v)", deadline);
  close_bus(c.get());
  if (!reply) return std::nullopt;
  VariantPtr value(g_variant_get_child_value(reply.get(), 0));
  return engine_desc_name(value.get());
}

std::optional<std::string> session_bus_address() {
  if (std::string a = env("DBUS_SESSION_BUS_ADDRESS"); !a.empty()) return a;
  // No launching of a bus here: only the session's own socket.
  if (std::string run = env("XDG_RUNTIME_DIR"); !run.empty()) {
    struct stat st;
    if (::stat((run + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + run + "/bus";
  }
  return std::nullopt;
}

std::optional<std::string> fcitx5_input_method(Clock::time_point deadline) {
  std::optional<std::string> address = session_bus_address();
  if (!address) return std::nullopt;
  GObjectPtr<GDBusConnection> c = connect_bus(*address, deadline);
  if (!c) return std::nullopt;
  VariantPtr reply = call(c.get(), "org.fcitx.Fcitx5", "/controller", "org.fcitx.Fcitx.Controller1",
                          "CurrentInputMethod", nullptr, "(s)", deadline);
  close_bus(c.get());
  if (!reply) return std::nullopt;
  const gchar* name = nullptr;
  g_variant_get(reply.get(), "(&s)", &name);
  return std::string(name ? name : "");
}

}  // namespace

std::string ibus_address_file_name(std::string_view display, std::string_view machine_id) {
  std::string host = "unix", number = "0";
  if (!display.empty()) {
    const size_t colon = display.find(':');
    std::string_view h = display.substr(0, colon);
    if (!h.empty()) host = std::string(h);
    if (colon != std::string_view::npos) {
      std::string_view rest = display.substr(colon + 1);
      number = std::string(rest.substr(0, rest.find('.')));
    } else {
      number.clear();
    }
  }
  return std::string(machine_id) + "-" + host + "-" + number;
}

std::optional<std::string> ibus_address_from_file(std::string_view text) {
  constexpr std::string_view kKey = "IBUS_ADDRESS=";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (line.substr(0, kKey.size()) == kKey) {
      std::string value = trim(std::string(line.substr(kKey.size())));
      if (!value.empty()) return value;
    }
  }
  return std::nullopt;
}

bool is_layout_engine(std::string_view framework, std::string_view engine) {
  if (engine.empty()) return true;  // no engine: keys pass as they are
  if (framework == "IBus") return engine.substr(0, 4) == "xkb:";
  return engine.substr(0, 9) == "keyboard-";
}

std::optional<ComposingInputMethod> composing_input_method() {
  if (std::optional<std::string> e = ibus_engine(Clock::now() + kInputMethodAnswerLimit);
      e && !is_layout_engine("IBus", *e))
    return ComposingInputMethod{"IBus", *e};
  if (std::optional<std::string> e = fcitx5_input_method(Clock::now() + kInputMethodAnswerLimit);
      e && !is_layout_engine("Fcitx 5", *e))
    return ComposingInputMethod{"Fcitx 5", *e};
  return std::nullopt;
}

}  // namespace fenro::linux
