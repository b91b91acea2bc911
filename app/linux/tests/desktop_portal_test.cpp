// The GlobalShortcuts portal and the host registration against a fake portal
// on a private session bus started by each test; whether the desktop shows
// tray icons, against a fake status-notifier watcher on that bus and a
// system tray on an Xvfb of the test's own.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "app/linux/desktop.h"
#include "app/linux/hotkey.h"
#include "app/linux/key_sources.h"
#include "app/linux/shortcuts.h"
#include "app/linux/tray_host_watch.h"
#include "app/linux/tests/desktop_test_support.h"

namespace fenro::linux {
namespace {

using namespace std::chrono_literals;
using testing::FakeGsettings;
using testing::FakePortal;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::wait_until;

const std::string kOwn(kKeybindingPath);
const std::string kOther = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/";

std::atomic<int> g_hook_calls{0};

class PortalBus : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool hooked = set_state_changed_hook([] { ++g_hook_calls; });
    (void)hooked;
    g_hook_calls = 0;
    LogCapture::get().install();
    LogCapture::get().clear();
    detail::set_bound_trigger(std::nullopt);
    set_current_key_source(KeySource::None);
    detail::reset_sandbox_cache();
    env_.set("GTK_USE_PORTAL", std::nullopt);
    env_.set("APPIMAGE", "/opt/Fenro/fenro");
    env_.set("XDG_CURRENT_DESKTOP", "KDE");
    dir_ = testing::make_temp_dir("fenro-portal-test");
    ASSERT_TRUE(bus_.start(dir_ / "bus"));
    ShortcutDeadlines d;
    d.reply = 3s;
    d.session = 3s;
    d.bind = 3s;
    d.probe = 2s;
    set_shortcut_deadlines(d);
  }
  void TearDown() override {
    portal_.stop();
    bus_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Each start logs to a file of its own.
  void start_portal(std::vector<std::string> args) {
    ASSERT_TRUE(portal_.start(dir_ / ("portal" + std::to_string(++starts_) + ".log"), std::move(args)));
  }
  bool logged(const std::string& line) { return LogCapture::get().contains(line); }
  bool wait_logged(const std::string& line, std::chrono::milliseconds limit = 30s) {
    return wait_until([&] { return logged(line); }, limit);
  }

  ScopedEnv env_;
  std::filesystem::path dir_;
  testing::PrivateBus bus_;
  FakePortal portal_;
  int starts_ = 0;
};

TEST_F(PortalBus, ProbeReadsTheVersion) {
  start_portal({"version=0"});
  EXPECT_TRUE(probe_global_shortcuts(2s));
  EXPECT_TRUE(logged("INFO fenro::linux::shortcuts: GlobalShortcuts portal, version 0"));
  EXPECT_TRUE(portal_.called("Get org.freedesktop.portal.GlobalShortcuts version"));
}

TEST_F(PortalBus, ProbeWithoutPortalOrInterface) {
  EXPECT_FALSE(probe_global_shortcuts(2s));
  EXPECT_TRUE(logged("INFO fenro::linux::shortcuts: no GlobalShortcuts portal: "
                     "org.freedesktop.DBus.Error.ServiceUnknown: "));
  LogCapture::get().clear();
  start_portal({"noshortcuts"});
  EXPECT_FALSE(probe_global_shortcuts(2s));
  EXPECT_TRUE(logged("INFO fenro::linux::shortcuts: no GlobalShortcuts portal: org.freedesktop.DBus.Error."));
}

TEST_F(PortalBus, ProbeGivesUpOnASilentPortal) {
  start_portal({"silent"});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_global_shortcuts(300ms));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 1500ms);
  EXPECT_GE(took, 290ms);
  EXPECT_TRUE(logged("WARN fenro::linux::shortcuts: the desktop portal did not answer"));
}

TEST_F(PortalBus, SilentPortalMeansNoShortcutAndNoGsettings) {
  FakeGsettings gs;
  gs.put(FakeGsettings::list_key(), "['" + kOwn + "']");
  start_portal({"silent"});
  ShortcutDeadlines d = shortcut_deadlines();
  d.probe = 300ms;
  set_shortcut_deadlines(d);
  EXPECT_FALSE(start_desktop_shortcut(Hotkey::F9, Hotkey::F9));
  EXPECT_TRUE(gs.calls().empty());
  EXPECT_EQ(current_key_source(), KeySource::None);
}

