// Real clients to insert into, for tests with an Xvfb and a session bus of
// their own: the test client as window manager, GTK entries and stock
// xterms, each reading its text back; and a listener of the raw key events
// the server delivers, which sees every key sent whoever receives it.
#pragma once

#include "app/linux/tests/insert_test_support.h"
#include "app/linux/x11.h"
#include "app/linux/xcb_reply.h"

#include <gtest/gtest.h>
#include <xcb/xinput.h>

#include <list>

namespace fenro::testing {

using namespace std::chrono_literals;

// An Xvfb for the whole test program, with a home folder of its own (input
// methods keep their files there), and a private session bus when asked for;
// without one, no session bus is reachable at all.
class ServerAndBus : public ::testing::Environment {
 public:
  explicit ServerAndBus(bool bus) : with_bus_(bus) {}
  void SetUp() override {
    dir_ = make_temp_dir("fenro-clients");
    ASSERT_FALSE(dir_.empty());
    for (const char* var : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
      auto d = dir_ / var;
      std::filesystem::create_directories(d);
      setenv(var, d.c_str(), 1);
    }
    for (const char* var : {"XDG_SESSION_TYPE", "WAYLAND_DISPLAY", "IBUS_ADDRESS", "GTK_IM_MODULE", "XMODIFIERS",
                            "XDG_RUNTIME_DIR"})
      unsetenv(var);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
    ASSERT_TRUE(server_.start()) << "Xvfb did not start";
    if (with_bus_) ASSERT_TRUE(bus_.start(dir_ / "bus")) << "dbus-daemon did not start";
    else unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  void TearDown() override {
    bus_.stop();
    server_.stop();
    std::filesystem::remove_all(dir_);
  }

 private:
  bool with_bus_;
  std::filesystem::path dir_;
  Xvfb server_;
  PrivateBus bus_;
};

// The window manager and the clients of one test, ended with it.
class Clients {
 public:
  explicit Clients(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // The test client as window manager: it shows the clients and gives them
  // the focus.
  ::testing::AssertionResult start_window_manager() {
    if (!wm_.start({FENRO_X11_TEST_CLIENT, (dir_ / "wm.log").string()}, true))
      return ::testing::AssertionFailure() << "no window manager";
    auto line = wm_.read_line(20s);
    if (!line || line->rfind("ready", 0) != 0) return ::testing::AssertionFailure() << "no window manager";
    return ::testing::AssertionSuccess();
  }

  // A GTK entry with the focus; false when it did not show.
  bool start_entry(const std::string& name) {
    entry_log_ = dir_ / (name + ".log");
    procs_.emplace_back();
    if (!procs_.back().start({FENRO_GTK_ENTRY_CLIENT, entry_log_.string()}, true)) return false;
    auto line = procs_.back().read_line(20s);
    if (!line || line->rfind("ready ", 0) != 0) return false;
    const uint32_t window = uint32_t(std::stoul(line->substr(6)));
    return wait_until([&] { return linux::active_window() == window; }, 10s);
  }
  // The entry's text now.
  std::string entry() const {
    auto lines = read_lines(entry_log_);
    std::string last = lines.empty() ? "text" : lines.back();
    std::string out;
    for (size_t i = 5; i + 1 < last.size(); i += 2) out.push_back(char(std::stoi(last.substr(i, 2), nullptr, 16)));
    return out;
  }

  // A stock xterm in raw mode writing what it gets to a file.
  bool start_xterm(const std::string& name) {
    const auto ready = dir_ / (name + ".ready");
    xterm_out_ = dir_ / (name + ".out");
    const std::string script = "stty raw -echo; echo $WINDOWID > " + ready.string() + ".tmp && mv " +
                               ready.string() + ".tmp " + ready.string() + "; exec cat > " + xterm_out_.string();
    procs_.emplace_back();
    if (!procs_.back().start({"env", "LC_ALL=C.UTF-8", "xterm", "-e", "sh", "-c", script}, false)) return false;
    if (!wait_until([&] { return std::filesystem::exists(ready); }, 20s)) return false;
    const uint32_t window = uint32_t(std::stoul(read_file(ready)));
    return wait_until([&] { return linux::active_window() == window; }, 10s);
  }
  std::string xterm() const { return read_file(xterm_out_); }

  // Ends the clients started last (the window manager stays).
  void stop_clients() { procs_.clear(); }

 private:
  std::filesystem::path dir_, entry_log_, xterm_out_;
  Child wm_;
  std::list<Child> procs_;
};

// Waits until `read` gives `want`; false (with what it gives) if not.
inline ::testing::AssertionResult becomes(const std::function<std::string()>& read, const std::string& want) {
  if (wait_until([&] { return read() == want; }, 10s)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the window holds \"" << read() << "\", want \"" << want << "\"";
}

// Counts the key presses the server makes, from any device, whichever
// client they go to: XInput 2 raw events reach their listener also while
// another client holds the keyboard.
class RawKeyPresses {
 public:
  RawKeyPresses() {
    auto c = linux::x11_connect();
    EXPECT_TRUE(c);
    if (!c) return;
    conn_ = std::move(*c);
    linux::Reply<xcb_input_xi_query_version_reply_t> v(
        xcb_input_xi_query_version_reply(conn_.get(), xcb_input_xi_query_version(conn_.get(), 2, 2), nullptr));
    EXPECT_TRUE(v && v->major_version >= 2);
    struct {
      xcb_input_event_mask_t head;
      uint32_t mask;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS};
    xcb_input_xi_select_events(conn_.get(), conn_.root, 1, &mask.head);
    EXPECT_TRUE(linux::x11_sync(conn_.get()));
  }
  // The presses made since the last call: every one the server made before
  // this call, since a round trip's answer comes after them.
  int take() {
    (void)linux::x11_sync(conn_.get());
    int n = 0;
    while (linux::Reply<xcb_generic_event_t> e{xcb_poll_for_event(conn_.get())}) {
      if ((e->response_type & 0x7f) == XCB_GE_GENERIC) ++n;
    }
    return n;
  }

 private:
  linux::X11Connection conn_;
};

}  // namespace fenro::testing
