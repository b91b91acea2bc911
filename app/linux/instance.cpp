#include "app/linux/instance.h"

#include "app/linux/hotkey.h"
#include "app/store/paths.h"
#include "fenro-core/log.h"
#include "fenro-core/thread_name.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace fenro::linux {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "fenro::linux::instance";
constexpr const char* kBusDaemon = "org.freedesktop.DBus";
constexpr const char* kBusDaemonPath = "/org/freedesktop/DBus";
constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";

constexpr int kReplyLimitMs = 3000;
constexpr auto kPause = 200ms;
constexpr auto kGracePeriod = 500ms;
constexpr auto kGiveUpTime = 6s;
constexpr auto kWatchInterval = 2s;

constexpr std::array<const char*, 5> kNotThereYet = {
    "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
    "org.freedesktop.DBus.Error.UnknownInterface", "org.freedesktop.DBus.Error.UnknownObject",
    "org.freedesktop.DBus.Error.UnknownMethod"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Reads a small text file whole; none on an error or past `cap` bytes.
std::optional<std::string> read_small(int fd, std::size_t cap) {
  std::string text;
  char buf[512];
  off_t offset = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    offset += n;
    if (text.size() > cap) return std::nullopt;
  }
}

std::optional<std::string> read_small_file(const std::string& path, std::size_t cap) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return read_small(fd.get(), cap);
}

// Truncates the locked file and writes this process's id from its start.
std::optional<std::string> write_pid(int fd) {
  while (::ftruncate(fd, 0) != 0) {
    if (errno != EINTR) return os_error_text(errno);
  }
  std::string text = std::to_string(::getpid());
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error_text(errno);
    }
    if (n == 0) return std::string("failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// The locked file, held open for the life of the process.
std::atomic<int> g_instance_lock{-1};

struct ConnectionSlot {
  std::mutex mu;
  dbus::Connection connection;
};
// Never destroyed: the watcher thread may still use it while the process ends.
ConnectionSlot& connection_slot() {
  static auto* slot = new ConnectionSlot;
  return *slot;
}

struct ActionSlot {
  std::mutex mu;
  std::optional<std::function<void()>> action;
};
ActionSlot& action_slot() {
  static auto* slot = new ActionSlot;
  return *slot;
}

std::optional<std::function<void()>> stored_action() {
  auto& slot = action_slot();
  std::lock_guard lock(slot.mu);
  return slot.action;
}

// Calls that come while the instance is still starting: the name and the
// object are there from the claim on, but the window and the dictation key
// only once the setup hook serves the object. What comes before is kept and
// run then, in its order, so that a start that takes long loses no request.
enum class Request { ShowSettings, Toggle };
constexpr std::size_t kMaxKeptRequests = 16;

struct StartGate {
  std::mutex mu;
  bool served = false;
  std::vector<Request> kept;
};
StartGate& start_gate() {
  static auto* gate = new StartGate;
  return *gate;
}

// Whether a request is run now, was kept for later (the instance is not
// served yet), or finds no room to be kept: then it is refused, so that the
// caller knows it was not taken.
enum class Gate { RunNow, Kept, Full };
Gate keep_until_served(Request request) {
  auto& gate = start_gate();
  std::lock_guard lock(gate.mu);
  if (gate.served) return Gate::RunNow;
  if (gate.kept.size() >= kMaxKeptRequests) return Gate::Full;
  gate.kept.push_back(request);
  return Gate::Kept;
}

// Whether the process that owns com.torvex.Fenro is named "fenro", as the
// bus says who it is; false on any failure.
bool name_owner_is_fenro() {
  auto connected = dbus::connect_session_bus();
  if (!connected.connection) return false;
  auto reply = dbus::call_method(connected.connection.get(), kBusDaemon, kBusDaemonPath, kBusDaemon,
                                 "GetConnectionUnixProcessID", g_variant_new("(s)", kInstanceBusName), 3000);
  dbus::close_connection(connected.connection);
  if (reply.error || !reply.body || !g_variant_is_of_type(reply.body.get(), G_VARIANT_TYPE("(u)"))) return false;
  guint32 pid = 0;
  g_variant_get(reply.body.get(), "(u)", &pid);
  if (pid == 0) return false;
  auto comm = read_small_file(fmt::format("/proc/{}/comm", pid), 4096);
  return comm && trim(*comm) == "fenro";
}

std::string name_taken_text() { return fmt::format("{} is owned by another connection", kInstanceBusName); }

// ---------------------------------------------------------------------------
// The served object

// One InstanceService per registration; GDBus frees its share when the
// registration goes (with its connection).
struct InstanceService {
  std::function<void()> show_settings;
};

const char* const kInterfaceXml =
    "<node>"
    "<interface name='com.torvex.Fenro'>"
    "<method name='ShowSettings'/>"
    "<method name='Toggle'/>"
    "</interface>"
    "<interface name='org.freedesktop.DBus.Introspectable'>"
    "<method name='Introspect'><arg type='s' name='xml_data' direction='out'/></method>"
    "</interface>"
    "</node>";

GDBusNodeInfo* interface_info() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterfaceXml, nullptr);
  return info;
}

