// A quit signal right after a dictation took the clipboard on a real GNOME
// Shell, whose Wayland clipboard X windows reach through the compositor's
// bridge (no data control: the program's clipboard is X's, on Xwayland). The
// bridge copies each new owner of X's clipboard into Wayland's, and the
// compositor keeps that copy once its X owner is gone; an X selection ends
// with its owner, so a program that ends before the bridge copied its text
// takes the text with it. The insertion runs for real in a child process
// that ends as the program does on a signal.
#include "app/linux/tests/gnome_shell_support.h"
#include "app/linux/tests/insert_test_support.h"
#include "app/linux/tests/xfixes_events.h"
#include "app/linux/x11.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <string>

namespace fenro::linux {
namespace {

using namespace std::chrono_literals;
using fenro::testing::Child;
using fenro::testing::GnomeShell;
using fenro::testing::wait_until;
using testing::ClipboardOwnerWatch;

bool has_exited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}


// The signal comes the moment the dictation is X's clipboard, its keys not
// out yet (the portal's consent still to come): the dictation is on the
// clipboard after the program ended, as Wayland's clipboard keeps it. Once
// with the compositor busy at that moment (stopped for a second, or until
// the program ended if sooner), once as it is.
TEST(QuitGnome, AQuitRightAfterTheDictationTookTheClipboardLeavesItOnWaylandsClipboard) {
  GnomeShell shell;
  std::string why;
  ASSERT_TRUE(shell.start(&why)) << why;
  struct Case {
    const char* name;
    bool busy;
  } cases[] = {{"the compositor busy", true}, {"at once", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dictated = "Dictated words " + std::to_string(++n);
    ASSERT_TRUE(fenro::testing::xclip_set("What the user copied " + std::to_string(n)));
    ClipboardOwnerWatch owners;
    ASSERT_TRUE(owners.start());
    if (c.busy) {
      ASSERT_EQ(kill(shell.shell_process(), SIGSTOP), 0);
    }
    Child child;
    // GNOME offers no data control: without the Wayland display the child
    // finds X's clipboard at once, as the program finds it there once it
    // looked, and never waits for the stopped compositor to say so.
    ASSERT_TRUE(child.start({"env", "-u", "WAYLAND_DISPLAY", FENRO_QUIT_SIGNALS_CHILD, "paste-quit", dictated}, true));
    const bool ready = child.read_line(20s) == "ready";
    const bool taken = ready && owners.next(30s);
    if (taken) {
      EXPECT_EQ(kill(child.pid(), SIGTERM), 0);
    }
    if (c.busy) {
      (void)wait_until([&] { return has_exited(child.pid()); }, 1s);
      kill(shell.shell_process(), SIGCONT);
    }
    ASSERT_TRUE(ready);
    ASSERT_TRUE(taken) << "the dictation never took X's clipboard";
    ASSERT_TRUE(wait_until([&] { return has_exited(child.pid()); }, 30s)) << "the child did not end";
    std::string logged;  // what the child printed after "ready": its log lines
    EXPECT_EQ(child.wait_all(&logged), 0);

    // Read through Xwayland: the compositor serves X's clipboard from
    // Wayland's once its X owner is gone.
    EXPECT_TRUE(wait_until([&] { return fenro::testing::xclip_out() == dictated; }, 10s))
        << "after the quit the clipboard holds \"" << fenro::testing::xclip_out().value_or("(nothing)") << "\"\n"
        << logged;
    EXPECT_NE(logged.find("the compositor copied what Fenro holds on the clipboard"), std::string::npos) << logged;
  }
}

}  // namespace
}  // namespace fenro::linux
