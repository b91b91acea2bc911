// The dictation key as a GlobalShortcuts portal shortcut: the session, its
// "dictate" shortcut, and its Activated and Deactivated signals merged in order.
#include "app/linux/shortcuts.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "app/linux/dbus_runtime.h"
#include "app/linux/desktop.h"
#include "app/linux/hotkey.h"
#include "app/linux/desktop_session.h"
#include "fenro-core/log.h"
#include "fenro-core/thread_name.h"

namespace fenro::linux {

namespace {

constexpr const char* kTarget = "fenro::linux::shortcuts";
constexpr const char* kHotkeyTarget = "fenro::linux::hotkey";
using dbus::kPortalName;
using dbus::kPortalPath;
using dbus::kPortalRequestIface;
constexpr const char* kShortcutsIface = "org.freedesktop.portal.GlobalShortcuts";
constexpr std::string_view kDictateId = "dictate";

// ---- process-wide slots; never destroyed, detached threads may use them at exit ----

struct DeadlineSlot {
  std::mutex mu;
  ShortcutDeadlines value;
};
DeadlineSlot& deadline_slot() {
  static DeadlineSlot* s = new DeadlineSlot;
  return *s;
}

std::string fresh_token() {
  static std::atomic<unsigned> counter{0};
  return fmt::format("fenro_{}_{:08x}", counter.fetch_add(1), g_random_int());
}

// ---- the portal session's shared state ----

// What the portal task waits on. The D-Bus runtime's thread fills it from
// the signal callbacks; the task thread reads it under `mu`.
struct PortalState {
  std::mutex mu;
  std::condition_variable cv;
  std::string response_path;
  bool got_response = false;
  std::uint32_t response_code = 0;
  dbus::VariantPtr response_results;
  bool portal_gone = false;
  bool closed = false;
  DictateSignalStream activated;
  DictateSignalStream deactivated;
  std::uint64_t arrivals = 0;  // signals of both streams so far, in arrival order
};
using StatePtr = std::shared_ptr<PortalState>;

void free_state_holder(gpointer p) { delete static_cast<StatePtr*>(p); }

void on_response(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*, GVariant* params,
                 gpointer p) {
  auto& st = **static_cast<StatePtr*>(p);
  std::lock_guard lock(st.mu);
  if (st.response_path != path) return;
  if (g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) {
    GVariant* results = nullptr;
    g_variant_get(params, "(u@a{sv})", &st.response_code, &results);
    st.response_results.reset(results);
  } else {
    // An answer we cannot read is a failure, never a success.
    st.response_code = 2;
    st.response_results.reset();
  }
  st.got_response = true;
  st.cv.notify_all();
}

void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                      gpointer p) {
  const gchar* name = nullptr;
  const gchar* old_owner = nullptr;
  const gchar* new_owner = nullptr;
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
  g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (g_strcmp0(name, kPortalName) != 0 || !new_owner || *new_owner) return;
  auto& st = **static_cast<StatePtr*>(p);
  std::lock_guard lock(st.mu);
  st.portal_gone = true;
  st.cv.notify_all();
}

void on_activated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                  gpointer p) {
  auto& st = **static_cast<StatePtr*>(p);
  std::lock_guard lock(st.mu);
  st.activated.push(params, st.arrivals++);
  st.cv.notify_all();
}

void on_deactivated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                    gpointer p) {
  auto& st = **static_cast<StatePtr*>(p);
  std::lock_guard lock(st.mu);
  st.deactivated.push(params, st.arrivals++);
  st.cv.notify_all();
}

void on_closed(GDBusConnection*, gboolean, GError*, gpointer p) {
  auto& st = **static_cast<StatePtr*>(p);
  std::lock_guard lock(st.mu);
  st.closed = true;
  // Both signal streams end with the connection that carries them.
  st.activated.end();
  st.deactivated.end();
  st.cv.notify_all();
}

// Subscriptions of one portal session, made and dropped on the D-Bus
// runtime's thread so that their callbacks run there.
class Session {
 public:
  Session() : state_(std::make_shared<PortalState>()) {}
  ~Session() {
    if (!conn_) return;
    GDBusConnection* c = conn_.get();
    std::vector<guint> subs = subs_;
    gulong closed_id = closed_id_;
    dbus::run_on_runtime([&] {
      for (guint id : subs) g_dbus_connection_signal_unsubscribe(c, id);
      if (closed_id) g_signal_handler_disconnect(c, closed_id);
    });
    dbus::close_connection(conn_);
  }

