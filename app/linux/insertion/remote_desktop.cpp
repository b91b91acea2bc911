#include "app/linux/insertion/remote_desktop.h"

#include "app/linux/dbus_runtime.h"
#include "app/store/own_file.h"
#include "app/store/paths.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace fenro::linux {

namespace {

using dbus::kPortalName;
using dbus::kPortalPath;
using dbus::kPortalRequestIface;
constexpr const char* kRemoteDesktopIface = "org.freedesktop.portal.RemoteDesktop";

std::mutex g_deadlines_mu;
PortalDeadlines g_deadlines;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};

PortalError failed(std::string text) { return PortalError{PortalError::Kind::Failed, std::move(text)}; }

std::string dbus_error_text(GError* e) {
  if (!e) return "no details";
  ErrorPtr owned(e);
  gchar* remote = g_dbus_error_get_remote_error(e);
  std::string text;
  if (remote) {
    g_dbus_error_strip_remote_error(e);
    text = fmt::format("{}: {}", remote, e->message && *e->message ? e->message : "no details");
    g_free(remote);
  } else {
    text = e->message ? e->message : "no details";
  }
  return text;
}

std::string fresh_token() {
  static std::atomic<unsigned> counter{0};
  return fmt::format("fenro_{}_{:08x}", counter.fetch_add(1), g_random_int());
}

// A portal's restore token is a short identifier; anything longer is not one.
constexpr std::size_t kTokenFileLimit = 64 * 1024;

