// Pasting on a real KDE desktop (kwin_desktop.h): a dictation pasted through
// the portal's keys into native Wayland entries, and the user's clipboard
// after it.
#include "app/linux/insertion/focused_process.h"
#include "app/linux/tests/kwin_desktop.h"

#include <thread>

namespace fenro::linux {
namespace {

using namespace std::chrono_literals;
using fenro::testing::wait_until;
namespace fs = std::filesystem;

class KdePaste : public KdeDesktop {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(KdeDesktop::SetUp());
    ASSERT_NO_FATAL_FAILURE(start_portal());
  }
};

// The user's clipboard comes from a native Wayland program or from one on
// Xwayland; either way a native entry (GTK's or Qt's) gets the dictation,
// and pastes the user's clipboard again after it. An entry on Xwayland
// pastes through the compositor's bridge, which reads Wayland's clipboard for
// it while it is active.
struct PasteCase {
  const char* copied_in;  // the user's copy: a GTK entry on "wayland" or "x11"
  const char* target;     // the entry dictated into: GTK's on "wayland" or "x11", or "qt"
};

void PrintTo(const PasteCase& c, std::ostream* os) { *os << c.copied_in << " to " << c.target; }

class PasteIntoEntry : public KdePaste, public ::testing::WithParamInterface<PasteCase> {};

TEST_P(PasteIntoEntry, GetsTheTextAndTheUserKeepsTheClipboard) {
#ifndef FENRO_QT_ENTRY_CLIENT
  if (std::string(GetParam().target) == "qt") GTEST_SKIP() << "built without Qt's development files";
#endif
  ASSERT_NO_FATAL_FAILURE(user_copies(GetParam().copied_in, "kept copy"));
  Entry& target = start_entry(GetParam().target);
  // Wayland's clipboard holds the user's copy before the dictation.
  paste_keys();
  ASSERT_TRUE(shows(target, "kept copy"));

  InsertOutcome outcome = insert_text("Grüße, 1 2", false, 0);
  EXPECT_EQ(outcome.kind, InsertOutcome::Kind::Inserted) << outcome.error;
  EXPECT_TRUE(shows(target, "kept copyGrüße, 1 2"));
  paste_keys();
  EXPECT_TRUE(shows(target, "kept copyGrüße, 1 2kept copy"));
}

INSTANTIATE_TEST_SUITE_P(Kde, PasteIntoEntry,
                         ::testing::Values(PasteCase{"wayland", "wayland"}, PasteCase{"x11", "wayland"},
                                           PasteCase{"wayland", "qt"}, PasteCase{"x11", "qt"},
                                           PasteCase{"wayland", "x11"}),
                         [](const ::testing::TestParamInfo<PasteCase>& info) {
                           return std::string("CopiedIn") + (std::string(info.param.copied_in) == "x11" ? "X" : "Wayland") +
                                  "PastedIn" +
                                  (std::string(info.param.target) == "qt"    ? "Qt"
                                   : std::string(info.param.target) == "x11" ? "XGtk"
                                                                             : "Gtk");
                         });

// A window that does not fetch the text in time (stopped here) gets no
// claim of a delivery: the text stays for the user to paste, and once the
// window pastes after all, the user's clipboard comes back, and the primary
// selection its paste key may read as well.
TEST_F(KdePaste, WindowThatPastesLateGetsTheTextAndTheClipboardComesBack) {
  ASSERT_NO_FATAL_FAILURE(user_copies("wayland", "kept copy"));
  const std::optional<std::string> primary = primary_text();
  ASSERT_TRUE(primary) << "no primary selection to keep";
  Entry& target = start_entry("wayland");
  ASSERT_EQ(kill(target.process.pid(), SIGSTOP), 0);
  InsertOutcome outcome = insert_text("late words", false, 0);
  EXPECT_EQ(primary_text(), "late words");
  kill(target.process.pid(), SIGCONT);
  EXPECT_EQ(outcome.kind, InsertOutcome::Kind::Copied);
  EXPECT_TRUE(shows(target, "late words"));
  // The restore follows the window's read: wait for what a paste shows.
  EXPECT_TRUE(wait_until([&] { return clipboard_text() == "kept copy"; }, 10s)) << clipboard_text().value_or("");
  EXPECT_TRUE(wait_until([&] { return primary_text() == primary; }, 10s)) << primary_text().value_or("(none)");
  paste_keys();
  EXPECT_TRUE(shows(target, "late wordskept copy"));
}

// A clipboard manager reads every new content by itself, the pasted text
// too, before the paste keys and after them: none of its reads is the
// window's paste, nor brings the user's clipboard back before the window
// has pasted. (The portal's consent is given once the manager has read the
// text, so that its first read comes before the keys, as a manager's does.)
TEST_F(KdePaste, AClipboardManagersReadsAreNotThePaste) {
  ASSERT_NO_FATAL_FAILURE(user_copies("wayland", "kept copy"));
  Entry& target = start_entry("wayland");
  const fs::path read_mark = dir_ / "manager-read";
  ASSERT_NO_FATAL_FAILURE(start_portal({"start_after=" + read_mark.string()}));
  ASSERT_TRUE(watcher_.start({FENRO_CLIPBOARD_WATCHER, "stuck words", read_mark.string()}, true));
  ASSERT_EQ(watcher_.read_line(), "ready");
  ASSERT_EQ(kill(target.process.pid(), SIGSTOP), 0);
  InsertOutcome outcome = insert_text("stuck words", false, 0);
  EXPECT_TRUE(fs::exists(read_mark));
  EXPECT_EQ(clipboard_text(), "stuck words");
  kill(target.process.pid(), SIGCONT);
  EXPECT_EQ(outcome.kind, InsertOutcome::Kind::Copied);
  EXPECT_TRUE(shows(target, "stuck words"));
  EXPECT_TRUE(wait_until([&] { return clipboard_text() == "kept copy"; }, 10s)) << clipboard_text().value_or("");
  paste_keys();
  EXPECT_TRUE(shows(target, "stuck wordskept copy"));
}

// The same manager as it runs on a desktop, unhindered: its first read of a
// pasted text may come after the keys, but it also reads at once the user's
// clipboard put back after the paste, which no window asked for, and from
// then on its reads are not taken for a window's.
TEST_F(KdePaste, AClipboardManagerIsKnownByTheClipboardPutBack) {
  ASSERT_NO_FATAL_FAILURE(user_copies("wayland", "kept copy"));
  const fs::path read_mark = dir_ / "manager-read";
  ASSERT_TRUE(watcher_.start({FENRO_CLIPBOARD_WATCHER, "kept copy", read_mark.string()}, true));
  ASSERT_EQ(watcher_.read_line(), "ready");
  ASSERT_TRUE(wait_until([&] { return fs::exists(read_mark); }, 10s));
  fs::remove(read_mark);
  Entry& first = start_entry("wayland");
  (void)insert_text("first words", false, 0);
  ASSERT_TRUE(shows(first, "first words"));
  // The manager read the clipboard put back.
  ASSERT_TRUE(wait_until([&] { return fs::exists(read_mark); }, 10s));
  Entry& second = start_entry("wayland");
  ASSERT_EQ(kill(second.process.pid(), SIGSTOP), 0);
  InsertOutcome outcome = insert_text("stuck words", false, 0);
  kill(second.process.pid(), SIGCONT);
  EXPECT_EQ(outcome.kind, InsertOutcome::Kind::Copied);
  EXPECT_TRUE(shows(second, "stuck words"));
  EXPECT_TRUE(wait_until([&] { return clipboard_text() == "kept copy"; }, 10s)) << clipboard_text().value_or("");
}

// A program started just now has seen no read of the manager yet, and a
// busy manager's first read of a pasted text may come after the keys, while
// the window is busy too: that read is not the window's paste, whichever
// comes first. KWin names the window's process, and only that process's read
// is its paste: the text stays on the clipboard until the window pastes it,
// and the user's copy comes back after that.
TEST_F(KdePaste, AManagersFirstReadAfterTheKeysIsNotTheWindowsPaste) {
  ASSERT_NO_FATAL_FAILURE(user_copies("wayland", "kept copy"));
  const fs::path read_mark = dir_ / "manager-read";
  ASSERT_TRUE(watcher_.start({FENRO_CLIPBOARD_WATCHER, "stuck words", read_mark.string()}, true));
  ASSERT_EQ(watcher_.read_line(), "ready");
  Entry& target = start_entry("wayland");
  ASSERT_EQ(kill(target.process.pid(), SIGSTOP), 0);
  ASSERT_EQ(kill(watcher_.pid(), SIGSTOP), 0);
  const fs::path portal_log = dir_ / "portal.log";
  const auto keys_logged = [&] {
    const auto lines = fenro::testing::read_lines(portal_log);
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Keycode"); });
  };
  const auto keys_before = keys_logged();
  // The manager goes on once the paste key went down and up.
  std::thread manager([&] {
    (void)wait_until([&] { return keys_logged() >= keys_before + 3; }, 20s);
    kill(watcher_.pid(), SIGCONT);
  });
  const InsertOutcome outcome = insert_text("stuck words", false, 0);
  manager.join();
  EXPECT_EQ(outcome.kind, InsertOutcome::Kind::Copied) << outcome.error;
  // However late the manager's read came, it brought nothing back.
  EXPECT_TRUE(wait_until([&] { return fs::exists(read_mark); }, 20s)) << "the manager never read the text";
  EXPECT_EQ(clipboard_text(), "stuck words");
  kill(target.process.pid(), SIGCONT);
  EXPECT_TRUE(shows(target, "stuck words"));
  EXPECT_TRUE(wait_until([&] { return clipboard_text() == "kept copy"; }, 10s)) << clipboard_text().value_or("");
}

// KWin tells the program, from the first paste on, the process of each
// window it activates; no other program on the bus can tell it another.
TEST_F(KdePaste, OnlyKWinNamesTheFocusedWindowsProcess) {
  Entry& first = start_entry("wayland");
  EXPECT_EQ(insert_text("first", false, 0).kind, InsertOutcome::Kind::Inserted);
  EXPECT_EQ(focused_process(std::chrono::steady_clock::now() + 10s), first.process.pid());
  // Every connection on the bus is told of another process by a stranger.
  std::string names;
  ASSERT_EQ(fenro::testing::run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                 "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"},
                                &names),
            0);
  int refused = 0;
  for (size_t at = names.find("':"); at != std::string::npos; at = names.find("':", at + 1)) {
    const std::string name = names.substr(at + 1, names.find('\'', at + 1) - at - 1);
    std::string answer;
    if (fenro::testing::run({"sh", "-c",
                             "exec gdbus call --session --timeout 5 --dest \"$0\" --object-path "
                             "/com/torvex/Fenro/FocusedWindow --method com.torvex.Fenro.FocusedWindow.Focused 4242 2>&1",
                             name},
                            &answer) != 0 &&
        answer.find("AccessDenied") != std::string::npos)
      ++refused;
  }
  EXPECT_EQ(refused, 1) << "the program's connection did not refuse the stranger";
  EXPECT_EQ(focused_process(std::chrono::steady_clock::now()), first.process.pid());
  Entry& second = start_entry("wayland");
  EXPECT_TRUE(wait_until([&] { return focused_process(std::chrono::steady_clock::now()) == second.process.pid(); },
                         10s));
}