  // Connects on the runtime's thread, so that "closed" is reported there.
  std::optional<std::string> connect() {
    std::optional<std::string> error;
    dbus::run_on_runtime([&] {
      auto r = dbus::connect_session_bus();
      if (!r.connection) {
        error = r.error.text;
        return;
      }
      conn_ = r.connection;
      closed_id_ = g_signal_connect_data(conn_.get(), "closed", G_CALLBACK(on_closed), new StatePtr(state_),
                                         [](gpointer p, GClosure*) { free_state_holder(p); }, GConnectFlags(0));
      subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
                kPortalName, on_owner_changed);
    });
    if (error) return error;
    // The portal's signals are matched on its unique name: GDBus then checks
    // the sender of each signal itself, at once, where a well-known name
    // would leave a moment in which it drops them until it has looked the
    // owner up. The session dies with this owner anyway.
    auto owner = dbus::call_method(conn_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kPortalName),
                                   static_cast<int>(shortcut_deadlines().reply.count()));
    if (owner.error) return owner.error->text;
    if (!owner.body || !g_variant_is_of_type(owner.body.get(), G_VARIANT_TYPE("(s)")))
      return std::string("the bus did not name the portal's owner");
    const gchar* unique = nullptr;
    g_variant_get(owner.body.get(), "(&s)", &unique);
    portal_owner_ = unique;
    return std::nullopt;
  }

  // The unique name of the portal's owner, the sender of its signals.
  const char* portal_owner() const { return portal_owner_.c_str(); }

  GDBusConnection* conn() const { return conn_.get(); }
  PortalState& state() { return *state_; }

  void subscribe_on_runtime(const char* sender, const char* iface, const char* member, const char* path,
                            GDBusSignalCallback cb) {
    dbus::run_on_runtime([&] { subscribe(sender, iface, member, path, nullptr, cb); });
  }

  // The path of a request made with `token` on this connection.
  std::string request_path(const std::string& token) const {
    std::string sender = g_dbus_connection_get_unique_name(conn_.get());
    if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
    std::replace(sender.begin(), sender.end(), '.', '_');
    return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
  }

  // Watches the Response of the request at `path` (before the call is made).
  void watch_response(const std::string& path) {
    {
      std::lock_guard lock(state_->mu);
      state_->response_path = path;
      state_->got_response = false;
      state_->response_results.reset();
    }
    subscribe_on_runtime(portal_owner(), kPortalRequestIface, "Response", path.c_str(), on_response);
    settle();
  }

  // Returns once the subscriptions made so far are in force: the bus
  // handles one connection's messages in order, so once the answer to a
  // later call is back, their match rules are installed.
  void settle() {
    (void)dbus::call_method(conn_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "GetId", nullptr, static_cast<int>(shortcut_deadlines().reply.count()));
  }

  // The request's answer: its code and results, or the error text.
  std::variant<std::pair<std::uint32_t, dbus::VariantPtr>, std::string> wait_response(
      std::chrono::milliseconds limit, std::string_view what) {
    std::unique_lock lock(state_->mu);
    auto& st = *state_;
    bool done = st.cv.wait_for(lock, limit, [&] { return st.got_response || st.portal_gone || st.closed; });
    if (st.got_response) {
      st.got_response = false;
      return std::make_pair(st.response_code, std::move(st.response_results));
    }
    if (st.closed) return std::string("the session bus connection was lost");
    if (st.portal_gone) return std::string("the desktop portal left the session bus");
    (void)done;
    std::string path = st.response_path;
    lock.unlock();
    // Withdraw the request so that no dialog stays behind.
    g_dbus_connection_call(conn_.get(), kPortalName, path.c_str(), kPortalRequestIface, "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr, nullptr);
    return fmt::format("no answer to {} within {} s", what, (limit.count() + 999) / 1000);
  }

 private:
  // On the runtime's thread.
  void subscribe(const char* sender, const char* iface, const char* member, const char* path, const char* arg0,
                 GDBusSignalCallback cb) {
    subs_.push_back(g_dbus_connection_signal_subscribe(conn_.get(), sender, iface, member, path, arg0,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, cb, new StatePtr(state_),
                                                       free_state_holder));
  }

  StatePtr state_;
  dbus::Connection conn_;
  std::string portal_owner_;
  std::vector<guint> subs_;
  gulong closed_id_ = 0;
};

