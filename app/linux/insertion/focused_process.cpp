#include "app/linux/insertion/focused_process.h"

#include "app/linux/dbus_runtime.h"
#include "fenro-core/log.h"

#include <gio/gio.h>
#include <glib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fenro::linux {

namespace {

constexpr std::string_view kLog = "fenro::linux::insert";

constexpr const char* kKwinName = "org.kde.KWin";
constexpr const char* kScriptingPath = "/Scripting";
constexpr const char* kScriptingIface = "org.kde.kwin.Scripting";
constexpr const char* kScriptIface = "org.kde.kwin.Script";
// One name for the script of every run: the next start drops what a run
// that ended without stopping left loaded.
constexpr const char* kPluginName = "fenro-focused-window";

constexpr const char* kObjectPath = "/com/torvex/Fenro/FocusedWindow";
constexpr const char* kInterface = "com.torvex.Fenro.FocusedWindow";
constexpr const char* kIntrospection =
    "<node>"
    "  <interface name='com.torvex.Fenro.FocusedWindow'>"
    "    <method name='Focused'><arg type='s' name='process' direction='in'/></method>"
    "  </interface>"
    "</node>";

constexpr int kCallLimitMs = 3000;
// The processes of the windows activated lately: far more than a user
// switches between while a paste waits.
constexpr size_t kNamedKept = 64;
// How long after following started its first word is waited for at all: a
// script that never calls back costs each paste nothing after that.
constexpr auto kFirstWordLimit = std::chrono::seconds(3);

enum class State { NotStarted, Starting, Following, Unknown };

struct Focus {
  std::mutex mu;
  std::condition_variable cv;
  State state = State::NotStarted;
  bool told = false;
  int32_t process = 0;
  std::vector<int32_t> named;  // every process named so far, the latest last
  std::vector<std::function<void()>> listeners;
  std::chrono::steady_clock::time_point started{};
  std::string kwin;         // the unique name of KWin's connection
  std::string script_file;  // removed once KWin has run it
  dbus::Connection connection;
  guint kwin_watch = 0;  // KWin's name on the bus, watched on the runtime thread
};

// Never freed: the bus thread may serve a call while the process ends.
Focus& focus() {
  static Focus* f = new Focus;
  return *f;
}

void remove_script_file(Focus& f) {
  if (!f.script_file.empty()) ::unlink(f.script_file.c_str());
  f.script_file.clear();
}

void on_focused(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                GDBusMethodInvocation* invocation, gpointer) {
  Focus& f = focus();
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(f.mu);
    // Any program on the bus could call here: only KWin is listened to.
    if (!sender || f.kwin.empty() || f.kwin != sender) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "only the compositor tells the focused window");
      return;
    }
    const gchar* text = nullptr;
    g_variant_get(parameters, "(&s)", &text);
    const std::string_view s = text ? text : "";
    int32_t pid = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
    if (ec != std::errc() || end != s.data() + s.size() || pid < 0) pid = 0;
    f.process = pid;
    f.told = true;
    if (pid != 0) {
      std::erase(f.named, pid);
      f.named.push_back(pid);
      if (f.named.size() > kNamedKept) f.named.erase(f.named.begin());
    }
    remove_script_file(f);
    listeners = f.listeners;
  }
  f.cv.notify_all();
  g_dbus_method_invocation_return_value(invocation, nullptr);
  for (const auto& l : listeners) l();
}

const GDBusInterfaceVTable kVTable = {on_focused, nullptr, nullptr, {}};

// KWin gone or replaced, or the bus gone: what it told no longer holds, and
// the next paste starts following anew. On the runtime thread.
void forget(Focus& f) {
  dbus::Connection dropped;
  guint watch = 0;
  {
    std::lock_guard lock(f.mu);
    // Where following was given up, it stays so: starting again at each
    // paste would only fail again.
    if (f.state == State::NotStarted || f.state == State::Unknown) return;
    f.state = State::NotStarted;
    f.told = false;
    f.process = 0;
    f.named.clear();
    f.kwin.clear();
    remove_script_file(f);
    dropped = std::move(f.connection);
    watch = std::exchange(f.kwin_watch, 0u);
  }
  f.cv.notify_all();
  if (watch) g_bus_unwatch_name(watch);
}

void on_kwin_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer) {
  Focus& f = focus();
  bool same;
  {
    std::lock_guard lock(f.mu);
    same = owner && f.kwin == owner;
  }
  if (!same) forget(f);
}

void on_kwin_vanished(GDBusConnection*, const gchar*, gpointer) { forget(focus()); }

void on_closed(GDBusConnection*, gboolean, GError*, gpointer) { forget(focus()); }

// The unique name that owns `name` on the bus; empty when none does.
std::string name_owner(GDBusConnection* c, const char* name) {
  auto reply = dbus::call_method(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetNameOwner", g_variant_new("(s)", name), kCallLimitMs);
  if (reply.error || !reply.body || !g_variant_is_of_type(reply.body.get(), G_VARIANT_TYPE("(s)"))) return {};
  const gchar* owner = nullptr;
  g_variant_get(reply.body.get(), "(&s)", &owner);
  return owner ? owner : "";
}

// The script KWin runs: it calls `service` (the program's connection) with
// the process of each window activated, and of the one active now. KWin 5
// names the active window activeClient, KWin 6 activeWindow.
std::string script_text(std::string_view service) {
  return fmt::format(
      "function tell() {{\n"
      "  var w = workspace.activeWindow !== undefined ? workspace.activeWindow : workspace.activeClient;\n"
      "  callDBus(\"{}\", \"{}\", \"{}\", \"Focused\", String(w && w.pid > 0 ? w.pid : 0));\n"
      "}}\n"
      "(workspace.windowActivated || workspace.clientActivated).connect(tell);\n"
      "tell();\n",
      service, kObjectPath, kInterface);
}

// Writes the script into a file of the program's own (created anew, mode
// 0600) in the runtime folder; its path, or empty.
std::string write_script(std::string_view text) {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  std::string path = std::string(run && *run ? run : g_get_tmp_dir()) + "/fenro-focused-window-XXXXXX.js";
  const int fd = ::mkstemps(path.data(), 3);
  if (fd < 0) return {};
  bool ok = true;
  for (size_t at = 0; ok && at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n > 0) at += size_t(n);
    else ok = n < 0 && errno == EINTR;
  }
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return {};
  }
  return path;
}

