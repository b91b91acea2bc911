// The RemoteDesktop portal session, the typing permission and insertion under
// Wayland, against a fake portal on a private session bus; the permission on
// a desktop whose portal takes another desktop's backend, against the real
// portal and backends on a real sway. The clipboard goes through an Xvfb, as
// through Xwayland.
#include "app/linux/insertion/clipboard.h"
#include "app/linux/insertion/clipboard_manager.h"
#include "app/linux/desktop.h"
#include "app/linux/dbus_runtime.h"
#include "app/linux/insertion/insert.h"
#include "app/linux/insertion/remote_desktop.h"

#include "app/linux/tests/insert_test_support.h"
#include "app/linux/tests/sway_session.h"
#include "app/tests/test_env.h"
#include "app/linux/tests/xfixes_events.h"

#include "app/linux/x11.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fenro::linux {
namespace {

using namespace std::chrono_literals;
using fenro::testing::Child;
using fenro::testing::LogCapture;
using fenro::testing::PrivateBus;
using fenro::testing::Xvfb;

Xvfb* g_server = nullptr;

// The compositor's bridge between X's clipboard and Wayland's, as GNOME's
// is seen from X: the window manager's client, which reads each new owner's
// content the moment XFixes tells of it. Here it first reads the content as
// a Wayland window's paste through the compositor's source of the content
// before does (that source reads the selection anew), then copies it for
// itself: the list of targets, then the content. Each read from a window of
// its own, as the compositor's are.
class FakeBridge {
 public:
  ~FakeBridge() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

  bool start() {
    auto conn = x11_connect();
    if (!conn) return false;
    conn_ = std::move(conn->conn);
    xcb_connection_t* c = conn_.get();
    const std::optional<uint8_t> event = testing::selection_owner_event(c);
    if (!event) return false;
    owner_changed_ = *event;
    root_ = conn->root;
    clipboard_ = intern("CLIPBOARD");
    utf8_ = intern("UTF8_STRING");
    targets_ = intern("TARGETS");
    property_ = intern("FENRO_TEST_BRIDGE");
    // The window manager: the program finds the bridge's client through it.
    const uint32_t check = window();
    const uint32_t wm_check = intern("_NET_SUPPORTING_WM_CHECK");
    for (uint32_t w : {root_, check})
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, wm_check, XCB_ATOM_WINDOW, 32, 1, &check);
    xcb_xfixes_select_selection_input(c, check, clipboard_, XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    if (!x11_sync(c)) return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  // The texts it read, in order.
  std::vector<std::string> reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }

  // Reads the content `n` times more, as for a Wayland window pasting it
  // that often.
  void paste(int n) { pastes_ += n; }

 private:
  uint32_t intern(const char* name) {
    xcb_connection_t* c = conn_.get();
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    const uint32_t atom = r ? r->atom : 0;
    free(r);
    return atom;
  }

  uint32_t window() {
    xcb_connection_t* c = conn_.get();
    const uint32_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    return w;
  }

  // The next event, or none after a short wait for one (or at once when
  // the connection broke: the caller checks).
  xcb_generic_event_t* next_event() {
    xcb_connection_t* c = conn_.get();
    if (xcb_generic_event_t* e = xcb_poll_for_event(c)) return e;
    if (xcb_connection_has_error(c)) return nullptr;
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    poll(&p, 1, 20);
    return nullptr;
  }

  // Converts the clipboard to `target` on a new window and reads the answer.
  void convert(uint32_t target) {
    xcb_connection_t* c = conn_.get();
    const uint32_t w = window();
    xcb_convert_selection(c, w, clipboard_, target, property_, XCB_CURRENT_TIME);
    xcb_flush(c);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done_ && std::chrono::steady_clock::now() < deadline) {
      xcb_generic_event_t* e = next_event();
      if (!e) {
        if (xcb_connection_has_error(c)) return;
        continue;
      }
      auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
      const bool answer = (e->response_type & 0x7F) == XCB_SELECTION_NOTIFY && n->requestor == w;
      if ((e->response_type & 0x7F) == owner_changed_) ++pending_;
      if (answer && n->property != XCB_NONE && target == utf8_) {
        auto* r = xcb_get_property_reply(c, xcb_get_property(c, 1, w, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
                                         nullptr);
        if (r) {
          std::lock_guard lock(mu_);
          reads_.emplace_back(static_cast<const char*>(xcb_get_property_value(r)),
                              size_t(xcb_get_property_value_length(r)));
          free(r);
        }
      }
      free(e);
      if (answer) return;
    }
  }

  void run() {
    xcb_connection_t* c = conn_.get();
    while (!done_) {
      if (pastes_ > 0) {
        --pastes_;
        convert(utf8_);
        continue;
      }
      if (pending_ > 0) {
        --pending_;
        convert(utf8_);
        convert(targets_);
        convert(utf8_);
        continue;
      }
      xcb_generic_event_t* e = next_event();
      if (!e) {
        if (xcb_connection_has_error(c)) return;
        continue;
      }
      if ((e->response_type & 0x7F) == owner_changed_) ++pending_;
      free(e);
    }
  }

