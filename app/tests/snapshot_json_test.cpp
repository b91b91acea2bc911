// The state snapshot, the microphone list and the test result as the page
// receives them: exact texts, number forms, escapes and non-finite numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/dictation/finisher.h"
#include "app/window/commands.h"
#include "app/window/shell_ui.h"
#include "app/window/snapshot.h"
#include "app/tests/commands_test_support.h"
#include "app/tests/road_engine_support.h"
#include "app/tests/road_test_support.h"
#include "fenro-core/session.h"

namespace fenro::testing {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

const char* const kHotkeysJson =
    "[{\"id\":\"right-ctrl\",\"label\":\"Right Ctrl\",\"keycap\":\"Ctrl\"},"
    "{\"id\":\"right-alt\",\"label\":\"Right Alt\",\"keycap\":\"Alt\"},"
    "{\"id\":\"right-shift\",\"label\":\"Right Shift\",\"keycap\":\"Shift\"},"
    "{\"id\":\"caps-lock\",\"label\":\"Caps Lock\",\"keycap\":\"Caps Lock\"},"
    "{\"id\":\"scroll-lock\",\"label\":\"Scroll Lock\",\"keycap\":\"ScrLk\"},"
    "{\"id\":\"pause\",\"label\":\"Pause\",\"keycap\":\"Pause\"},"
    "{\"id\":\"insert\",\"label\":\"Insert\",\"keycap\":\"Ins\"},"
    "{\"id\":\"f8\",\"label\":\"F8\",\"keycap\":\"F8\"},"
    "{\"id\":\"f9\",\"label\":\"F9\",\"keycap\":\"F9\"},"
    "{\"id\":\"f10\",\"label\":\"F10\",\"keycap\":\"F10\"},"
    "{\"id\":\"f11\",\"label\":\"F11\",\"keycap\":\"F11\"},"
    "{\"id\":\"f12\",\"label\":\"F12\",\"keycap\":\"F12\"}]";

const char* const kAllLanguagesJson =
    "[\"en\",\"zh\",\"de\",\"es\",\"ru\",\"ko\",\"fr\",\"ja\",\"pt\",\"tr\",\"pl\",\"ca\",\"nl\",\"ar\",\"sv\","
    "\"it\",\"id\",\"hi\",\"fi\",\"vi\",\"he\",\"uk\",\"el\",\"ms\",\"cs\",\"ro\",\"da\",\"hu\",\"ta\",\"no\","
    "\"th\",\"ur\",\"hr\",\"bg\",\"lt\",\"la\",\"mi\",\"ml\",\"cy\",\"sk\",\"te\",\"fa\",\"lv\",\"bn\",\"sr\","
    "\"az\",\"sl\",\"kn\",\"et\",\"mk\",\"br\",\"eu\",\"is\",\"hy\",\"ne\",\"mn\",\"bs\",\"kk\",\"sq\",\"sw\","
    "\"gl\",\"mr\",\"pa\",\"si\",\"km\",\"sn\",\"yo\",\"so\",\"af\",\"oc\",\"ka\",\"be\",\"tg\",\"sd\",\"gu\","
    "\"am\",\"yi\",\"lo\",\"uz\",\"fo\",\"ht\",\"ps\",\"tk\",\"nn\",\"mt\",\"sa\",\"lb\",\"my\",\"bo\",\"tl\","
    "\"mg\",\"as\",\"tt\",\"haw\",\"ln\",\"ha\",\"ba\",\"jw\",\"su\",\"yue\"]";

const char* const kPopularJson =
    "[\"en\",\"es\",\"pt\",\"fr\",\"de\",\"it\",\"zh\",\"ja\",\"ko\",\"hi\",\"ar\",\"ru\",\"tr\",\"pl\",\"nl\",\"uk\"]";

using Snapshot = UiFixture;

TEST_F(Snapshot, BeforeAnyModelTheWholeTextIsExact) {
  const std::string expected =
      std::string("{\"settings\":{\"languages\":[\"de\",\"en\"],\"hotkey\":\"right-ctrl\",\"activation\":\"tap-or-hold\","
                  "\"insert_method\":\"paste\",\"launch_at_login\":true,\"use_gpu\":true,\"microphone\":null,"
                  "\"setup_done\":false,\"help_improve\":false},"
                  "\"status\":{\"kind\":\"preparing\",\"what\":\"Starting\",\"progress\":null},"
                  "\"backend\":\"\",\"hotkeys\":") +
      kHotkeysJson + ",\"all_languages\":" + kAllLanguagesJson + ",\"popular_languages\":" + kPopularJson +
      ",\"suggested_languages\":[\"de\"],"
      "\"model\":{\"name\":\"\",\"size\":\"\",\"gpu\":null,\"fallback\":null},\"version\":\"1.0.3\",\"crash_reports\":false,"
      "\"altgr\":false,\"has_last\":false,\"speed\":{\"gpu\":null,\"cpu\":null},\"graphics_card\":null,"
      "\"gpu_active\":false,\"platform\":\"linux\",\"linux\":{\"key_source\":\"none\",\"shortcut\":null,"
      "\"toggle_command\":\"/usr/bin/fenro --toggle\",\"typing\":\"not-needed\",\"wayland\":false,\"tray\":false},"
      "\"notice\":null}";
  EXPECT_TRUE(read_desktop_facts(*ctx));
  EXPECT_EQ(snapshot_to_json(build_snapshot(*ctx)), expected);
}

TEST_F(Snapshot, LoadedModelOnTheGraphicsCardWithShortcutAndEscapes) {
  state->model_status->set(ModelStatus::Ready{});
  state->backend.set("Vulkan0");
  state->model_info.set({"Whisper large-v3-turbo", "1.6 GB", std::string("Radeon \"780M\"")});
  state->graphics_card.set(GraphicsCard{"Radeon 780M", true});
  state->speed.set(Speed{1.5, 0.1});
  state->last_text.set(std::string());  // present, though empty
  Settings s = state->settings.get();
  s.microphone = "Mic\t\x01\xC3\xA9/\\";
  s.hotkey = Hotkey::F9;
  state->settings.set(s);
  ctx->desktop.current_key_source = [] { return linux::KeySource::Portal; };
  ctx->desktop.shortcut_label = [](linux::KeySource k) {
    return k == linux::KeySource::Portal ? std::optional<std::string>("Ctrl+Alt+D") : std::nullopt;
  };
  ctx->desktop.is_wayland = [] { return true; };
  ctx->desktop.typing_permission = [] { return linux::TypingPermission::Denied; };
  ctx->desktop.right_alt_is_altgr = [] { return true; };

  auto text = snapshot_to_json(build_snapshot(*ctx));
  EXPECT_NE(text.find("\"microphone\":\"Mic\\t\\u0001\xC3\xA9/\\\\\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"status\":{\"kind\":\"ready\"},\"backend\":\"Vulkan0\","), std::string::npos);
  EXPECT_NE(text.find("\"model\":{\"name\":\"Whisper large-v3-turbo\",\"size\":\"1.6 GB\",\"gpu\":\"Radeon "
                      "\\\"780M\\\"\",\"fallback\":null}"),
            std::string::npos);
  EXPECT_NE(text.find("\"altgr\":true,\"has_last\":true,\"speed\":{\"gpu\":1.5,\"cpu\":0.1},"
                      "\"graphics_card\":{\"name\":\"Radeon 780M\",\"integrated\":true},\"gpu_active\":true,"),
            std::string::npos);
  EXPECT_NE(text.find("\"linux\":{\"key_source\":\"portal\",\"shortcut\":\"Ctrl+Alt+D\",\"toggle_command\":"
                      "\"/usr/bin/fenro --toggle\",\"typing\":\"denied\",\"wayland\":true,\"tray\":false},\"notice\":null}"),
            std::string::npos);
  auto parsed = nlohmann::json::parse(text);
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  // nlohmann sorts keys: compare the text's own order instead.
  std::size_t at = 0;
  for (const char* key : {"settings", "status", "backend", "hotkeys", "all_languages", "popular_languages",
                          "suggested_languages", "model", "version", "crash_reports", "altgr", "has_last", "speed",
                          "graphics_card", "gpu_active", "platform", "linux", "notice"}) {
    auto pos = text.find(std::string("\"") + key + "\":", at);
    ASSERT_NE(pos, std::string::npos) << key;
    at = pos;
  }
  EXPECT_EQ(keys.size(), 18u);
}

// The page promises a tray icon only where one shows: the program built it
// and the desktop has a panel that draws tray icons (GNOME has none of its
// own). A panel that comes or goes is a change the desktop-facts read reports.
TEST_F(Snapshot, TheTrayIsShownOnlyWhereItIsBuiltAndTheDesktopShowsTrayIcons) {
  struct Case {
    bool host, built, tray;
  } cases[] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
  for (const auto& c : cases) {
    tray_host = c.host;
    shell->tray = c.built;
    read_desktop_facts(*ctx);
    const auto json = nlohmann::json::parse(snapshot_to_json(build_snapshot(*ctx)));
    EXPECT_EQ(json["linux"]["tray"], c.tray) << "host " << c.host << ", built " << c.built;
  }
  tray_host = false;
  EXPECT_TRUE(read_desktop_facts(*ctx));
  EXPECT_FALSE(read_desktop_facts(*ctx));
}

// A panel that shows tray icons coming or going reaches the page and the
// notices from the watch alone: no snapshot asks for it, and a change seen
// while a read of the facts runs is read again after it.
TEST_F(Snapshot, TheTrayHostWatchBringsEachComingAndGoingOfAPanel) {
  shell->tray = true;
  std::mutex mu;
  std::function<void()> changed;
  ctx->desktop.watch_tray_host = [&](std::function<void()> c) -> std::shared_ptr<void> {
    std::lock_guard lock(mu);
    changed = std::move(c);
    return std::make_shared<int>(0);
  };
  // The first read of each round waits until the test lets it end, so that
  // the next change comes while it runs.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool hold = false;
  int reads = 0;
  ctx->desktop.tray_host = [&] {
    std::unique_lock lock(gate_mu);
    ++reads;
    gate_cv.notify_all();
    gate_cv.wait(lock, [&] { return !hold; });
    return tray_host.load();
  };
  ctx->desktop.start_background = [](std::function<void()> work) {
    std::thread(std::move(work)).detach();
    return true;
  };
  read_desktop_facts(*ctx);
  watch_tray_host(ctx);
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(changed);
  }
  ShellUi ui(ctx, std::nullopt);
  EXPECT_FALSE(ui.tray_shown());
  auto tray_in_last_state = [&](bool tray) {
    return shell->wait_for([&](const std::vector<Emitted>& events) {
      for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (it->event == "state") return nlohmann::json::parse(it->json)["linux"]["tray"] == tray;
      return false;
    });
  };
  // A panel comes: its change is seen by a read that had already looked.
  {
    std::lock_guard lock(gate_mu);
    hold = true;
    reads = 0;
  }
  changed();
  {
    std::unique_lock lock(gate_mu);
    ASSERT_TRUE(gate_cv.wait_for(lock, std::chrono::seconds(10), [&] { return reads == 1; }));
  }
  tray_host = true;
  changed();  // while the first read still runs
  {
    std::lock_guard lock(gate_mu);
    hold = false;
  }
  gate_cv.notify_all();
  EXPECT_TRUE(tray_in_last_state(true));
  EXPECT_TRUE(ui.tray_shown()) << "an insertion's notice points to the tray";
  // It goes again.
  tray_host = false;
  changed();
  EXPECT_TRUE(tray_in_last_state(false));
  EXPECT_FALSE(ui.tray_shown());
}