void give_up(Focus& f, const std::string& why) {
  {
    std::lock_guard lock(f.mu);
    f.state = State::Unknown;
    remove_script_file(f);
    f.kwin.clear();
  }
  f.cv.notify_all();
  if (!why.empty()) log::info(kLog, "the focused window's process is not known: {}", why);
}

void start_on_kwin() {
  Focus& f = focus();
  dbus::ConnectResult bus = dbus::connect_session_bus();
  if (!bus.connection) return give_up(f, "");
  GDBusConnection* c = bus.connection.get();
  const std::string kwin = name_owner(c, kKwinName);
  if (kwin.empty()) return give_up(f, "");  // not KWin: nothing to ask
  const gchar* unique = g_dbus_connection_get_unique_name(c);
  if (!unique) return give_up(f, "no name on the session bus");
  const std::string file = write_script(script_text(unique));
  if (file.empty()) return give_up(f, "the script could not be written");
  {
    std::lock_guard lock(f.mu);
    f.kwin = kwin;
    f.script_file = file;
    f.connection = bus.connection;
  }
  bool registered = false;
  dbus::run_on_runtime([&] {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    if (!info) return;
    registered = g_dbus_connection_register_object(c, kObjectPath, g_dbus_node_info_lookup_interface(info, kInterface),
                                                   &kVTable, nullptr, nullptr, nullptr) != 0;
    g_dbus_node_info_unref(info);
    if (!registered) return;
    g_signal_connect(c, "closed", G_CALLBACK(on_closed), nullptr);
    const guint watch = g_bus_watch_name_on_connection(c, kKwinName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_kwin_appeared,
                                                       on_kwin_vanished, nullptr, nullptr);
    std::lock_guard lock(f.mu);
    f.kwin_watch = watch;
  });
  if (!registered) return give_up(f, "the program's object could not be served");
  (void)dbus::call_method(c, kKwinName, kScriptingPath, kScriptingIface, "unloadScript",
                          g_variant_new("(s)", kPluginName), kCallLimitMs);
  auto loaded = dbus::call_method(c, kKwinName, kScriptingPath, kScriptingIface, "loadScript",
                                  g_variant_new("(ss)", file.c_str(), kPluginName), kCallLimitMs);
  int32_t id = -1;
  if (!loaded.error && loaded.body && g_variant_is_of_type(loaded.body.get(), G_VARIANT_TYPE("(i)")))
    g_variant_get(loaded.body.get(), "(i)", &id);
  if (id < 0) return give_up(f, loaded.error ? loaded.error->text : "KWin did not load the script");
  // KWin 6 serves each script at /Scripting/Script<id>, KWin 5 at /<id>.
  std::optional<dbus::CallError> ran;
  for (const std::string& path : {fmt::format("/Scripting/Script{}", id), fmt::format("/{}", id)}) {
    ran = dbus::call_method(c, kKwinName, path.c_str(), kScriptIface, "run", nullptr, kCallLimitMs).error;
    if (!ran) break;
  }
  if (ran) {
    (void)dbus::call_method(c, kKwinName, kScriptingPath, kScriptingIface, "unloadScript",
                            g_variant_new("(s)", kPluginName), kCallLimitMs);
    return give_up(f, ran->text);
  }
  {
    std::lock_guard lock(f.mu);
    if (f.state == State::Starting) f.state = State::Following;
  }
  f.cv.notify_all();
}

}  // namespace

void follow_focused_process() {
  Focus& f = focus();
  {
    std::lock_guard lock(f.mu);
    if (f.state != State::NotStarted) return;
    f.state = State::Starting;
    f.started = std::chrono::steady_clock::now();
  }
  std::thread(start_on_kwin).detach();
}

int32_t focused_process(std::chrono::steady_clock::time_point deadline) {
  Focus& f = focus();
  std::unique_lock lock(f.mu);
  f.cv.wait_until(lock, std::min(deadline, f.started + kFirstWordLimit), [&] {
    return f.told || f.state == State::NotStarted || f.state == State::Unknown;
  });
  return f.told && f.state != State::Unknown ? f.process : 0;
}

std::optional<std::vector<int32_t>> named_window_processes() {
  Focus& f = focus();
  std::lock_guard lock(f.mu);
  if (!f.told || f.state == State::Unknown || f.state == State::NotStarted) return std::nullopt;
  return f.named;
}

void on_window_named(std::function<void()> listener) {
  Focus& f = focus();
  std::lock_guard lock(f.mu);
  f.listeners.push_back(std::move(listener));
}

void stop_following_focused_process() {
  Focus& f = focus();
  dbus::Connection c;
  {
    std::lock_guard lock(f.mu);
    if (f.state != State::Following) return;
    f.state = State::Unknown;
    f.kwin.clear();
    remove_script_file(f);
    c = f.connection;
  }
  f.cv.notify_all();
  if (c)
    (void)dbus::call_method(c.get(), kKwinName, kScriptingPath, kScriptingIface, "unloadScript",
                            g_variant_new("(s)", kPluginName), kCallLimitMs);
}

}  // namespace fenro::linux