TEST_F(PortalBus, BindsTheShortcutAndDeliversItsPresses) {
  FakeGsettings gs;
  gs.put(FakeGsettings::list_key(), "['" + kOther + "', '" + kOwn + "']");
  gs.put(FakeGsettings::binding_key(), "'F9'");
  auto [tx, rx] = make_channel<std::uint8_t>();
  install_hotkey_sender(tx, Activation::OnPress);
  start_portal({"trigger=Press F9"});

  ASSERT_TRUE(start_desktop_shortcut(desktop_shortcut_key(Hotkey::RightAlt), Hotkey::RightAlt));
  EXPECT_EQ(current_key_source(), KeySource::Portal);
  // The portal binds the key now: the GNOME keybinding goes.
  EXPECT_EQ(gs.value(FakeGsettings::list_key()), "['" + kOther + "']");
  EXPECT_EQ(gs.value(FakeGsettings::binding_key()), "''");
  EXPECT_TRUE(logged("INFO fenro::linux::shortcuts: GNOME shortcut removed: the portal binds the key"));

  ASSERT_TRUE(wait_logged("DEBUG fenro::linux::shortcuts: listening for the portal shortcut"));
  EXPECT_EQ(portal_trigger(), "F9");
  EXPECT_EQ(shortcut_label(KeySource::Portal), "F9");
  EXPECT_TRUE(logged("INFO fenro::linux::shortcuts: portal shortcut bound: F9"));
  EXPECT_GE(g_hook_calls.load(), 1);
  bool bound = false;
  for (const auto& c : portal_.calls())
    if (c.find("BindShortcuts session=/org/freedesktop/portal/desktop/session/fake/s1 id=dictate "
               "description=Start and stop dictation preferred_trigger=F9 parent=(empty) handle_token=fenro_") == 0)
      bound = true;
  EXPECT_TRUE(bound);

  // Another id and a body of another shape are skipped; then one tap
  // starts a hands-free dictation and the next one stops it.
  portal_.emit("Activated", "dictate2", 100);
  portal_.emit_raw("Activated");
  portal_.emit("Activated", "dictate", 750);
  portal_.emit("Deactivated", "dictate", 980);
  std::optional<std::uint8_t> byte;
  ASSERT_EQ(rx.recv_for(30s, byte), RecvStatus::Value) << ::testing::PrintToString(LogCapture::get().lines());
  EXPECT_EQ(*byte, static_cast<std::uint8_t>(HotkeyAction::StartLatched));
  portal_.emit("Activated", "dictate", 2000);
  portal_.emit("Deactivated", "dictate", 2100);
  ASSERT_EQ(rx.recv_for(30s, byte), RecvStatus::Value);
  EXPECT_EQ(*byte, static_cast<std::uint8_t>(HotkeyAction::Stop));
  EXPECT_EQ(rx.recv_for(200ms, byte), RecvStatus::Timeout);  // a late byte would only go unseen

  // The bus goes away: the streams end quietly and the source stays.
  portal_.stop();
  bus_.stop();
  // Nothing is to come: a line or a change that a slow machine makes later
  // only goes unseen.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(logged("GlobalShortcuts portal: "));
  EXPECT_EQ(current_key_source(), KeySource::Portal);
}

// A portal with coarse clocks: whole taps whose press and release carry one
// timestamp (0 here) reach the machine press first, so each tap starts or
// stops a hands-free dictation and none is read as a hold.
TEST_F(PortalBus, TapsWithEqualTimestampsKeepTheirOrder) {
  auto [tx, rx] = make_channel<std::uint8_t>();
  install_hotkey_sender(tx, Activation::TapOrHold);
  start_portal({"trigger=F9"});
  ASSERT_TRUE(start_desktop_shortcut(Hotkey::F9, Hotkey::F9));
  ASSERT_TRUE(wait_logged("DEBUG fenro::linux::shortcuts: listening for the portal shortcut"));
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    portal_.emit_tap(0);
    std::optional<std::uint8_t> byte;
    ASSERT_EQ(rx.recv_for(3s, byte), RecvStatus::Value);
    EXPECT_EQ(*byte, static_cast<std::uint8_t>(i % 2 == 0 ? HotkeyAction::StartLatched : HotkeyAction::Stop));
    // Past the hold timer of this tap's press: nothing more comes.
    EXPECT_EQ(rx.recv_for(250ms, byte), RecvStatus::Timeout);
  }
}

