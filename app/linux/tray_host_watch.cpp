#include "app/linux/tray_host_watch.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "app/linux/dbus_runtime.h"
#include "app/linux/desktop_session.h"
#include "app/linux/x11.h"
#include "app/linux/xcb_reply.h"
#include "fenro-core/log.h"

namespace fenro::linux {

namespace {

constexpr const char* kTarget = "fenro::linux";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

}  // namespace

// Lives on the runtime thread's context from start to stop: the signal
// subscriptions and the X connection's source call back there.
struct TrayHostWatch::State {
  std::function<void()> changed;
  dbus::Connection bus;
  guint owner_sub = 0;
  guint watcher_sub = 0;
  guint properties_sub = 0;
  gulong closed_handler = 0;
  GSource* reconnect = nullptr;  // while the bus is away: a new connection, once a second
  bool stopped = false;
  std::optional<X11Connection> x;
  GSource* x_source = nullptr;

  void notify() {
    if (changed) changed();
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        gpointer data) {
    static_cast<State*>(data)->notify();
  }

  // Every XFixes selection event of the tray's selection: an owner set, or
  // the owner's window or client gone. Anything else the server sends is
  // read and dropped. A broken connection ends the X11 half of the watch.
  static gboolean on_x_readable(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<State*>(data);
    xcb_connection_t* c = self->x->get();
    bool seen = false;
    while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
      if (event->response_type != 0) seen = true;
    }
    if (seen) self->notify();
    return xcb_connection_has_error(c) ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
  }

  // The bus went (a restart of the session bus): the subscriptions went
  // with the connection. The host may have changed, and is watched again on
  // a new connection as soon as a bus answers.
  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
    auto* self = static_cast<State*>(data);
    self->unsubscribe_bus();
    self->bus.reset();
    self->notify();
    if (!self->reconnect && !self->stopped) {
      self->reconnect = g_timeout_source_new_seconds(1);
      g_source_set_callback(self->reconnect, &State::on_reconnect, self, nullptr);
      g_source_attach(self->reconnect, dbus::runtime_context());
    }
  }

  static gboolean on_reconnect(gpointer data) {
    auto* self = static_cast<State*>(data);
    dbus::ConnectResult bus = dbus::connect_session_bus();
    if (!bus.connection) return G_SOURCE_CONTINUE;
    self->bus = bus.connection;
    self->subscribe_bus();
    g_source_unref(self->reconnect);
    self->reconnect = nullptr;
    log::info(kTarget, "tray host watch: the session bus is back");
    self->notify();
    return G_SOURCE_REMOVE;
  }

  // Runtime thread.
  void subscribe_bus() {
    GDBusConnection* c = bus.get();
    closed_handler = g_signal_connect(c, "closed", G_CALLBACK(&State::on_closed), this);
    // The watcher coming or going (a panel started or ended).
    owner_sub = g_dbus_connection_signal_subscribe(c, "org.freedesktop.DBus", "org.freedesktop.DBus",
                                                   "NameOwnerChanged", "/org/freedesktop/DBus", kWatcherName,
                                                   G_DBUS_SIGNAL_FLAGS_NONE, &State::on_signal, this, nullptr);
    // A host registering with the watcher or going: the watcher's
    // StatusNotifierHostRegistered and StatusNotifierHostUnregistered.
    watcher_sub = g_dbus_connection_signal_subscribe(c, kWatcherName, kWatcherName, nullptr, kWatcherPath, nullptr,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, &State::on_signal, this, nullptr);
    // Watchers that announce IsStatusNotifierHostRegistered as a property.
    properties_sub = g_dbus_connection_signal_subscribe(
        c, kWatcherName, "org.freedesktop.DBus.Properties", "PropertiesChanged", kWatcherPath, kWatcherName,
        G_DBUS_SIGNAL_FLAGS_NONE, &State::on_signal, this, nullptr);
  }

  void unsubscribe_bus() {
    GDBusConnection* c = bus.get();
    if (closed_handler) g_signal_handler_disconnect(c, closed_handler);
    closed_handler = 0;
    for (guint* sub : {&owner_sub, &watcher_sub, &properties_sub}) {
      if (*sub) g_dbus_connection_signal_unsubscribe(c, *sub);
      *sub = 0;
    }
  }

  // Asks the X server for the tray selection's events. False when it cannot
  // (no XFixes).
  bool select_tray_events() {
    xcb_connection_t* c = x->get();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (!ext || !ext->present) return false;
    Reply<xcb_xfixes_query_version_reply_t> version(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 1, 0), nullptr));
    if (!version) return false;
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(x->screen);
    Reply<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.c_str()), nullptr));
    if (!atom) return false;
    const uint32_t mask = XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE;
    Reply<xcb_generic_error_t> error(
        xcb_request_check(c, xcb_xfixes_select_selection_input_checked(c, x->root, atom->atom, mask)));
    return !error;
  }
};

TrayHostWatch::~TrayHostWatch() {
  if (!state_) return;
  std::shared_ptr<State> s = state_;
  dbus::run_on_runtime([s] {
    s->stopped = true;
    if (s->reconnect) {
      g_source_destroy(s->reconnect);
      g_source_unref(s->reconnect);
      s->reconnect = nullptr;
    }
    if (s->bus) s->unsubscribe_bus();
    if (s->x_source) {
      g_source_destroy(s->x_source);  // nothing when it ended by itself
      g_source_unref(s->x_source);
      s->x_source = nullptr;
    }
    s->changed = nullptr;
  });
  if (s->bus) dbus::close_connection(s->bus);
  s->x.reset();
}

bool TrayHostWatch::watches_bus() const {
  if (!state_) return false;
  bool watching = false;
  dbus::run_on_runtime([&] { watching = state_->owner_sub != 0; });
  return watching;
}
bool TrayHostWatch::watches_x11() const { return state_ && state_->x.has_value(); }

std::unique_ptr<TrayHostWatch> watch_tray_host(std::function<void()> changed) {
  auto s = std::make_shared<TrayHostWatch::State>();
  s->changed = std::move(changed);
  // Under Wayland the indicator's fallback icon has no X11 tray to dock into.
  if (!is_wayland()) {
    s->x = x11_connect();
    if (s->x && !s->select_tray_events()) {
      log::info(kTarget, "tray host watch: the X server reports no tray selection changes");
      s->x.reset();
    }
  }
  dbus::run_on_runtime([s] {
    // Made here, so that the connection tells of its end on this thread.
    dbus::ConnectResult bus = dbus::connect_session_bus();
    if (bus.connection) {
      s->bus = bus.connection;
      s->subscribe_bus();
    } else {
      log::info(kTarget, "tray host watch: no session bus: {}", bus.error.text);
    }
    if (s->x) {
      // The answers read so far hold no event; the first ones may already
      // wait in xcb's queue, which the fd's readiness would not show.
      s->x_source = g_unix_fd_source_new(xcb_get_file_descriptor(s->x->get()), G_IO_IN);
      g_source_set_callback(s->x_source, G_SOURCE_FUNC(&TrayHostWatch::State::on_x_readable), s.get(), nullptr);
      g_source_attach(s->x_source, dbus::runtime_context());
      if (!TrayHostWatch::State::on_x_readable(0, G_IO_IN, s.get())) g_source_destroy(s->x_source);
    }
  });
  return std::make_unique<TrayHostWatch>(std::move(s));
}

}  // namespace fenro::linux