TEST(SnapshotStatus, ProgressNumbersAndNonFiniteValues) {
  struct Case {
    ModelStatus status;
    std::string json;
  };
  const std::vector<Case> cases = {
      {ModelStatus::Ready{}, "{\"kind\":\"ready\"}"},
      {ModelStatus::Error{"No \"model\"\n"}, "{\"kind\":\"error\",\"message\":\"No \\\"model\\\"\\n\"}"},
      {ModelStatus::Error{"the speech model could not be loaded: bad file"},
       R"({"kind":"error","message":"the speech model could not be loaded: bad file"})"},
      {ModelStatus::Preparing{"Downloading", 0.25f}, "{\"kind\":\"preparing\",\"what\":\"Downloading\",\"progress\":0.25}"},
      {ModelStatus::Preparing{"Downloading", 0.1f}, "{\"kind\":\"preparing\",\"what\":\"Downloading\",\"progress\":0.1}"},
      {ModelStatus::Preparing{"Downloading", 1.0f}, "{\"kind\":\"preparing\",\"what\":\"Downloading\",\"progress\":1.0}"},
      {ModelStatus::Preparing{"Downloading", kNaN}, "{\"kind\":\"preparing\",\"what\":\"Downloading\",\"progress\":null}"},
      {ModelStatus::Preparing{"Loading", std::nullopt}, "{\"kind\":\"preparing\",\"what\":\"Loading\",\"progress\":null}"},
  };
  for (const auto& c : cases) EXPECT_EQ(model_status_to_json(c.status), c.json);
}