TEST_F(PortalBus, RefusedBindingFallsBackToManualOffGnome) {
  auto [tx, rx] = make_channel<std::uint8_t>();
  install_hotkey_sender(tx, Activation::TapOrHold);
  start_portal({"bind=cancel"});
  ASSERT_TRUE(start_desktop_shortcut(Hotkey::F8, Hotkey::F8));
  ASSERT_TRUE(wait_logged("INFO fenro::linux::hotkey: dictation key: Manual, after the portal"));
  EXPECT_TRUE(logged("WARN fenro::linux::shortcuts: GlobalShortcuts portal: BindShortcuts was cancelled"));
  EXPECT_EQ(current_key_source(), KeySource::Manual);
  EXPECT_EQ(portal_trigger(), std::nullopt);
  EXPECT_TRUE(wait_until([] { return g_hook_calls.load() >= 1; }));
}

TEST_F(PortalBus, AnswerWithoutTriggerFallsBackToTheGnomeKeybinding) {
  env_.set("XDG_CURRENT_DESKTOP", "GNOME");
  FakeGsettings gs;
  gs.put(FakeGsettings::list_key(), "@as []");
  auto [tx, rx] = make_channel<std::uint8_t>();
  install_hotkey_sender(tx, Activation::WhileHeld);
  start_portal({"bind=nodictate"});
  ASSERT_TRUE(start_desktop_shortcut(desktop_shortcut_key(Hotkey::RightCtrl), Hotkey::RightCtrl));
  ASSERT_TRUE(wait_logged("INFO fenro::linux::hotkey: dictation key: GnomeShortcut, after the portal"));
  EXPECT_TRUE(logged("INFO fenro::linux::shortcuts: portal shortcut bound: (none)"));
  EXPECT_TRUE(logged("WARN fenro::linux::shortcuts: GlobalShortcuts portal: Portal error: no response"));
  EXPECT_EQ(current_key_source(), KeySource::GnomeShortcut);
  EXPECT_EQ(gs.value(FakeGsettings::binding_key()), "'F9'");
  // A desktop keybinding reports no release: while-held acts as tap-or-hold.
  EXPECT_EQ(activator_snapshot().mode, Activation::TapOrHold);
}

TEST_F(PortalBus, PressAloneAndRefusedSessionCountAsNoTrigger) {
  start_portal({"trigger=Press "});
  ASSERT_TRUE(start_desktop_shortcut(Hotkey::F8, Hotkey::F8));
  ASSERT_TRUE(wait_logged("dictation key: Manual, after the portal"));
  EXPECT_TRUE(logged("portal shortcut bound: (none)"));
  portal_.stop();

  LogCapture::get().clear();
  start_portal({"session=refuse"});
  ASSERT_TRUE(start_desktop_shortcut(Hotkey::F8, Hotkey::F8));
  ASSERT_TRUE(wait_logged("dictation key: Manual, after the portal"));
  EXPECT_TRUE(logged("WARN fenro::linux::shortcuts: GlobalShortcuts portal: CreateSession failed (response 2)"));
}

TEST_F(PortalBus, UnansweredBindingTimesOutOrEndsWithThePortal) {
  ShortcutDeadlines d = shortcut_deadlines();
  d.bind = 300ms;
  set_shortcut_deadlines(d);
  start_portal({"bind=never"});
  ASSERT_TRUE(start_desktop_shortcut(Hotkey::F8, Hotkey::F8));
  ASSERT_TRUE(wait_logged("dictation key: Manual, after the portal"));
  EXPECT_TRUE(logged("WARN fenro::linux::shortcuts: GlobalShortcuts portal: no answer to BindShortcuts within 1 s"));
  portal_.stop();

  LogCapture::get().clear();
  d.bind = 60s;
  set_shortcut_deadlines(d);
  start_portal({"bind=never"});
  ASSERT_TRUE(start_desktop_shortcut(Hotkey::F8, Hotkey::F8));
  ASSERT_TRUE(wait_until([&] { return portal_.called("BindShortcuts"); }));
  portal_.stop();  // the portal leaves the bus while its dialog is open
  ASSERT_TRUE(wait_logged("dictation key: Manual, after the portal"));
  EXPECT_TRUE(logged("WARN fenro::linux::shortcuts: GlobalShortcuts portal: the desktop portal left the session bus"))
      << ::testing::PrintToString(LogCapture::get().lines());
}

