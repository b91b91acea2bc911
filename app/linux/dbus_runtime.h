// The small layer through which the single instance drives GDBus.
//
// Client operations are blocking GDBus calls with their own time limits, made
// on private connections (never GLib's shared session-bus singleton, which
// other libraries use; hold_shared_session_bus turns its exit-on-close off). Served objects
// need a main context that somebody iterates: one thread, "fenro-dbus", runs
// a private GMainContext for the life of the process. It is made on first use
// and never stopped, so nothing that only forwards a request starts it.
//
// Thread contract: every function here may be called from any thread.
// run_on_runtime must not be called from inside a callback that the runtime
// thread is running and that other work on it waits for; it runs the work
// directly when called on the runtime thread itself.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace fenro::linux::dbus {

// A shared reference to a GDBus connection. Copies are shares; the last one
// going drops the library reference (and with it an open connection closes).
using Connection = std::shared_ptr<GDBusConnection>;

// The desktop portal: its bus name, its object, and the interface of the
// request objects its asynchronous methods answer through.
inline constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kPortalRequestIface = "org.freedesktop.portal.Request";

// Wraps a reference the caller owns (a new connection, or one from
// g_object_ref). Null gives an empty Connection.
Connection adopt(GDBusConnection* owned);

// The error of a failed connect or call, as the program logs it.
struct CallError {
  std::string name;  // the D-Bus error name of an error reply; empty otherwise
  std::string text;  // "name: message" (or "name: no details"), else the library's text
  bool timed_out = false;  // the reply did not come within the call's limit
};

// Reads a local GError (it stays owned by the caller).
CallError call_error(const GError* error);

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The outcome of one method call: the reply's body, or the error.
struct CallResult {
  VariantPtr body;                 // may be null for an empty reply
  std::optional<CallError> error;  // set on failure
};

// Sends one method call (no header flags; `parameters`, a tuple, may be
// floating or null) and waits at most `timeout_ms` for its reply (-1: the
// library's default). Error replies come back with their own name and text.
CallResult call_method(GDBusConnection* connection, const char* destination, const char* path,
                       const char* interface, const char* member, GVariant* parameters, int timeout_ms);

// A new private connection to the session bus: authenticated, registered
// with the bus (it has a unique name), exit-on-close off. When `name` is
// given, the connection also asks for that well-known name with
// DO_NOT_QUEUE alone before it is handed back; the bus answering that the
// name exists is reported through `name_taken`.
struct ConnectResult {
  Connection connection;  // set on success
  bool name_taken = false;
  CallError error;        // meaningful when connection is empty and !name_taken
};
ConnectResult connect_session_bus(const char* name = nullptr);

// Holds the process's shared session-bus connection, the one g_bus_get
// hands every library in the process (the tray's indicator among them),
// with its exit-on-close off, for the life of the process. GLib makes that
// connection with exit-on-close on, so a session bus that went away (a
// restart of the bus) would end the program with SIGTERM. Held, the same
// object stays the shared one, and no later g_bus_get makes one with
// exit-on-close on. Call before anything else takes it. None once the
// connection is held (now or by an earlier call); else the error text (no
// bus to reach), and a later call tries again.
std::optional<std::string> hold_shared_session_bus();

// Closes a connection (flushing it) and drops the caller's share.
void close_connection(Connection& connection);

// The private main context of the runtime thread (made on first use).
GMainContext* runtime_context();

// Runs `work` on the runtime thread and waits until it has returned. GDBus
// objects registered inside `work` serve their calls on the runtime thread.
void run_on_runtime(const std::function<void()>& work);

}  // namespace fenro::linux::dbus
