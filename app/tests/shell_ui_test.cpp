// ShellUi: the overlay window's delayed hide, the speed record, the stored
// status and text; the tray's status line and its refresh.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "app/store/json_util.h"
#include "app/window/shell_ui.h"
#include "app/store/speed.h"
#include "app/window/tray.h"
#include "app/tests/commands_test_support.h"

namespace fenro::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The requests that reached the overlay window, with their times.
struct WindowLog {
  std::mutex mu;
  std::vector<std::pair<std::string, Clock::time_point>> requests;
  void add(const char* what) {
    std::lock_guard lock(mu);
    requests.emplace_back(what, Clock::now());
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& r : requests) out.push_back(r.first);
    return out;
  }
  std::optional<Clock::time_point> time_of_last(const std::string& what) {
    std::lock_guard lock(mu);
    for (auto it = requests.rbegin(); it != requests.rend(); ++it)
      if (it->first == what) return it->second;
    return std::nullopt;
  }
};

// Waits up to 20 s for `ready`, looking every 5 ms; true when it came.
bool eventually(const std::function<bool()>& ready) {
  const auto deadline = Clock::now() + 20s;
  while (!ready()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Overlay : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    detail::reset_overlay_pass_through_for_tests();
    OverlayWindowOps ops;
    auto w = window;
    ops.show = [w] { w->add("show"); };
    ops.hide = [w] { w->add("hide"); };
    ops.pass_through = [w] { w->add("pass-through"); };
    ui = std::make_shared<ShellUi>(ctx, ops);
  }
  OverlayState recording() {
    OverlayState::Recording r;
    r.steps = {0.5f, std::numeric_limits<float>::quiet_NaN()};
    r.key = "Ctrl";
    r.key_name = "Right Ctrl";
    r.key_verb = "Tap";
    return r;
  }
  std::shared_ptr<WindowLog> window = std::make_shared<WindowLog>();
  std::shared_ptr<ShellUi> ui;
};

TEST_F(Overlay, FirstShowAlsoPassesThroughThenHiddenHidesAfterTheDelay) {
  ui->show_overlay(recording());
  ui->show_overlay(OverlayState::Finishing{0.5f});  // already shown: no request
  EXPECT_EQ(window->names(), (std::vector<std::string>{"show", "pass-through"}));
  const auto hidden_at = Clock::now();
  ui->show_overlay(OverlayState::Hidden{});
  ASSERT_TRUE(eventually([&] { return window->names().size() == 3; })) << "never hidden";
  ASSERT_EQ(window->names(), (std::vector<std::string>{"show", "pass-through", "hide"}));
  EXPECT_GE(*window->time_of_last("hide") - hidden_at, kOverlayHideDelay) << "hidden before the delay";
  // The next visible state shows the window again, without the pass-through.
  ui->show_overlay(OverlayState::Message{"No speech detected", NoticeKind::NoSpeech, false});
  EXPECT_EQ(window->names(), (std::vector<std::string>{"show", "pass-through", "hide", "show"}));
  // Every state reached every window as an event.
  auto events = shell->events_named("overlay");
  ASSERT_EQ(events.size(), 4u);
  for (auto& e : events) EXPECT_EQ(e.label, "*");
  EXPECT_EQ(events[0].json, overlay_state_to_json(recording()));
  EXPECT_NE(events[0].json.find("\"steps\":[0.5,null]"), std::string::npos) << events[0].json;
  EXPECT_EQ(events[2].json, "{\"mode\":\"hidden\"}");
}

TEST_F(Overlay, AStateWithinTheDelayKeepsTheWindowUpWithoutRequests) {
  ui->show_overlay(recording());
  const auto hidden_at = Clock::now();
  ui->show_overlay(OverlayState::Hidden{});
  std::this_thread::sleep_for(100ms);
  ui->show_overlay(recording());
  if (Clock::now() - hidden_at >= 250ms) GTEST_SKIP() << "the machine was too slow to post within the delay";
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(window->names(), (std::vector<std::string>{"show", "pass-through"}));
  EXPECT_EQ(shell->events_named("overlay").size(), 3u);
}

