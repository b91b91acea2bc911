#include "app/linux/input_method.h"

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

// One asynchronous GDBus operation driven on a main context of the caller's
// thread until it ends or its time is up; then it is cancelled and awaited a
// little longer. The operation's result outlives a caller that gave up on
// it: the callback holds its own share.
struct Pending {
  GObjectPtr<GObject> result;  // the GAsyncResult
  bool done = false;
};

class PrivateLoop {
 public:
  PrivateLoop() : ctx_(g_main_context_new()) { g_main_context_push_thread_default(ctx_); }
  ~PrivateLoop() {
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  PrivateLoop(const PrivateLoop&) = delete;
  PrivateLoop& operator=(const PrivateLoop&) = delete;

  // The user data and callback for an asynchronous call.
  static void on_ready(GObject*, GAsyncResult* res, gpointer data) {
    auto* share = static_cast<std::shared_ptr<Pending>*>(data);
    (*share)->result.reset(G_OBJECT(g_object_ref(res)));
    (*share)->done = true;
    delete share;
  }
  static gpointer share(const std::shared_ptr<Pending>& p) { return new std::shared_ptr<Pending>(p); }

  // Runs the context until `p` is done, cancelling at `deadline`. False when
  // it did not end even after the cancellation.
  bool run(const Pending& p, GCancellable* cancel, Clock::time_point deadline) {
    bool cancelled = false;
    while (!p.done) {
      auto now = Clock::now();
      if (!cancelled && now >= deadline) {
        g_cancellable_cancel(cancel);
        cancelled = true;
        deadline = now + std::chrono::milliseconds(200);
      } else if (cancelled && now >= deadline) {
        return false;
      }
      // Wakes at least every 20 ms to look at the clock.
      GSource* tick = g_timeout_source_new(20);
      g_source_set_callback(tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(tick, ctx_);
      g_main_context_iteration(ctx_, TRUE);
      g_source_destroy(tick);
      g_source_unref(tick);
    }
    return true;
  }

 private:
  GMainContext* ctx_;
};

// A connection to the bus at `address` (authenticated, registered), within
// the deadline; null when it could not be made.
GObjectPtr<GDBusConnection> connect_bus(PrivateLoop& loop, const std::string& address, Clock::time_point deadline) {
  auto p = std::make_shared<Pending>();
  GObjectPtr<GCancellable> cancel(g_cancellable_new());
  g_dbus_connection_new_for_address(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel.get(), &PrivateLoop::on_ready, PrivateLoop::share(p));
  if (!loop.run(*p, cancel.get(), deadline)) return nullptr;
  GDBusConnection* c =
      g_dbus_connection_new_for_address_finish(G_ASYNC_RESULT(p->result.get()), nullptr);
  if (c) g_dbus_connection_set_exit_on_close(c, FALSE);
  return GObjectPtr<GDBusConnection>(c);
}

// One method call's reply body, within the deadline; null on any failure.
// Never starts a service that is not running.
VariantPtr call(PrivateLoop& loop, GDBusConnection* c, const char* dest, const char* path, const char* iface,
                const char* member, GVariant* params, const char* reply_type, Clock::time_point deadline) {
  auto p = std::make_shared<Pending>();
  GObjectPtr<GCancellable> cancel(g_cancellable_new());
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  g_dbus_connection_call(c, dest, path, iface, member, params, G_VARIANT_TYPE(reply_type),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, int(std::max<long>(left.count(), 1)), cancel.get(),
                         &PrivateLoop::on_ready, PrivateLoop::share(p));
  if (!loop.run(*p, cancel.get(), deadline)) return nullptr;
  return VariantPtr(g_dbus_connection_call_finish(c, G_ASYNC_RESULT(p->result.get()), nullptr));
}

void close_bus(GDBusConnection* c) {
  // No wait for the flush: nothing is left to send.
  if (c) g_dbus_connection_close(c, nullptr, nullptr, nullptr);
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

std::optional<std::string> ibus_engine(PrivateLoop& loop, Clock::time_point deadline) {
  std::optional<std::string> address = ibus_address();
  if (!address) return std::nullopt;
  GObjectPtr<GDBusConnection> c = connect_bus(loop, *address, deadline);
  if (!c) return std::nullopt;
  // Answers an error while no engine was ever set: keys then pass untouched.
  VariantPtr reply = call(loop, c.get(), "org.freedesktop.IBus", "/org/freedesktop/IBus",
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

std::optional<std::string> fcitx5_input_method(PrivateLoop& loop, Clock::time_point deadline) {
  std::optional<std::string> address = session_bus_address();
  if (!address) return std::nullopt;
  GObjectPtr<GDBusConnection> c = connect_bus(loop, *address, deadline);
  if (!c) return std::nullopt;
  VariantPtr reply = call(loop, c.get(), "org.fcitx.Fcitx5", "/controller", "org.fcitx.Fcitx.Controller1",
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
  PrivateLoop loop;
  if (std::optional<std::string> e = ibus_engine(loop, Clock::now() + kInputMethodAnswerLimit);
      e && !is_layout_engine("IBus", *e))
    return ComposingInputMethod{"IBus", *e};
  if (std::optional<std::string> e = fcitx5_input_method(loop, Clock::now() + kInputMethodAnswerLimit);
      e && !is_layout_engine("Fcitx 5", *e))
    return ComposingInputMethod{"Fcitx 5", *e};
  return std::nullopt;
}

}  // namespace fenro::linux