void toggle_method() {
  // Not a tap of the key: a tap means nothing to the while-held mode, and a
  // toggle must start or stop a dictation in every mode and key source.
  on_toggle();
}

void run_request(const std::function<void()>& show_settings, Request request) {
  if (request == Request::Toggle) {
    toggle_method();
  } else if (show_settings) {
    show_settings();
  } else if (auto action = stored_action()) {
    (*action)();
  }
}

void run_method(const InstanceService& service, GDBusMethodInvocation* invocation) {
  std::string_view member = g_dbus_method_invocation_get_method_name(invocation);
  Request request;
  if (member == "Toggle") {
    request = Request::Toggle;
  } else if (member == "ShowSettings") {
    request = Request::ShowSettings;
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "No such method");
    return;
  }
  switch (keep_until_served(request)) {
    case Gate::RunNow: run_request(service.show_settings, request); break;
    case Gate::Kept: break;
    case Gate::Full:
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.LimitsExceeded",
                                                 "Fenro is still starting and keeps no more requests");
      return;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

struct PendingCall {
  std::shared_ptr<InstanceService> service;
  GDBusMethodInvocation* invocation;  // owned reference
};

void on_caller_uid(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCall> pending(static_cast<PendingCall*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  bool allowed = false;
  if (reply) {
    guint32 uid = 0;
    g_variant_get(reply, "(u)", &uid);
    g_variant_unref(reply);
    allowed = uid == static_cast<guint32>(::geteuid());
  } else {
    g_error_free(error);
  }
  if (allowed) run_method(*pending->service, pending->invocation);
  else
    g_dbus_method_invocation_return_dbus_error(pending->invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                               "Fenro answers only the user it runs for");
  // return_* took over the invocation's reference.
}

void on_method_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar*,
                    GVariant*, GDBusMethodInvocation* invocation, gpointer user_data) {
  auto* service = static_cast<std::shared_ptr<InstanceService>*>(user_data);
  if (!sender) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                               "Fenro answers only the user it runs for");
    return;
  }
  // A session bus admits only its own user, but one set up otherwise (a TCP
  // address, anonymous logins) would let anybody start a recording: ask the
  // bus who calls before acting.
  auto* pending = new PendingCall{*service, invocation};
  g_dbus_connection_call(connection, kBusDaemon, kBusDaemonPath, kBusDaemon, "GetConnectionUnixUser",
                         g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         on_caller_uid, pending);
}

const GDBusInterfaceVTable kServiceVTable = {on_method_call, nullptr, nullptr, {}};