TEST_F(Overlay, OfTwoHiddenStatesOnlyTheSecondHides) {
  ui->show_overlay(recording());
  const auto first = Clock::now();
  ui->show_overlay(OverlayState::Hidden{});
  std::this_thread::sleep_for(100ms);
  const auto second = Clock::now();
  ui->show_overlay(OverlayState::Hidden{});
  if (second - first >= 250ms) GTEST_SKIP() << "the machine was too slow to post within the delay";
  ASSERT_TRUE(eventually([&] { return window->names().size() == 3; })) << "never hidden";
  // Any second hide would come within the delay after the first one.
  std::this_thread::sleep_for(kOverlayHideDelay + 100ms);
  EXPECT_EQ(window->names(), (std::vector<std::string>{"show", "pass-through", "hide"}));
  EXPECT_GE(*window->time_of_last("hide") - second, kOverlayHideDelay);
}

TEST_F(Overlay, HiddenWhileNeverShownSendsNothingAndNoWindowMeansEventsOnly) {
  ui->show_overlay(OverlayState::Hidden{});
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(window->names().empty());

  ShellUi no_window(ctx, std::nullopt);
  no_window.show_overlay(recording());
  no_window.show_overlay(OverlayState::Hidden{});
  std::this_thread::sleep_for(350ms);
  EXPECT_TRUE(window->names().empty());
  EXPECT_EQ(shell->events_named("overlay").size(), 3u);
}

TEST_F(Overlay, ConcurrentStatesLeaveTheWindowInTheLastOnesState) {
  // Many threads post visible and hidden states; the last one is visible,
  // so the window must end shown, whatever the interleaving.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        if ((i + t) % 3 == 0) ui->show_overlay(OverlayState::Hidden{});
        else ui->show_overlay(OverlayState::Finishing{0.1f * static_cast<float>(i % 10)});
      }
    });
  for (auto& t : threads) t.join();
  ui->show_overlay(recording());
  std::this_thread::sleep_for(400ms);
  auto names = window->names();
  const auto last_show = std::find(names.rbegin(), names.rend(), "show");
  const auto last_hide = std::find(names.rbegin(), names.rend(), "hide");
  ASSERT_NE(last_show, names.rend());
  EXPECT_LT(last_show - names.rbegin(), last_hide - names.rbegin()) << "the window ended hidden";
  EXPECT_EQ(std::count(names.begin(), names.end(), "pass-through"), 1);
}

// What the overlay window gets of each state, at its time in ms.
struct PacedStep {
  int at_ms;
  OverlayState state;
  enum { AsIs, Held, Merged } expect;
  std::vector<float> steps;  // the levels the merged state carries
};

OverlayState levels(std::vector<float> steps, bool latched = false) {
  OverlayState::Recording r;
  r.steps = std::move(steps);
  r.key = "Ctrl";
  r.key_verb = "Tap";
  r.latched = latched;
  r.escape = true;
  return r;
}

