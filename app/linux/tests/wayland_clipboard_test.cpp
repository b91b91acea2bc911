// Wayland's clipboard on a real KDE desktop (kwin_desktop.h): what the
// program puts there and puts back is what native Wayland windows paste.
#include "app/linux/tests/kwin_desktop.h"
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

}  // namespace
}  // namespace fenro::linux