std::optional<std::string> read_token() {
  auto text = read_own_file(remote_desktop_token_path(), kTokenFileLimit);
  if (!text) return std::nullopt;
  std::string s = std::move(*text);
  if (!g_utf8_validate(s.data(), gssize(s.size()), nullptr)) return std::nullopt;
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

// The token lets the program type without asking the user, so it is never
// readable by others, not even for a moment: a temporary file created 0600
// and renamed over the old one. Failures are ignored (the session is open).
void write_token(const std::string& token) {
  std::filesystem::path path = remote_desktop_token_path();
  (void)create_dir_all(path.parent_path().string());  // a failure shows at the open below
  std::string tmp = path.string() + ".tmp";
  // Whatever stands at the temporary path (a link, a pipe, a folder) goes.
  auto opened = open_own_file_for_writing(tmp, OwnWrite::Fresh, 0600);
  if (!opened) return;
  int fd = opened->release();
  // The umask may have taken bits the owner needs.
  bool ok = fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < token.size()) {
    ssize_t n = ::write(fd, token.data() + done, token.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += size_t(n);
  }
  if (ok && fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

// A request object path: the sender's unique name without ":" and with "."
// as "_", then the token.
std::string request_path(GDBusConnection* conn, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(conn);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
}

// Pushes a private main context on the calling thread for the portal's
// signals and watches the portal's bus name and the connection.
class Waiter {
 public:
  Waiter(GDBusConnection* conn, std::string owner) : conn_(conn), owner_(std::move(owner)) {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    owner_sub_ = g_dbus_connection_signal_subscribe(
        conn_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        kPortalName, G_DBUS_SIGNAL_FLAGS_NONE, &Waiter::on_owner_changed, this, nullptr);
  }
  ~Waiter() {
    unsubscribe_response();
    g_dbus_connection_signal_unsubscribe(conn_, owner_sub_);
    // Drop callbacks queued for us before the context goes.
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }

  void watch_response(const std::string& path) {
    unsubscribe_response();
    response_path_ = path;
    response_sub_ = g_dbus_connection_signal_subscribe(conn_, kPortalName, kPortalRequestIface, "Response",
                                                       path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                       &Waiter::on_response, this, nullptr);
  }

  // Waits for the Response; the code and results, or the error.
  std::variant<std::pair<uint32_t, VariantPtr>, PortalError> wait(std::chrono::milliseconds limit,
                                                                  std::string_view what) {
    bool timed_out = false;
    GSource* timer = g_timeout_source_new(guint(limit.count()));
    g_source_set_callback(
        timer, [](gpointer p) -> gboolean { *static_cast<bool*>(p) = true; return G_SOURCE_REMOVE; }, &timed_out,
        nullptr);
    g_source_attach(timer, ctx_);
    // The connection's "closed" signal would be emitted in another context;
    // look at the connection now and then instead.
    GSource* check = g_timeout_source_new(200);
    g_source_set_callback(check, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(check, ctx_);
    for (;;) {
      closed_ = g_dbus_connection_is_closed(conn_);
      if (got_response_ || timed_out || portal_gone_ || closed_) break;
      g_main_context_iteration(ctx_, TRUE);
    }
    g_source_destroy(check);
    g_source_unref(check);
    g_source_destroy(timer);
    g_source_unref(timer);
    if (got_response_) {
      got_response_ = false;
      return std::make_pair(code_, std::move(results_));
    }
    if (closed_) return failed("the session bus connection was lost");
    if (portal_gone_) return failed("the desktop portal left the session bus");
    // Nobody answered: withdraw the request so that a dialog does not stay.
    g_dbus_connection_call(conn_, kPortalName, response_path_.c_str(), kPortalRequestIface, "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr, nullptr);
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
    // The user may still be reading the dialog: not a failure of the portal.
    return PortalError{PortalError::Kind::NoAnswer,
                       fmt::format("no answer to {} within {} s", what, (limit.count() + 999) / 1000)};
  }

 private:
  void unsubscribe_response() {
    if (response_sub_) g_dbus_connection_signal_unsubscribe(conn_, response_sub_);
    response_sub_ = 0;
  }

  static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* params, gpointer self_p) {
    auto* self = static_cast<Waiter*>(self_p);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) {
      // An unreadable answer counts as a failure code the callers treat as
      // "not a refusal" below.
      self->code_ = UINT32_MAX;
      self->results_.reset();
    } else {
      GVariant* results = nullptr;
      g_variant_get(params, "(u@a{sv})", &self->code_, &results);
      self->results_.reset(results);
    }
    self->got_response_ = true;
  }

  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* params, gpointer self_p) {
    auto* self = static_cast<Waiter*>(self_p);
    const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
    if (self->owner_ == old_owner) self->portal_gone_ = true;
  }

  GDBusConnection* conn_;
  std::string owner_;
  GMainContext* ctx_ = nullptr;
  guint owner_sub_ = 0;
  guint response_sub_ = 0;
  std::string response_path_;
  bool got_response_ = false;
  bool portal_gone_ = false;
  bool closed_ = false;
  uint32_t code_ = 0;
  VariantPtr results_;
};

// Calls a RemoteDesktop method that starts a request and waits for its
// Response. `options` is the a{sv} builder, to which the handle token is
// added; `head` builds the arguments before it.
std::variant<std::pair<uint32_t, VariantPtr>, PortalError> portal_request(GDBusConnection* conn, Waiter& waiter,
                                                                          const char* method,
                                                                          const std::string& session_handle,
                                                                          bool with_parent, GVariantBuilder* options,
                                                                          std::chrono::milliseconds limit) {
  const PortalDeadlines d = portal_deadlines();
  std::string token = fresh_token();
  g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  // Subscribe before the call so that a quick Response is not missed.
  std::string expected = request_path(conn, token);
  waiter.watch_response(expected);
  GVariant* args;
  if (session_handle.empty())
    args = g_variant_new("(a{sv})", options);
  else if (with_parent)
    args = g_variant_new("(osa{sv})", session_handle.c_str(), "", options);
  else
    args = g_variant_new("(oa{sv})", session_handle.c_str(), options);
  GError* error = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(conn, kPortalName, kPortalPath, kRemoteDesktopIface, method, args,
                                               G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                               int(d.reply.count()), nullptr, &error));
  if (!reply) return failed(fmt::format("{}: {}", method, dbus_error_text(error)));
  const gchar* handle = nullptr;
  g_variant_get(reply.get(), "(&o)", &handle);
  // Portals older than the handle-token scheme answer another path.
  if (expected != handle) waiter.watch_response(handle);
  return waiter.wait(limit, method);
}

// Response 1 is the user's own answer (the dialog cancelled); any other
// code (2: the interaction ended some other way, as a backend that cannot
// serve the request answers) is the portal failing, which the user did not
// choose.
PortalError refused(const char* method, uint32_t code) {
  if (code == 1) return PortalError{PortalError::Kind::Refused, fmt::format("{} was cancelled by the user", method)};
  return failed(fmt::format("{} failed (response {})", method, code));
}

}  // namespace