std::string introspection_document() {
  std::string doc =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      "                      \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
      "<node>\n"
      "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
      "    <method name=\"Get\">\n"
      "      <arg type=\"s\" name=\"interface_name\" direction=\"in\"/>\n"
      "      <arg type=\"s\" name=\"property_name\" direction=\"in\"/>\n"
      "      <arg type=\"v\" name=\"value\" direction=\"out\"/>\n"
      "    </method>\n"
      "    <method name=\"GetAll\">\n"
      "      <arg type=\"s\" name=\"interface_name\" direction=\"in\"/>\n"
      "      <arg type=\"a{sv}\" name=\"properties\" direction=\"out\"/>\n"
      "    </method>\n"
      "    <method name=\"Set\">\n"
      "      <arg type=\"s\" name=\"interface_name\" direction=\"in\"/>\n"
      "      <arg type=\"s\" name=\"property_name\" direction=\"in\"/>\n"
      "      <arg type=\"v\" name=\"value\" direction=\"in\"/>\n"
      "    </method>\n"
      "    <signal name=\"PropertiesChanged\">\n"
      "      <arg type=\"s\" name=\"interface_name\"/>\n"
      "      <arg type=\"a{sv}\" name=\"changed_properties\"/>\n"
      "      <arg type=\"as\" name=\"invalidated_properties\"/>\n"
      "    </signal>\n"
      "  </interface>\n"
      "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
      "    <method name=\"Introspect\">\n"
      "      <arg type=\"s\" name=\"xml_data\" direction=\"out\"/>\n"
      "    </method>\n"
      "  </interface>\n"
      "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
      "    <method name=\"Ping\"/>\n"
      "    <method name=\"GetMachineId\">\n"
      "      <arg type=\"s\" name=\"machine_uuid\" direction=\"out\"/>\n"
      "    </method>\n"
      "  </interface>\n";
  doc += write_introspection(2);
  doc += "</node>\n";
  return doc;
}

// GDBus would write the interface from its table and lose the comments that
// document the methods, so the object answers Introspect itself.
void on_introspect(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                   GDBusMethodInvocation* invocation, gpointer) {
  std::string doc = introspection_document();
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", doc.c_str()));
}

const GDBusInterfaceVTable kIntrospectVTable = {on_introspect, nullptr, nullptr, {}};

void free_service(gpointer data) { delete static_cast<std::shared_ptr<InstanceService>*>(data); }

// Registers one interface; a path that already carries it is no error.
std::optional<std::string> register_interface(GDBusConnection* connection, GDBusInterfaceInfo* info,
                                              const GDBusInterfaceVTable* vtable, gpointer data,
                                              GDestroyNotify free_data) {
  GError* error = nullptr;
  guint id = g_dbus_connection_register_object(connection, kInstanceObjectPath, info, vtable, data, free_data,
                                               &error);
  if (id != 0) return std::nullopt;
  // On failure GDBus does not take the user data.
  if (free_data) free_data(data);
  std::optional<std::string> out;
  if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_EXISTS)) out = dbus::call_error(error).text;
  g_error_free(error);
  return out;
}

// ---------------------------------------------------------------------------
// The bus-name watcher

bool owns_bus_name(GDBusConnection* connection) {
  const gchar* unique = g_dbus_connection_get_unique_name(connection);
  if (!unique) return false;
  auto reply = dbus::call_method(connection, kBusDaemon, kBusDaemonPath, kBusDaemon, "GetNameOwner",
                                 g_variant_new("(s)", kInstanceBusName), -1);
  if (reply.error || !reply.body || !g_variant_is_of_type(reply.body.get(), G_VARIANT_TYPE("(s)"))) return false;
  const gchar* owner = nullptr;
  g_variant_get(reply.body.get(), "(&s)", &owner);
  return owner && std::string_view(owner) == unique;
}

// Takes the name on a new connection and serves the object there.
std::optional<std::string> retake_bus_name() {
  auto taken = request_bus_name();
  if (!taken.connection) return taken.error;
  if (auto action = stored_action()) {
    if (auto error = export_instance_object(taken.connection, *action)) {
      dbus::close_connection(taken.connection);
      return error;
    }
  }
  store_bus_connection(std::move(taken.connection));
  return std::nullopt;
}

