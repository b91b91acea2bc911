// Wayland's clipboard on a real KDE desktop (kwin_desktop.h): what the
// program puts there and puts back is what native Wayland windows paste.
#include "app/linux/tests/kwin_desktop.h"
#include "app/linux/insertion/wayland_clipboard.h"
#include "app/window/commands.h"

namespace fenro::linux {
namespace {

using namespace std::chrono_literals;

// The user's clipboard, copied in a native Wayland program or in one on
// Xwayland, saved whole and put back over the program's own text.
class SaveAndPutBack : public KdeDesktop, public ::testing::WithParamInterface<const char*> {};

TEST_P(SaveAndPutBack, TheUserCopyIsWhatANativeEntryPastesAgain) {
  ASSERT_NO_FATAL_FAILURE(user_copies(GetParam(), "kept copy"));
  Entry& target = start_entry("wayland");
  EXPECT_EQ(clipboard_text(), "kept copy");
  SavedSelection saved = save_selection(Selection::Clipboard);
  ASSERT_EQ(saved.state, SavedSelection::State::Saved);
  ASSERT_EQ(set_clipboard_text("ours"), std::nullopt);
  paste_keys();
  ASSERT_TRUE(shows(target, "ours"));
  ASSERT_EQ(restore_selection(Selection::Clipboard, saved.content), std::nullopt);
  paste_keys();
  EXPECT_TRUE(shows(target, "ourskept copy"));
}

INSTANTIATE_TEST_SUITE_P(CopiedIn, SaveAndPutBack, ::testing::Values("wayland", "x11"));

// The tray's copy of the last dictation reaches a native Wayland window.
TEST_F(KdeDesktop, CopyLastDictationReachesANativeEntry) {
  Entry& target = start_entry("wayland");
  auto state = std::make_shared<AppState>(default_settings(), Speed{});
  auto ctx = std::make_shared<UiContext>(state, nullptr, default_desktop_hooks());
  state->last_text.set("last words");
  EXPECT_EQ(copy_last_dictation(*ctx), std::nullopt);
  paste_keys();
  EXPECT_TRUE(shows(target, "last words"));
}

// A paste's record on Wayland's own clipboard, its window a native entry
// that pastes when the test says: fetched while the insertion waits, it is
// counted once and the insertion puts the user's copy back; fetched after
// the insertion stopped waiting, the clipboard puts it back itself, also
// when a second text joined the paste meanwhile (both come with the one
// paste, in order).
TEST_F(KdeDesktop, APastesRecordFollowsItsWindowsFetchOnWaylandsOwnClipboard) {
  ASSERT_NO_FATAL_FAILURE(user_copies("wayland", "kept copy"));
  auto wl = WaylandClipboard::get();
  ASSERT_TRUE(wl) << "KWin offers no data control";
  struct Case {
    const char* name;
    bool late;
    const char* joined;  // a second text joined before the late fetch
    const char* pasted;
  } cases[] = {
      {"fetched while the insertion waits", false, nullptr, "ours"},
      {"fetched late", true, nullptr, "ours"},
      {"a second text joined, then fetched late", true, " and more", "ours and more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Entry& target = start_entry("wayland");
    const SavedSelection saved = save_selection(Selection::Clipboard);
    ASSERT_EQ(saved.state, SavedSelection::State::Saved);
    ASSERT_EQ(set_clipboard_text("ours"), std::nullopt);
    const uint64_t id = wl->paste_keys_going(wl->open_paste("ours", saved, nullptr), {});
    if (!c.late) {
      paste_keys();
      EXPECT_TRUE(wl->wait_for_fetch(id, std::chrono::steady_clock::now() + 20s));
      EXPECT_EQ(wl->fetches(id), 1);
      // The window takes in what it read before the clipboard changes: a
      // toolkit drops a read still under way and pastes the new content.
      EXPECT_TRUE(shows(target, c.pasted));
      ASSERT_EQ(restore_selection(Selection::Clipboard, saved.content), std::nullopt);
    } else {
      EXPECT_FALSE(wl->wait_for_fetch(id, std::chrono::steady_clock::now() + 100ms));
      wl->restore_after_late_fetch(id, "ours");
      EXPECT_TRUE(wl->paste_waiting());
      if (c.joined) {
        EXPECT_TRUE(wl->join_waiting_paste(c.joined));
      }
      paste_keys();
    }
    wl->close_paste(id);
    EXPECT_TRUE(shows(target, c.pasted));
    EXPECT_TRUE(wait_until([&] { return !wl->paste_waiting() && clipboard_text() == "kept copy"; }, 20s))
        << "the clipboard holds \"" << clipboard_text().value_or("(nothing)") << "\"";
  }
}

}  // namespace
}  // namespace fenro::linux