  XcbConnectionPtr conn_;
  uint32_t root_ = 0, clipboard_ = 0, utf8_ = 0, targets_ = 0, property_ = 0;
  uint8_t owner_changed_ = 0;
  int pending_ = 0;
  std::mutex mu_;
  std::vector<std::string> reads_;
  std::atomic<int> pastes_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class XServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_server = new Xvfb();
    ASSERT_TRUE(g_server->start()) << "Xvfb did not start";
  }
  void TearDown() override { g_server->stop(); }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new XServerEnvironment());

class Portal : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DISPLAY", g_server->display().c_str(), 1);
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    dir_ = fenro::testing::make_temp_dir("fenro-portal");
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ASSERT_TRUE(bus_.start(dir_ / "bus"));
    detail::reset_typing_state_for_tests();
    set_portal_deadlines({2000ms, 2000ms, 2000ms});
    LogCapture::get().install();
    LogCapture::get().clear();
  }
  void TearDown() override {
    detail::reset_typing_state_for_tests();
    portal_.stop();
    bus_.stop();
    unsetenv("XDG_SESSION_TYPE");
    std::filesystem::remove_all(dir_);
  }

  void start_portal(std::vector<std::string> args) {
    std::vector<std::string> argv = {FENRO_FAKE_PORTAL, (dir_ / "portal.log").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(portal_.start(argv, true));
    auto line = portal_.read_line();
    ASSERT_EQ(line, "ready");
  }

  std::vector<std::string> calls(const std::string& prefix = "") {
    std::vector<std::string> out;
    for (auto& l : fenro::testing::read_lines(dir_ / "portal.log"))
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

  void write_token(const std::string& text) {
    std::filesystem::create_directories(remote_desktop_token_path().parent_path());
    std::ofstream(remote_desktop_token_path(), std::ios::binary) << text;
  }

  bool token_exists() { return std::filesystem::exists(remote_desktop_token_path()); }

  std::filesystem::path dir_;
  PrivateBus bus_;
  Child portal_;
};

TEST_F(Portal, GrantStoresTheRestoreTokenPrivately) {
  start_portal({"start=grant", "token=tok-1"});
  EXPECT_EQ(typing_permission(), TypingPermission::NotAsked);
  ::umask(0);  // the file must be private whatever the umask
  EXPECT_TRUE(ensure_remote_desktop());
  ::umask(022);
  EXPECT_EQ(typing_permission(), TypingPermission::Allowed);
  EXPECT_TRUE(LogCapture::get().contains("INFO fenro::linux::insert: RemoteDesktop portal: keys allowed"));
  EXPECT_EQ(calls(), (std::vector<std::string>{"CreateSession",
                                               "SelectDevices types=1 persist_mode=2 restore_token=(none)",
                                               "Start parent="}));
  EXPECT_EQ(fenro::testing::read_file(remote_desktop_token_path()), "tok-1");
  struct stat st;
  ASSERT_EQ(stat(remote_desktop_token_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(remote_desktop_token_path().string() + ".tmp"));

  // The session is kept: no second request.
  EXPECT_TRUE(ensure_remote_desktop());
  EXPECT_EQ(calls("CreateSession").size(), 1u);
}

TEST_F(Portal, StoredTokenIsOfferedTrimmed) {
  struct Case {
    std::optional<std::string> file;
    std::string offered;
  } cases[] = {
      {std::nullopt, "(none)"},
      {"  tok-2\n", "tok-2"},
      {" \n\t", ""},
      {"bad \xff utf8", "(none)"},
  };
  start_portal({"start=grant"});  // no new token: the file stays as it is
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    detail::reset_typing_state_for_tests();
    std::filesystem::remove(remote_desktop_token_path());
    if (c.file) write_token(*c.file);
    EXPECT_EQ(typing_permission(), c.file ? TypingPermission::Allowed : TypingPermission::NotAsked);
    EXPECT_TRUE(ensure_remote_desktop());
    EXPECT_EQ(calls("SelectDevices").back(), "SelectDevices types=1 persist_mode=2 restore_token=" + c.offered);
    if (c.file) {
      EXPECT_EQ(fenro::testing::read_file(remote_desktop_token_path()), *c.file);
    }
  }
}

// Only the user's own answer (response 1, the dialog cancelled) is a
// refusal: "Not allowed" and the stored permission dropped. A backend that
// ends the request another way (response 2) failed: the desktop cannot
// press keys for Fenro, which the user did not choose, and the token stays.
TEST_F(Portal, TheUsersRefusalDeniesAndAFailedDialogIsUnavailable) {
  struct Case {
    const char* mode;  // the fake portal's Start answer: refuse 1, cancel 2
    TypingPermission permission;
    bool token_kept;
    const char* log;
  } cases[] = {
      {"start=refuse", TypingPermission::Denied, false,
       "WARN fenro::linux::insert: RemoteDesktop portal: Start was cancelled by the user"},
      {"start=cancel", TypingPermission::Unavailable, true,
       "WARN fenro::linux::insert: RemoteDesktop portal: Start failed (response 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    portal_.stop();
    detail::reset_typing_state_for_tests();
    LogCapture::get().clear();
    start_portal({c.mode});
    write_token("old-token");
    EXPECT_FALSE(ensure_remote_desktop());
    EXPECT_EQ(typing_permission(), c.permission);
    EXPECT_EQ(token_exists(), c.token_kept);
    EXPECT_TRUE(LogCapture::get().contains(c.log));

    // Insertion no longer asks the portal: the text stays on the clipboard.
    size_t before = calls().size();
    EXPECT_EQ(insert_text("on the clipboard", false, 0).kind, InsertOutcome::Kind::Copied);
    EXPECT_EQ(insert_text("typed", true, 0).kind, InsertOutcome::Kind::Copied);
    EXPECT_EQ(clipboard_text(), "typed");
    EXPECT_EQ(calls().size(), before);
  }
}

// Before anything asked for the permission, the desktop's portal is looked
// at once: where none serves RemoteDesktop (a desktop without the portal, a
// backend without the interface, a backend that states no keyboard and
// makes no session) the page offers no question that no dialog would ask. A
// portal that serves it, a permission already decided and a stored token are
// left alone. A session is made only where the portal states no keyboard,
// and never started: no dialog.
TEST_F(Portal, APortalWithoutRemoteDesktopMakesTypingUnavailableBeforeItIsAsked) {
  struct Case {
    const char* name;
    std::vector<std::string> portal;  // none: nobody owns the portal's name
    bool started;
    std::optional<TypingPermission> before;
    bool token;
    TypingPermission after;
    size_t sessions;  // CreateSession calls
  } cases[] = {
      {"no portal", {}, false, std::nullopt, false, TypingPermission::Unavailable, 0},
      {"a portal without the interface", {"noiface"}, true, std::nullopt, false, TypingPermission::Unavailable, 0},
      {"a portal with it", {}, true, std::nullopt, false, TypingPermission::NotAsked, 0},
      {"a keyboard stated", {"devices=3", "session=2"}, true, std::nullopt, false, TypingPermission::NotAsked, 0},
      {"no keyboard stated and no session made", {"devices=0", "session=2"}, true, std::nullopt, false,
       TypingPermission::Unavailable, 1},
      {"no keyboard stated and a session made", {"devices=2"}, true, std::nullopt, false, TypingPermission::NotAsked,
       1},
      {"refused before", {}, false, TypingPermission::Denied, false, TypingPermission::Denied, 0},
      {"a stored token", {}, false, std::nullopt, true, TypingPermission::Allowed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    portal_.stop();
    detail::reset_typing_state_for_tests();
    LogCapture::get().clear();
    std::filesystem::remove(remote_desktop_token_path());
    std::filesystem::remove(dir_ / "portal.log");
    if (c.token) write_token("kept");
    if (c.before) set_typing_permission(*c.before);
    if (c.started) start_portal(c.portal);
    const bool changed = refresh_typing_permission();
    EXPECT_EQ(changed, c.after == TypingPermission::Unavailable);
    EXPECT_EQ(typing_permission(), c.after);
    EXPECT_EQ(calls("CreateSession").size(), c.sessions);
    EXPECT_TRUE(calls("SelectDevices").empty() && calls("Start").empty()) << "no dialog is opened";
    if (c.sessions && c.after == TypingPermission::Unavailable) {
      EXPECT_TRUE(LogCapture::get().contains(
          "INFO fenro::linux: no RemoteDesktop portal for this desktop: CreateSession failed (response 2)"));
    }
  }
  // Outside Wayland nothing is asked.
  portal_.stop();
  detail::reset_typing_state_for_tests();
  std::filesystem::remove(remote_desktop_token_path());
  setenv("XDG_SESSION_TYPE", "x11", 1);
  EXPECT_FALSE(refresh_typing_permission());
  setenv("XDG_SESSION_TYPE", "wayland", 1);
  EXPECT_EQ(typing_permission(), TypingPermission::NotAsked);
}

// sway serves no RemoteDesktop of its own. xdg-desktop-portal, finding no
// backend made for sway, takes any installed one that has the interface:
// GNOME's or KDE's, each of which serves RemoteDesktop only beside its own
// compositor. The portal then states no keyboard to hand out and ends each
// CreateSession with response 2: the page must not say that the desktop
// will ask, before the first dictation or after it.
TEST_F(Portal, OnSwayTheBackendOfAnotherDesktopMakesTypingUnavailable) {
  struct Case {
    const char* portal;  // its file in xdg-desktop-portal's folder
    const char* backend;
  } cases[] = {
      {"gnome.portal", "org.freedesktop.impl.portal.desktop.gnome"},
      {"kde.portal", "org.freedesktop.impl.portal.desktop.kde"},
  };
  const std::filesystem::path portals = "/usr/share/xdg-desktop-portal/portals";
  fenro::testing::ScopedEnv env;
  for (const char* name : {"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY", "SWAYSOCK"})
    env.set(name, std::nullopt);
  env.set("XDG_CURRENT_DESKTOP", "sway");
  fenro::testing::SwaySession sway;
  std::string why;
  ASSERT_TRUE(sway.start(dir_, &why)) << why;
  // Real programs on a machine that may be busy: only an answer counts.
  set_portal_deadlines({30000ms, 30000ms, 30000ms});
  auto has_name = [](const char* name) {
    dbus::ConnectResult bus = dbus::connect_session_bus();
    if (!bus.connection) return false;
    dbus::CallResult r = dbus::call_method(bus.connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name), 5000);
    dbus::close_connection(bus.connection);
    gboolean owned = FALSE;
    if (r.body && g_variant_is_of_type(r.body.get(), G_VARIANT_TYPE("(b)"))) g_variant_get(r.body.get(), "(b)", &owned);
    return owned == TRUE;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.portal);
    // The backend's program, as the bus would start it.
    std::string program;
    for (const auto& line :
         fenro::testing::read_lines(std::filesystem::path("/usr/share/dbus-1/services") / (std::string(c.backend) + ".service")))
      if (line.rfind("Exec=", 0) == 0) program = line.substr(5);
    ASSERT_FALSE(program.empty()) << c.backend << " is not installed";
    // That backend alone in the portal's folder: which one of several it
    // falls back to is the order in which it reads the folder.
    const auto folder = dir_ / c.portal;
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(portals / c.portal, folder / c.portal);
    const auto log = dir_ / (std::string(c.portal) + ".log");
    Child backend, portal;
    ASSERT_TRUE(backend.start({"sh", "-c", "exec \"$0\" 2>>\"$1\"", program, log.string()}, false));
    ASSERT_TRUE(fenro::testing::wait_until([&] { return has_name(c.backend); }, 90s))
        << fenro::testing::read_file(log);
    ASSERT_TRUE(portal.start({"sh", "-c", "XDG_DESKTOP_PORTAL_DIR=\"$0\" exec /usr/libexec/xdg-desktop-portal -r 2>>\"$1\"",
                              folder.string(), log.string()},
                             false));
    ASSERT_TRUE(fenro::testing::wait_until([&] { return has_name("org.freedesktop.portal.Desktop"); }, 90s))
        << fenro::testing::read_file(log);

    detail::reset_typing_state_for_tests();
    LogCapture::get().clear();
    EXPECT_TRUE(refresh_typing_permission());
    EXPECT_EQ(std::string(typing_permission_text(typing_permission())), "unavailable") << LogCapture::get().dump();
    EXPECT_TRUE(LogCapture::get().contains(
        "INFO fenro::linux: no RemoteDesktop portal for this desktop: CreateSession failed (response 2)"))
        << LogCapture::get().dump();
    // Were the page asked to ask anyway, the opening fails the same way.
    detail::reset_typing_state_for_tests();
    EXPECT_FALSE(ensure_remote_desktop());
    EXPECT_EQ(typing_permission(), TypingPermission::Unavailable);
    EXPECT_TRUE(LogCapture::get().contains(
        "WARN fenro::linux::insert: RemoteDesktop portal: CreateSession failed (response 2)"));
    portal.stop();
    backend.stop();
    ASSERT_TRUE(fenro::testing::wait_until([&] { return !has_name("org.freedesktop.portal.Desktop"); }, 30s));
  }
}

TEST_F(Portal, MissingPortalOrInterfaceIsUnavailableAndKeepsTheToken) {
  write_token("kept");
  // Nobody owns the portal's name.
  EXPECT_FALSE(ensure_remote_desktop());
  EXPECT_EQ(typing_permission(), TypingPermission::Unavailable);
  EXPECT_TRUE(token_exists());

  detail::reset_typing_state_for_tests();
  start_portal({"noiface"});
  EXPECT_FALSE(ensure_remote_desktop());
  EXPECT_EQ(typing_permission(), TypingPermission::Unavailable);
  EXPECT_EQ(fenro::testing::read_file(remote_desktop_token_path()), "kept");
  EXPECT_TRUE(LogCapture::get().contains("WARN fenro::linux::insert: RemoteDesktop portal: CreateSession"));
}

TEST_F(Portal, UnansweredDialogEndsAtTheDeadlineWithTheTextOnTheClipboard) {
  start_portal({"start=never"});
  set_portal_deadlines({2000ms, 2000ms, 600ms});
  write_token("kept");
  auto t0 = std::chrono::steady_clock::now();
  InsertOutcome o = insert_text("waiting text", false, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(o.kind, InsertOutcome::Kind::Copied);
  EXPECT_EQ(clipboard_text(), "waiting text");
  // No answer is no decision: the stored token still stands, and with it the
  // permission.
  EXPECT_TRUE(token_exists());
  EXPECT_EQ(typing_permission(), TypingPermission::Allowed);
  EXPECT_TRUE(LogCapture::get().contains("WARN fenro::linux::insert: RemoteDesktop portal: no answer to Start within 1 s"));
  // The pending request is withdrawn so that no dialog stays behind.
  ASSERT_TRUE(fenro::testing::wait_until([&] { return !calls("Close").empty(); }));
  EXPECT_NE(calls("Close")[0].find("/org/freedesktop/portal/desktop/request/"), std::string::npos);
  // The lock is free again: a later attempt gets through.
  std::unique_lock lock(remote_desktop_slot().mu, std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());
}

// A user who answers the dialog after its deadline is asked again at the
// next insertion; meanwhile the text waits on the clipboard.
TEST_F(Portal, ALateAnswerIsNoAnswerAndTheNextInsertionAsksAgain) {
  start_portal({"start=late"});
  set_portal_deadlines({2000ms, 2000ms, 600ms});
  EXPECT_EQ(insert_text("first", false, 0).kind, InsertOutcome::Kind::Copied);
  EXPECT_EQ(clipboard_text(), "first");
  EXPECT_EQ(typing_permission(), TypingPermission::NotAsked);
  EXPECT_FALSE(token_exists());
  EXPECT_TRUE(calls("Keycode").empty());

  // The keys go out this time; no application here reads the clipboard, so
  // the text stays on it.
  EXPECT_EQ(insert_text("second", false, 0).kind, InsertOutcome::Kind::Copied);
  EXPECT_EQ(clipboard_text(), "second");
  EXPECT_EQ(calls("Start").size(), 2u);
  EXPECT_EQ(calls("Keycode").size(), 4u);
  EXPECT_EQ(typing_permission(), TypingPermission::Allowed);
  EXPECT_TRUE(LogCapture::get().contains("INFO fenro::linux::insert: RemoteDesktop portal: keys allowed"));
}

TEST_F(Portal, PortalLeavingTheBusEndsTheWaitAtOnce) {
  start_portal({"start=die"});
  set_portal_deadlines({30000ms, 30000ms, 30000ms});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(ensure_remote_desktop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(typing_permission(), TypingPermission::Unavailable);
}

// No X window has the focus: the window is a Wayland one, which cannot be
// named, and may be a terminal, whose Ctrl+V is a control byte for the
// program inside. Shift+Insert pastes everywhere, the clipboard in some
// windows and the primary selection in others: both hold the text.
TEST_F(Portal, PasteIntoAWindowThatCannotBeNamedSendsShiftInsertAndRestoresBothSelections) {
  start_portal({"start=grant"});
  ASSERT_EQ(set_clipboard_text("old"), std::nullopt);
  ASSERT_EQ(set_primary_text("old selection"), std::nullopt);
  // The application the keys went to reads the selection once Shift and
  // Insert arrived (Shift stays down until then); only then does the old
  // content come back.
  std::string fetched, fetched_primary;
  std::thread target([&] {
    if (!fenro::testing::wait_until([&] { return calls("Keycode").size() >= 2; }, 10s)) return;
    fenro::testing::run_reader({"xclip", "-selection", "primary", "-o"}, &fetched_primary);
    fenro::testing::run_reader({"xclip", "-selection", "clipboard", "-o"}, &fetched);
  });
  EXPECT_EQ(insert_text("pasted", false, 0).kind, InsertOutcome::Kind::Inserted);
  target.join();
  EXPECT_EQ(fetched, "pasted");
  EXPECT_EQ(fetched_primary, "pasted");
  EXPECT_EQ(calls("Keycode"),
            (std::vector<std::string>{"Keycode 42 1", "Keycode 110 1", "Keycode 110 0", "Keycode 42 0"}));
  EXPECT_EQ(clipboard_text(), "old");
  EXPECT_EQ(primary_text(), "old selection");
}

// A focused Xwayland window is named by its class, as under X11: a terminal
// gets its own paste key, any other window Ctrl+V. (No window reads the
// text here: it stays for the user, with the keys that paste it.)
TEST_F(Portal, AnXwaylandWindowGetsThePasteKeysOfItsClass) {
  start_portal({"start=grant"});
  struct Case {
    const char* wm_class;
    PasteKeys keys;
    std::vector<std::string> strokes;
  };
  const Case cases[] = {
      {"xterm,XTerm", PasteKeys::ShiftInsert, {"42 1", "110 1", "110 0", "42 0"}},
      {"konsole,konsole", PasteKeys::CtrlShiftV, {"29 1", "42 1", "47 1", "47 0", "42 0", "29 0"}},
      {"Navigator,firefox", PasteKeys::CtrlV, {"29 1", "47 1", "47 0", "29 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wm_class);
    Child window;
    ASSERT_TRUE(window.start({FENRO_X11_TEST_CLIENT, (dir_ / "window.log").string(), c.wm_class}, true));
    auto line = window.read_line();
    ASSERT_TRUE(line && line->rfind("ready", 0) == 0);
    const size_t before = calls("Keycode").size();
    const InsertOutcome out = insert_text("pasted", false, 0);
    EXPECT_EQ(out.kind, InsertOutcome::Kind::Copied);
    EXPECT_EQ(out.keys, c.keys);
    std::vector<std::string> sent = calls("Keycode");
    sent.erase(sent.begin(), sent.begin() + ptrdiff_t(std::min(before, sent.size())));
    std::vector<std::string> want;
    for (const std::string& k : c.strokes) want.push_back("Keycode " + k);
    EXPECT_EQ(sent, want);
    // The user copies and selects elsewhere before the next window: nothing
    // waits on the text left for this one any more (the next test client may
    // get this one's client number and window, and would read as the same
    // window).
    ASSERT_TRUE(fenro::testing::xclip_set("copied elsewhere"));
    ASSERT_TRUE(fenro::testing::xclip_set("selected elsewhere", "primary"));
    ASSERT_TRUE(fenro::testing::wait_until([] { return pending_paste(PasteFetcher{}) == PendingPaste::None; }, 10s))
        << "the paste left for the user still waits after the user copied elsewhere";
  }
  // The stand-in window manager leaves its last window named as active:
  // the other tests have no X window focused.
  EXPECT_EQ(fenro::testing::run({"xprop", "-root", "-remove", "_NET_ACTIVE_WINDOW"}), 0);
}

// A quit in the middle of a paste through X's clipboard (as Xwayland serves
// it where no data control is offered): where the window has fetched the
// dictation, the user's copy is back on the clipboard before the clipboard
// manager takes it over; where it has not, the dictation stays there, and is
// logged as left for the user.
// A second text joins a paste still waiting in a Wayland window (no X window
// has the focus): the window that pastes it through the compositor, ahead of
// the compositor's own copy of the joined text, has fetched it, and the
// user's own copy comes back after it.
TEST_F(Portal, AWaylandWindowReadingAJoinedTextBeforeTheBridgeCopiedItHasFetchedIt) {
  start_portal({"start=grant"});
  FakeBridge bridge;
  ASSERT_TRUE(bridge.start());
  const std::string user = "the user's own copy";
  ASSERT_TRUE(fenro::testing::xclip_set(user));
  EXPECT_EQ(insert_text("first ", false, 0).kind, InsertOutcome::Kind::Copied) << "nobody pastes";
  EXPECT_EQ(insert_text("second", false, 0).kind, InsertOutcome::Kind::Copied);
  EXPECT_TRUE(fenro::testing::wait_until(
      [&] {
        const auto r = bridge.reads();
        return std::count(r.begin(), r.end(), "first second") >= 2;
      },
      10s))
      << "the bridge did not read the joined text";
  EXPECT_TRUE(fenro::testing::wait_until([&] { return fenro::testing::xclip_out() == user; }, 10s))
      << "the clipboard holds \"" << fenro::testing::xclip_out().value_or("(nothing)") << "\"";
}

// A Wayland window pastes through the compositor, which reads X's clipboard
// anew for each paste: a window that read the text twice after the keys
// (its paste key repeated while the desktop held the release back) may hold
// it twice, which is no clean insertion. Once is one.
TEST_F(Portal, AWaylandWindowThatReadTheTextTwiceMayHoldItTwice) {
  start_portal({"start=grant"});
  FakeBridge bridge;
  ASSERT_TRUE(bridge.start());
  const std::string user = "the user's own copy";
  const auto presses = [&] {
    const auto keys = calls("Keycode");
    return std::count_if(keys.begin(), keys.end(), [](const std::string& k) { return k.ends_with(" 1"); });
  };
  for (int pastes : {1, 2}) {
    SCOPED_TRACE(pastes);
    ASSERT_TRUE(fenro::testing::xclip_set(user));
    const auto before = presses();
    std::thread window([&] {
      if (fenro::testing::wait_until([&] { return presses() > before; }, 10s)) bridge.paste(pastes);
    });
    const InsertOutcome out = insert_text("dictated", false, 0);
    window.join();
    EXPECT_EQ(out.kind, pastes == 1 ? InsertOutcome::Kind::Inserted : InsertOutcome::Kind::MayRepeat) << out.error;
    if (pastes > 1) {
      EXPECT_EQ(out.error, kTextMayRepeatText);
    }
    EXPECT_TRUE(fenro::testing::wait_until([&] { return fenro::testing::xclip_out() == user; }, 10s))
        << "the clipboard holds \"" << fenro::testing::xclip_out().value_or("(nothing)") << "\"";
  }
}

TEST_F(Portal, AQuitDuringAPasteThroughXsClipboardNeverCostsTheClipboardOrTheDictation) {
  start_portal({"start=grant"});
  struct Case {
    const char* name;
    bool fetched;
    const char* logged;
  } cases[] = {
      {"after the keys, not fetched", false,
       "INFO fenro::linux::insert: quitting before the window fetched the pasted text; it is left on the clipboard "
       "for the user"},
      {"just after the window fetched", true,
       "INFO fenro::linux::insert: quitting after the window fetched the pasted text; the clipboard is put back"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::get().clear();
    const std::string user = "copied by the user " + std::to_string(++n);
    const std::string dictated = "dictated words " + std::to_string(n);
    ASSERT_EQ(set_clipboard_text(user), std::nullopt);
    const size_t keys_before = calls("Keycode").size();
    std::thread insertion([&] { (void)insert_text(dictated, false, 0); });
    // Shift and Insert pressed and released: the paste now waits for the
    // window's fetch.
    const bool sent = fenro::testing::wait_until([&] { return calls("Keycode").size() >= keys_before + 4; }, 10s);
    std::string fetched;
    if (sent && c.fetched) fenro::testing::run_reader({"xclip", "-selection", "clipboard", "-o"}, &fetched);
    settle_pastes_at_quit(ClipboardKeeper::Manager, kClipboardHandOverLimit);
    const std::optional<std::string> after = clipboard_text();
    insertion.join();
    ASSERT_TRUE(sent) << "no paste keys";
    if (c.fetched) {
      EXPECT_EQ(fetched, dictated);
    }
    EXPECT_EQ(after, c.fetched ? user : dictated);
    EXPECT_TRUE(LogCapture::get().contains(c.logged)) << "no line: " << c.logged;
    // The user copies elsewhere: nothing of this paste waits any more.
    ASSERT_TRUE(fenro::testing::xclip_set("copied elsewhere"));
    ASSERT_TRUE(fenro::testing::wait_until([] { return pending_paste(PasteFetcher{}) == PendingPaste::None; }, 10s));
  }
}

TEST_F(Portal, RefusedPasteKeysDropTheSessionAndAskAgainNextTime) {
  start_portal({"start=grant", "keycode_fail_after=1"});
  ASSERT_EQ(set_clipboard_text("old"), std::nullopt);
  EXPECT_EQ(insert_text("pasted", false, 0).kind, InsertOutcome::Kind::Copied);
  EXPECT_EQ(calls("Keycode"), std::vector<std::string>{"Keycode 42 1"}) << "nothing after the failing key";
  EXPECT_EQ(clipboard_text(), "pasted") << "the saved clipboard is not put back";
  EXPECT_TRUE(LogCapture::get().contains("WARN fenro::linux::insert: RemoteDesktop portal: keys not sent: "));
  EXPECT_EQ(typing_permission(), TypingPermission::NotAsked);
  {
    std::lock_guard lock(remote_desktop_slot().mu);
    EXPECT_FALSE(remote_desktop_slot().session);
  }
  insert_text("again", false, 0);
  EXPECT_EQ(calls("CreateSession").size(), 2u);
}

// Typing sends the keys of the layout that give each character with no
// modifier (the desktop may hand a modifier's state to the window before a
// key sent earlier, and drops a keysym no key gives): a, b, Tab, c and
// Return here. A text with a character that needs more (a capital) is pasted
// whole: a paste's Control right after typed keys could reach the window
// before them.
TEST_F(Portal, TypingSendsPlainKeysAndPastesATextWithACharacterThatNeedsMore) {
  start_portal({"start=grant"});
  ASSERT_EQ(set_clipboard_text("untouched"), std::nullopt);
  EXPECT_EQ(insert_text("ab\tc\n", true, 0).kind, InsertOutcome::Kind::Inserted);
  std::vector<std::string> want;
  for (const char* code : {"30", "48", "15", "46", "28"}) {
    want.push_back(std::string("Keycode ") + code + " 1");
    want.push_back(std::string("Keycode ") + code + " 0");
  }
  EXPECT_EQ(calls("Keycode"), want);

  std::string fetched;
  std::thread target([&] {
    if (fenro::testing::wait_until([&] { return calls("Keycode").size() >= want.size() + 2; }, 10s))
      fenro::testing::run_reader({"xclip", "-selection", "clipboard", "-o"}, &fetched);
  });
  EXPECT_EQ(insert_text("ab\tc\nA1\xE2\x82\xAC", true, 0).kind, InsertOutcome::Kind::Inserted);
  target.join();
  for (const char* chord : {"42 1", "110 1", "110 0", "42 0"}) want.push_back(std::string("Keycode ") + chord);
  EXPECT_EQ(calls("Keycode"), want) << "no key typed before the paste";
  EXPECT_TRUE(calls("Keysym").empty()) << "no keysym the desktop could drop";
  EXPECT_EQ(fetched, "ab\tc\nA1\xE2\x82\xAC");
  EXPECT_EQ(clipboard_text(), "untouched");
}

// A window repeats a key whose release reaches it later than its repeat
// delay after the press. A portal whose process stops between the two passes
// the release on late, whether it stopped before answering the release or
// after passing the press on and before answering it (the release then goes
// out, and is answered, at once after that late answer). The text went in,
// typed or pasted (the window fetched it once), but may be there more than
// once: neither is a clean insertion, nor a failure. The paste puts the
// user's clipboard back as after any paste the window took.
TEST_F(Portal, AKeyThePortalStalledOnIsNoCleanDelivery) {
  FakeBridge bridge;  // the compositor, for a Wayland window's paste
  ASSERT_TRUE(bridge.start());
  const std::string user = "the user's own copy";
  struct Case {
    const char* stall;
    bool typed;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"late_release=30:1500", true, {"Keycode 30 1", "Keycode 30 0", "Keycode 48 1", "Keycode 48 0"}},
      {"late_press_answer=30:1500", true, {"Keycode 30 1", "Keycode 30 0", "Keycode 48 1", "Keycode 48 0"}},
      {"late_release=110:1500", false, {"Keycode 42 1", "Keycode 110 1", "Keycode 110 0", "Keycode 42 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stall);
    portal_.stop();
    detail::reset_typing_state_for_tests();
    std::filesystem::remove(dir_ / "portal.log");
    start_portal({"start=grant", c.stall});
    ASSERT_TRUE(fenro::testing::xclip_set(user));
    // The window reads the text once, on the paste key.
    std::thread window([&] {
      const auto pressed = [&] {
        const auto keys = calls("Keycode");
        return std::find(keys.begin(), keys.end(), "Keycode 110 1") != keys.end();
      };
      if (!c.typed && fenro::testing::wait_until(pressed, 10s)) bridge.paste(1);
    });
    const InsertOutcome out = insert_text(c.typed ? "ab" : "pasted", c.typed, 0);
    window.join();
    EXPECT_EQ(out.kind, InsertOutcome::Kind::MayRepeat) << out.error;
    EXPECT_EQ(out.error, kTextMayRepeatText);
    EXPECT_EQ(calls("Keycode"), c.keys);
    EXPECT_TRUE(fenro::testing::wait_until([&] { return fenro::testing::xclip_out() == user; }, 10s))
        << "the clipboard holds \"" << fenro::testing::xclip_out().value_or("(nothing)") << "\"";
  }
}

TEST_F(Portal, PartlyTypedTextIsNotInsertedTwice) {
  struct Case {
    int fail_after;  // key calls that succeed
    const char* rest;
  } cases[] = {
      {4, "cd"},    // a and b typed, c's press fails
      {3, "cd"},    // b's press went through, its release failed
      {0, "abcd"},  // nothing typed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail_after);
    portal_.stop();
    detail::reset_typing_state_for_tests();
    std::filesystem::remove(dir_ / "portal.log");
    // The paste keys fail too, so the clipboard shows what the paste carried.
    start_portal({"start=grant", "keycode_fail_after=" + std::to_string(c.fail_after)});
    EXPECT_EQ(insert_text("abcd", true, 0).kind, InsertOutcome::Kind::Copied);
    EXPECT_EQ(clipboard_text(), c.rest);
  }
}

TEST_F(Portal, EmptyInputsNeedNoCall) {
  start_portal({"start=grant"});
  ASSERT_TRUE(ensure_remote_desktop());
  std::lock_guard lock(remote_desktop_slot().mu);
  ASSERT_TRUE(remote_desktop_slot().session);
  EXPECT_EQ(send_keycodes(*remote_desktop_slot().session, {}), std::nullopt);
  EXPECT_EQ(type_keysyms(*remote_desktop_slot().session, ""), std::nullopt);
  EXPECT_TRUE(calls("Key").empty());
}

TEST_F(Portal, TokenWriteFailureStillOpensTheSession) {
  start_portal({"start=grant", "token=new"});
  // A file where the Fenro folder belongs: the token cannot be written.
  std::filesystem::create_directories(dir_ / "data");
  std::ofstream(dir_ / "data" / "Fenro") << "not a folder";
  EXPECT_TRUE(ensure_remote_desktop());
  EXPECT_EQ(typing_permission(), TypingPermission::Allowed);
  EXPECT_EQ(fenro::testing::read_file(dir_ / "data" / "Fenro"), "not a folder");
}

// The token's temporary file is the program's own: a named pipe left at its
// path is removed, and the token is stored by the same grant.
TEST_F(Portal, SomethingAtTheTokensTemporaryPathDoesNotStopItsWrite) {
  start_portal({"start=grant", "token=tok-2"});
  const std::string tmp = remote_desktop_token_path().string() + ".tmp";
  std::filesystem::create_directories(remote_desktop_token_path().parent_path());
  ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
  EXPECT_TRUE(ensure_remote_desktop());
  EXPECT_EQ(fenro::testing::read_file(remote_desktop_token_path()), "tok-2");
  struct stat st;
  ASSERT_EQ(::lstat(remote_desktop_token_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp)));
}

}  // namespace
}  // namespace fenro::linux