[[noreturn]] void watch_bus_name() {
  set_current_thread_name("fenro-bus-watcher");
  bool loss_reported = false;
  for (;;) {
    std::this_thread::sleep_for(kWatchInterval);
    // A bus that was not there at start-up: the shared connection is taken
    // (exit-on-close off) as soon as there is one.
    (void)dbus::hold_shared_session_bus();
    dbus::Connection connection = instance_connection();
    if (connection && owns_bus_name(connection.get())) {
      loss_reported = false;
      continue;
    }
    connection.reset();
    if (auto error = retake_bus_name()) {
      if (!loss_reported) {
        loss_reported = true;
        log::warn(kTarget, "instance: the session bus name is lost and could not be taken again: {}", *error);
      }
    } else {
      loss_reported = false;
      log::warn(kTarget, "instance: the session bus name was lost; Fenro took it again");
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------

namespace {

// A folder only this user can write in: none else can plant a file there.
bool private_folder(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 022) == 0;
}

// The home folder the password database gives this user; none without one.
std::optional<std::string> password_home() {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] != '/')
    return std::nullopt;
  return std::string(found->pw_dir);
}

// The user's private folder in /tmp (not TMPDIR: a variable of the
// environment), as the temporary stand-in folders are made: the first of
// fenro-<uid>, fenro-<uid>-1, ... that is a folder of this user's alone.
std::optional<std::string> private_tmp_folder() {
  const std::string base = fmt::format("/tmp/fenro-{}", static_cast<unsigned>(::geteuid()));
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = attempt == 0 ? base : fmt::format("{}-{}", base, attempt);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) continue;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) == 0)
      return path;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> lock_file_places() {
  // A test rig runs many copies as one user side by side, each its own.
  if (const char* test = std::getenv(kTestLockDirVariable); test && test[0] == '/')
    return {std::string(test) + "/" + kInstanceLockFileName};
  std::vector<std::string> places;
  const std::string runtime = fmt::format("/run/user/{}", static_cast<unsigned>(::geteuid()));
  if (private_folder(runtime)) places.push_back(runtime + "/" + kInstanceLockFileName);
  if (auto home = password_home()) places.push_back(*home + "/.local/share/Fenro/" + kInstanceLockFileName);
  if (auto tmp = private_tmp_folder()) places.push_back(*tmp + "/" + kInstanceLockFileName);
  return places;
}

std::string lock_file_path() {
  auto places = lock_file_places();
  return places.empty() ? std::string() : places.front();
}

namespace {

LockFileResult open_lock_file_at(const std::string& path) {
  LockFileResult out;
  std::string folder = path.substr(0, path.rfind('/'));
  if (auto error = create_dir_all(folder)) {
    out.error = *error;
    return out;
  }
  // No following a link and no blocking on a FIFO: the folder may be one
  // others can write to (XDG_RUNTIME_DIR pointed at /tmp, say), and the
  // lock file's content is overwritten once the lock is ours.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) {
    out.error = os_error_text(errno);
    return out;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    out.error = os_error_text(errno);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.error = fmt::format("{} is not a regular file", path);
    return out;
  }
  if (st.st_uid != ::geteuid()) {
    out.error = fmt::format("{} belongs to another user", path);
    return out;
  }
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  out.fd = std::move(fd);
  return out;
}

}  // namespace

LockFileResult open_lock_file() {
  // The first place that can hold the lock: each start of the user meets
  // the same one, the machine's state being the same.
  LockFileResult first;
  for (const std::string& path : lock_file_places()) {
    LockFileResult out = open_lock_file_at(path);
    if (out.fd) return out;
    if (first.error.empty()) first = std::move(out);
  }
  if (first.error.empty()) first.error = "no folder for the lock file";
  return first;
}

std::optional<std::int32_t> parse_lock_pid(std::string_view text) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const std::int64_t limit = negative ? std::int64_t(1) << 31 : (std::int64_t(1) << 31) - 1;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > limit) return std::nullopt;
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