TEST(SnapshotDevices, MicrophoneListAndTestResultForms) {
  EXPECT_EQ(microphone_list_to_json({}), "{\"devices\":[],\"automatic\":null,\"no_microphone\":false}");
  audio::InputDevice headset{"USB \\ Headset", false, audio::DeviceKind::Headset, false};
  audio::InputDevice other{"Monitor of Speakers", true, audio::DeviceKind::Other, true};
  EXPECT_EQ(microphone_list_to_json({{other, headset}, headset, false}),
            "{\"devices\":[{\"name\":\"Monitor of Speakers\",\"kind\":\"other\",\"is_default\":true},"
            "{\"name\":\"USB \\\\ Headset\",\"kind\":\"headset\",\"is_default\":false}],"
            "\"automatic\":{\"name\":\"USB \\\\ Headset\",\"kind\":\"headset\",\"is_default\":false},"
            "\"no_microphone\":false}");

  struct Case {
    MicTestResult result;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{"Desk Mic", 0.5f, std::nullopt, false, std::nullopt},
       "{\"device\":\"Desk Mic\",\"peak\":0.5,\"error\":null,\"muted\":false,\"volume\":null}"},
      {{"", 0.0f, "no microphone is connected", false, std::nullopt},
       "{\"device\":\"\",\"peak\":0.0,\"error\":\"no microphone is connected\",\"muted\":false,\"volume\":null}"},
      {{"x", kNaN, std::nullopt, true, 0.7f},
       "{\"device\":\"x\",\"peak\":null,\"error\":null,\"muted\":true,\"volume\":0.7}"},
      {{"x", kInf, std::nullopt, false, -kInf},
       "{\"device\":\"x\",\"peak\":null,\"error\":null,\"muted\":false,\"volume\":null}"},
      {{"x", 1.25f, std::nullopt, false, std::nullopt},
       "{\"device\":\"x\",\"peak\":1.25,\"error\":null,\"muted\":false,\"volume\":null}"},
  };
  for (const auto& c : cases) EXPECT_EQ(mic_test_result_to_json(c.result), c.json);
}

