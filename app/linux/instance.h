// One Fenro per user session, and the D-Bus service of the running instance.
//
// Two guards decide who runs: an exclusive flock on the lock file
// com.torvex.Fenro.lock, then the well-known name com.torvex.Fenro on the
// session bus. The winner keeps the locked file open for its whole life and
// the connection that owns the name in a process-wide slot, where it exports
// the object /com/torvex/Fenro (methods Toggle and ShowSettings) at once;
// what is asked before the setup hook serves the object is kept until then,
// and a watcher takes the name back whenever it is lost. A later start hands
// its request to the running instance and ends.
//
// Log target: fenro::linux::instance.
//
// Thread contract: acquire_instance and forward_to_running_instance are meant
// for the main thread during start-up (they block it, within the time limits
// stated below); serve_instance_object for the thread of the setup hook. The
// other functions may be called from any thread. The process-wide slots are
// never freed: the lock lives until the process ends.
#pragma once

#include "app/linux/dbus_runtime.h"
#include "app/store/own_file.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fenro::linux {

inline constexpr const char* kInstanceBusName = "com.torvex.Fenro";
inline constexpr const char* kInstanceObjectPath = "/com/torvex/Fenro";
inline constexpr const char* kInstanceInterface = "com.torvex.Fenro";
inline constexpr const char* kInstanceLockFileName = "com.torvex.Fenro.lock";


// ---------------------------------------------------------------------------
// The lock file

// Where the lock file lives, found from the user alone (never from
// XDG_RUNTIME_DIR, the bus address, HOME or XDG_DATA_HOME, which differ from
// one environment to the next: a start from cron, ssh, su or a stripped
// launcher must meet the same lock as one from the desktop). The places, in
// the order tried: the runtime folder of logind, /run/user/<uid>, when it is
// a folder only this user can write in (one per machine, even with a home
// folder shared between machines); .local/share/Fenro under the home folder
// the password database gives; the user's private folder in /tmp. The
// first that can hold the file is used. A test rig that runs many copies as
// one user names a folder of each copy's own in kTestLockDirVariable, which
// is then the only place.
inline constexpr const char* kTestLockDirVariable = "FENRO_TEST_LOCK_DIR";
std::vector<std::string> lock_file_places();
// The first of them ("" when there is none).
std::string lock_file_path();

// Opens the lock file for reading and writing at the first of
// lock_file_places() where it can be had, creating its folder chain
// (mode 0777 less the umask) and the file (mode 0600) when missing, never
// truncating it. The descriptor is close-on-exec, so children (xdg-open,
// gsettings) never inherit the lock. A symbolic link at the file's path is
// not followed, and anything but a regular file of this user is refused, so
// a file planted in a shared folder cannot be written through.
// Error: the operating system's text ("... (os error N)").
struct LockFileResult {
  UniqueFd fd;
  std::string error;  // set when !fd
};
LockFileResult open_lock_file();

// Whether a running Fenro holds the exclusive lock, and its pid (meaningful
// only when held). Takes no in-process lock; any error answers not held.
struct LockHolder {
  bool held = false;
  std::int32_t pid = 0;
  bool operator==(const LockHolder&) const = default;
};
LockHolder lock_holder();

// The pid text of the lock file: trimmed, an optional sign and digits only,
// within the signed 32-bit range. None for anything else.
std::optional<std::int32_t> parse_lock_pid(std::string_view text);

// ---------------------------------------------------------------------------
// Start-up

// Who runs: Instance, go on (the lock and, when the bus answered, the name
// are this process's now); AnotherFenro, forward and end; BusNameHeld, this
// process holds the lock but another connection owns com.torvex.Fenro (no
// Fenro can run beside it; the caller ends as for AnotherFenro, saying so).
// A lock held by another process answers AnotherFenro without any bus
// traffic. The instance's object is exported on the name's connection at
// once: calls that come before serve_instance_object are answered and kept
// until then. Call once, on the main thread, before the window shell exists.
enum class InstanceClaim { Instance, AnotherFenro, BusNameHeld };
InstanceClaim claim_instance();
// claim_instance() == InstanceClaim::Instance.
bool acquire_instance();

// Asks the running instance to run `method` ("Toggle" or "ShowSettings") and
// waits for its answer (a little over 6 s of retries at most, plus one 3 s
// reply limit). Failures are logged at WARN and returned (the error text):
// the request was then taken by no running copy.
std::optional<std::string> forward_to_running_instance(const std::string& method);

// The connection that owns com.torvex.Fenro (a share of it; empty when none).
dbus::Connection instance_connection();

// Puts the connection into the process-wide slot, releasing the previous one.
void store_bus_connection(dbus::Connection connection);

// ---------------------------------------------------------------------------
// Session-bus client

// A new session-bus connection that owns com.torvex.Fenro, asked for with
// DO_NOT_QUEUE alone. Logs nothing.
struct BusNameResult {
  dbus::Connection connection;  // set on success
  bool name_taken = false;      // another connection owns the name
  std::string error;            // any other failure
};
BusNameResult request_bus_name();

// Calls `method` on the running instance over a connection of its own, with
// the retry rules for an instance that is still starting or is between bus
// names. None on success, else the error text.
std::optional<std::string> call_instance_method(const std::string& method);

// Whether the bus says com.torvex.Fenro has an owner; false on any failure.
bool bus_name_has_owner(GDBusConnection* connection);

// ---------------------------------------------------------------------------
// The instance's D-Bus service

// Starts the service: keeps the action for later retakes, starts the watcher
// (first test 2 s later, then every 2 s, for the life of the process), runs
// the calls kept since the claim (in their order) and exports the object on
// the stored connection where the claim could not, blocking until that is
// done.
// `show_settings` is called on the D-Bus runtime thread for every
// ShowSettings call; it must only post the work and return. Call once, from
// the setup hook.
void serve_instance_object(std::function<void()> show_settings);

// Registers the object at /com/torvex/Fenro on `connection` (a path that
// already carries it is no error). An empty `show_settings` stands for the
// action serve_instance_object keeps. None on success, else the D-Bus
// library's error text.
std::optional<std::string> export_instance_object(const dbus::Connection& connection,
                                                  std::function<void()> show_settings);

// The interface's introspection: thirteen lines, each `indent` blanks deep
// (the inner ones two more) and ending in a newline.
std::string write_introspection(int indent);

}  // namespace fenro::linux