// A method call on the portal; the reply's body or the error text.
std::variant<dbus::VariantPtr, std::string> portal_call(GDBusConnection* conn, const char* member,
                                                       GVariant* params) {
  auto r = dbus::call_method(conn, kPortalName, kPortalPath, kShortcutsIface, member, params,
                             static_cast<int>(shortcut_deadlines().reply.count()));
  if (r.error) return r.error->text;
  return std::move(r.body);
}

// The request handle of a portal reply "(o)", when it has one.
std::optional<std::string> reply_handle(GVariant* body) {
  if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(o)"))) return std::nullopt;
  const gchar* path = nullptr;
  g_variant_get(body, "(&o)", &path);
  return std::string(path);
}

std::string response_failure(std::string_view what, std::uint32_t code) {
  if (code == 1) return fmt::format("{} was cancelled", what);
  return fmt::format("{} failed (response {})", what, code);
}


}  // namespace

// ---- the portal's answers ----

std::vector<PortalShortcut> portal_shortcuts_of(GVariant* results) {
  std::vector<PortalShortcut> out;
  if (!results || !g_variant_is_of_type(results, G_VARIANT_TYPE("a{sv}"))) return out;
  GVariant* list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
  if (!list) return out;
  GVariantIter it;
  g_variant_iter_init(&it, list);
  const gchar* id = nullptr;
  GVariant* props = nullptr;
  while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &props)) {
    PortalShortcut s;
    s.id = id;
    const gchar* trigger = nullptr;
    if (g_variant_lookup(props, "trigger_description", "&s", &trigger)) s.trigger_description = trigger;
    out.push_back(std::move(s));
    g_variant_unref(props);
  }
  g_variant_unref(list);
  return out;
}

const PortalShortcut* find_dictate_shortcut(const std::vector<PortalShortcut>& shortcuts) {
  for (const auto& s : shortcuts)
    if (s.id == kDictateId) return &s;
  return nullptr;
}

std::optional<std::string> clone_trigger_description(const PortalShortcut* shortcut) {
  if (!shortcut) return std::nullopt;
  return shortcut->trigger_description;
}

std::optional<std::string> strip_press_prefix(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  if (text->rfind("Press ", 0) == 0) return text->substr(6);
  return text;
}

// ---- the signal streams ----

std::optional<std::uint64_t> dictate_signal_timestamp(GVariant* body) {
  if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(osta{sv})"))) return std::nullopt;
  const gchar* id = nullptr;
  guint64 timestamp = 0;
  g_variant_get(body, "(&o&sta{sv})", nullptr, &id, &timestamp, nullptr);
  if (!id || std::string_view(id) != kDictateId) return std::nullopt;
  return static_cast<std::uint64_t>(timestamp);
}

void DictateSignalStream::push(GVariant* body, std::uint64_t arrival) {
  if (ended_) return;
  if (auto ts = dictate_signal_timestamp(body)) queue_.push_back(DictateSignal{*ts, arrival});
}

StreamPoll DictateSignalStream::poll() {
  if (!queue_.empty()) {
    DictateSignal signal = queue_.front();
    queue_.pop_front();
    return signal;
  }
  if (ended_) return StreamEnded{};
  return StreamPending{};
}

std::optional<DictateSignal> DictateSignalStream::peek() const {
  if (queue_.empty()) return std::nullopt;
  return queue_.front();
}

std::variant<ShortcutItem, StreamPending, StreamEnded> MergedShortcutSignals::poll() {
  auto item = [](bool pressed, const DictateSignal& signal) {
    const std::uint64_t ts = signal.timestamp;
    return ShortcutItem{pressed, static_cast<double>(ts / 1000) + static_cast<double>(ts % 1000) / 1000.0};
  };
  if (activated_done_ && deactivated_done_) return StreamEnded{};
  if (activated_done_ || deactivated_done_) {
    bool pressed = !activated_done_;
    auto r = pressed ? activated_.poll() : deactivated_.poll();
    if (auto* signal = std::get_if<DictateSignal>(&r)) return item(pressed, *signal);
    if (std::holds_alternative<StreamEnded>(r)) {
      activated_done_ = deactivated_done_ = true;
      return StreamEnded{};
    }
    return StreamPending{};
  }
  bool first_pressed = activated_first_;
  activated_first_ = !activated_first_;
  // Both waiting: the earlier one first, whoever's turn it is; on equal
  // timestamps the one that arrived first.
  auto press = activated_.peek(), release = deactivated_.peek();
  if (press && release) {
    first_pressed = press->timestamp != release->timestamp ? press->timestamp < release->timestamp
                                                           : press->arrival < release->arrival;
  }
  for (bool pressed : {first_pressed, !first_pressed}) {
    auto r = pressed ? activated_.poll() : deactivated_.poll();
    if (auto* signal = std::get_if<DictateSignal>(&r)) return item(pressed, *signal);
    if (std::holds_alternative<StreamEnded>(r)) (pressed ? activated_done_ : deactivated_done_) = true;
  }
  if (activated_done_ && deactivated_done_) return StreamEnded{};
  return StreamPending{};
}