TEST(OverlayLevelPacer, GroupsARecordingsLevelsAndPassesEveryOtherStateAtOnce) {
  struct Case {
    const char* name;
    std::vector<PacedStep> steps;
  };
  const std::vector<Case> cases = {
      {"levels within 60 ms wait, then go out together in their order",
       {{0, levels({0.1f}), PacedStep::AsIs, {}},
        {30, levels({0.2f}), PacedStep::Held, {}},
        {59, levels({0.3f, 0.35f}), PacedStep::Held, {}},
        {60, levels({0.4f}), PacedStep::Merged, {0.2f, 0.3f, 0.35f, 0.4f}},
        {90, levels({0.5f}), PacedStep::Held, {}},
        {121, levels({0.6f}), PacedStep::Merged, {0.5f, 0.6f}},
        {200, levels({0.7f}), PacedStep::AsIs, {}}}},
      {"a change besides the levels goes out at once with what was held",
       {{0, levels({0.1f}), PacedStep::AsIs, {}},
        {30, levels({0.2f}), PacedStep::Held, {}},
        {40, levels({0.3f}, true), PacedStep::Merged, {0.2f, 0.3f}},
        {50, levels({0.4f}, true), PacedStep::Held, {}}}},
      {"the recording's end drops what was held; the next one starts anew",
       {{0, levels({0.1f}), PacedStep::AsIs, {}},
        {30, levels({0.2f}), PacedStep::Held, {}},
        {40, OverlayState::Finishing{0.3f}, PacedStep::AsIs, {}},
        {41, OverlayState::Finishing{0.4f}, PacedStep::AsIs, {}},
        {42, OverlayState::Finishing{0.404f}, PacedStep::Held, {}},
        {50, levels({0.6f}), PacedStep::AsIs, {}},
        {55, OverlayState::Hidden{}, PacedStep::AsIs, {}},
        {56, OverlayState::Message{"No speech detected", NoticeKind::NoSpeech, false}, PacedStep::AsIs, {}},
        {57, levels({}), PacedStep::AsIs, {}}}},
      {"a finishing state goes out only when its whole percent changes",
       {{0, OverlayState::Finishing{0.0f}, PacedStep::AsIs, {}},
        {1, OverlayState::Finishing{0.004f}, PacedStep::Held, {}},
        {2, OverlayState::Finishing{std::numeric_limits<float>::quiet_NaN()}, PacedStep::Held, {}},
        {3, OverlayState::Finishing{0.006f}, PacedStep::AsIs, {}},
        {4, OverlayState::Finishing{0.014f}, PacedStep::Held, {}},
        {5, OverlayState::Finishing{1.5f}, PacedStep::AsIs, {}},
        {6, OverlayState::Finishing{1.0f}, PacedStep::Held, {}},
        {7, OverlayState::Message{"Recognition failed", NoticeKind::Warning, true}, PacedStep::AsIs, {}},
        {8, OverlayState::Finishing{1.0f}, PacedStep::AsIs, {}},
        {9, levels({0.1f}), PacedStep::AsIs, {}},
        {10, OverlayState::Finishing{1.0f}, PacedStep::AsIs, {}}}},
  };
  for (const auto& c : cases) {
    OverlayLevelPacer pacer;
    const auto start = OverlayLevelPacer::Clock::now();
    for (const auto& step : c.steps) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(step.at_ms) + " ms");
      const auto got = pacer.pass(step.state, start + std::chrono::milliseconds(step.at_ms));
      switch (step.expect) {
        case PacedStep::AsIs:
          EXPECT_TRUE(got.now);
          EXPECT_FALSE(got.merged);
          break;
        case PacedStep::Held:
          EXPECT_FALSE(got.now);
          EXPECT_FALSE(got.merged);
          break;
        case PacedStep::Merged: {
          ASSERT_TRUE(got.now);
          ASSERT_TRUE(got.merged);
          auto want = std::get<OverlayState::Recording>(step.state.value);
          want.steps = step.steps;
          EXPECT_EQ(*got.merged, OverlayState(want));
          break;
        }
      }
    }
  }
}

TEST_F(Overlay, TheSettingsPageGetsEveryLevelAndTheOverlayGetsThemInGroups) {
  const auto start = Clock::now();
  ui->show_overlay(levels({0.1f}));
  ui->show_overlay(levels({0.2f}));
  ui->show_overlay(levels({0.3f}));
  if (Clock::now() - start >= OverlayLevelPacer::kInterval)
    GTEST_SKIP() << "the machine was too slow to post within the interval";
  std::this_thread::sleep_for(OverlayLevelPacer::kInterval + 5ms);
  ui->show_overlay(levels({0.4f}));
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& e : shell->events_named("overlay")) got.emplace_back(e.label, e.json);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"*", overlay_state_to_json(levels({0.1f}))},
      {"settings", overlay_state_to_json(levels({0.2f}))},
      {"settings", overlay_state_to_json(levels({0.3f}))},
      {"settings", overlay_state_to_json(levels({0.4f}))},
      {"overlay", overlay_state_to_json(levels({0.2f, 0.3f, 0.4f}))},
  };
  EXPECT_EQ(got, want);
}

class Speeds : public UiFixture {};

