// A quit signal in the middle of a paste on a real KDE desktop (KWin, the
// program's clipboard Wayland's own through data control), beside a
// clipboard manager that keeps the last content it read and offers it again
// once the clipboard empties, as Plasma's klipper does: the program's own
// source ends with the process, so whatever the user is to keep must have
// been read by the manager before it ends. The insertion runs for real in a
// child process that ends as the program does on a signal.
#include "app/linux/tests/kwin_desktop.h"

#include <sys/wait.h>

#include <string>
#include <vector>

namespace fenro::linux {
namespace {

using namespace std::chrono_literals;
using fenro::testing::wait_until;
namespace fs = std::filesystem;

bool has_exited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// The portal's log holds a line that begins with `prefix`.
bool portal_logged(const fs::path& log, const std::string& prefix) {
  for (const std::string& l : fenro::testing::read_lines(log))
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

// The user keeps the dictation where the window has not fetched it (logged
// as left for the user), and their own copy where it has. The moments:
// after the dictation took the clipboard and before the keys (the portal's
// consent still to come); after the keys, the window busy (stopped); and
// after the window fetched the text, before the user's copy was put back.
// The manager is a busy one: it reads each new content half a second after
// it appears.
TEST_F(KdeDesktop, AQuitDuringAPasteNeverCostsTheClipboardOrTheDictation) {
  enum class Moment { BeforeTheKeys, WindowBusy, JustFetched };
  struct Case {
    const char* name;
    Moment moment;
    bool keeps_dictation;  // else the user's copy
  } cases[] = {
      {"between taking the clipboard and the keys", Moment::BeforeTheKeys, true},
      {"after the keys, the window busy", Moment::WindowBusy, true},
      {"after the window fetched, before the restore", Moment::JustFetched, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const std::string user = "What the user copied " + std::to_string(n);
    const std::string dictated = "Dictated words " + std::to_string(n);
    const fs::path manager_read = dir_ / ("manager-read-" + std::to_string(n));
    watcher_.stop();
    ASSERT_TRUE(
        watcher_.start({FENRO_CLIPBOARD_WATCHER, dictated, manager_read.string(), "keep", "delay=500"}, true));
    ASSERT_EQ(watcher_.read_line(), "ready");
    ASSERT_NO_FATAL_FAILURE(user_copies("wayland", user));
    // The keys go out only once the manager read the dictation, as a
    // manager that reads at once would have before them; before the keys,
    // they never go out.
    const fs::path portal_log = dir_ / "portal.log";
    fs::remove(portal_log);
    ASSERT_NO_FATAL_FAILURE(start_portal(
        {"start_after=" + (c.moment == Moment::BeforeTheKeys ? (dir_ / "never").string() : manager_read.string())}));
    Entry& target = start_entry("wayland");
    if (c.moment == Moment::WindowBusy) {
      ASSERT_EQ(kill(target.process.pid(), SIGSTOP), 0);
    }

    Child child;
    ASSERT_TRUE(child.start({FENRO_QUIT_SIGNALS_CHILD, "paste-quit", dictated}, true));
    ASSERT_EQ(child.read_line(20s), "ready");
    switch (c.moment) {
      case Moment::BeforeTheKeys:
        // The insertion asks for the keys once the dictation is on the
        // clipboard.
        ASSERT_TRUE(wait_until([&] { return portal_logged(portal_log, "Start"); }, 30s)) << "no keys asked for";
        break;
      case Moment::WindowBusy:
        // Shift+Insert went out, Shift let go: the paste now waits seconds
        // for the stopped window.
        ASSERT_TRUE(wait_until([&] { return portal_logged(portal_log, "Keycode 42 0"); }, 30s)) << "no paste keys";
        break;
      case Moment::JustFetched:
        // The user's copy comes back a second after the window's fetch.
        ASSERT_TRUE(shows(target, dictated));
        ASSERT_TRUE(wait_until([&] { return portal_logged(portal_log, "Keycode 42 0"); }, 30s)) << "Shift held";
        break;
    }
    ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return has_exited(child.pid()); }, 30s)) << "the child did not end";
    std::string logged;  // what the child printed after "ready": its log lines
    EXPECT_EQ(child.wait_all(&logged), 0);

    // The program's source is gone: the manager offers what it read last.
    EXPECT_EQ(watcher_.read_line(20s), "kept") << logged;
    const std::string wanted = c.keeps_dictation ? dictated : user;
    // The manager says so once it asked for the clipboard: the compositor
    // then offers its source to every client, this one too.
    EXPECT_TRUE(wait_until([&] { return clipboard_text() == wanted; }, 10s))
        << "after the quit the clipboard manager serves \"" << clipboard_text().value_or("(nothing)")
        << "\", not \"" << wanted << "\"\n"
        << logged;
    const bool logged_left = logged.find("left on the clipboard for the user") != std::string::npos;
    EXPECT_EQ(logged_left, c.keeps_dictation) << logged;
    EXPECT_NE(logged.find("the clipboard was handed to the clipboard manager"), std::string::npos) << logged;
    if (c.moment == Moment::WindowBusy) {
      // Woken, the window pastes what the manager serves: the dictation.
      ASSERT_EQ(kill(target.process.pid(), SIGCONT), 0);
      EXPECT_TRUE(shows(target, dictated));
    }
    target.process.stop();
  }
}

}  // namespace
}  // namespace fenro::linux
