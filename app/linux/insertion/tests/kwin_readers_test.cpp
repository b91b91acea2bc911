// Which reads of a dictation on a real KDE desktop (kwin_desktop.h) are its
// window's paste: a clipboard manager in the window's own process, as
// Plasma's shell holds one beside its launcher's search field, and an X
// clipboard manager on Xwayland, whose reads reach the program through the
// compositor, as an X window's paste does.
#include "app/linux/insertion/clipboard_readers.h"
#include "app/linux/tests/kwin_desktop.h"

#include <algorithm>

namespace fenro::linux {
namespace {

using namespace std::chrono_literals;
using fenro::testing::wait_until;
namespace fs = std::filesystem;

class KdeReaders : public KdeDesktop {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(KdeDesktop::SetUp());
    ASSERT_NO_FATAL_FAILURE(start_portal());
  }

  // A native GTK entry whose process also reads each new content of the
  // clipboard by itself, into `watch_log_`; with the keyboard focus.
  Entry& start_watching_entry() {
    auto& e = *entries_.emplace_back(std::make_unique<Entry>());
    e.log = dir_ / "watching-entry.log";
    watch_log_ = dir_ / "watching-entry.reads";
    setenv("GDK_BACKEND", "wayland", 1);
    setenv("FENRO_ENTRY_WATCH_LOG", watch_log_.c_str(), 1);
    const bool started = e.process.start({FENRO_WATCHING_ENTRY_CLIENT, e.log.string()}, true);
    unsetenv("GDK_BACKEND");
    unsetenv("FENRO_ENTRY_WATCH_LOG");
    EXPECT_TRUE(started);
    auto line = e.process.read_line(30s);
    EXPECT_TRUE(line && line->rfind("ready", 0) == 0) << "the entry did not get the focus";
    return e;
  }

  // How many times the entry's process read `text` by itself.
  int watched(const std::string& text) {
    const auto lines = fenro::testing::read_lines(watch_log_);
    return int(std::count(lines.begin(), lines.end(), "read " + hex(text)));
  }

  fs::path watch_log_;
};

// The process that watches the clipboard holds the entry dictated into: its
// own read of each new content is not the paste, its entry's read is. Each
// dictation is inserted, and the user's copy comes back after each, also
// once the process is known to read every content by itself (it read the
// copy put back after the first, as no window does).
TEST_F(KdeReaders, AWindowWhoseProcessWatchesTheClipboardPastesAsAnyOther) {
  ASSERT_NO_FATAL_FAILURE(user_copies("wayland", "kept copy"));
  Entry& shell = start_watching_entry();
  ASSERT_TRUE(wait_until([&] { return watched("kept copy") == 1; }, 10s));
  std::string shown;
  for (const std::string text : {"first words ", "second words"}) {
    SCOPED_TRACE(text);
    const int copies_read = watched("kept copy");
    const InsertOutcome out = insert_text(text, false, 0);
    EXPECT_EQ(out.kind, InsertOutcome::Kind::Inserted) << out.error;
    EXPECT_TRUE(shows(shell, shown += text));
    EXPECT_TRUE(wait_until([&] { return watched(text) == 1; }, 10s)) << "the process never read the dictation";
    EXPECT_TRUE(wait_until([&] { return clipboard_text() == "kept copy"; }, 10s)) << clipboard_text().value_or("");
    // The copy put back was read by the process at once.
    EXPECT_TRUE(wait_until([&] { return watched("kept copy") > copies_read; }, 10s));
  }
  paste_keys();
  EXPECT_TRUE(shows(shell, shown + "kept copy"));
}

// An X clipboard manager reads each new content on its own, after the paste
// keys, while the X entry they went to is stopped; the compositor reads for
// it as it would for the entry. Its read is not the entry's paste: the
// insertion does not claim a delivery, the user's copy is not put back under
// the entry, which pastes the dictation once it goes on, and then the copy
// comes back. The managers: one of the tests' own that reads each new
// content once, late (as a busy one does), and Parcellite, which asks for
// the clipboard's text again and again.
TEST_F(KdeReaders, AnXClipboardManagersReadIsNotTheXEntrysPaste) {
  ASSERT_NO_FATAL_FAILURE(user_copies("wayland", "kept copy"));
  const fs::path read_mark = dir_ / "x-manager-read";
  struct Case {
    const char* manager;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"a late reader", {FENRO_X_CLIPBOARD_WATCHER, "stuck words", read_mark.string(), "300"}},
      {"parcellite", {"parcellite", "-n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manager);
    Entry& entry = start_entry("x11");
    // The X server's record of requests for the clipboard tells when the
    // manager watches, and that it asked for the dictation.
    auto requests = watch_x_selection_requests([] {});
    ASSERT_TRUE(requests);
    const auto started = std::chrono::steady_clock::now();
    const bool tells_ready = c.argv[0] == std::string(FENRO_X_CLIPBOARD_WATCHER);
    ASSERT_TRUE(watcher_.start(c.argv, tells_ready));
    if (tells_ready) {
      ASSERT_EQ(watcher_.read_line(), "ready");
    } else {
      ASSERT_TRUE(wait_until([&] { return !requests->since(started).empty(); }, 30s)) << "it never asked";
    }
    ASSERT_EQ(kill(entry.process.pid(), SIGSTOP), 0);
    const auto before = std::chrono::steady_clock::now();
    const InsertOutcome out = insert_text("stuck words", false, 0);
    EXPECT_EQ(out.kind, InsertOutcome::Kind::Copied) << out.error;
    // The manager asked while the entry was stopped, and nothing was put
    // back over the dictation for it.
    EXPECT_TRUE(wait_until([&] { return !requests->since(before).empty(); }, 10s)) << "the manager never asked";
    if (tells_ready) {
      EXPECT_TRUE(wait_until([&] { return fs::exists(read_mark); }, 10s)) << "the manager never read the dictation";
    }
    EXPECT_EQ(clipboard_text(), "stuck words");
    kill(entry.process.pid(), SIGCONT);
    EXPECT_TRUE(shows(entry, "stuck words"));
    EXPECT_TRUE(wait_until([&] { return clipboard_text() == "kept copy"; }, 10s)) << clipboard_text().value_or("");
    paste_keys();
    EXPECT_TRUE(shows(entry, "stuck wordskept copy"));
    watcher_.stop();
    entry.process.stop();
  }
}

}  // namespace
}  // namespace fenro::linux