// A KWin started anew (after a crash, say) holds none of the program's
// script, and what the one before told no longer holds: the program follows
// the new one from its next paste on.
TEST_F(KdePaste, AKWinStartedAnewIsFollowedAnew) {
  Entry& first = start_entry("wayland");
  EXPECT_EQ(insert_text("first", false, 0).kind, InsertOutcome::Kind::Inserted);
  EXPECT_EQ(focused_process(std::chrono::steady_clock::now() + 10s), first.process.pid());
  entries_.clear();
  portal_.stop();
  kwin_.stop();
  EXPECT_TRUE(wait_until([] { return focused_process(std::chrono::steady_clock::now()) == 0; }, 10s));
  ASSERT_TRUE(kwin_.start(dir_ / "again")) << fenro::testing::read_file(dir_ / "again" / "kwin.log");
  ASSERT_NO_FATAL_FAILURE(start_portal());
  Entry& second = start_entry("wayland");
  const InsertOutcome out = insert_text("second", false, 0);
  EXPECT_EQ(out.kind, InsertOutcome::Kind::Inserted) << out.error;
  EXPECT_TRUE(shows(second, "second"));
  EXPECT_EQ(focused_process(std::chrono::steady_clock::now() + 10s), second.process.pid());
}

// A terminal keeps Ctrl+V for the program inside: the paste must use the
// terminal's own key (Shift+Insert where the window cannot be known, the
// text on the primary selection too), so that the program reads exactly the
// text, capitals and punctuation included, in paste and in type mode alike;
// the user's clipboard and primary selection come back afterwards. Where no
// key can be sent, the key the result names pastes the text. The next
// dictation into an entry is inserted as usual.
TEST_F(KdePaste, TerminalsGetTheTextWithTheirOwnPasteKey) {
  ASSERT_NO_FATAL_FAILURE(user_copies("wayland", "kept copy"));
  // Selecting the copy in the entry made it the primary selection as well.
  const std::optional<std::string> primary = primary_text();
  ASSERT_TRUE(primary) << "no primary selection to keep";
  const std::string text = "Hello, World: 1+1=2? Yes!";
  struct Case {
    const char* terminal;
    bool typed;
  };
  for (const Case& c : {Case{"xterm", false}, Case{"xterm", true}, Case{"konsole", false}, Case{"konsole", true},
                        Case{"konsole-x", false}}) {
    SCOPED_TRACE(std::string(c.terminal) + (c.typed ? " typed" : " pasted"));
    auto terminal = start_terminal(c.terminal);
    const InsertOutcome outcome = insert_text(text, c.typed, 0);
    EXPECT_EQ(outcome.kind, InsertOutcome::Kind::Inserted) << outcome.error;
    EXPECT_TRUE(wrote(*terminal, text));
    EXPECT_TRUE(wait_until([&] { return clipboard_text() == "kept copy"; }, 10s)) << clipboard_text().value_or("");
    EXPECT_TRUE(wait_until([&] { return primary_text() == primary; }, 10s)) << primary_text().value_or("(none)");
  }

  // No keys allowed: the text is left for the user, who presses the keys
  // the result names.
  ASSERT_NO_FATAL_FAILURE(start_portal({"start=refuse"}));
  detail::reset_typing_state_for_tests();
  for (const char* kind : {"xterm", "konsole"}) {
    SCOPED_TRACE(kind);
    auto terminal = start_terminal(kind);
    const InsertOutcome outcome = insert_text(text, false, 0);
    ASSERT_EQ(outcome.kind, InsertOutcome::Kind::Copied) << outcome.error;
    EXPECT_NE(outcome.keys, PasteKeys::CtrlV);
    switch (outcome.keys) {
      case PasteKeys::CtrlV: ASSERT_TRUE(keys_.chord({keys::kKeyLeftCtrl, keys::kKeyV})); break;
      case PasteKeys::CtrlShiftV:
        ASSERT_TRUE(keys_.chord({keys::kKeyLeftCtrl, keys::kKeyLeftShift, keys::kKeyV}));
        break;
      case PasteKeys::ShiftInsert: ASSERT_TRUE(keys_.chord({keys::kKeyLeftShift, keys::kKeyInsert})); break;
    }
    EXPECT_TRUE(wrote(*terminal, text));
  }

  ASSERT_NO_FATAL_FAILURE(start_portal());
  detail::reset_typing_state_for_tests();
  Entry& entry = start_entry("wayland");
  EXPECT_EQ(insert_text("next words", false, 0).kind, InsertOutcome::Kind::Inserted);
  EXPECT_TRUE(shows(entry, "next words"));
}