TEST_F(PortalBus, RegistrationOutcomes) {
  detail::set_registration_limit(2s);
  register_with_portals();
  EXPECT_TRUE(logged("INFO fenro::linux: portals: not registered as com.torvex.Fenro: "
                     "org.freedesktop.DBus.Error.ServiceUnknown: "));

  LogCapture::get().clear();
  start_portal({});
  register_with_portals();
  EXPECT_TRUE(logged("INFO fenro::linux: portals: registered as com.torvex.Fenro"));
  EXPECT_TRUE(portal_.called("Register com.torvex.Fenro options=0"));
  portal_.stop();

  LogCapture::get().clear();
  start_portal({"register=fail"});
  register_with_portals();
  EXPECT_TRUE(logged("INFO fenro::linux: portals: not registered as com.torvex.Fenro: "
                     "org.freedesktop.portal.Error.Failed: registration refused"));
  portal_.stop();

  LogCapture::get().clear();
  start_portal({"silent"});
  detail::set_registration_limit(300ms);
  auto t0 = std::chrono::steady_clock::now();
  register_with_portals();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_TRUE(logged("INFO fenro::linux: portals: not registered as com.torvex.Fenro: the portal did not answer"));
  detail::set_registration_limit(2s);
}

TEST_F(PortalBus, SandboxedRegistrationMakesNoCall) {
  start_portal({});
  env_.set("GTK_USE_PORTAL", "1");
  detail::reset_sandbox_cache();
  register_with_portals();
  EXPECT_TRUE(logged("INFO fenro::linux: portals: registered as com.torvex.Fenro"));
  EXPECT_FALSE(portal_.called("Register"));
  detail::reset_sandbox_cache();
}

// The panel's side of the indicators: the watcher's name, its object and the
// one property that says whether a host (the panel drawing the icons) is
// registered, served on the bus runtime's thread.
class FakeWatcher {
 public:
  explicit FakeWatcher(bool host) : host_(host) {}
  ~FakeWatcher() { stop(); }
  bool start() {
    auto r = dbus::connect_session_bus("org.kde.StatusNotifierWatcher");
    if (!r.connection) return false;
    connection_ = r.connection;
    dbus::run_on_runtime([this] {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.kde.StatusNotifierWatcher'>"
          "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
          "</interface></node>",
          nullptr);
      static const GDBusInterfaceVTable vtable = {nullptr, &FakeWatcher::property, nullptr, {}};
      id_ = g_dbus_connection_register_object(connection_.get(), "/StatusNotifierWatcher", node->interfaces[0],
                                              &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
    });
    return id_ != 0;
  }
  void stop() {
    if (!connection_) return;
    dbus::run_on_runtime([this] { g_dbus_connection_unregister_object(connection_.get(), id_); });
    dbus::close_connection(connection_);
  }
  std::atomic<bool> host_;
  // A panel registering as the host, or going, as the watcher announces it.
  void set_host(bool host) {
    host_ = host;
    dbus::run_on_runtime([this, host] {
      g_dbus_connection_emit_signal(connection_.get(), nullptr, "/StatusNotifierWatcher",
                                    "org.kde.StatusNotifierWatcher",
                                    host ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered",
                                    nullptr, nullptr);
      g_dbus_connection_flush_sync(connection_.get(), nullptr, nullptr);
    });
  }

 private:
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer data) {
    if (std::string_view(name) != "IsStatusNotifierHostRegistered") return nullptr;
    return g_variant_new_boolean(static_cast<FakeWatcher*>(data)->host_.load());
  }
  dbus::Connection connection_;
  guint id_ = 0;
};

// An X11 system tray: a client that owns the screen's tray selection.
struct SystemTrayOwner {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ~SystemTrayOwner() { xcb_disconnect(c); }
  bool own() {
    if (xcb_connection_has_error(c)) return false;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    const char* name = "_NET_SYSTEM_TRAY_S0";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    if (!atom) return false;
    xcb_set_selection_owner(c, w, atom->atom, XCB_CURRENT_TIME);
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
    const bool owned = owner && owner->owner == w;
    free(owner);
    free(atom);
    return owned;
  }
};