TEST_F(Speeds, RecordSpeedFoldsIntoTheSlotOfTheBackendAndWritesTheFile) {
  ShellUi ui(ctx, std::nullopt);
  const std::string path = dir.path() + "/config/Fenro/speed.json";
  state->backend.set("Vulkan0");
  ui.record_speed(2.0);
  EXPECT_EQ(state->speed.get(), (Speed{2.0, std::nullopt}));
  ui.record_speed(1.0);
  EXPECT_EQ(state->speed.get(), (Speed{1.5, std::nullopt}));
  EXPECT_EQ(read_file(path), "{\"gpu\":1.5,\"cpu\":null}");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  for (const std::string backend : {"Vulka", "", "vulkan", "CPU"}) {
    state->backend.set(backend);
    state->speed.set(Speed{1.5, std::nullopt});
    ui.record_speed(0.5);
    EXPECT_EQ(state->speed.get(), (Speed{1.5, 0.5})) << backend;
  }
  ui.record_speed(1.5);
  EXPECT_EQ(read_file(path), "{\"gpu\":1.5,\"cpu\":1.0}");
  // Each record ends with a state event that shows it.
  auto states = shell->events_named("state");
  ASSERT_EQ(states.size(), 7u);
  EXPECT_NE(states.back().json.find("\"speed\":{\"gpu\":1.5,\"cpu\":1.0}"), std::string::npos);
}

