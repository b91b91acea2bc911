// Watches for a panel that shows tray icons coming or going, so that what
// the program says about its tray icon follows the desktop within moments,
// without asking the desktop again and again.
//
// Two kinds of host are watched, the two tray_host_present (desktop.h) reads:
// - the status-notifier watcher on the session bus: its bus name getting or
//   losing an owner, and the watcher's own signals when a host (the panel
//   that draws the icons) registers or goes; when the bus itself goes (a
//   restart of the session bus), the watch says so and watches the bus on
//   a new connection once one answers (tried each second);
// - outside Wayland, the X11 system tray: the owner of the screen's
//   "_NET_SYSTEM_TRAY_S<n>" selection being set or going (XFixes selection
//   events).
//
// Thread contract: start and the watch's destruction may happen on any
// thread except the "fenro-dbus" runtime thread; `changed` runs on that
// thread (dbus_runtime.h), once for each event seen, and must not wait for
// work on it. It says only that the host may have changed: the caller reads
// tray_host_present again (off the runtime thread).
#pragma once

#include <functional>
#include <memory>

namespace fenro::linux {

class TrayHostWatch {
 public:
  struct State;
  explicit TrayHostWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~TrayHostWatch();
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  // Which of the two kinds are watched (a bus or an X server may be
  // missing: the watch then covers the other).
  bool watches_bus() const;
  bool watches_x11() const;

 private:
  std::shared_ptr<State> state_;
};

// Starts watching; the watch stops when the returned object goes. Never
// null: a watch that could reach neither the bus nor the X server watches
// nothing.
std::unique_ptr<TrayHostWatch> watch_tray_host(std::function<void()> changed);

}  // namespace fenro::linux