struct RemoteDesktopSession::State {
  GDBusConnection* conn = nullptr;
  std::string handle;
  ~State() {
    if (!conn) return;
    // Closing the connection ends the portal's session with it.
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
  }
};

const std::string& RemoteDesktopSession::handle() const { return state_->handle; }

void set_portal_deadlines(const PortalDeadlines& deadlines) {
  std::lock_guard lock(g_deadlines_mu);
  g_deadlines = deadlines;
}

PortalDeadlines portal_deadlines() {
  std::lock_guard lock(g_deadlines_mu);
  return g_deadlines;
}

std::filesystem::path remote_desktop_token_path() {
  std::filesystem::path base = data_base_dir();
  return base / "Fenro" / "remote-desktop-token";
}

namespace {

// A private connection to the session bus for one session (the portal ends
// the session with it) and the portal's current owner there, so that its
// departure ends every wait.
std::variant<std::shared_ptr<RemoteDesktopSession::State>, PortalError> connect_to_portal(const PortalDeadlines& d,
                                                                                          std::string& owner) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) return failed(fmt::format("no session bus: {}", dbus_error_text(error)));
  auto state = std::make_shared<RemoteDesktopSession::State>();
  state->conn = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (!state->conn) return failed(fmt::format("no session bus: {}", dbus_error_text(error)));
  GDBusConnection* conn = state->conn;
  g_dbus_connection_set_exit_on_close(conn, FALSE);

  // The portal's current owner, so that its departure ends every wait.
  VariantPtr owner_reply(g_dbus_connection_call_sync(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", kPortalName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, int(d.reply.count()),
      nullptr, &error));
  if (!owner_reply) return failed(fmt::format("no desktop portal: {}", dbus_error_text(error)));
  const gchar* name = nullptr;
  g_variant_get(owner_reply.get(), "(&s)", &name);
  owner = name;
  return state;
}

// CreateSession: the session's handle, or the error. The desktop asks the
// user nothing yet (its dialog comes with Start).
std::variant<std::string, PortalError> create_session(GDBusConnection* conn, Waiter& waiter,
                                                      const PortalDeadlines& d) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  std::string session_token = fresh_token();
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
  auto created = portal_request(conn, waiter, "CreateSession", "", false, &options, d.request);
  if (auto* e = std::get_if<PortalError>(&created)) return *e;
  auto& [create_code, create_results] = std::get<0>(created);
  if (create_code == UINT32_MAX) return failed("CreateSession: unreadable response");
  if (create_code != 0) return refused("CreateSession", create_code);
  const gchar* handle = nullptr;
  if (!create_results ||
      !(g_variant_lookup(create_results.get(), "session_handle", "&s", &handle) ||
        g_variant_lookup(create_results.get(), "session_handle", "&o", &handle)) ||
      !g_variant_is_object_path(handle))
    return failed("CreateSession: no session handle in the response");
  return std::string(handle);
}

}  // namespace

std::optional<PortalError> probe_remote_desktop_session() {
  const PortalDeadlines d = portal_deadlines();
  std::string owner;
  auto connected = connect_to_portal(d, owner);
  if (auto* e = std::get_if<PortalError>(&connected)) return *e;
  auto state = std::move(std::get<0>(connected));
  Waiter waiter(state->conn, owner);
  auto created = create_session(state->conn, waiter, d);
  if (auto* e = std::get_if<PortalError>(&created)) return *e;
  // The session ends with its connection, as `state` goes.
  return std::nullopt;
}

