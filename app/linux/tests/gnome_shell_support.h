// A real GNOME Shell for the insertion tests: headless, on Wayland with
// Xwayland, its own system and session buses, and the desktop portal with
// GNOME's backend on that session bus. The shell starts IBus as on a user's
// desktop. Keys go in as a remote user's would, through the compositor's own
// RemoteDesktop interface (never through the portal under test).
//
// The test process takes the shell's environment (buses, runtime folder,
// WAYLAND_DISPLAY, Xwayland's DISPLAY and XAUTHORITY), so that the code
// under test talks to this desktop as the program would.
#pragma once

#include "app/linux/tests/insert_test_support.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fenro::testing {

class GnomeShell {
 public:
  GnomeShell() = default;
  GnomeShell(const GnomeShell&) = delete;
  GnomeShell& operator=(const GnomeShell&) = delete;
  ~GnomeShell() { stop(); }

  // Starts everything and waits until the shell, Xwayland, IBus and the
  // portal are on their buses. False with `why` set when something is missing.
  // A shell that comes up without its services (seen
  // on a machine busy with other desktops and X servers: no IBus, then a
  // portal backend that never reaches the bus) is ended and started once
  // more, as a session manager would; a second failure is the answer.
  bool start(std::string* why) {
    if (start_once(why)) return true;
    const std::string first = why ? *why : "";
    stop();
    if (start_once(why)) {
      fprintf(stderr, "the desktop did not come up (%s); started once more\n", first.c_str());
      return true;
    }
    if (why) *why = first + "; once more: " + *why;
    return false;
  }