TEST_F(Snapshot, VulkanIsReadFromTheFirstSixBytes) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Vulkan", true},  {"Vulkan0", true}, {"Vulkan: AMD Radeon", true}, {"vulkan0", false},
      {"Vulka", false},  {"", false},       {"CPU", false},               {" Vulkan", false},
      {"VULKAN0", false}};
  for (const auto& [backend, vulkan] : cases) {
    state->backend.set(backend);
    EXPECT_EQ(backend_is_vulkan(*state), vulkan) << backend;
    EXPECT_EQ(build_snapshot(*ctx).gpu_active, vulkan) << backend;
  }
}

TEST_F(Snapshot, HasLastTurnsTrueWithTheFirstTextAndStays) {
  ShellUi ui(ctx, std::nullopt);
  EXPECT_FALSE(build_snapshot(*ctx).has_last);
  ui.set_last_text("");
  EXPECT_TRUE(build_snapshot(*ctx).has_last);
  ui.set_last_text("more");
  EXPECT_TRUE(build_snapshot(*ctx).has_last);
}

// ---- the desktop's facts: never read on the thread that builds a snapshot ----

// A desktop read that hangs (as gsettings does on a pipe at the user's dconf
// database) until the test lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  void pass() {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool wait_entered(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= n; });
  }
};

