// Overlay notices and their delayed hides, and the key texts of the
// "recording" state.
#include <thread>

#include <gtest/gtest.h>

#include "app/dictation/overlay_notices.h"
#include "app/tests/road_test_support.h"

namespace fenro {
namespace {

using namespace std::chrono_literals;
using road::RecordingUi;
using road::is_hidden;

struct Notices : ::testing::Test {
  OverlayGeneration generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<RecordingUi> ui = std::make_shared<RecordingUi>(generation);
};

TEST_F(Notices, OnlyTheLatestNoticeIsHiddenByItsOwnTimer) {
  show_then_hide(ui, generation, notice("first", NoticeKind::Warning, true), 150ms);
  std::this_thread::sleep_for(50ms);
  show_then_hide(ui, generation, notice("second", NoticeKind::NoSpeech, false), 300ms);
  std::this_thread::sleep_for(200ms);  // the first timer has fired by now
  ASSERT_EQ(ui->posts().size(), 2u) << "the first timer must not hide the second notice";
  std::this_thread::sleep_for(250ms);
  auto posts = ui->posts();
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_TRUE(is_hidden(posts[2].state));
  EXPECT_GE(posts[2].at - posts[1].at, 300ms);
  EXPECT_EQ(generation->load(), 3u);
}

TEST_F(Notices, ARecordingPostedBeforeTheTimerKeepsTheOverlay) {
  show_then_hide(ui, generation, notice(std::string(kNoSpeechText), NoticeKind::NoSpeech, false), 100ms);
  std::this_thread::sleep_for(40ms);
  post_overlay(*ui, *generation, OverlayState::Recording{});
  std::this_thread::sleep_for(150ms);
  auto posts = ui->posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_TRUE(road::as_recording(posts[1].state));
}

// Hide timers racing other posts: the generation test, its increment and
// the hide's post are one step, so the posts reach the user interface in
// generation order and a hide always directly follows its own notice.
TEST_F(Notices, PostsArriveInGenerationOrderUnderContention) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (i % 3 == 0) {
          show_then_hide(ui, generation, notice("x", NoticeKind::Warning, true), 0ns);
        } else {
          post_overlay(*ui, *generation, OverlayState::Finishing{0.1f});
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::this_thread::sleep_for(100ms);
  auto posts = ui->posts();
  ASSERT_FALSE(posts.empty());
  for (std::size_t i = 0; i < posts.size(); ++i) {
    ASSERT_EQ(posts[i].generation, i + 1) << "post " << i;
    if (is_hidden(posts[i].state)) {
      // A timer's hide only ever follows its own notice.
      ASSERT_GT(i, 0u);
      EXPECT_TRUE(road::as_message(posts[i - 1].state)) << "hide after a newer state at " << i;
    }
  }
}

TEST(HotkeyLabel, KeysReadByTheProgramUseTheirOwnTexts) {
  struct Row {
    Hotkey hotkey;
    const char* key;
    const char* name;
  };
  const Row rows[] = {
      {Hotkey::RightCtrl, "Ctrl", "Right Ctrl"},    {Hotkey::RightAlt, "Alt", "Right Alt"},
      {Hotkey::RightShift, "Shift", "Right Shift"}, {Hotkey::CapsLock, "Caps Lock", "Caps Lock"},
      {Hotkey::ScrollLock, "ScrLk", "Scroll Lock"}, {Hotkey::Pause, "Pause", "Pause"},
      {Hotkey::Insert, "Ins", "Insert"},            {Hotkey::F8, "F8", "F8"},
      {Hotkey::F9, "F9", "F9"},                     {Hotkey::F10, "F10", "F10"},
      {Hotkey::F11, "F11", "F11"},                  {Hotkey::F12, "F12", "F12"},
  };
  bool asked = false;
  ShortcutLabelFn never = [&](linux::KeySource) -> std::optional<std::string> {
    asked = true;
    return "Ctrl+Alt+D";
  };
  for (auto source : {linux::KeySource::None, linux::KeySource::X11, linux::KeySource::Keyboard}) {
    for (const Row& row : rows) {
      EXPECT_EQ(hotkey_label(row.hotkey, source, never), (HotkeyLabel{row.key, row.name, true}))
          << hotkey_id(row.hotkey) << " " << linux::key_source_id(source);
    }
  }
  EXPECT_FALSE(asked);
}

TEST(HotkeyLabel, DesktopShortcutsShowTheirTextAndNoEscape) {
  auto label = [](std::optional<std::string> text) {
    return [text](linux::KeySource) { return text; };
  };
  EXPECT_EQ(hotkey_label(Hotkey::F9, linux::KeySource::GnomeShortcut, label("Ctrl+Alt+D")),
            (HotkeyLabel{"Ctrl+Alt+D", "Ctrl+Alt+D", false}));
  EXPECT_EQ(hotkey_label(Hotkey::F9, linux::KeySource::Portal, label("Super+Space")),
            (HotkeyLabel{"Super+Space", "Super+Space", false}));
  EXPECT_EQ(hotkey_label(Hotkey::F9, linux::KeySource::Manual, label(std::nullopt)),
            (HotkeyLabel{"", "your shortcut", false}));
  EXPECT_EQ(hotkey_label(Hotkey::F9, linux::KeySource::Portal, label("")), (HotkeyLabel{"", "your shortcut", false}));
  EXPECT_EQ(hotkey_label(Hotkey::F9, linux::KeySource::GnomeShortcut, ShortcutLabelFn{}),
            (HotkeyLabel{"", "your shortcut", false}));
}

}  // namespace
}  // namespace fenro