LockHolder lock_holder() {
  auto file = open_lock_file();
  if (!file.fd) return {};
  if (::flock(file.fd.get(), LOCK_SH | LOCK_NB) == 0) return {};  // nobody holds it exclusively
  auto text = read_small(file.fd.get(), 4096);
  file.fd.reset();
  if (!text) return {};
  auto pid = parse_lock_pid(*text);
  if (!pid || *pid <= 0) return {};
  auto comm = read_small_file(fmt::format("/proc/{}/comm", *pid), 4096);
  if (!comm || trim(*comm) != "fenro") return {};
  return {true, *pid};
}

dbus::Connection instance_connection() {
  auto& slot = connection_slot();
  std::lock_guard lock(slot.mu);
  return slot.connection;
}

void store_bus_connection(dbus::Connection connection) {
  dbus::Connection previous;
  {
    auto& slot = connection_slot();
    std::lock_guard lock(slot.mu);
    previous = std::exchange(slot.connection, std::move(connection));
  }
  // `previous` goes here, outside the lock.
}

bool acquire_instance() { return claim_instance() == InstanceClaim::Instance; }

InstanceClaim claim_instance() {
  std::optional<std::string> lock_error;
  auto file = open_lock_file();
  if (!file.fd) {
    lock_error = file.error;
  } else if (::flock(file.fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) return InstanceClaim::AnotherFenro;  // the bus is not asked
    lock_error = os_error_text(err);
  } else if (auto error = write_pid(file.fd.get())) {
    lock_error = error;  // closing the file below drops the lock
  } else {
    int expected = -1;
    if (g_instance_lock.compare_exchange_strong(expected, file.fd.get())) file.fd.release();
  }
  file.fd.reset();
  if (lock_error) log::warn(kTarget, "instance lock: {}; only the session bus name is checked", *lock_error);

  auto taken = request_bus_name();
  if (taken.connection) {
    // Served at once, so that a second start meanwhile is answered and its
    // request kept, however long this start takes; a failure here is tried
    // again, and logged, when the setup hook serves the object.
    (void)export_instance_object(taken.connection, nullptr);
    store_bus_connection(std::move(taken.connection));
    return InstanceClaim::Instance;
  }
  // With the lock ours, the owner of the name is no Fenro of this user's
  // lock; without a lock file to go by, or when the owner's process says it
  // is one (a Fenro that could not make its lock), it is one.
  if (taken.name_taken)
    return lock_error || name_owner_is_fenro() ? InstanceClaim::AnotherFenro : InstanceClaim::BusNameHeld;
  log::warn(kTarget, "session bus: {}; Fenro's commands are not on the bus", taken.error);
  return InstanceClaim::Instance;
}

BusNameResult request_bus_name() {
  BusNameResult out;
  auto connected = dbus::connect_session_bus(kInstanceBusName);
  if (connected.connection) {
    out.connection = std::move(connected.connection);
  } else if (connected.name_taken) {
    out.name_taken = true;
    out.error = name_taken_text();
  } else {
    out.error = connected.error.text;
  }
  return out;
}

bool bus_name_has_owner(GDBusConnection* connection) {
  auto reply = dbus::call_method(connection, kBusDaemon, kBusDaemonPath, kBusDaemon, "NameHasOwner",
                                 g_variant_new("(s)", kInstanceBusName), -1);
  if (reply.error || !reply.body || !g_variant_is_of_type(reply.body.get(), G_VARIANT_TYPE("(b)"))) return false;
  gboolean owned = FALSE;
  g_variant_get(reply.body.get(), "(b)", &owned);
  return owned;
}