// ---- the portal ----

void set_shortcut_deadlines(const ShortcutDeadlines& deadlines) {
  auto& s = deadline_slot();
  std::lock_guard lock(s.mu);
  s.value = deadlines;
}

ShortcutDeadlines shortcut_deadlines() {
  auto& s = deadline_slot();
  std::lock_guard lock(s.mu);
  return s.value;
}

bool probe_global_shortcuts(std::chrono::milliseconds limit) {
  struct Outcome {
    std::optional<std::uint32_t> version;
    std::string error;
    bool timed_out = false;
  };
  // On a thread of its own so that the limit also covers connecting; when
  // the limit passes first the thread finishes alone (its call has the same
  // limit) and its outcome is dropped.
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  const int call_ms = static_cast<int>(std::max<long long>(limit.count(), 1));
  try {
    std::thread([promise, call_ms] {
      set_current_thread_name("fenro-probe");
      Outcome o;
      auto conn = dbus::connect_session_bus();
      if (!conn.connection) {
        o.error = conn.error.text;
        promise->set_value(std::move(o));
        return;
      }
      auto r = dbus::call_method(conn.connection.get(), kPortalName, kPortalPath, "org.freedesktop.DBus.Properties",
                                 "Get", g_variant_new("(ss)", kShortcutsIface, "version"), call_ms);
      dbus::close_connection(conn.connection);
      if (r.error) {
        o.error = r.error->text;
        o.timed_out = r.error->timed_out;
      } else if (r.body && g_variant_is_of_type(r.body.get(), G_VARIANT_TYPE("(v)"))) {
        GVariant* inner = nullptr;
        g_variant_get(r.body.get(), "(v)", &inner);
        if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) o.version = g_variant_get_uint32(inner);
        else o.error = fmt::format("the property version has the type {}", g_variant_get_type_string(inner));
        g_variant_unref(inner);
      } else {
        o.error = "the portal's answer could not be read";
      }
      promise->set_value(std::move(o));
    }).detach();
  } catch (const std::system_error& e) {
    log::info(kTarget, "no GlobalShortcuts portal: {}", e.what());
    return false;
  }
  if (future.wait_for(limit) != std::future_status::ready) {
    log::warn(kTarget, "the desktop portal did not answer");
    return false;
  }
  Outcome o = future.get();
  if (o.version) {
    log::info(kTarget, "GlobalShortcuts portal, version {}", *o.version);
    return true;
  }
  if (o.timed_out) {
    log::warn(kTarget, "the desktop portal did not answer");
    return false;
  }
  log::info(kTarget, "no GlobalShortcuts portal: {}", o.error);
  return false;
}

