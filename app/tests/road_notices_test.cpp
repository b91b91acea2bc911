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
  show_then_hide(ui, generation, notice("second", NoticeKind::NoSpeech, false), 300ms);
  // Whatever the first timer did, the second notice's own hide is the post
  // that follows it, a full 300 ms later. (Should the machine stall between
  // the two calls past the first timer, that timer rightly hides the first
  // notice before the second is shown.)
  auto second_at = [](const std::vector<RecordingUi::Post>& posts) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < posts.size(); ++i) {
      const auto* m = road::as_message(posts[i].state);
      if (m && m->text == "second") return i;
    }
    return std::nullopt;
  };
  const auto until = std::chrono::steady_clock::now() + 30s;
  std::vector<RecordingUi::Post> posts;
  for (;;) {
    posts = ui->posts();
    const auto i = second_at(posts);
    if (i && posts.size() > *i + 1) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the second notice was never hidden";
    std::this_thread::sleep_for(10ms);
  }
  const std::size_t i = *second_at(posts);
  ASSERT_TRUE(is_hidden(posts[i + 1].state));
  EXPECT_GE(posts[i + 1].at - posts[i].at, 300ms) << "the first timer hid the second notice";
  EXPECT_EQ(generation->load(), posts.size());
}

TEST_F(Notices, ARecordingPostedBeforeTheTimerKeepsTheOverlay) {
  constexpr auto kDelay = 1s;
  show_then_hide(ui, generation, notice(std::string(kNoSpeechText), NoticeKind::NoSpeech, false), kDelay);
  post_overlay(*ui, *generation, OverlayState::Recording{});
  const auto posted = std::chrono::steady_clock::now();
  ASSERT_GE(ui->posts().size(), 2u);
  if (posted - ui->posts()[0].at >= kDelay) {
    GTEST_SKIP() << "the machine stalled past the notice's time before the recording was posted";
  }
  // Nothing is to come: a slow machine whose timer has not run yet by the
  // end of this wait only lets the test pass more easily.
  std::this_thread::sleep_for(kDelay + 300ms);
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
  // Gives the last timers a moment to race in; the order holds for every
  // post, so timers a slow machine has not run yet only weaken the check.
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