std::optional<std::string> call_instance_method(const std::string& method) {
  auto connected = dbus::connect_session_bus();
  if (!connected.connection) return connected.error.text;
  dbus::Connection connection = std::move(connected.connection);
  const auto start = Clock::now();
  auto elapsed = [&] {
    auto d = Clock::now() - start;
    return d.count() < 0 ? Clock::duration::zero() : d;
  };
  auto finish = [&](std::optional<std::string> result) {
    dbus::close_connection(connection);
    return result;
  };
  for (;;) {
    auto reply = dbus::call_method(connection.get(), kInstanceBusName, kInstanceObjectPath, kInstanceInterface,
                                   method.c_str(), nullptr, kReplyLimitMs);
    if (!reply.error) return finish(std::nullopt);
    const auto& error = *reply.error;
    if (error.timed_out) return finish("no reply in 3 s");
    bool not_there_yet = false;
    for (const char* name : kNotThereYet) not_there_yet = not_there_yet || error.name == name;
    if (!not_there_yet) return finish(error.text);
    if (elapsed() > kGiveUpTime) return finish(error.text);
    if (elapsed() > kGracePeriod && !bus_name_has_owner(connection.get())) {
      auto holder = lock_holder();
      if (!holder.held) return finish(fmt::format("{}; no Fenro holds the lock", error.text));
      log::info(kTarget, "Fenro (pid {}) is without its session bus name for now; waiting for it to take it again",
                holder.pid);
    }
    std::this_thread::sleep_for(kPause);
  }
}

std::optional<std::string> forward_to_running_instance(const std::string& method) {
  auto error = call_instance_method(method);
  if (error) log::warn(kTarget, "the running Fenro did not answer {}: {}", method, *error);
  return error;
}

std::string write_introspection(int indent) {
  static const std::array<std::pair<int, const char*>, 13> kLines = {{
      {0, "<interface name=\"com.torvex.Fenro\">"},
      {2, "<!--"},
      {2, " The Settings window, as a click on the app in the launcher shows it."},
      {2, " -->"},
      {2, "<method name=\"ShowSettings\">"},
      {2, "</method>"},
      {2, "<!--"},
      {2, " Starts or stops a dictation, as a tap of the dictation key: what a desktop shortcut runs where Fenro "
          "cannot"},
      {2, " see the key itself."},
      {2, " -->"},
      {2, "<method name=\"Toggle\">"},
      {2, "</method>"},
      {0, "</interface>"},
  }};
  std::string out;
  for (const auto& [extra, text] : kLines) {
    out.append(static_cast<std::size_t>(std::max(indent, 0) + extra), ' ');
    out += text;
    out += '\n';
  }
  return out;
}

std::optional<std::string> export_instance_object(const dbus::Connection& connection,
                                                  std::function<void()> show_settings) {
  if (!connection) return std::string("no connection");
  GDBusNodeInfo* info = interface_info();
  std::optional<std::string> error;
  // Registered from the runtime thread, so GDBus serves the calls there.
  dbus::run_on_runtime([&] {
    auto* service = new std::shared_ptr<InstanceService>(
        std::make_shared<InstanceService>(InstanceService{std::move(show_settings)}));
    error = register_interface(connection.get(), g_dbus_node_info_lookup_interface(info, kInstanceInterface),
                               &kServiceVTable, service, free_service);
    if (!error)
      error = register_interface(connection.get(), g_dbus_node_info_lookup_interface(info, kIntrospectable),
                                 &kIntrospectVTable, nullptr, nullptr);
  });
  return error;
}

void serve_instance_object(std::function<void()> show_settings) {
  {
    auto& slot = action_slot();
    std::lock_guard lock(slot.mu);
    if (!slot.action) slot.action = show_settings;
  }
  std::thread(watch_bus_name).detach();
  // The requests kept while starting run now, on the thread that serves the
  // calls, so that none that comes meanwhile runs before them.
  dbus::run_on_runtime([&] {
    std::vector<Request> kept;
    {
      auto& gate = start_gate();
      std::lock_guard lock(gate.mu);
      gate.served = true;
      kept.swap(gate.kept);
    }
    for (Request request : kept) run_request(show_settings, request);
  });
  dbus::Connection connection = instance_connection();
  if (!connection) return;  // start-up logged it; the watcher takes the name
  // Already there since the claim, unless that export failed.
  if (auto error = export_instance_object(connection, std::move(show_settings)))
    log::warn(kTarget, "session bus: Fenro's commands are not served: {}", *error);
}

}  // namespace fenro::linux