std::variant<RemoteDesktopSession, PortalError> open_remote_desktop() {
  const PortalDeadlines d = portal_deadlines();
  std::string owner;
  auto connected = connect_to_portal(d, owner);
  if (auto* e = std::get_if<PortalError>(&connected)) return *e;
  auto state = std::move(std::get<0>(connected));
  GDBusConnection* conn = state->conn;
  Waiter waiter(conn, owner);

  auto created = create_session(conn, waiter, d);
  if (auto* e = std::get_if<PortalError>(&created)) return *e;
  state->handle = std::move(std::get<std::string>(created));

  // SelectDevices: the keyboard alone, kept until the user revokes it.
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(1));
  g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(2));
  if (auto token = read_token())
    g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(token->c_str()));
  auto selected = portal_request(conn, waiter, "SelectDevices", state->handle, false, &options, d.request);
  if (auto* e = std::get_if<PortalError>(&selected)) return *e;

  // Start: the desktop may show its permission dialog now.
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  auto started = portal_request(conn, waiter, "Start", state->handle, true, &options, d.dialog);
  if (auto* e = std::get_if<PortalError>(&started)) return *e;
  auto& [start_code, start_results] = std::get<0>(started);
  if (start_code == UINT32_MAX) return failed("Start: unreadable response");
  if (start_code != 0) return refused("Start", start_code);
  const gchar* restore = nullptr;
  if (start_results && g_variant_lookup(start_results.get(), "restore_token", "&s", &restore))
    write_token(restore);
  return RemoteDesktopSession(std::move(state));
}

namespace {

// One key event through the portal: NotifyKeyboardKeycode (a key code) or
// NotifyKeyboardKeysym (a keysym), pressed (state 1) or released (0).
struct KeyCall {
  const char* method;
  int32_t value;
  uint32_t state;
};

GVariant* key_args(const RemoteDesktopSession& session, const KeyCall& k) {
  return g_variant_new("(oa{sv}iu)", session.handle().c_str(), nullptr, gint32(k.value), guint32(k.state));
}

// Method calls on the connection of a session, each answered on a main
// context of the calling thread's own. Every call started is waited for
// before the object goes: its reply lands in a `Reply` it names.
class Calls {
 public:
  struct Reply {
    bool done = false;
    VariantPtr value;
    GError* error = nullptr;
    std::chrono::steady_clock::time_point at;  // when it came
    ~Reply() {
      if (error) g_error_free(error);
    }
  };

  explicit Calls(GDBusConnection* conn) : conn_(conn), ctx_(g_main_context_new()) {
    g_main_context_push_thread_default(ctx_);
  }
  ~Calls() {
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  Calls(const Calls&) = delete;
  Calls& operator=(const Calls&) = delete;

  void start(const char* path, const char* iface, const char* method, GVariant* args, Reply* reply) {
    g_dbus_connection_call(
        conn_, kPortalName, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
        int(portal_deadlines().reply.count()), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* r = static_cast<Reply*>(data);
          r->value.reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &r->error));
          r->at = std::chrono::steady_clock::now();
          r->done = true;
        },
        reply);
  }
  // Until the reply, its error or its time-out.
  void wait(const Reply& reply) {
    while (!reply.done) g_main_context_iteration(ctx_, TRUE);
  }

 private:
  GDBusConnection* conn_;
  GMainContext* ctx_;
};

std::optional<PortalError> key_error(const char* method, Calls::Reply& reply) {
  if (reply.value) return std::nullopt;
  GError* e = reply.error;
  reply.error = nullptr;
  return failed(fmt::format("{}: {}", method, dbus_error_text(e)));
}