TEST_F(PortalBus, TrayIconsShowWhereAWatcherHasAHostOrAnX11SystemTrayRuns) {
  env_.set("DISPLAY", std::nullopt);
  env_.set("WAYLAND_DISPLAY", std::nullopt);
  env_.set("XDG_SESSION_TYPE", "x11");
  testing::Xvfb x;
  ASSERT_TRUE(x.start());
  // A bare desktop (GNOME without an extension): nothing shows the icon.
  EXPECT_FALSE(tray_host_present());
  {
    FakeWatcher watcher(false);
    ASSERT_TRUE(watcher.start());
    EXPECT_FALSE(tray_host_present()) << "a watcher without a host shows nothing";
    watcher.host_ = true;
    EXPECT_TRUE(tray_host_present());
  }
  EXPECT_FALSE(tray_host_present()) << "the watcher went";
  {
    SystemTrayOwner tray;
    ASSERT_TRUE(tray.own());
    EXPECT_TRUE(tray_host_present());
    // Under Wayland the indicator's fallback icon has no X11 tray to dock into.
    env_.set("XDG_SESSION_TYPE", "wayland");
    EXPECT_FALSE(tray_host_present());
    env_.set("XDG_SESSION_TYPE", "x11");
  }
  // The owner's connection closed: the selection went with it.
  EXPECT_TRUE(wait_until([] { return !tray_host_present(); }, 10s));
}

// The watch of the tray host sees each way a panel that shows tray icons
// comes or goes, at once and without being asked: the watcher's bus name
// taken and released, a host registering with it and going, and an X11
// system tray taking the screen's selection and ending.
TEST_F(PortalBus, TrayHostWatchSeesPanelsComeAndGo) {
  env_.set("DISPLAY", std::nullopt);
  env_.set("WAYLAND_DISPLAY", std::nullopt);
  env_.set("XDG_SESSION_TYPE", "x11");
  testing::Xvfb x;
  ASSERT_TRUE(x.start());
  std::atomic<int> changes{0};
  std::unique_ptr<TrayHostWatch> watch = watch_tray_host([&] { ++changes; });
  ASSERT_TRUE(watch->watches_bus());
  ASSERT_TRUE(watch->watches_x11());
  // After each step: the watch has spoken, and the host reads as it now is.
  auto seen = [&](int before, bool present) {
    return wait_until([&] { return changes.load() > before && tray_host_present() == present; }, 10s);
  };
  EXPECT_FALSE(tray_host_present());
  int before = changes;
  {
    FakeWatcher watcher(false);
    ASSERT_TRUE(watcher.start());
    EXPECT_TRUE(seen(before, false)) << "the watcher came";
    before = changes;
    watcher.set_host(true);
    EXPECT_TRUE(seen(before, true)) << "a host registered";
    before = changes;
    watcher.set_host(false);
    EXPECT_TRUE(seen(before, false)) << "the host went";
    watcher.set_host(true);
    EXPECT_TRUE(seen(before, true)) << "a host registered again";
    before = changes;
  }
  EXPECT_TRUE(seen(before, false)) << "the watcher went with its host";
  before = changes;
  {
    SystemTrayOwner tray;
    ASSERT_TRUE(tray.own());
    EXPECT_TRUE(seen(before, true)) << "an X11 system tray came";
    before = changes;
  }
  EXPECT_TRUE(seen(before, false)) << "the X11 system tray went";
  // Once the watch is gone, nothing more is said.
  watch.reset();
  before = changes;
  SystemTrayOwner again;
  ASSERT_TRUE(again.own());
  EXPECT_EQ(changes.load(), before);
}

// A restart of the session bus ends every connection to it, and with it the
// watch's subscriptions: the watch says the host may have gone, and watches
// the new bus as soon as it answers, a panel there included.
TEST_F(PortalBus, TrayHostWatchFollowsTheSessionBusAcrossARestart) {
  env_.set("DISPLAY", std::nullopt);
  env_.set("XDG_SESSION_TYPE", "wayland");
  std::atomic<int> changes{0};
  std::unique_ptr<TrayHostWatch> watch = watch_tray_host([&] { ++changes; });
  ASSERT_TRUE(watch->watches_bus());
  auto seen = [&](int before, bool present) {
    return wait_until([&] { return changes.load() > before && tray_host_present() == present; }, 10s);
  };
  int before = changes;
  {
    FakeWatcher watcher(true);
    ASSERT_TRUE(watcher.start());
    EXPECT_TRUE(seen(before, true)) << "a panel came";
    before = changes;
    bus_.stop();
    EXPECT_TRUE(seen(before, false)) << "the bus went";
  }
  ASSERT_TRUE(bus_.start(dir_ / "bus-again"));
  EXPECT_TRUE(wait_until([&] { return watch->watches_bus(); }, 10s)) << "the watch never came back to the bus";
  before = changes;
  FakeWatcher watcher(true);
  ASSERT_TRUE(watcher.start());
  EXPECT_TRUE(seen(before, true)) << "a panel came on the new bus";
}

}  // namespace
}  // namespace fenro::linux