std::optional<std::string> run_portal_shortcuts(const std::string& key_name) {
  const ShortcutDeadlines limits = shortcut_deadlines();
  Session session;
  if (auto err = session.connect()) return err;
  GDBusConnection* conn = session.conn();

  // CreateSession, its Response watched before the call.
  std::string token = fresh_token();
  std::string request = session.request_path(token);
  session.watch_response(request);
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(fresh_token().c_str()));
  auto created = portal_call(conn, "CreateSession", g_variant_new("(a{sv})", &options));
  if (auto* err = std::get_if<std::string>(&created)) return *err;
  if (auto handle = reply_handle(std::get<dbus::VariantPtr>(created).get()); handle && *handle != request)
    session.watch_response(*handle);  // an older portal chose its own path
  auto answer = session.wait_response(limits.session, "CreateSession");
  if (auto* err = std::get_if<std::string>(&answer)) return *err;
  auto [code, results] = std::move(std::get<0>(answer));
  if (code != 0) return response_failure("CreateSession", code);
  std::string session_handle;
  if (results) {
    const gchar* h = nullptr;
    if (g_variant_lookup(results.get(), "session_handle", "&s", &h) ||
        g_variant_lookup(results.get(), "session_handle", "&o", &h))
      session_handle = h;
  }
  if (session_handle.empty() || !g_variant_is_object_path(session_handle.c_str()))
    return std::string("the portal's CreateSession answer holds no session");

  // BindShortcuts with the one shortcut "dictate".
  token = fresh_token();
  request = session.request_path(token);
  session.watch_response(request);
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string("Start and stop dictation"));
  g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(key_name.c_str()));
  GVariantBuilder shortcuts;
  g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_builder_add(&shortcuts, "(sa{sv})", "dictate", &props);
  GVariantBuilder bind_options;
  g_variant_builder_init(&bind_options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&bind_options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  auto bound = portal_call(conn, "BindShortcuts",
                           g_variant_new("(oa(sa{sv})sa{sv})", session_handle.c_str(), &shortcuts, "", &bind_options));
  if (auto* err = std::get_if<std::string>(&bound)) return *err;
  if (auto handle = reply_handle(std::get<dbus::VariantPtr>(bound).get()); handle && *handle != request)
    session.watch_response(*handle);
  auto bind_answer = session.wait_response(limits.bind, "BindShortcuts");
  if (auto* err = std::get_if<std::string>(&bind_answer)) return *err;
  auto [bind_code, bind_results] = std::move(std::get<0>(bind_answer));
  if (bind_code != 0) return response_failure("BindShortcuts", bind_code);

  auto records = portal_shortcuts_of(bind_results.get());
  auto trigger = strip_press_prefix(clone_trigger_description(find_dictate_shortcut(records)));
  if (trigger && trigger->empty()) trigger.reset();
  log::info(kTarget, "portal shortcut bound: {}", trigger.value_or("(none)"));
  if (!trigger) return std::string("Portal error: no response");
  detail::set_bound_trigger(trigger);
  state_changed_hook();

  session.subscribe_on_runtime(session.portal_owner(), kShortcutsIface, "Activated", kPortalPath, on_activated);
  session.subscribe_on_runtime(session.portal_owner(), kShortcutsIface, "Deactivated", kPortalPath,
                               on_deactivated);
  session.settle();  // no press is lost from here on
  log::debug(kTarget, "listening for the portal shortcut's signals");
  auto& st = session.state();
  MergedShortcutSignals merged(st.activated, st.deactivated);
  std::unique_lock lock(st.mu);
  if (st.closed) {  // the connection went before the streams existed
    st.activated.end();
    st.deactivated.end();
  }
  while (true) {
    auto next = merged.poll();
    if (auto* it = std::get_if<ShortcutItem>(&next)) {
      lock.unlock();
      on_shortcut_event(it->pressed, it->time);
      lock.lock();
      continue;
    }
    if (std::holds_alternative<StreamEnded>(next)) break;
    // A signal or the end of the connection wakes us; nothing else can.
    st.cv.wait(lock);
  }
  return std::nullopt;
}

void portal_shortcut_task(std::string key_name, Hotkey hotkey) {
  auto error = run_portal_shortcuts(key_name);
  if (!error) return;
  if (portal_trigger()) {
    // The portal did bind the key, and its presses are lost now.
    log::error(kTarget, "GlobalShortcuts portal: {}", *error);
    return;
  }
  // A portal that offers the interface but binds nothing (a backend without
  // shortcuts, a dismissed dialog) is an ordinary desktop: the key comes
  // another way, which the line below names.
  log::warn(kTarget, "GlobalShortcuts portal: {}", *error);

  KeySource source = KeySource::Manual;
  if (desktop_kind() == DesktopKind::Gnome && install_gnome_keybinding(desktop_shortcut_key(hotkey), false))
    source = KeySource::GnomeShortcut;
  // Taken one after the other, never together.
  Activation mode = activator_snapshot().mode;
  set_current_key_source(source);
  set_activation(mode);
  log::info(kHotkeyTarget, "dictation key: {}, after the portal", key_source_log_name(source));
  state_changed_hook();
}

bool start_desktop_shortcut(Hotkey shortcut_key, Hotkey hotkey) {
  if (!probe_global_shortcuts(shortcut_deadlines().probe)) return false;
  remove_gnome_keybinding();
  std::string key_name(portal_key_name(shortcut_key));
  // Recorded before the task starts: a task that fails at once must find
  // "portal" in place, so that its fallback is the last word.
  set_current_key_source(KeySource::Portal);
  try {
    std::thread([key_name, hotkey] {
      set_current_thread_name("fenro-shortcuts");
      portal_shortcut_task(key_name, hotkey);
    }).detach();
  } catch (const std::system_error& e) {
    log::error(kTarget, "GlobalShortcuts portal: the shortcut thread could not be started: {}", e.what());
    set_current_key_source(KeySource::None);
    return false;
  }
  return true;
}


}  // namespace fenro::linux