 private:
  bool start_once(std::string* why) {
    dir_ = make_temp_dir("fenro-gnome");
    const auto run = dir_ / "run";
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    for (const char* d : {"home", "config", "data", "cache"}) std::filesystem::create_directories(dir_ / d);
    setenv("HOME", (dir_ / "home").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XAUTHORITY");
    unsetenv("GDK_BACKEND");

    // The shell aborts without a system bus; nothing needs to be on it.
    if (!start_bus(system_bus_, "system", "DBUS_SYSTEM_BUS_ADDRESS")) return fail(why, "system bus");
    if (!start_bus(session_bus_, "session", "DBUS_SESSION_BUS_ADDRESS")) return fail(why, "session bus");

    // Where the seats of a logind are visible but logind is not on this
    // bus, the shell takes the seat for logind's and fails: it gets an empty
    // /run/systemd of its own, in a mount namespace of its own.
    const std::string log = (dir_ / "shell.log").string();
    const std::string shell = "gnome-shell --headless --wayland --virtual-monitor 1280x800";
    const std::string script =
        std::filesystem::exists("/run/systemd/seats")
            ? "exec unshare -m --propagation private sh -c 'mount -t tmpfs none /run/systemd && exec " + shell +
                  "' 2>" + log
            : "exec " + shell + " 2>" + log;
    shell_pid_ = fork();
    if (shell_pid_ == 0) {
      setpgid(0, 0);  // the shell's helpers (IBus, Xwayland) end with its group
      execlp("sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (shell_pid_ < 0) return fail(why, "fork");
    setpgid(shell_pid_, shell_pid_);

    // Xwayland's display: the shell names it in its log once it listens.
    const bool up = wait_until(
        [&] {
          for (const std::string& l : read_lines(log)) {
            auto at = l.find("Using public X11 display ");
            if (at == std::string::npos) continue;
            auto rest = l.substr(at + 25);
            display_ = rest.substr(0, rest.find(','));
            return true;
          }
          return false;
        },
        std::chrono::seconds(60));
    if (!up) return fail(why, "the shell did not start: " + read_file(log));
    if (!wait_until([&] { return std::filesystem::exists(run / "wayland-0"); }, std::chrono::seconds(30)))
      return fail(why, "no Wayland socket");
    setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    setenv("DISPLAY", display_.c_str(), 1);
    if (!wait_until(
            [&] {
              for (auto& e : std::filesystem::directory_iterator(run))
                if (e.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0) {
                  setenv("XAUTHORITY", e.path().c_str(), 1);
                  return true;
                }
              return false;
            },
            std::chrono::seconds(30)))
      return fail(why, "no Xwayland authority");

    bus_ = g_dbus_connection_new_for_address_sync(
        getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus_) return fail(why, "no connection to the session bus");
    for (const char* name : {"org.gnome.Mutter.RemoteDesktop", "org.gnome.Shell"})
      if (!wait_until([&] { return has_name(name); }, std::chrono::seconds(60)))
        return fail(why, std::string("not on the bus: ") + name);
    // The shell starts IBus once it is up. Where it has not within 45 s (seen
    // once on a machine loaded with browser tests), IBus is started as the
    // shell starts it, in the shell's process group, so that the windows
    // still get their keys through it.
    const auto ibus_up = [&] { return has_name("org.freedesktop.IBus"); };
    if (!wait_until(ibus_up, std::chrono::seconds(45))) {
      if (ibus_daemon() == 0) {
        own_ibus_ = fork();
        if (own_ibus_ == 0) {
          setpgid(0, shell_pid_);
          execlp("ibus-daemon", "ibus-daemon", "--panel", "disable", static_cast<char*>(nullptr));
          _exit(127);
        }
        fprintf(stderr, "the shell started no IBus within 45 s; started as the shell starts it\n");
      }
      if (!wait_until(ibus_up, std::chrono::seconds(60))) {
        const std::string l = read_file(log);
        return fail(why, "not on the bus: org.freedesktop.IBus; the shell's log ends:\n" +
                             l.substr(l.size() > 2000 ? l.size() - 2000 : 0));
      }
    }

    // The portal's dialogs take the test's keys without the input method:
    // through it the shell may hand a modifier's state to them before a key
    // pressed earlier. The windows under test keep it.
    setenv("GTK_IM_MODULE", "gtk-im-context-simple", 1);
    const bool backend = portal_backend_.start({"/usr/libexec/xdg-desktop-portal-gnome"}, false);
    unsetenv("GTK_IM_MODULE");
    if (!backend) return fail(why, "portal backend");
    if (!wait_until([&] { return has_name("org.freedesktop.impl.portal.desktop.gnome"); }, std::chrono::seconds(90)))
      return fail(why, "the portal backend is not on the bus");
    if (!portal_.start({"/usr/libexec/xdg-desktop-portal", "-r"}, false)) return fail(why, "portal");
    if (!wait_until([&] { return has_name("org.freedesktop.portal.Desktop"); }, std::chrono::seconds(90)))
      return fail(why, "the portal is not on the bus");
    return open_keys(why);
  }

 public:
  void stop() {
    if (keys_session_.size() && bus_) call(keys_session_, "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr);
    keys_session_.clear();
    portal_.stop();
    portal_backend_.stop();
    if (shell_pid_ > 0) {
      if (pid_t ibus = ibus_daemon()) kill(ibus, SIGTERM);  // it ends its engines
      kill(-shell_pid_, SIGTERM);
      stop_process(shell_pid_);
      kill(-shell_pid_, SIGKILL);  // what outlived the shell in its group
      shell_pid_ = -1;
    }
    if (own_ibus_ > 0) {
      kill(own_ibus_, SIGKILL);
      waitpid(own_ibus_, nullptr, 0);
      own_ibus_ = -1;
    }
    if (bus_) g_object_unref(bus_);
    bus_ = nullptr;
    session_bus_.stop();
    system_bus_.stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    dir_.clear();
  }

  // One key event through the compositor, by evdev code or by keysym.
  bool key(uint32_t evdev, bool down) {
    return call(keys_session_, "org.gnome.Mutter.RemoteDesktop.Session", "NotifyKeyboardKeycode",
                g_variant_new("(ub)", evdev, down));
  }
  bool tap(uint32_t evdev) { return key(evdev, true) && key(evdev, false); }

  // The shell's own process: the compositor, and the bridge between X's
  // clipboard and Wayland's.
  pid_t shell_process() const { return shell_pid_; }

  // The desktop portal's process, the one the program calls.
  pid_t portal_process() const { return portal_.pid(); }

  // The shell's IBus daemon; 0 when it is not running.
  pid_t ibus_daemon() const {
    if (own_ibus_ > 0) {
      // Ours may have given way to one the shell started after all.
      if (waitpid(own_ibus_, nullptr, WNOHANG) == 0) return own_ibus_;
      own_ibus_ = -1;
    }
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = pid_t(std::stol(name));
      if (read_file(e.path() / "comm") != "ibus-daemon\n") continue;
      // The shell starts it as its own child, in a process group of its own.
      std::istringstream stat(read_file(e.path() / "stat"));
      std::string field;
      for (int i = 0; i < 4 && stat >> field; ++i) {
      }
      if (!field.empty() && field.find_first_not_of("0123456789") == std::string::npos && std::stol(field) == shell_pid_)
        return pid;
    }
    return 0;
  }

  const std::string& display() const { return display_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  static bool fail(std::string* why, const std::string& what) {
    if (why) *why = what;
    return false;
  }

  bool start_bus(Child& daemon, const char* type, const char* variable) {
    const auto folder = dir_ / type;
    std::filesystem::create_directories(folder);
    const auto config = folder / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>"
                          << type << "</type><listen>unix:dir=" << folder.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    if (!daemon.start({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=3"}, false, 3))
      return false;
    auto line = daemon.read_line();
    if (!line || line->empty()) return false;
    setenv(variable, line->c_str(), 1);
    return true;
  }

  bool has_name(const char* name) {
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return false;
    gboolean has = FALSE;
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
    return has;
  }

  bool call(const std::string& path, const char* iface, const char* method, GVariant* args,
            std::string* object = nullptr) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.gnome.Mutter.RemoteDesktop", path.c_str(), iface, method,
                                              args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!r) {
      g_error_free(error);
      return false;
    }
    if (object && g_variant_is_of_type(r, G_VARIANT_TYPE("(o)"))) {
      const char* p = nullptr;
      g_variant_get(r, "(&o)", &p);
      *object = p;
    }
    g_variant_unref(r);
    return true;
  }

  bool open_keys(std::string* why) {
    if (!call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr,
              &keys_session_))
      return fail(why, "no RemoteDesktop session for the test's keys");
    if (!call(keys_session_, "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr))
      return fail(why, "the test's RemoteDesktop session did not start");
    return true;
  }

  std::filesystem::path dir_;
  Child system_bus_, session_bus_, portal_backend_, portal_;
  pid_t shell_pid_ = -1;
  mutable pid_t own_ibus_ = -1;  // IBus started here where the shell started none
  std::string display_;
  GDBusConnection* bus_ = nullptr;
  std::string keys_session_;
};

}  // namespace fenro::testing
