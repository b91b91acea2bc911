// Pasting on a real KDE desktop (kwin_desktop.h): a dictation pasted through
// the portal's keys into native Wayland entries, and the user's clipboard
// after it.
#include "app/linux/tests/kwin_desktop.h"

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
// window pastes after all, the user's clipboard comes back.
TEST_F(KdePaste, WindowThatPastesLateGetsTheTextAndTheClipboardComesBack) {
  ASSERT_NO_FATAL_FAILURE(user_copies("wayland", "kept copy"));
  Entry& target = start_entry("wayland");
  ASSERT_EQ(kill(target.process.pid(), SIGSTOP), 0);
  InsertOutcome outcome = insert_text("late words", false, 0);
  kill(target.process.pid(), SIGCONT);
  EXPECT_EQ(outcome.kind, InsertOutcome::Kind::Copied);
  EXPECT_TRUE(shows(target, "late words"));
  // The restore follows the window's read: wait for what a paste shows.
  EXPECT_TRUE(wait_until([&] { return clipboard_text() == "kept copy"; }, 10s)) << clipboard_text().value_or("");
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

}  // namespace
}  // namespace fenro::linux
