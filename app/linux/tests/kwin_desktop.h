// The fixture of the tests on a real KDE desktop: KWin headless with
// Xwayland, the program's clipboard calls made with its windows' X display
// set (as a Wayland session gives them), native Wayland entries (GTK's, Qt's)
// to paste into, the user's clipboard copied with Ctrl+A, Ctrl+C in a native
// Wayland GTK entry or in one on Xwayland. Keys go in through KWin's
// fake-input protocol; the portal's paste keys too, through a stand-in
// portal that presses them there. What an entry pastes on Ctrl+V is what
// Wayland's clipboard holds for the user.
#pragma once

#include "app/linux/insertion/clipboard.h"
#include "app/linux/insertion/insert.h"

#include "app/linux/tests/insert_test_support.h"
#include "app/linux/tests/kwin_keys.h"
#include "app/linux/tests/kwin_session.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace fenro::linux {

using namespace std::chrono_literals;
using fenro::testing::Child;
using fenro::testing::hex;
using fenro::testing::KwinKeys;
using fenro::testing::wait_until;

namespace fs = std::filesystem;
namespace keys = fenro::testing;

// A text entry, with the keyboard focus once started: GTK's on the display
// its kind names ("wayland" or "x11"), or Qt's on Wayland ("qt").
struct Entry {
  Child process;
  fs::path log;
};

class KdeDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fenro::testing::make_temp_dir("fenro-kwin");
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ASSERT_TRUE(bus_.start(dir_ / "bus"));
    ASSERT_TRUE(kwin_.start(dir_)) << fenro::testing::read_file(dir_ / "kwin.log");
    ASSERT_TRUE(keys_.connect()) << "KWin offers no fake input";
    detail::reset_typing_state_for_tests();
    fenro::testing::LogCapture::get().install();
    fenro::testing::LogCapture::get().clear();
  }

  // The stand-in portal, for the tests that paste.
  void start_portal(std::vector<std::string> args = {}) {
    portal_.stop();
    std::vector<std::string> argv = {FENRO_KWIN_PORTAL, (dir_ / "portal.log").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(portal_.start(argv, true));
    ASSERT_EQ(portal_.read_line(), "ready");
  }
  void TearDown() override {
    // What the program did, with times, for a failure that load alone
    // brings about.
    if (HasFailure())
      std::fprintf(stderr, "the program's log:\n%s", fenro::testing::LogCapture::get().dump().c_str());
    watcher_.stop();
    entries_.clear();
    portal_.stop();
    kwin_.stop();
    bus_.stop();
    detail::reset_typing_state_for_tests();
    std::filesystem::remove_all(dir_);
  }

  Entry& start_entry(const std::string& kind, const std::string& text = "") {
    auto& e = *entries_.emplace_back(std::make_unique<Entry>());
    e.log = dir_ / ("entry" + std::to_string(entries_.size()) + ".log");
    std::vector<std::string> argv = {FENRO_GTK_ENTRY_CLIENT, e.log.string()};
    if (kind == "qt") {
#ifdef FENRO_QT_ENTRY_CLIENT
      argv[0] = FENRO_QT_ENTRY_CLIENT;
#endif
      setenv("QT_QPA_PLATFORM", "wayland", 1);
    } else {
      setenv("GDK_BACKEND", kind.c_str(), 1);
    }
    if (!text.empty()) argv.push_back(text);
    const bool started = e.process.start(argv, true);
    unsetenv("GDK_BACKEND");
    unsetenv("QT_QPA_PLATFORM");
    const std::string& backend = kind;
    EXPECT_TRUE(started);
    auto line = e.process.read_line(30s);
    EXPECT_TRUE(line && line->rfind("ready", 0) == 0) << backend << " entry did not get the focus";
    return e;
  }

  // A terminal that writes every byte it sends its program into a file
  // (the program a raw `cat`), with the keyboard focus once started: xterm on
  // Xwayland ("xterm"), or Konsole natively ("konsole") or on Xwayland
  // ("konsole-x"). Keys pressed before the window had the focus went
  // elsewhere: `z` is pressed until the terminal shows it, and what the
  // terminal wrote then is `written`.
  struct Terminal {
    Child process;
    fs::path bytes;
    std::string written;
  };
  std::unique_ptr<Terminal> start_terminal(const std::string& kind) {
    auto t = std::make_unique<Terminal>();
    t->bytes = dir_ / ("terminal" + std::to_string(++terminals_) + ".bytes");
    const std::string command = "stty raw -echo -iexten; exec cat > '" + t->bytes.string() + "'";
    std::vector<std::string> argv;
    if (kind == "xterm") argv = {"xterm", "-e", "sh", "-c", command};
    else argv = {"env", kind == "konsole" ? "QT_QPA_PLATFORM=wayland" : "QT_QPA_PLATFORM=xcb", "konsole",
                 "--separate", "--nofork", "-e", "sh", "-c", command};
    EXPECT_TRUE(t->process.start(argv, false)) << kind;
    EXPECT_TRUE(wait_until([&] { return fs::exists(t->bytes); }, 30s)) << kind << " did not start its program";
    const bool focused = wait_until(
        [&] {
          if (!keys_.chord({keys::kKeyZ})) return false;
          return wait_until([&] { return !fenro::testing::read_file(t->bytes).empty(); }, 1s);
        },
        30s);
    EXPECT_TRUE(focused) << kind << " did not get the focus";
    t->written = fenro::testing::read_file(t->bytes);
    return t;
  }

  // Waits until the terminal has written `text` after its focus keys; false
  // with what it wrote.
  ::testing::AssertionResult wrote(const Terminal& t, const std::string& text) {
    const std::string want = t.written + text;
    std::string got;
    if (wait_until([&] { return (got = fenro::testing::read_file(t.bytes)) == want; }, 20s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the terminal wrote " << hex(got) << ", not " << hex(want);
  }

  // Waits until the entry shows `text`; false with what it showed last.
  ::testing::AssertionResult shows(const Entry& e, const std::string& text) {
    const std::string want = text.empty() ? "text" : "text " + hex(text);
    std::string last;
    bool ok = wait_until(
        [&] {
          auto lines = fenro::testing::read_lines(e.log);
          last = lines.empty() ? "" : lines.back();
          return last == want;
        },
        20s);
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the entry shows \"" << last << "\", not \"" << want << "\"";
  }

  void paste_keys() { ASSERT_TRUE(keys_.chord({keys::kKeyLeftCtrl, keys::kKeyV})); }

  // The user copies `text` in an entry of its own on `backend`, as users
  // do: select all, copy. The entry pastes it once more to show it was copied.
  void user_copies(const std::string& backend, const std::string& text) {
    Entry& source = start_entry(backend, text);
    ASSERT_TRUE(keys_.chord({keys::kKeyLeftCtrl, keys::kKeyA}));
    ASSERT_TRUE(keys_.chord({keys::kKeyLeftCtrl, keys::kKeyC}));
    ASSERT_TRUE(keys_.chord({keys::kKeyEnd}));
    paste_keys();
    ASSERT_TRUE(shows(source, text + text));
  }

  fs::path dir_;
  fenro::testing::PrivateBus bus_;
  fenro::testing::KwinSession kwin_;
  KwinKeys keys_;
  Child portal_;
  Child watcher_;
  std::vector<std::unique_ptr<Entry>> entries_;
  int terminals_ = 0;
};

}  // namespace fenro::linux