// A second dictation into a window whose first paste still waits (the
// window stopped, its paste key queued): keys sent now would follow the
// queued ones and paste the second text twice, the first never; and a
// clipboard changed while the window reads the first text, however soon
// after its read began, makes a toolkit drop that read and paste the new
// clipboard in its place. However long the window stays stopped (it goes
// on early in the second insertion, just before or just after the second's
// wait for the first fetch ends, or only once both insertions returned), it
// gets both texts, in order, once, and the user's clipboard and primary
// selection come back. A terminal's Shift+Insert reads the primary
// selection, so a text joined to the waiting one goes there too.
TEST_F(KdePaste, SecondDictationIntoAWaitingWindowGetsBothTextsOnce) {
  ASSERT_NO_FATAL_FAILURE(user_copies("wayland", "kept copy"));
  const std::optional<std::string> primary = primary_text();
  ASSERT_TRUE(primary) << "no primary selection to keep";
  struct Case {
    const char* window;                // a GTK entry ("wayland") or "xterm"
    std::chrono::milliseconds resume;  // after the second insertion began; 0: once it returned
  };
  for (const Case c : {Case{"wayland", 600ms}, Case{"wayland", kPasteFetchLimit - 200ms},
                       Case{"wayland", kPasteFetchLimit + 300ms}, Case{"wayland", 0ms}, Case{"xterm", 0ms}}) {
    SCOPED_TRACE(std::string(c.window) + " resumed at " + std::to_string(c.resume.count()) + " ms");
    const bool terminal = std::string(c.window) == "xterm";
    std::unique_ptr<Terminal> xterm;
    Entry* entry = nullptr;
    if (terminal) xterm = start_terminal("xterm");
    else entry = &start_entry(c.window);
    Child& target = terminal ? xterm->process : entry->process;
    ASSERT_EQ(kill(target.pid(), SIGSTOP), 0);
    const InsertOutcome first = insert_text("first words ", false, 0);
    EXPECT_EQ(first.kind, InsertOutcome::Kind::Copied);
    std::thread resume;
    if (c.resume.count() > 0)
      resume = std::thread([pid = target.pid(), after = c.resume] {
        std::this_thread::sleep_for(after);
        kill(pid, SIGCONT);
      });
    const InsertOutcome second = insert_text("second words", false, 0);
    if (resume.joinable()) resume.join();
    kill(target.pid(), SIGCONT);
    EXPECT_NE(second.kind, InsertOutcome::Kind::Error) << second.error;
    if (terminal) EXPECT_TRUE(wrote(*xterm, "first words second words"));
    else EXPECT_TRUE(shows(*entry, "first words second words"));
    // The user's copy is back once the window pasted, and the window
    // pastes nothing more: a user's paste adds the copy alone.
    EXPECT_TRUE(wait_until([&] { return clipboard_text() == "kept copy"; }, 10s)) << clipboard_text().value_or("");
    EXPECT_TRUE(wait_until([&] { return primary_text() == primary; }, 10s)) << primary_text().value_or("(none)");
    if (!terminal) {
      paste_keys();
      EXPECT_TRUE(shows(*entry, "first words second wordskept copy"));
    }
    target.stop();
  }
}