TEST_F(Speeds, WithoutTheFolderNothingIsWrittenButTheValueIsKeptAndShown) {
  std::filesystem::remove_all(dir.path() + "/config/Fenro");
  ShellUi ui(ctx, std::nullopt);
  ui.record_speed(3.0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/config/Fenro"));
  EXPECT_EQ(state->speed.get(), (Speed{std::nullopt, 3.0}));
  ASSERT_EQ(shell->events_named("state").size(), 1u);
  EXPECT_NE(shell->events_named("state")[0].json.find("\"cpu\":3.0"), std::string::npos);
}

TEST_F(Speeds, LastTextEmitsNothingAndStatusIsStoredShownAndSentAtOnce) {
  shell->tray = shell->status_item = true;
  ShellUi ui(ctx, std::nullopt);
  ui.set_last_text("one");
  EXPECT_TRUE(shell->events().empty());
  EXPECT_EQ(state->last_text.get(), "one");
  ui.set_status(ModelStatus::Preparing{"Downloading the speech model", 0.5f});
  EXPECT_EQ(state->model_status->get(), (ModelStatus::Preparing{"Downloading the speech model", 0.5f}));
  EXPECT_EQ(shell->status_text, "Downloading the speech model \u2014 50%");
  EXPECT_EQ(shell->tooltip, "Fenro\nDownloading the speech model \u2014 50%");
  auto states = shell->events_named("state");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_NE(states[0].json.find("\"progress\":0.5"), std::string::npos);
  EXPECT_NE(states[0].json.find("\"has_last\":true"), std::string::npos);
}

TEST(StatusLine, TextForEachStatusKeySourceAndActivation) {
  using linux::KeySource;
  constexpr Activation kTapOrHold = Activation::TapOrHold, kOnPress = Activation::OnPress,
                       kWhileHeld = Activation::WhileHeld;
  struct Case {
    Hotkey key;
    Activation activation;
    KeySource source;
    std::optional<std::string> shortcut;
    ModelStatus status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Hotkey::RightCtrl, kTapOrHold, KeySource::X11, std::nullopt, ModelStatus::Ready{},
       "Ready \u2014 tap Right Ctrl or hold it, and speak"},
      {Hotkey::F9, kTapOrHold, KeySource::Keyboard, std::nullopt, ModelStatus::Ready{},
       "Ready \u2014 tap F9 or hold it, and speak"},
      {Hotkey::ScrollLock, kTapOrHold, KeySource::None, std::nullopt, ModelStatus::Ready{},
       "Ready \u2014 tap Scroll Lock or hold it, and speak"},
      {Hotkey::Insert, kTapOrHold, KeySource::X11, "Ctrl+Alt+D", ModelStatus::Ready{},
       "Ready \u2014 tap Insert or hold it, and speak"},
      // A short tap does nothing while held only; holding changes nothing
      // on press only: the line offers what the key does.
      {Hotkey::RightCtrl, kWhileHeld, KeySource::X11, std::nullopt, ModelStatus::Ready{},
       "Ready \u2014 hold Right Ctrl while you speak"},
      {Hotkey::F9, kWhileHeld, KeySource::Keyboard, std::nullopt, ModelStatus::Ready{},
       "Ready \u2014 hold F9 while you speak"},
      {Hotkey::RightCtrl, kOnPress, KeySource::X11, std::nullopt, ModelStatus::Ready{},
       "Ready \u2014 press Right Ctrl and speak"},
      {Hotkey::Pause, kOnPress, KeySource::None, std::nullopt, ModelStatus::Ready{}, "Ready \u2014 press Pause and speak"},
      // The portal reports the shortcut's release: it can be held.
      {Hotkey::RightCtrl, kTapOrHold, KeySource::Portal, "Super+Space", ModelStatus::Ready{},
       "Ready \u2014 tap Super+Space or hold it, and speak"},
      {Hotkey::RightCtrl, kTapOrHold, KeySource::Portal, std::nullopt, ModelStatus::Ready{},
       "Ready \u2014 tap your shortcut or hold it, and speak"},
      {Hotkey::RightCtrl, kWhileHeld, KeySource::Portal, "Super+Space", ModelStatus::Ready{},
       "Ready \u2014 hold Super+Space while you speak"},
      {Hotkey::RightCtrl, kOnPress, KeySource::Portal, std::nullopt, ModelStatus::Ready{},
       "Ready \u2014 press your shortcut and speak"},
      // The GNOME binding runs the program once per press, and without a
      // source only a toggle command reaches it: each press starts or
      // finishes, whatever the activation.
      {Hotkey::RightCtrl, kTapOrHold, KeySource::GnomeShortcut, "Ctrl+Alt+D", ModelStatus::Ready{},
       "Ready \u2014 press Ctrl+Alt+D and speak"},
      {Hotkey::F9, kWhileHeld, KeySource::GnomeShortcut, std::nullopt, ModelStatus::Ready{},
       "Ready \u2014 press your shortcut and speak"},
      {Hotkey::F9, kWhileHeld, KeySource::Manual, std::nullopt, ModelStatus::Ready{},
       "Ready \u2014 press your shortcut and speak"},
      {Hotkey::F9, kTapOrHold, KeySource::Manual, std::nullopt, ModelStatus::Ready{},
       "Ready \u2014 press your shortcut and speak"},
      {Hotkey::F9, kWhileHeld, KeySource::X11, std::nullopt, ModelStatus::Preparing{"Downloading", 0.5f},
       "Downloading \u2014 50%"},
      {Hotkey::F9, kTapOrHold, KeySource::X11, std::nullopt, ModelStatus::Preparing{"Downloading", 0.0f},
       "Downloading \u2014 0%"},
      {Hotkey::F9, kTapOrHold, KeySource::X11, std::nullopt, ModelStatus::Preparing{"Downloading", 1.0f},
       "Downloading \u2014 100%"},
      {Hotkey::F9, kTapOrHold, KeySource::X11, std::nullopt, ModelStatus::Preparing{"Downloading", 0.25f},
       "Downloading \u2014 25%"},
      {Hotkey::F9, kTapOrHold, KeySource::X11, std::nullopt, ModelStatus::Preparing{"Downloading", 0.999f},
       "Downloading \u2014 100%"},
      {Hotkey::F9, kOnPress, KeySource::GnomeShortcut, "Ctrl+Alt+D",
       ModelStatus::Preparing{"Loading the speech model", std::nullopt}, "Loading the speech model"},
      {Hotkey::F9, kWhileHeld, KeySource::Manual, std::nullopt, ModelStatus::Error{"The speech model could not be loaded."},
       "The speech model could not be loaded."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(status_line_for(c.key, c.activation, c.source, c.shortcut, c.status), c.text)
        << activation_id(c.activation);
}

using Tray = UiFixture;

TEST_F(Tray, RefreshWithoutATrayChangesNothingAndWithOneSetsBoth) {
  state->model_status->set(ModelStatus::Ready{});
  Settings s = state->settings.get();
  s.hotkey = Hotkey::F9;
  state->settings.set(s);
  refresh_tray(*ctx);
  EXPECT_TRUE(shell->tooltip.empty());
  EXPECT_TRUE(shell->status_text.empty());
  shell->tray = shell->status_item = true;
  refresh_tray(*ctx);
  EXPECT_EQ(shell->status_text, "Ready \u2014 tap F9 or hold it, and speak");
  EXPECT_EQ(shell->tooltip, "Fenro\nReady \u2014 tap F9 or hold it, and speak");
  // The tray names the key source in use, and its shortcut as last read.
  ctx->desktop.current_key_source = [] { return linux::KeySource::GnomeShortcut; };
  ctx->desktop.shortcut_label = [](linux::KeySource k) {
    return k == linux::KeySource::GnomeShortcut ? std::optional<std::string>("Ctrl+Alt+D") : std::nullopt;
  };
  refresh_tray(*ctx);
  EXPECT_EQ(shell->status_text, "Ready \u2014 press Ctrl+Alt+D and speak");
  EXPECT_EQ(shell->tooltip, "Fenro\nReady \u2014 press Ctrl+Alt+D and speak");
  // The activation of the settings reaches the tray with the key.
  ctx->desktop.current_key_source = [] { return linux::KeySource::X11; };
  s.activation = Activation::WhileHeld;
  state->settings.set(s);
  refresh_tray(*ctx);
  EXPECT_EQ(shell->status_text, "Ready \u2014 hold F9 while you speak");
}

TEST_F(Tray, IconIsSetOnlyWhenThePanelColourChanged) {
  update_tray_icon(*ctx);  // no tray yet: nothing recorded
  EXPECT_FALSE(ctx->applied_icon);
  shell->tray = true;
  update_tray_icon(*ctx);
  update_tray_icon(*ctx);
  ASSERT_EQ(shell->icons.size(), 1u);
  EXPECT_EQ(shell->icons[0], std::vector<std::uint8_t>{2});  // the white glyph
  light = true;
  update_tray_icon(*ctx);
  update_tray_icon(*ctx);
  ASSERT_EQ(shell->icons.size(), 2u);
  EXPECT_EQ(shell->icons[1], std::vector<std::uint8_t>{1});  // the near-black glyph
}

TEST_F(Tray, MenuAndClicksOpenTheWindowCopyOrQuit) {
  connect_controller();
  on_tray_menu(ctx, "status");
  on_tray_menu(ctx, "unknown");
  on_tray_menu(ctx, "copy");  // nothing dictated: nothing visible
  EXPECT_TRUE(shell->shows.empty());
  EXPECT_TRUE(hooks->get().empty());
  for (auto ev : {TrayIconEvent{TrayIconEvent::Kind::Click, TrayButton::Right, TrayButtonState::Up},
                  TrayIconEvent{TrayIconEvent::Kind::Click, TrayButton::Left, TrayButtonState::Down},
                  TrayIconEvent{TrayIconEvent::Kind::DoubleClick, TrayButton::Left, TrayButtonState::Up},
                  TrayIconEvent{TrayIconEvent::Kind::Enter}, TrayIconEvent{TrayIconEvent::Kind::Move},
                  TrayIconEvent{TrayIconEvent::Kind::Leave}})
    on_tray_icon(ctx, ev);
  EXPECT_TRUE(shell->shows.empty());
  on_tray_icon(ctx, TrayIconEvent{TrayIconEvent::Kind::Click, TrayButton::Left, TrayButtonState::Up});
  // Built in setup mode while setup is not done, normal mode after it.
  on_tray_menu(ctx, "settings");
  Settings s = state->settings.get();
  s.setup_done = true;
  state->settings.set(s);
  on_tray_menu(ctx, "settings");
  EXPECT_EQ(shell->shows, (std::vector<bool>{true, true, false}));
  EXPECT_TRUE(shell->exits.empty());
  on_tray_menu(ctx, "quit");
  EXPECT_EQ(shell->exits, std::vector<int>{0});
  auto msgs = controller_messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ControllerMsg::Quit>(msgs[0].value));
}

TEST_F(Tray, OpeningTheSettingsWindowRefreshesTheIconFirst) {
  shell->tray = true;
  open_settings_window(ctx);
  EXPECT_EQ(shell->icons.size(), 1u);
  EXPECT_EQ(shell->shows.size(), 1u);
}

}  // namespace
}  // namespace fenro::testing