// A key's press and then its release through the portal, the release sent
// the moment the portal has answered the press: a window repeats a key
// whose release comes later than its repeat delay after the press, and a
// portal whose process is starved (as on a machine where others take the
// processors) passes on only what reaches it before its turn ends. The two
// are never in flight at once: the portal handles each call on a thread of
// its own, so calls it holds together may reach the compositor in either
// order, and a release that overtakes its press is lost there while the
// press stays down.
//
// `late_release` is set when the release may have reached the compositor
// more than kLateRelease after the press: its answer came that long after
// the press's, or after the answer to a ping sent just before the press.
// The portal answers a ping as soon as it reads it, right behind the press,
// so that answer tells when the portal began on the press, even when its
// process stopped after passing the press on and before answering it.
// `accepted` counts the key events the portal took (0, 1 or 2).
std::optional<PortalError> tap_key(const RemoteDesktopSession& session, const char* method, int32_t value,
                                   size_t* accepted, bool* late_release) {
  *accepted = 0;
  Calls calls(session.state().conn);
  Calls::Reply ping, press, release;
  calls.start("/", "org.freedesktop.DBus.Peer", "Ping", nullptr, &ping);
  calls.start(kPortalPath, kRemoteDesktopIface, method, key_args(session, {method, value, 1}), &press);
  calls.wait(press);
  std::optional<PortalError> error = key_error(method, press);
  if (!error) {
    *accepted = 1;
    calls.start(kPortalPath, kRemoteDesktopIface, method, key_args(session, {method, value, 0}), &release);
    calls.wait(release);
    error = key_error(method, release);
    if (!error) *accepted = 2;
  }
  calls.wait(ping);
  if (!error && late_release) {
    auto began = press.at;
    if (ping.value && ping.at < began) began = ping.at;
    if (release.at - began > kLateRelease) *late_release = true;
  }
  return error;
}

// One key event, its reply awaited.
std::optional<PortalError> notify_key(const RemoteDesktopSession& session, const KeyCall& call) {
  Calls calls(session.state().conn);
  Calls::Reply reply;
  calls.start(kPortalPath, kRemoteDesktopIface, call.method, key_args(session, call), &reply);
  calls.wait(reply);
  return key_error(call.method, reply);
}

}  // namespace

std::optional<PortalError> send_keycodes(const RemoteDesktopSession& session, std::span<const KeyStroke> keys,
                                         size_t* accepted, bool* late_release) {
  if (accepted) *accepted = 0;
  for (size_t i = 0; i < keys.size();) {
    const bool tap = !keys[i].up && i + 1 < keys.size() && keys[i + 1].up && keys[i + 1].code == keys[i].code;
    size_t ok = 0;
    std::optional<PortalError> error;
    if (tap) {
      error = tap_key(session, "NotifyKeyboardKeycode", int32_t(keys[i].code), &ok, late_release);
    } else {
      error = notify_key(session, {"NotifyKeyboardKeycode", int32_t(keys[i].code), keys[i].up ? 0u : 1u});
      if (!error) ok = 1;
    }
    if (accepted) *accepted = i + ok;
    if (error) return error;
    i += tap ? 2 : 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
  }
  return std::nullopt;
}

char32_t next_utf8_char(std::string_view text, size_t& pos) {
  const char* p = text.data() + pos;
  const char* end = text.data() + text.size();
  gunichar ch = g_utf8_get_char_validated(p, end - p);
  if (ch == gunichar(-1) || ch == gunichar(-2)) {
    pos += 1;
    return U'\uFFFD';
  }
  pos = size_t(g_utf8_next_char(p) - text.data());
  return char32_t(ch);
}

uint32_t portal_keysym(char32_t ch) {
  if (ch == U'\t') return 0xFF09;  // Tab; the Unicode keysym of U+0009 types nothing
  if (ch == U'\n') return 0xFF0D;  // Return
  if ((ch >= 0x20 && ch <= 0x7E) || (ch >= 0xA0 && ch <= 0xFF)) return uint32_t(ch);
  return 0x1000000 + uint32_t(ch);
}

std::optional<PortalError> type_keysyms(const RemoteDesktopSession& session, std::string_view text,
                                        size_t* typed_bytes) {
  if (typed_bytes) *typed_bytes = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const uint32_t sym = portal_keysym(next_utf8_char(text, pos));
    size_t ok = 0;
    auto error = tap_key(session, "NotifyKeyboardKeysym", int32_t(sym), &ok, nullptr);
    if (ok >= 1 && typed_bytes) *typed_bytes = pos;
    if (error) return error;
    std::this_thread::sleep_for(std::chrono::milliseconds(6));
  }
  return std::nullopt;
}

}  // namespace fenro::linux