// A paste whose text left the clipboard before any window read it (the
// user copied something else) holds nothing back: the next paste, with no
// read of the clipboard between the two, is judged by its own window's
// fetch, delivered, and the user's new copy comes back after it.
TEST_F(KdePaste, APasteAfterOneNobodyFetchedIsJudgedOnItsOwn) {
  ASSERT_NO_FATAL_FAILURE(user_copies("wayland", "kept copy"));
  Entry& stopped = start_entry("wayland");
  ASSERT_EQ(kill(stopped.process.pid(), SIGSTOP), 0);
  EXPECT_EQ(insert_text("never fetched", false, 0).kind, InsertOutcome::Kind::Copied);
  ASSERT_NO_FATAL_FAILURE(user_copies("wayland", "new copy"));
  Entry& live = start_entry("wayland");
  const InsertOutcome out = insert_text("live words", false, 0);
  EXPECT_EQ(out.kind, InsertOutcome::Kind::Inserted) << out.error;
  EXPECT_TRUE(shows(live, "live words"));
  EXPECT_TRUE(wait_until([&] { return clipboard_text() == "new copy"; }, 10s)) << clipboard_text().value_or("");
  paste_keys();
  EXPECT_TRUE(shows(live, "live wordsnew copy"));
  kill(stopped.process.pid(), SIGCONT);
}