// A released recording whose recognition answers "Hello world.", counted
// among the pending jobs as the controller counts a handed-over one.
FinishJob hello_world_job(PendingJobs& pending) {
  auto session = std::make_shared<RecognitionSession>(RecognitionSession::start(
      std::make_shared<road::ScriptEngine>("Hello world."), RecognitionConfig::from_languages({"en"})));
  session->push_samples(road::tone(1.0));
  session->mark_release();
  session->push_samples(road::quiet(1.0));
  FinishJob job;
  job.session = session;
  job.stopped = std::chrono::steady_clock::now();
  job.cancelled = make_cancel_flag();
  pending.add(job.cancelled);
  return job;
}

// Waits at most 10 s for `done`.
bool within_ten_seconds(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A download's status, a speed record and get_state, each while reading the
// desktop's languages would hang: none waits for the read.
TEST_F(Snapshot, StatusSpeedAndGetStateNeverWaitForADesktopRead) {
  auto gate = std::make_shared<Gate>();
  ctx->desktop.detect_languages = [gate] {
    gate->pass();
    return std::vector<std::string>{"fr"};
  };
  ShellUi ui(ctx, std::nullopt);
  std::atomic<int> done{0};
  std::string answer;
  std::thread caller([&] {
    ui.set_status(ModelStatus::Preparing{"Downloading the speech model", 0.42f});
    ++done;
    ui.record_speed(1.0);
    ++done;
    dispatch_command(ctx, {"get_state", "{}"}, {[&](std::string json) { answer = std::move(json); }, {}});
    ++done;
  });
  EXPECT_TRUE(within_ten_seconds([&] { return done.load() == 3; }))
      << done.load() << " of status, speed record and get_state returned";
  gate->release();
  caller.join();
  auto states = shell->events_named("state");
  ASSERT_EQ(states.size(), 2u);
  EXPECT_NE(states[0].json.find("\"progress\":0.42"), std::string::npos);
  EXPECT_NE(states[1].json.find("\"cpu\":1.0"), std::string::npos);
  EXPECT_NE(answer.find("\"progress\":0.42"), std::string::npos);
}

// The finisher with the program's user interface: the text goes in while
// the desktop read of the snapshot that its speed record sends still hangs.
TEST_F(Snapshot, TheFinisherDeliversTheTextWithoutWaitingForADesktopRead) {
  auto gate = std::make_shared<Gate>();
  ctx->desktop.detect_languages = [gate] {
    gate->pass();
    return std::vector<std::string>{"fr"};
  };
  auto ui = std::make_shared<ShellUi>(ctx, std::nullopt);
  FinisherContext context{ui, std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<PendingJobs>()};
  FinishJob job = hello_world_job(*context.pending_jobs);

  std::mutex mu;
  std::vector<std::string> delivered;
  std::thread finisher([&] {
    finish_dictation(std::move(job), context, [&](std::string_view text, bool, std::uint32_t) {
      std::lock_guard lock(mu);
      delivered.emplace_back(text);
      return linux::InsertOutcome{linux::InsertOutcome::Kind::Inserted, {}};
    });
  });
  EXPECT_TRUE(within_ten_seconds([&] {
    std::lock_guard lock(mu);
    return !delivered.empty();
  })) << "the text waited for the snapshot";
  gate->release();
  finisher.join();
  EXPECT_EQ(delivered, std::vector<std::string>{"Hello world. "});
  // The speed record still went out, after the text, with the text's state.
  ASSERT_TRUE(state->speed.get().cpu.has_value());
  auto states = shell->events_named("state");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_NE(states[0].json.find("\"has_last\":true"), std::string::npos);
}

// The same paths with the program's own desktop operations, the GNOME
// shortcut as the key source and a gsettings that hangs: none of them starts
// a gsettings run (the finisher's text is in before any could have).
TEST_F(Snapshot, WithTheProgramsDesktopOperationsNoHotPathRunsGsettings) {
  testing::HungGsettings hung;
  const DesktopHooks program = default_desktop_hooks();
  ctx->desktop.detect_languages = program.detect_languages;
  ctx->desktop.shortcut_label = program.shortcut_label;
  ctx->desktop.refresh_shortcut_label = program.refresh_shortcut_label;
  linux::set_current_key_source(linux::KeySource::GnomeShortcut);
  auto ui = std::make_shared<ShellUi>(ctx, std::nullopt);
  FinisherContext context{ui, std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<PendingJobs>()};
  FinishJob job = hello_world_job(*context.pending_jobs);
  std::size_t runs_at_delivery = 99;
  finish_dictation(std::move(job), context, [&](std::string_view, bool, std::uint32_t) {
    runs_at_delivery = hung.pids().size() / 2;
    return linux::InsertOutcome{linux::InsertOutcome::Kind::Inserted, {}};
  });
  EXPECT_EQ(runs_at_delivery, 0u);
  ui->set_status(ModelStatus::Preparing{"Downloading the speech model", 0.42f});
  std::string answer;
  dispatch_command(ctx, {"get_state", "{}"}, {[&](std::string json) { answer = std::move(json); }, {}});
  EXPECT_NE(answer.find("\"key_source\":\"gnome-shortcut\""), std::string::npos);
  EXPECT_EQ(hung.pids().size() / 2, 0u) << "gsettings runs";
  linux::set_current_key_source(linux::KeySource::None);
}

// When the facts are read: the first snapshot starts a read in the
// background and shows what was known; snapshots while it runs start no
// other; the read that changed them sends "state"; fresh facts start none.
TEST_F(Snapshot, DesktopFactsAreReadInTheBackgroundOnceAtATime) {
  auto gate = std::make_shared<Gate>();
  ctx->desktop.detect_languages = [gate] {
    gate->pass();
    return std::vector<std::string>{"fr", "en"};
  };
  std::mutex threads_mu;
  std::vector<std::thread> threads;
  ctx->desktop.start_background = [&](std::function<void()> work) {
    std::lock_guard lock(threads_mu);
    threads.emplace_back(std::move(work));
    return true;
  };
  EXPECT_TRUE(build_snapshot(*ctx).suggested_languages.empty());
  ASSERT_TRUE(gate->wait_entered(1));
  emit_state(*ctx);
  EXPECT_TRUE(build_snapshot(*ctx).suggested_languages.empty());
  gate->release();
  EXPECT_TRUE(shell->wait_for([](const std::vector<Emitted>& events) {
    for (const auto& e : events)
      if (e.event == "state" && e.json.find("\"suggested_languages\":[\"fr\",\"en\"]") != std::string::npos)
        return true;
    return false;
  }));
  EXPECT_EQ(build_snapshot(*ctx).suggested_languages, (std::vector<std::string>{"fr", "en"}));
  {
    std::lock_guard lock(threads_mu);
    for (auto& t : threads) t.join();
    EXPECT_EQ(threads.size(), 1u);
  }
  EXPECT_EQ(gate->entered, 1);
  // A read that changes nothing sends nothing.
  const std::size_t events = shell->events_named("state").size();
  EXPECT_FALSE(read_desktop_facts(*ctx));
  EXPECT_EQ(shell->events_named("state").size(), events);
}

TEST_F(Snapshot, TablesHaveTheirSizesAndOnlyTwoThreeLetterCodes) {
  const StateSnapshot s = build_snapshot(*ctx);
  EXPECT_EQ(s.hotkeys.size(), 12u);
  EXPECT_EQ(s.all_languages.size(), 100u);
  EXPECT_EQ(s.popular_languages.size(), 16u);
  std::vector<std::string_view> long_codes;
  for (auto c : s.all_languages)
    if (c.size() != 2) long_codes.push_back(c);
  EXPECT_EQ(long_codes, (std::vector<std::string_view>{"haw", "yue"}));
}

TEST_F(Snapshot, EmitStateGoesToTheSettingsWindowOnly) {
  emit_state(*ctx);
  auto events = shell->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].label, "settings");
  EXPECT_EQ(events[0].event, "state");
  EXPECT_EQ(events[0].json, snapshot_to_json(build_snapshot(*ctx)));
}

}  // namespace
}  // namespace fenro::testing