// A user's clipboard whose program stopped answering cannot be saved: that
// is what the failure says (it is no size), and where the portal gives no
// keys at all the dictation is left on the clipboard, with no wait on that
// program first.
TEST_F(KdeDesktop, AClipboardWhoseSourceDoesNotAnswer) {
  Entry& source = start_entry("wayland", "kept copy");
  ASSERT_TRUE(keys_.chord({keys::kKeyLeftCtrl, keys::kKeyA}));
  ASSERT_TRUE(keys_.chord({keys::kKeyLeftCtrl, keys::kKeyC}));
  ASSERT_TRUE(wait_until([&] { return clipboard_text() == "kept copy"; }, 10s));
  ASSERT_EQ(kill(source.process.pid(), SIGSTOP), 0);

  // No portal on the bus: no key can be sent.
  InsertOutcome out = insert_text("Left words!", false, 0);
  EXPECT_EQ(out.kind, InsertOutcome::Kind::Copied) << out.error;
  EXPECT_EQ(clipboard_text(), "Left words!");

  ASSERT_NO_FATAL_FAILURE(user_copies("wayland", "second copy"));
  Entry& second_source = *entries_.back();
  ASSERT_EQ(kill(second_source.process.pid(), SIGSTOP), 0);
  detail::reset_typing_state_for_tests();
  ASSERT_NO_FATAL_FAILURE(start_portal());
  // A text the portal cannot type (a capital, a mark) needs the paste.
  out = insert_text("Kept out!", false, 0);
  EXPECT_EQ(out.kind, InsertOutcome::Kind::Error);
  EXPECT_EQ(out.error, kClipboardUnreadableText);
  kill(source.process.pid(), SIGCONT);
  kill(second_source.process.pid(), SIGCONT);
}

// A key whose release the portal passes on late (its process stopped
// between the press and the release) repeats in the window: the paste key
// under its held modifier (Insert under Shift, for a native window) pastes
// once for each repeat (GTK pastes them all from its one read), a typed
// letter comes many times. The insertion says so, never that the text went
// in cleanly nor that it did not go in.
TEST_F(KdePaste, AKeyReleasedLateIsNoCleanDelivery) {
  ASSERT_NO_FATAL_FAILURE(user_copies("wayland", "kept copy"));
  struct Case {
    const char* text;
    bool typed;
    uint32_t late_key;
  };
  for (const Case c : {Case{"once", false, keys::kKeyInsert}, Case{"word", true, 17 /* W */}}) {
    SCOPED_TRACE(c.text);
    ASSERT_NO_FATAL_FAILURE(start_portal({"late_release=" + std::to_string(c.late_key) + ":1500"}));
    Entry& target = start_entry("wayland");
    const InsertOutcome out = insert_text(c.text, c.typed, 0);
    EXPECT_EQ(out.kind, InsertOutcome::Kind::MayRepeat) << out.error;
    EXPECT_EQ(out.error, kTextMayRepeatText);
    target.process.stop();
  }
}

}  // namespace
}  // namespace fenro::linux
