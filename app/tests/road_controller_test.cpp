// The controller loop and the start of a dictation, driven turn by turn with
// a microphone the test feeds, a scripted engine and a recording user
// interface; the recognition session is the real one.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/dictation/controller_loop.h"
#include "app/dictation/finisher.h"
#include "app/linux/shortcuts.h"
#include "app/tests/road_engine_support.h"
#include "app/tests/road_test_support.h"
#include "app/tests/test_env.h"

namespace fenro {
namespace {

using namespace std::chrono_literals;
using linux::HotkeyAction;
using road::as_finishing;
using road::as_message;
using road::as_recording;
using road::is_hidden;
using Clock = ControllerClock;

// Seconds of voiced audio (the tone; the quiet room is silent) that the
// controller's loop has taken from the microphone while recording, as the
// level steps of its recording posts from post `from` on show (one step a
// level window; a step is posted within a level interval of its audio).
// Threaded tests wait for it before a stop: a stop that the loop takes
// before the speech sent ahead of it marks the release too early, and the
// dictation loses its speech or comes out too short.
double voiced_seconds_taken(const road::RecordingUi& ui, std::size_t from = 0) {
  const auto posts = ui.posts();
  std::size_t steps = 0;
  for (std::size_t i = from; i < posts.size(); ++i) {
    if (const auto* r = as_recording(posts[i].state)) {
      for (float level : r->steps) steps += level > 0.0f ? 1 : 0;
    }
  }
  return static_cast<double>(steps * kLevelWindow) / 16000.0;
}

struct Controller : ::testing::Test {
  OverlayGeneration generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<road::RecordingUi> ui = std::make_shared<road::RecordingUi>(generation);
  std::shared_ptr<SharedModelStatus> status = std::make_shared<SharedModelStatus>(ModelStatus::Ready{});
  std::shared_ptr<PendingJobs> pending = std::make_shared<PendingJobs>();
  Receiver<FinishJob> jobs;
  road::FakeMic mic;
  std::string mic_label = "Test Mic";  // the device an open finds
  std::chrono::milliseconds open_takes{0};  // on the start's clock below
  Clock::duration start_clock{};
  int mic_opens = 0;
  std::optional<std::vector<audio::InputDevice>> devices;  // none: no listing edge
  int listings = 0;
  std::optional<std::string> opened_name;
  std::optional<audio::AudioError> mic_error;
  std::optional<std::string> test_audio;
  road::FakeMic test_file;
  int test_opens = 0;
  std::optional<audio::AudioError> test_error;
  audio::AutomaticChoice choice;
  int choices = 0;
  int stops = 0;
  int starts = 0;
  std::vector<std::size_t> pre_roll_at_test_open;
  std::unique_ptr<ControllerState> state;
  std::shared_ptr<road::ScriptEngine> engine = std::make_shared<road::ScriptEngine>();
  road::LogCapture logs;
  Clock::time_point t0 = Clock::now();

  void SetUp() override {
    auto [tx, rx] = make_channel<FinishJob>();
    jobs = std::move(rx);
    ControllerContext context{std::move(tx), Settings{}, ui, generation, pending, status};
    ControllerPlatform p;
    p.open_microphone = [this](const std::optional<std::string>& name)
        -> Expected<audio::Capture, audio::AudioError> {
      ++mic_opens;
      opened_name = name;
      start_clock += open_takes;
      if (mic_error) return unexpected(*mic_error);
      return mic.open(mic_label);
    };
    p.open_test_file = [this](const std::string&) -> Expected<audio::Capture, audio::AudioError> {
      ++test_opens;
      pre_roll_at_test_open.push_back(state->pre_roll.size());
      if (test_error) return unexpected(*test_error);
      return test_file.open("test file x.wav");
    };
    p.choose_automatic_device = [this] {
      ++choices;
      return choice;
    };
    p.list_input_devices = [this] {
      ++listings;
      return devices.value_or(std::vector<audio::InputDevice>{});
    };
    p.clock = [this] { return t0 + start_clock; };
    p.test_audio = [this] { return test_audio; };
    p.target_window = [] { return std::uint32_t{0x1200007}; };
    p.sync_after_stop = [this] { ++stops; };
    p.sync_after_start = [this] { ++starts; };
    p.key_source = [] { return linux::KeySource::X11; };
    state = std::make_unique<ControllerState>(std::move(context), std::move(p), t0);
  }

  void give_engine() { handle(ControllerMsg::EngineReady{engine}); }
  bool handle(ControllerMsg msg, Clock::duration at = 0ms) { return handle_message(*state, std::move(msg), t0 + at); }
  void action(HotkeyAction a, Clock::duration at = 0ms) { handle(ControllerMsg::Action{a}, at); }
  void turn(Clock::duration at) { pump(*state, t0 + at); }

  // Starts a held dictation at t0 with the microphone open.
  void start_held() {
    give_engine();
    action(HotkeyAction::Start);
    ASSERT_TRUE(state->recording);
    ui->clear();
  }
  std::optional<FinishJob> next_job() {
    std::optional<FinishJob> job;
    jobs.recv_for(0ms, job);
    return job;
  }
};

// ---- levels and the noise floor -------------------------------------------

TEST(Levels, WindowLevelAgainstTheFloor) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    std::vector<float> window;
    float floor;
    float level;
  };
  const Row rows[] = {
      {std::vector<float>(533, 0.0f), -60.0f, 0.0f},
      {std::vector<float>(533, nan), -60.0f, 0.0f},
      {std::vector<float>(533, inf), -60.0f, 0.0f},
      {std::vector<float>(533, 1.0f), -60.0f, 1.0f},
      {std::vector<float>(533, 0.1f), -60.0f, 2.0f / 3.0f},     // -20 dBFS
      {std::vector<float>(533, 0.001f), -60.0f, 0.0f},          // -60 dBFS
      {std::vector<float>(533, 0.5f), 0.0f, 0.0f},              // no floor below 0 dB
  };
  for (const Row& row : rows) EXPECT_NEAR(window_level(row.window, row.floor), row.level, 1e-5f);

  // One NaN among loud samples counts as 0 but still divides.
  std::vector<float> mixed(533, 1.0f);
  mixed[0] = nan;
  float expected = (20.0f * std::log10(std::sqrt(532.0f / 533.0f)) + 60.0f) / 60.0f;
  EXPECT_NEAR(window_level(mixed, -60.0f), expected, 1e-6f);
}

TEST(Levels, NoiseFloorRatesAndTheSpeechMargin) {
  struct Row {
    float level;
    float floor_after;
    bool speech;
  };
  const Row rows[] = {{0.5f, 0.15007f, true}, {0.3f, 0.15003f, false}, {0.2f, 0.1505f, false}, {0.1f, 0.135f, false}};
  for (const Row& row : rows) {
    float floor = 0.15f;
    EXPECT_EQ(update_noise_floor(floor, row.level), row.speech) << row.level;
    EXPECT_NEAR(floor, row.floor_after, 1e-6f) << row.level;
  }
}

// ---- starting --------------------------------------------------------------

TEST_F(Controller, WithoutAnEngineTheModelStatusExplainsWhy) {
  struct Row {
    ModelStatus status;
    std::string text;
    NoticeKind icon;
    bool problem;
  };
  const Row rows[] = {
      {ModelStatus::Ready{}, "Starting…", NoticeKind::Download, false},
      {ModelStatus::Error{"the model file is damaged"}, "the model file is damaged", NoticeKind::Warning, true},
      {ModelStatus::Preparing{"Loading the model", std::nullopt}, "Loading the model", NoticeKind::Download, false},
      {ModelStatus::Preparing{"Downloading", 0.5f}, "Downloading — 50.0%", NoticeKind::Download, false},
      {ModelStatus::Preparing{"Downloading", 0.1234f}, "Downloading — 12.3%", NoticeKind::Download, false},
  };
  int expected_stops = 0;
  for (const Row& row : rows) {
    status->set(row.status);
    ui->clear();
    action(HotkeyAction::Start);
    EXPECT_FALSE(state->recording);
    EXPECT_EQ(++expected_stops, stops);
    ASSERT_EQ(ui->states().size(), 1u);
    EXPECT_EQ(ui->states()[0], notice(row.text, row.icon, row.problem));
  }
  EXPECT_EQ(mic_opens, 0);
}

TEST_F(Controller, MicrophoneErrorsBecomeNotices) {
  give_engine();
  struct Row {
    audio::AudioError error;
    std::string_view text;
  };
  const Row rows[] = {{audio::AudioError::no_device(), kNoMicrophoneText},
                      {audio::AudioError::open("Connection refused"), kMicrophoneFailedText},
                      {audio::AudioError::format("U8"), kMicrophoneFailedText}};
  for (const Row& row : rows) {
    mic_error = row.error;
    ui->clear();
    int before = stops;
    action(HotkeyAction::Start);
    EXPECT_FALSE(state->recording);
    EXPECT_EQ(stops, before + 1);
    ASSERT_EQ(ui->states().size(), 1u);
    EXPECT_EQ(ui->states()[0], notice(std::string(row.text), NoticeKind::Warning, true));
    EXPECT_TRUE(logs.has("WARN fenro::controller: microphone: " + row.error.text()));
  }
}

TEST_F(Controller, AStartShowsTheRecordingOverlayWithTheKeyTexts) {
  state->settings().hotkey = Hotkey::ScrollLock;
  state->settings().activation = Activation::OnPress;
  give_engine();
  action(HotkeyAction::StartLatched);
  ASSERT_TRUE(state->recording);
  EXPECT_EQ(state->recording->target_window, 0x1200007u);
  EXPECT_TRUE(state->recording->latched);
  EXPECT_EQ(stops, 0);
  auto states = ui->states();
  ASSERT_EQ(states.size(), 1u);
  auto* rec = as_recording(states[0]);
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->steps.empty());
  EXPECT_EQ(rec->key, "ScrLk");
  EXPECT_EQ(rec->key_name, "Scroll Lock");
  EXPECT_EQ(rec->key_verb, "Press");
  EXPECT_TRUE(rec->latched);
  EXPECT_TRUE(rec->escape);
  EXPECT_FALSE(rec->note);
  EXPECT_EQ(generation->load(), 1u);

  // A second start while recording changes nothing.
  action(HotkeyAction::Start);
  EXPECT_EQ(ui->states().size(), 1u);
  EXPECT_EQ(mic_opens, 1);
}

TEST_F(Controller, TheNoteNamesTheInputUsedWhenNoMicrophoneIsFound) {
  choice.device = audio::InputDevice{"Line In (USB Audio)", true, audio::DeviceKind::Line, false};
  choice.no_microphone = true;
  give_engine();
  action(HotkeyAction::Start);
  auto states = ui->states();
  auto* rec = as_recording(states.at(0));
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rec->note);
  EXPECT_EQ(*rec->note, "No microphone found · listening to " + audio::device_label("Line In (USB Audio)"));
  EXPECT_EQ(rec->key_verb, "Tap");

  // A named microphone never shows a note, and is the one opened.
  cancel_all(*state);
  drop_capture(*state);
  ui->clear();
  state->settings().microphone = "Blue Yeti";
  action(HotkeyAction::Start);
  EXPECT_EQ(opened_name, std::optional<std::string>("Blue Yeti"));
  states = ui->states();
  EXPECT_FALSE(as_recording(states.at(0))->note);
  EXPECT_EQ(choices, 1);
}

TEST_F(Controller, TheTestFileReplacesTheMicrophoneAndStartsWithoutOldAudio) {
  give_engine();
  // An open microphone with pre-roll from before.
  action(HotkeyAction::Start);
  action(HotkeyAction::Stop);
  cancel_all(*state);
  state->close_deadline = t0 + 1h;
  mic.send(road::tone(0.1));
  turn(20ms);
  ASSERT_EQ(state->pre_roll.size(), 1600u);

  test_audio = "x.wav";
  action(HotkeyAction::Start, 40ms);
  ASSERT_EQ(pre_roll_at_test_open, std::vector<std::size_t>{0});
  ASSERT_TRUE(state->recording);
  EXPECT_EQ(state->capture->label(), "test file x.wav");
  EXPECT_EQ(state->recording->session.recording_length(), 0u);
  EXPECT_EQ(choices, 1) << "no automatic choice for the test file";
  auto last = ui->last();
  EXPECT_FALSE(as_recording(*last)->note);
}

TEST_F(Controller, AnUnreadableTestFileFallsBackToTheMicrophone) {
  test_audio = "missing.wav";
  test_error = audio::AudioError::open("No such file or directory");
  give_engine();
  action(HotkeyAction::Start);
  ASSERT_TRUE(state->recording);
  EXPECT_EQ(mic_opens, 1);
  EXPECT_TRUE(logs.has("ERROR fenro::controller: FENRO_TEST_AUDIO: the microphone cannot be opened: No such file"));
}

TEST_F(Controller, ThePreRollStartsTheSession) {
  give_engine();
  action(HotkeyAction::Start);
  action(HotkeyAction::Stop);
  cancel_all(*state);
  state->close_deadline = t0 + 1h;
  // Idle: only the newest 3200 samples stay.
  mic.send(road::tone(0.3));
  turn(20ms);
  EXPECT_EQ(state->pre_roll.size(), kPreRollSamples);
  mic.send(road::quiet(0.05));
  action(HotkeyAction::Start, 30ms);
  ASSERT_TRUE(state->recording);
  // What came in since the last turn joins it, and only the newest 0.2 s go in.
  EXPECT_EQ(state->recording->session.recording_length(), kPreRollSamples);
  EXPECT_TRUE(state->pre_roll.empty());
}

TEST_F(Controller, ADeadStreamIsReopenedAndItsPreRollThrownAway) {
  give_engine();
  action(HotkeyAction::Start);
  cancel_all(*state);
  state->close_deadline = t0 + 1h;
  mic.send(road::tone(0.1));
  turn(20ms);
  ASSERT_FALSE(state->pre_roll.empty());
  mic.alive->store(false);
  action(HotkeyAction::Start, 40ms);
  EXPECT_EQ(mic_opens, 2);
  ASSERT_TRUE(state->recording);
  EXPECT_EQ(state->recording->session.recording_length(), 0u) << "audio of the dead stream started the dictation";
}

TEST_F(Controller, IdleMicrophoneClosesAfterTheHandOverDelay) {
  start_held();
  mic.send(road::tone(0.5));
  turn(100ms);
  action(HotkeyAction::Stop, 110ms);
  // Silence after the release until the tail is complete.
  Clock::duration at = 120ms;
  for (int i = 0; i < 300 && state->recording; ++i) {
    mic.send(road::quiet(0.02));
    at += 20ms;
    turn(at);
  }
  ASSERT_FALSE(state->recording);
  ASSERT_TRUE(next_job());
  EXPECT_EQ(state->close_deadline, t0 + at + 10s);

  mic.send(road::tone(0.1));
  turn(at + 9s);
  EXPECT_TRUE(state->capture);
  EXPECT_FALSE(state->pre_roll.empty());
  EXPECT_FALSE(logs.has("microphone closed after idle"));
  turn(at + 10s + 1ms);
  EXPECT_FALSE(state->capture);
  EXPECT_TRUE(state->pre_roll.empty());
  EXPECT_TRUE(logs.has("INFO fenro::controller: microphone closed after idle"));
}

// ---- recording -------------------------------------------------------------

TEST_F(Controller, LevelsArePostedAtMostEvery30Ms) {
  start_held();
  mic.send(road::tone(3 * 533 / 16000.0 + 0.01));  // three windows and a rest
  turn(31ms);
  auto states = ui->states();
  ASSERT_EQ(states.size(), 1u);
  auto* rec = as_recording(states[0]);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->steps.size(), 3u);
  EXPECT_NEAR(rec->steps[0], (20.0f * std::log10(0.3f / std::sqrt(2.0f)) + 60.0f) / 60.0f, 0.01f);
  EXPECT_EQ(rec->key, "Ctrl");
  EXPECT_LT(state->recording->pending.size(), kLevelWindow);

  mic.send(road::tone(533 / 16000.0));
  turn(45ms);  // 14 ms after the last post: kept for later
  EXPECT_EQ(ui->states().size(), 1u);
  mic.send(road::tone(533 / 16000.0));
  turn(61ms);
  states = ui->states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(as_recording(states[1])->steps.size(), 2u);
}

TEST_F(Controller, HandsFreeDictationsStopAfterSilence) {
  struct Row {
    bool speech;
    Clock::duration stop_at;
    const char* heard;
  };
  for (Row row : {Row{false, 15s, "no"}, Row{true, 2s + 30s, "some"}}) {
    give_engine();
    action(HotkeyAction::StartLatched);
    ASSERT_TRUE(state->recording);
    if (row.speech) {
      mic.send(road::tone(0.5));
      turn(2s);
      ASSERT_EQ(state->recording->last_speech, t0 + 2s);
    }
    ui->clear();
    // The room is quiet: the microphone still delivers.
    mic.send(road::quiet(0.02));
    turn(row.stop_at - 1ms);
    EXPECT_FALSE(state->recording->stopped);
    mic.send(road::quiet(0.02));
    turn(row.stop_at);
    ASSERT_TRUE(state->recording->stopped);
    EXPECT_TRUE(logs.has(std::string("listening stopped after a silence (") + row.heard + " speech heard)"));
    EXPECT_EQ(ui->states().back(), OverlayState(OverlayState::Finishing{0.0f}));
    cancel_all(*state);
  }
  EXPECT_EQ(stops, 2);
}

TEST_F(Controller, AHeldDictationNeverStopsForSilence) {
  start_held();
  mic.send(road::quiet(0.02));
  turn(100s);
  EXPECT_FALSE(state->recording->stopped);
  // Latched later by the machine: now it does.
  action(HotkeyAction::Latch, 100s);
  turn(100s + 1ms);
  EXPECT_TRUE(state->recording->stopped);
}

TEST_F(Controller, ALostStreamStopsTheDictationWithoutAnOverlayChange) {
  start_held();
  mic.send(road::tone(0.5));
  turn(20ms);
  ui->clear();
  mic.alive->store(false);
  turn(40ms);
  ASSERT_TRUE(state->recording && state->recording->stopped);
  EXPECT_EQ(*state->recording->stopped, t0 + 40ms);
  EXPECT_TRUE(logs.has("WARN fenro::controller: microphone stopped during a dictation"));
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(ui->states().empty());
  turn(60ms);
  EXPECT_EQ(logs.count("microphone stopped during a dictation"), 1u);
}

TEST_F(Controller, ASilentMicrophoneIsReportedOncePerDictation) {
  start_held();
  mic.send(road::quiet(0.5));
  turn(1500ms);
  EXPECT_FALSE(logs.has("microphone silent"));
  turn(1501ms);
  action(HotkeyAction::Stop, 1600ms);
  turn(1700ms);
  EXPECT_EQ(logs.count("WARN fenro::controller: microphone silent: Test Mic"), 1u);
}

// With the GNOME shortcut as the key source, the recording's key texts are
// the binding as last read: neither the start's post nor a level update's
// runs gsettings, even one that would hang.
TEST_F(Controller, RecordingPostsOfTheGnomeShortcutRunNoGsettings) {
  testing::HungGsettings hung;
  state->platform.key_source = [] { return linux::KeySource::GnomeShortcut; };
  state->platform.shortcut_label = [](linux::KeySource source) { return linux::shortcut_label(source); };
  give_engine();
  action(HotkeyAction::StartLatched);
  ASSERT_TRUE(state->recording);
  mic.send(road::tone(0.2));
  turn(40ms);
  mic.send(road::tone(0.2));
  turn(80ms);
  std::size_t recordings = 0;
  for (const OverlayState& s : ui->states()) {
    if (const auto* r = as_recording(s)) {
      ++recordings;
      EXPECT_EQ(r->key_name, "your shortcut");
      EXPECT_FALSE(r->escape);
    }
  }
  EXPECT_EQ(recordings, 3u);
  EXPECT_TRUE(hung.pids().empty()) << hung.pids().size() / 2 << " gsettings runs on the controller's path";
}

TEST_F(Controller, StopsMarkTheReleaseOnce) {
  start_held();
  action(HotkeyAction::Stop, 500ms);
  ASSERT_TRUE(state->recording->stopped);
  EXPECT_EQ(ui->states(), std::vector<OverlayState>{OverlayState::Finishing{0.0f}});
  action(HotkeyAction::Stop, 600ms);
  handle(ControllerMsg::Try{false}, 700ms);
  EXPECT_EQ(*state->recording->stopped, t0 + 500ms);
  EXPECT_EQ(ui->states().size(), 1u);
  EXPECT_EQ(stops, 1) << "a Try stop still resynchronises the machine";
}

TEST_F(Controller, TryStartsAHandsFreeDictationAndResynchronises) {
  handle(ControllerMsg::Try{true});  // no engine: notice, yet still resynchronised
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(stops, 1);
  give_engine();
  handle(ControllerMsg::Try{true});
  ASSERT_TRUE(state->recording);
  EXPECT_TRUE(state->recording->latched);
  EXPECT_EQ(starts, 2);
}

TEST_F(Controller, TheHandOverCarriesTheDictationToTheFinisher) {
  state->settings().insert_method = InsertMethod::Type;
  start_held();
  mic.send(road::tone(1.0));
  turn(1s);
  action(HotkeyAction::Stop, 1s);
  Clock::duration at = 1s;
  for (int i = 0; i < 300 && state->recording; ++i) {
    mic.send(road::quiet(0.02));
    at += 20ms;
    turn(at);
  }
  ASSERT_FALSE(state->recording);
  auto job = next_job();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->stopped, t0 + 1s);
  EXPECT_EQ(job->target_window, 0x1200007u);
  EXPECT_EQ(job->insert_method, InsertMethod::Type);
  ASSERT_TRUE(job->session);
  EXPECT_GE(job->session->recording_length(), 16000u);
  EXPECT_EQ(pending->size(), 1u);
  EXPECT_FALSE(job->cancelled->load());
}

// What comes after a start that waits for the tail decides whether it
// starts: a later Latch makes it hands-free, a stop or a Drop withdraws it
// (the stopped dictation is still handed over), Esc cancels both.
TEST_F(Controller, AStartDuringTheTailStartsAfterTheHandOverUnlessWithdrawn) {
  struct Case {
    const char* what;
    std::vector<ControllerMsg> during_tail;
    bool handed_over;
    std::optional<bool> next_latched;  // none: no dictation after the tail
  };
  using A = ControllerMsg::Action;
  const Case cases[] = {
      {"a tap", {A{HotkeyAction::StartLatched}}, true, true},
      {"a held start", {A{HotkeyAction::Start}}, true, false},
      {"a held start that was a tap", {A{HotkeyAction::Start}, A{HotkeyAction::Latch}}, true, true},
      {"the page's start", {ControllerMsg::Try{true}}, true, true},
      {"a held start released", {A{HotkeyAction::Start}, A{HotkeyAction::Stop}}, true, std::nullopt},
      {"a start stopped from the page", {A{HotkeyAction::StartLatched}, ControllerMsg::Try{false}}, true, std::nullopt},
      {"a held start used in a shortcut", {A{HotkeyAction::Start}, A{HotkeyAction::Drop}}, true, std::nullopt},
      {"Esc", {A{HotkeyAction::StartLatched}, A{HotkeyAction::Cancel}}, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    start_held();
    mic.send(road::tone(1.0));
    turn(1s);
    action(HotkeyAction::Stop, 1s);
    Clock::duration at = 1s;
    for (const ControllerMsg& msg : c.during_tail) handle(msg, at += 10ms);
    for (int i = 0; i < 300 && state->recording && state->recording->stopped; ++i) {
      mic.send(road::quiet(0.02));
      at += 20ms;
      turn(at);
    }
    EXPECT_EQ(next_job().has_value(), c.handed_over);
    ASSERT_EQ(state->recording.has_value(), c.next_latched.has_value());
    if (state->recording) {
      EXPECT_FALSE(state->recording->stopped);
      EXPECT_EQ(state->recording->latched, *c.next_latched);
      EXPECT_EQ(state->recording->started, t0 + at);
    }
    EXPECT_FALSE(state->start_after_tail);
  }
}

TEST_F(Controller, AGoneFinisherLosesTheDictationWithAnError) {
  start_held();
  jobs.close();
  mic.send(road::tone(1.0));
  turn(1s);
  action(HotkeyAction::Stop, 1s);
  Clock::duration at = 1s;
  for (int i = 0; i < 300 && state->recording; ++i) {
    mic.send(road::quiet(0.02));
    at += 20ms;
    turn(at);
  }
  EXPECT_FALSE(state->recording);
  EXPECT_TRUE(logs.has("ERROR fenro::controller: finisher thread is gone"));
  EXPECT_TRUE(pending->empty());
}

// ---- cancel, drop, settings, quit ------------------------------------------

TEST_F(Controller, CancelWhileIdleWithNothingPendingDoesNothing) {
  action(HotkeyAction::Cancel);
  EXPECT_TRUE(ui->states().empty());
  EXPECT_TRUE(logs.get().empty());
}

TEST_F(Controller, CancelMarksPendingJobsAndShowsCancelled) {
  CancelFlag job = make_cancel_flag();
  pending->add(job);
  action(HotkeyAction::Cancel);
  EXPECT_TRUE(job->load());
  EXPECT_EQ(pending->size(), 1u) << "each job removes its own flag";
  EXPECT_TRUE(logs.has("INFO fenro::controller: dictation cancelled (Esc)"));
  EXPECT_EQ(ui->states(), std::vector<OverlayState>{notice("Cancelled", NoticeKind::Cancelled, false)});
  EXPECT_TRUE(ui->wait_for(is_hidden, 2s));
  EXPECT_GE(ui->posts()[1].at - ui->posts()[0].at, 900ms);
}

TEST_F(Controller, CancelDuringARecordingDropsItsSession) {
  start_held();
  auto shared = state->recording->session.shared();
  action(HotkeyAction::Cancel, 100ms);
  EXPECT_FALSE(state->recording);
  EXPECT_TRUE(shared->cancelled.load());
  EXPECT_TRUE(state->capture) << "the microphone stays open";
  EXPECT_EQ(stops, 0) << "the machine made the cancel itself";
}

TEST_F(Controller, DropHidesTheOverlayAndKeepsTheMicrophone) {
  start_held();
  auto shared = state->recording->session.shared();
  action(HotkeyAction::Drop, 100ms);
  EXPECT_FALSE(state->recording);
  EXPECT_TRUE(shared->cancelled.load());
  EXPECT_EQ(ui->states(), std::vector<OverlayState>{OverlayState::Hidden{}});
  EXPECT_TRUE(logs.has("INFO fenro::controller: dictation dropped: the hotkey was used in a shortcut"));
  EXPECT_TRUE(state->capture);
  // Out of place while idle: ignored silently.
  ui->clear();
  action(HotkeyAction::Drop);
  action(HotkeyAction::Stop);
  action(HotkeyAction::Latch);
  EXPECT_TRUE(ui->states().empty());
  EXPECT_EQ(logs.count("dropped"), 1u);
}

TEST_F(Controller, ANewMicrophoneSettingClosesTheOldOne) {
  give_engine();
  action(HotkeyAction::Start);
  cancel_all(*state);
  state->close_deadline = t0 + 1h;
  mic.send(road::tone(0.1));
  turn(20ms);
  Settings same = state->settings();
  handle(ControllerMsg::SettingsChanged{same});
  EXPECT_TRUE(state->capture);

  Settings other = state->settings();
  other.microphone = "USB Mic";
  handle(ControllerMsg::SettingsChanged{other});
  EXPECT_FALSE(state->capture);
  EXPECT_TRUE(state->pre_roll.empty());
  EXPECT_EQ(state->settings().microphone, std::optional<std::string>("USB Mic"));

  // During a dictation the old microphone serves it to its end, then closes.
  action(HotkeyAction::Start, 1s);
  ASSERT_TRUE(state->recording);
  Settings back = state->settings();
  back.microphone.reset();
  handle(ControllerMsg::SettingsChanged{back}, 1100ms);
  EXPECT_TRUE(state->capture);
  action(HotkeyAction::Stop, 1200ms);
  Clock::duration at = 1200ms;
  for (int i = 0; i < 300 && state->recording; ++i) {
    mic.send(road::quiet(0.02));
    at += 20ms;
    turn(at);
  }
  EXPECT_FALSE(state->recording);
  EXPECT_FALSE(state->capture);
}

// A dictation that asked for its microphone to close at its hand-over but
// ended without one (Esc, a shortcut) leaves nothing behind: the old
// microphone closes at the next idle turn, and the next dictation's hand-over
// keeps its own microphone open for the usual 10 s.
TEST_F(Controller, AMicrophoneChangeEndsWithTheDictationThatSawIt) {
  for (HotkeyAction end : {HotkeyAction::Cancel, HotkeyAction::Drop}) {
    SCOPED_TRACE(static_cast<int>(end));
    SetUp();
    mic_opens = 0;
    start_held();
    Settings other = state->settings();
    other.microphone = "USB Mic";
    handle(ControllerMsg::SettingsChanged{other}, 100ms);
    action(end, 200ms);
    ASSERT_FALSE(state->recording);
    turn(250ms);
    EXPECT_FALSE(state->capture) << "the old microphone closes once idle";

    action(HotkeyAction::Start, 1s);
    ASSERT_TRUE(state->recording);
    EXPECT_EQ(mic_opens, 2);
    EXPECT_EQ(opened_name, std::optional<std::string>("USB Mic"));
    mic.send(road::tone(0.3));
    turn(1100ms);
    action(HotkeyAction::Stop, 1200ms);
    Clock::duration at = 1200ms;
    for (int i = 0; i < 300 && state->recording; ++i) {
      mic.send(road::quiet(0.02));
      at += 20ms;
      turn(at);
    }
    ASSERT_FALSE(state->recording);
    EXPECT_TRUE(state->capture) << "the next dictation's microphone closed at its hand-over";
    EXPECT_EQ(state->close_deadline, t0 + at + 10s);
    mic.send(road::tone(0.1));
    turn(at + 9s);
    EXPECT_TRUE(state->capture);
    EXPECT_FALSE(state->pre_roll.empty()) << "the pre-roll of the next quick dictation";
  }
}

// An open microphone serves the next dictation only while it is the device
// the user means now; otherwise it is closed with its pre-roll and the right
// one opened.
TEST_F(Controller, AnOpenMicrophoneIsKeptOnlyWhileItIsTheOneWanted) {
  auto listed = [](std::string name, bool is_default) {
    return audio::InputDevice{std::move(name), is_default, audio::DeviceKind::Microphone, false};
  };
  auto monitor = audio::InputDevice{"Monitor of Speakers", true, audio::DeviceKind::Other, true};
  struct Row {
    const char* what;
    std::optional<std::string> chosen;
    std::string open_label;  // what the open capture records
    std::optional<std::string> automatic;  // the automatic choice's device now
    std::optional<std::vector<audio::InputDevice>> devices;
    bool kept;
  };
  const Row rows[] = {
      {"automatic, still the choice", std::nullopt, "Desk Mic", "Desk Mic", std::nullopt, true},
      {"automatic, the default moved", std::nullopt, "Desk Mic", "Webcam", std::nullopt, false},
      {"automatic, nothing listed", std::nullopt, "Desk Mic", std::nullopt, std::nullopt, true},
      {"chosen and open", "Yeti", "Yeti", std::nullopt, std::vector{listed("Desk Mic", true)}, true},
      {"fallback, chosen back", "Yeti", "Desk Mic", std::nullopt,
       std::vector{listed("Desk Mic", true), listed("Yeti", false)}, false},
      {"fallback, chosen still missing", "Yeti", "Desk Mic", std::nullopt, std::vector{listed("Desk Mic", true)}, true},
      {"fallback, another default now", "Yeti", "Desk Mic", std::nullopt,
       std::vector{listed("Webcam", true), listed("Desk Mic", false)}, false},
      {"fallback, the default a monitor", "Yeti", "Desk Mic", std::nullopt,
       std::vector{monitor, listed("Desk Mic", false)}, true},
      {"fallback, the listing failed", "Yeti", "Desk Mic", std::nullopt, std::vector<audio::InputDevice>{}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    state->settings().microphone = row.chosen;
    choice = {};
    if (row.automatic) choice.device = listed(*row.automatic, true);
    devices = row.devices;
    mic_label = row.open_label;
    give_engine();
    action(HotkeyAction::Start);
    cancel_all(*state);
    state->close_deadline = t0 + 1h;
    mic.send(road::tone(0.1));
    turn(20ms);
    ASSERT_EQ(state->pre_roll.size(), 1600u);
    const int opens = mic_opens;
    const std::size_t closes = logs.count("is not the one wanted now: closed");
    mic_label = row.automatic.value_or(row.chosen.value_or("Test Mic"));
    action(HotkeyAction::Start, 40ms);
    ASSERT_TRUE(state->recording);
    EXPECT_EQ(mic_opens, opens + (row.kept ? 0 : 1));
    // The pre-roll only ever comes from the device recorded now.
    EXPECT_EQ(state->recording->session.recording_length(), row.kept ? 1600u : 0u);
    EXPECT_EQ(logs.count("is not the one wanted now: closed"), closes + (row.kept ? 0 : 1));
  }
  // A chosen device that is open needs no listing.
  SetUp();
  state->settings().microphone = "Yeti";
  mic_label = "Yeti";
  listings = 0;
  mic_opens = 0;
  give_engine();
  action(HotkeyAction::Start);
  cancel_all(*state);
  action(HotkeyAction::Start, 40ms);
  EXPECT_EQ(listings, 0);
  EXPECT_EQ(mic_opens, 1);
}

// The recording starts when its microphone is open, not when the start was
// asked: a slow open counts neither towards the silent-microphone warning
// nor towards the hands-free stop.
TEST_F(Controller, TheRecordingStartsWhenItsMicrophoneIsOpen) {
  open_takes = 300ms;
  give_engine();
  action(HotkeyAction::StartLatched);
  ASSERT_TRUE(state->recording);
  EXPECT_GE(state->recording->started, t0 + 300ms);
  mic.send(std::vector<float>(16000, 0.0f));
  turn(1600ms);
  EXPECT_FALSE(logs.has("microphone silent"));
  mic.send(road::quiet(0.1));
  turn(15s + 100ms);
  EXPECT_FALSE(state->recording->stopped) << "the open counted towards the hands-free stop";
}

TEST_F(Controller, QuitCancelsEverything) {
  CancelFlag job = make_cancel_flag();
  pending->add(job);
  start_held();
  auto shared = state->recording->session.shared();
  EXPECT_FALSE(handle(ControllerMsg::Quit{}));
  EXPECT_FALSE(state->recording);
  EXPECT_TRUE(shared->cancelled.load());
  EXPECT_TRUE(job->load());
  EXPECT_TRUE(ui->states().empty());
}

// The loop on its own thread: Quit and a closed queue both end it.
TEST_F(Controller, TheLoopEndsOnQuitAndOnAClosedQueue) {
  for (bool quit : {true, false}) {
    auto [tx, rx] = make_channel<ControllerMsg>();
    std::thread loop([&, rx = std::move(rx)]() mutable { controller_loop(*state, rx); });
    tx.send(ControllerMsg::EngineReady{engine});
    tx.send(ControllerMsg::Action{HotkeyAction::Start});
    if (quit) {
      tx.send(ControllerMsg::Quit{});
    } else {
      Sender<ControllerMsg> gone = std::move(tx);
    }
    loop.join();
    EXPECT_FALSE(state->recording);
  }
}

// A toggle from outside (what `fenro --toggle` and the D-Bus Toggle run)
// through the process's activation machine, the hotkey bridge and the
// controller loop on their own threads: the first starts a dictation and the
// next one finishes it, whatever the activation mode and the key source.
// The fake microphone, with the real activation machine's resynchronisation
// and key source: what the tests that drive the machine from outside need.
ControllerPlatform platform_with_the_real_machine(road::FakeMic& mic) {
  ControllerPlatform platform;
  platform.open_microphone = [&mic](const std::optional<std::string>&)
      -> Expected<audio::Capture, audio::AudioError> { return mic.open(); };
  platform.sync_after_stop = [] { linux::sync_after_stop(); };
  platform.sync_after_start = [] { linux::sync_after_start(); };
  platform.key_source = [] { return linux::current_key_source(); };
  return platform;
}

TEST(ToggleFromOutside, StartsThenFinishesInEveryModeAndKeySource) {
  using linux::KeySource;
  for (Activation mode : {Activation::TapOrHold, Activation::OnPress, Activation::WhileHeld}) {
    for (KeySource source : {KeySource::X11, KeySource::Keyboard, KeySource::Portal, KeySource::GnomeShortcut,
                             KeySource::Manual, KeySource::None}) {
      SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(mode) << ", source "
                                        << linux::key_source_id(source));
      auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
      auto ui = std::make_shared<road::RecordingUi>(generation);
      auto [finish_tx, finish_rx] = make_channel<FinishJob>();
      ControllerContext context{std::move(finish_tx), Settings{}, ui, generation, std::make_shared<PendingJobs>(),
                                std::make_shared<SharedModelStatus>(ModelStatus::Ready{})};
      context.settings.activation = mode;
      road::FakeMic mic;
      ControllerState state(std::move(context), platform_with_the_real_machine(mic));

      linux::set_current_key_source(source);
      auto [key_tx, key_rx] = make_channel<std::uint8_t>();
      linux::install_hotkey_sender(std::move(key_tx), mode);
      auto [tx, rx] = make_channel<ControllerMsg>();
      std::thread loop([&state, rx = std::move(rx)]() mutable { controller_loop(state, rx); });
      std::thread bridge(hotkey_bridge, std::move(key_rx), ControllerHandle(tx));
      tx.send(ControllerMsg::EngineReady{std::make_shared<road::ScriptEngine>()});

      linux::on_toggle();
      EXPECT_TRUE(ui->wait_for([](const OverlayState& s) { return as_recording(s) != nullptr; }, 30s))
          << "the first toggle started nothing";
      linux::on_toggle();
      EXPECT_TRUE(ui->wait_for([](const OverlayState& s) { return as_finishing(s) != nullptr; }, 30s))
          << "the second toggle did not finish the dictation";
      EXPECT_EQ(linux::activator_snapshot().state, linux::ActivationState::Idle);

      tx.send(ControllerMsg::Quit{});
      loop.join();
      // A new sender closes the hotkey channel, which ends the bridge.
      auto [next_tx, next_rx] = make_channel<std::uint8_t>();
      linux::install_hotkey_sender(std::move(next_tx), mode);
      bridge.join();
    }
  }
  linux::set_current_key_source(linux::KeySource::None);
}

// A machine whose engine calls take 25 s. The first dictation's speech is
// recognised by its chunk call before the release and its tail is silent,
// so the finisher records almost no recognition time; the second must still
// get a deadline for a 25 s call: what the calls computed, not what the
// speed record holds, sets the next dictation's deadline and gathering.
TEST(CallMeasureRoad, ASlowMachineKeepsItsDeadlineAfterADictationWithASilentTail) {
  constexpr auto kCall = 25s;
  auto ui = std::make_shared<road::RecordingUi>();
  auto engine = std::make_shared<road::ScriptEngine>([](std::size_t i, std::span<const float>) {
    return road::ScriptEngine::Reply{i == 0 ? "One." : "Two.", std::nullopt, kCall};
  });
  auto measure = std::make_shared<CallMeasure>();
  road::FakeMic mic;
  ControllerPlatform platform;
  platform.open_microphone = [&mic](const std::optional<std::string>&)
      -> Expected<audio::Capture, audio::AudioError> { return mic.open(); };
  ControllerWorkers workers = controller_workers(platform);
  std::mutex inserted_mu;
  std::vector<std::string> inserted;
  workers.finish = [&](FinishJob job, const FinisherContext& context) {
    finish_dictation(std::move(job), context, [&](std::string_view text, bool, std::uint32_t) {
      std::lock_guard lock(inserted_mu);
      inserted.emplace_back(text);
      return linux::InsertOutcome{linux::InsertOutcome::Kind::Inserted, {}};
    });
  };
  Settings settings;
  settings.languages = {"en"};
  ControllerHandle handle = start_controller(ui, settings, std::make_shared<SharedModelStatus>(ModelStatus::Ready{}),
                                             std::move(workers));
  handle.send(ControllerMsg::EngineReady{engine, measure});
  auto inserted_count = [&] {
    std::lock_guard lock(inserted_mu);
    return inserted.size();
  };
  auto wait_until = [](const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };
  // Held: about four seconds of speech, cut as a chunk at its pause.
  auto dictate = [&](bool wait_for_the_chunk) {
    const std::size_t posts = ui->posts().size();
    handle.send(ControllerMsg::Action{HotkeyAction::Start});
    ASSERT_TRUE(wait_until([&] { return ui->posts().size() > posts; }, 30s));
    mic.send(road::quiet(0.3));
    mic.send(road::tone(3.5));
    mic.send(road::quiet(0.6));
    // The loop takes the audio before the release.
    ASSERT_TRUE(wait_until([&] { return voiced_seconds_taken(*ui, posts) >= 3.45; }, 30s)) << "the audio was not taken";
    if (wait_for_the_chunk) {
      ASSERT_TRUE(wait_until([&] { return measure->seconds().has_value(); }, kCall + 10s))
          << "the chunk call did not report its time";
    }
    handle.send(ControllerMsg::Action{HotkeyAction::Stop});
    mic.send(road::quiet(1.0));
  };

  dictate(true);
  ASSERT_TRUE(wait_until([&] { return inserted_count() == 1; }, 30s));
  ASSERT_EQ(ui->speeds().size(), 1u);
  // A call after the stop would have taken its 25 s.
  EXPECT_LT(ui->speeds()[0], std::chrono::duration<double>(kCall).count())
      << "the recognition after the stop had nothing left but a silent tail";
  EXPECT_NEAR(*measure->seconds(), 25.0, 2.0);

  dictate(false);
  ASSERT_TRUE(wait_until([&] { return inserted_count() == 2; }, kCall + 15s)) << "the second dictation gave no text";
  {
    std::lock_guard lock(inserted_mu);
    EXPECT_EQ(inserted, (std::vector<std::string>{"One. ", "Two. "}));
  }
  for (const OverlayState& s : ui->states()) {
    if (auto* m = as_message(s)) {
      EXPECT_EQ(m->text.find("took too long"), std::string::npos) << m->text;
    }
  }
  // The second dictation's speech waited for as much audio as a call costs,
  // and was recognised in one call after the release.
  EXPECT_EQ(engine->calls(), 2u);
  handle.send(ControllerMsg::Quit{});
}

// A dictation started while the one before is still being recognised (its
// final call fails when the test lets it; what its phrase call recognised is
// still inserted), with the real controller and finisher threads. While the new
// dictation records, the overlay is its own: the old job's ticker and
// outcome post nothing over it, and the failure reaches the user as the
// recording's note. When the new dictation stopped before the failure, the
// notice is shown for its whole time: the next job's progress and its
// "hidden" do not take it away.
TEST(NewestDictationOwnsTheOverlay, TheOldJobNeitherTicksNorHidesAndItsFailureIsShown) {
  for (const bool stops_before_the_failure : {false, true}) {
    SCOPED_TRACE(stops_before_the_failure ? "the new dictation stopped before the failure"
                                          : "the new dictation records through the failure");
    auto ui = std::make_shared<road::RecordingUi>();
    // Call 0: the first dictation's phrase; call 1: its final call, which
    // computes until `fail` and then fails; later calls: the second
    // dictation.
    auto fail = std::make_shared<std::atomic<bool>>(false);
    auto engine = std::make_shared<road::ScriptEngine>([fail](std::size_t i, std::span<const float>) {
      if (i == 0) return road::ScriptEngine::Reply{"One.", std::nullopt, 0ms};
      if (i == 1) {
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!fail->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        return road::ScriptEngine::Reply{"", std::string("the engine broke"), 0ms};
      }
      return road::ScriptEngine::Reply{"Two.", std::nullopt, 100ms};
    });
    road::FakeMic mic;
    ControllerPlatform platform;
    platform.open_microphone = [&mic](const std::optional<std::string>&)
        -> Expected<audio::Capture, audio::AudioError> { return mic.open(); };
    ControllerWorkers workers = controller_workers(platform);
    std::mutex inserted_mu;
    std::vector<std::string> inserted;
    workers.finish = [&](FinishJob job, const FinisherContext& context) {
      finish_dictation(std::move(job), context, [&](std::string_view text, bool, std::uint32_t) {
        std::lock_guard lock(inserted_mu);
        inserted.emplace_back(text);
        return linux::InsertOutcome{linux::InsertOutcome::Kind::Inserted, {}};
      });
    };
    Settings settings;
    settings.languages = {"en"};
    ControllerHandle handle = start_controller(
        ui, settings, std::make_shared<SharedModelStatus>(ModelStatus::Ready{}), std::move(workers));
    handle.send(ControllerMsg::EngineReady{engine});
    auto inserted_count = [&] {
      std::lock_guard lock(inserted_mu);
      return inserted.size();
    };
    auto wait_until = [](const std::function<bool()>& done, std::chrono::milliseconds limit) {
      const auto until = std::chrono::steady_clock::now() + limit;
      while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
      }
      return true;
    };
    // Voice in 50 ms pieces, as a microphone delivers it, until `done`.
    auto speak_until = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
      const auto until = std::chrono::steady_clock::now() + limit;
      while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        mic.send(road::tone(0.05));
        std::this_thread::sleep_for(50ms);
      }
      return true;
    };
    const std::string failure = "Recognition failed: recognition failed: the engine broke. Try again.";

    // The first dictation: a phrase recognised while the key is held, then
    // speech up to the release.
    handle.send(ControllerMsg::Action{HotkeyAction::Start});
    ASSERT_TRUE(ui->wait_for([](const OverlayState& s) { return as_recording(s) != nullptr; }, 30s));
    mic.send(road::quiet(0.3));
    mic.send(road::tone(3.5));
    mic.send(road::quiet(0.6));
    ASSERT_TRUE(wait_until([&] { return engine->calls() >= 1; }, 30s)) << "no phrase call";
    mic.send(road::tone(1.0));
    ASSERT_TRUE(wait_until([&] { return voiced_seconds_taken(*ui) >= 4.45; }, 30s)) << "the audio was not taken";
    handle.send(ControllerMsg::Action{HotkeyAction::Stop});
    mic.send(road::quiet(1.0));
    ASSERT_TRUE(wait_until([&] { return engine->calls() >= 2; }, 30s)) << "the final call did not start";

    // The second dictation starts while that call runs.
    const std::size_t before_start = ui->posts().size();
    handle.send(ControllerMsg::Action{HotkeyAction::Start});
    std::size_t first = 0;
    ASSERT_TRUE(wait_until(
        [&] {
          const auto posts = ui->posts();
          for (std::size_t i = before_start; i < posts.size(); ++i) {
            if (as_recording(posts[i].state)) {
              first = i;
              return true;
            }
          }
          return false;
        },
        5s));

    if (!stops_before_the_failure) {
      // It records until well after the first dictation failed and its
      // phrase was inserted.
      const auto speaking = std::chrono::steady_clock::now() + 500ms;
      ASSERT_TRUE(speak_until([&] { return std::chrono::steady_clock::now() > speaking; }, 2s));
      fail->store(true);
      const auto failed_and_inserted = [&] { return inserted_count() >= 1; };
      ASSERT_TRUE(speak_until(failed_and_inserted, 30s));
      const auto after = std::chrono::steady_clock::now() + 300ms;
      ASSERT_TRUE(speak_until([&] { return std::chrono::steady_clock::now() > after; }, 1s));
      const std::size_t before_stop = ui->posts().size();
      handle.send(ControllerMsg::Action{HotkeyAction::Stop});
      mic.send(road::quiet(1.0));
      ASSERT_TRUE(wait_until([&] { return inserted_count() == 2; }, 30s)) << "the second dictation gave no text";

      const auto posts = ui->posts();
      std::size_t foreign = 0;
      bool noted = false;
      for (std::size_t i = first; i < before_stop; ++i) {
        const auto* r = as_recording(posts[i].state);
        if (!r) ++foreign;
        if (r && r->note == failure) noted = true;
      }
      EXPECT_EQ(foreign, 0u) << "of " << before_stop - first << " posts while the new dictation recorded";
      EXPECT_TRUE(noted) << "the failure was not shown in the recording";
      for (const auto& p : posts) {
        if (const auto* m = as_message(p.state)) {
          EXPECT_NE(m->text, failure) << "shown after the recording too";
        }
      }
    } else {
      // It stops at once; its job waits behind the failing one.
      mic.send(road::tone(0.5));
      ASSERT_TRUE(wait_until([&] { return voiced_seconds_taken(*ui, first) >= 0.45; }, 30s))
          << "the audio was not taken";
      handle.send(ControllerMsg::Action{HotkeyAction::Stop});
      mic.send(road::quiet(1.0));
      ASSERT_TRUE(wait_until(
          [&] {
            const auto posts = ui->posts();
            for (std::size_t i = first; i < posts.size(); ++i) {
              if (as_finishing(posts[i].state)) return true;
            }
            return false;
          },
          5s))
          << "the second dictation did not stop";
      fail->store(true);
      std::size_t shown = 0;
      ASSERT_TRUE(wait_until(
          [&] {
            const auto posts = ui->posts();
            for (std::size_t i = first; i < posts.size(); ++i) {
              const auto* m = as_message(posts[i].state);
              if (m && m->text == failure) {
                shown = i;
                return true;
              }
            }
            return false;
          },
          5s))
          << "the failure was never shown";
      ASSERT_TRUE(wait_until([&] { return inserted_count() == 2; }, 30s)) << "the second dictation gave no text";
      ASSERT_TRUE(wait_until([&] { return ui->posts().size() > shown + 1; }, 30s)) << "the notice was never hidden";
      const auto posts = ui->posts();
      EXPECT_TRUE(is_hidden(posts[shown + 1].state)) << "the notice was replaced by the next job's overlay";
      EXPECT_GE(posts[shown + 1].at - posts[shown].at, kErrorNoticeTime - 50ms) << "the notice went early";
    }
    {
      std::lock_guard lock(inserted_mu);
      EXPECT_EQ(inserted, (std::vector<std::string>{"One. ", "Two. "}));
    }
    handle.send(ControllerMsg::Quit{});
  }
}

// A start whose microphone cannot be opened while the dictation before is
// still being recognised, with the real controller and finisher threads: the
// notice stays the last thing shown until its own timer hides it; the older
// job's 40 ms progress ticks do not cover it. The open fails at once, or
// after a stall longer than the controller waits for it.
TEST(ControllerNotices, AFailedStartsNoticeOutlastsTheOlderJobsProgress) {
  struct Row {
    const char* what;
    std::chrono::milliseconds stall;
  };
  const Row rows[] = {{"the open fails at once", 0ms}, {"the open stalls past its deadline", 3500ms}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto ui = std::make_shared<road::RecordingUi>();
    // Every engine call computes until the test lets it end.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto engine = std::make_shared<road::ScriptEngine>([release](std::size_t, std::span<const float>) {
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (!release->load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      return road::ScriptEngine::Reply{"One.", std::nullopt, 0ms};
    });
    road::FakeMic mic;
    auto opens = std::make_shared<std::atomic<int>>(0);
    ControllerPlatform platform;
    platform.open_microphone = [&mic, opens, stall = row.stall](const std::optional<std::string>&)
        -> Expected<audio::Capture, audio::AudioError> {
      if (opens->fetch_add(1) == 0) return mic.open();
      std::this_thread::sleep_for(stall);
      return unexpected(audio::AudioError::open("Connection refused"));
    };
    ControllerWorkers workers = controller_workers(platform);
    std::atomic<int> inserted{0};
    workers.finish = [&inserted](FinishJob job, const FinisherContext& context) {
      finish_dictation(std::move(job), context, [&inserted](std::string_view, bool, std::uint32_t) {
        ++inserted;
        return linux::InsertOutcome{linux::InsertOutcome::Kind::Inserted, {}};
      });
    };
    Settings settings;
    settings.languages = {"en"};
    ControllerHandle handle = start_controller(ui, settings, std::make_shared<SharedModelStatus>(ModelStatus::Ready{}),
                                               std::move(workers));
    handle.send(ControllerMsg::EngineReady{engine});
    auto wait_until = [](const std::function<bool()>& done, std::chrono::milliseconds limit) {
      const auto until = std::chrono::steady_clock::now() + limit;
      while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
      }
      return true;
    };

    // The first dictation, handed over: its final call runs and its ticker
    // shows the progress.
    handle.send(ControllerMsg::Action{HotkeyAction::Start});
    ASSERT_TRUE(ui->wait_for([](const OverlayState& s) { return as_recording(s) != nullptr; }, 30s));
    mic.send(road::tone(1.0));
    ASSERT_TRUE(wait_until([&] { return voiced_seconds_taken(*ui) >= 0.95; }, 30s)) << "the audio was not taken";
    handle.send(ControllerMsg::Action{HotkeyAction::Stop});
    mic.send(road::quiet(1.0));
    ASSERT_TRUE(wait_until([&] { return engine->calls() >= 1; }, 30s)) << "the final call did not start";
    const std::size_t ticking = ui->posts().size();
    ASSERT_TRUE(wait_until(
        [&] {
          const auto posts = ui->posts();
          return posts.size() > ticking && as_finishing(posts.back().state) != nullptr;
        },
        5s))
        << "the older job does not tick";

    // The microphone's stream dies; the next start cannot open another one.
    mic.alive->store(false);
    const std::size_t before_start = ui->posts().size();
    handle.send(ControllerMsg::Action{HotkeyAction::Start});
    std::optional<std::size_t> shown;
    const auto find_notice = [&] {
      const auto posts = ui->posts();
      for (std::size_t i = before_start; i < posts.size(); ++i) {
        const auto* m = as_message(posts[i].state);
        if (m && m->text == kMicrophoneFailedText) {
          shown = i;
          return true;
        }
      }
      return false;
    };
    ASSERT_TRUE(wait_until(find_notice, 30s)) << "no notice";
    ASSERT_TRUE(wait_until([&] { return ui->posts().size() > *shown + 1; }, 30s)) << "the notice was never hidden";
    EXPECT_EQ(inserted.load(), 0) << "the older job ended before the notice's time was up";
    const auto posts = ui->posts();
    EXPECT_TRUE(is_hidden(posts[*shown + 1].state)) << "the notice was covered by the older job's overlay";

    // The older job's text still lands.
    release->store(true);
    EXPECT_TRUE(wait_until([&] { return inserted.load() == 1; }, 30s));
    handle.send(ControllerMsg::Quit{});
  }
}

// A start that comes while a stopped dictation still records its tail, from
// every source that can send one, in every activation mode, through the
// process's activation machine, the hotkey bridge and the controller loop:
// the controller and the machine agree afterwards. Where the machine counts
// a dictation as running, one starts once the tail is handed over and the
// next toggle (or the held key's release) finishes it; where it does not,
// the next toggle starts one.
TEST(StartDuringTheTail, TheMachineAndTheControllerAgree) {
  using linux::ActivationState;
  using linux::KeySource;
  enum class How {
    Toggle,       // `fenro --toggle`, the D-Bus Toggle, a desktop keybinding
    KeyTap,       // a tap of the dictation key (X11 or the kernel's keyboards)
    ShortcutTap,  // a tap of the portal's global shortcut
    HoldInTail,   // the key held for 0.3 s, released before the tail ends
    HoldAcross,   // the key held until after the hand-over, then released
    Page,         // the settings page's try_dictation
  };
  struct Row {
    Activation mode;
    How how;
    KeySource source;
    bool starts;  // a dictation runs after the hand-over
  };
  const Row rows[] = {
      {Activation::TapOrHold, How::Toggle, KeySource::X11, true},
      {Activation::OnPress, How::Toggle, KeySource::X11, true},
      {Activation::WhileHeld, How::Toggle, KeySource::X11, true},
      {Activation::TapOrHold, How::Toggle, KeySource::Manual, true},
      {Activation::TapOrHold, How::KeyTap, KeySource::X11, true},
      {Activation::OnPress, How::KeyTap, KeySource::Keyboard, true},
      {Activation::WhileHeld, How::KeyTap, KeySource::X11, false},
      {Activation::TapOrHold, How::ShortcutTap, KeySource::Portal, true},
      {Activation::OnPress, How::ShortcutTap, KeySource::Portal, true},
      {Activation::WhileHeld, How::ShortcutTap, KeySource::Portal, false},
      {Activation::TapOrHold, How::HoldInTail, KeySource::X11, false},
      {Activation::OnPress, How::HoldInTail, KeySource::X11, true},
      {Activation::WhileHeld, How::HoldInTail, KeySource::X11, false},
      {Activation::TapOrHold, How::HoldAcross, KeySource::X11, true},
      {Activation::WhileHeld, How::HoldAcross, KeySource::Keyboard, true},
      {Activation::TapOrHold, How::Page, KeySource::X11, true},
      {Activation::OnPress, How::Page, KeySource::X11, true},
      {Activation::WhileHeld, How::Page, KeySource::X11, true},
  };
  constexpr std::uint16_t kKey = 67;  // F9
  constexpr std::uint8_t kProbe = 0xEE;  // no action's byte
  linux::set_dictation_key_code(kKey);
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(row.mode) << ", how "
                                      << static_cast<int>(row.how) << ", source "
                                      << linux::key_source_id(row.source));
    auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto ui = std::make_shared<road::RecordingUi>(generation);
    auto [finish_tx, finish_rx] = make_channel<FinishJob>();
    auto pending = std::make_shared<PendingJobs>();
    ControllerContext context{std::move(finish_tx), Settings{}, ui, generation, pending,
                              std::make_shared<SharedModelStatus>(ModelStatus::Ready{})};
    context.settings.activation = row.mode;
    road::FakeMic mic;
    ControllerPlatform platform = platform_with_the_real_machine(mic);
    // The tail's clock stands still: only the silence the test sends ends
    // it, however long the steps before take.
    const auto frozen = std::chrono::steady_clock::now();
    platform.session_options.clock = [frozen] { return frozen; };
    ControllerState state(std::move(context), std::move(platform));

    linux::set_current_key_source(row.source);
    auto [key_tx, key_rx] = make_channel<std::uint8_t>();
    Sender<std::uint8_t> probe_tx = key_tx;
    linux::install_hotkey_sender(std::move(key_tx), row.mode);
    auto [tx, rx] = make_channel<ControllerMsg>();
    std::thread loop([&state, rx = std::move(rx)]() mutable { controller_loop(state, rx); });
    // Between the bridge and the loop: passes every message on and counts
    // the probes, which it keeps.
    auto [relay_tx, relay_rx] = make_channel<ControllerMsg>();
    std::atomic<int> probes_seen{0};
    std::thread relay([&probes_seen, rx = std::move(relay_rx), tx]() mutable {
      while (auto msg = rx.recv()) {
        const auto* action = std::get_if<ControllerMsg::Action>(&msg->value);
        if (action && static_cast<std::uint8_t>(action->action) == kProbe) {
          ++probes_seen;
        } else {
          tx.send(std::move(*msg));
        }
      }
    });
    std::thread bridge(hotkey_bridge, std::move(key_rx), ControllerHandle(std::move(relay_tx)));
    // Ends the row's threads however the row ends, a failed assertion too.
    struct AtExit {
      std::function<void()> run;
      ~AtExit() { run(); }
    } end_threads{[&] {
      tx.send(ControllerMsg::Quit{});
      loop.join();
      auto [next_tx, next_rx] = make_channel<std::uint8_t>();
      linux::install_hotkey_sender(std::move(next_tx), row.mode);
      probe_tx = Sender<std::uint8_t>();
      bridge.join();  // its channel has closed; its end closes the relay's
      relay.join();
    }};
    auto engine = std::make_shared<road::ScriptEngine>();
    tx.send(ControllerMsg::EngineReady{engine});

    auto count = [&ui](bool (*pred)(const OverlayState&)) {
      std::size_t n = 0;
      for (const OverlayState& s : ui->states()) n += pred(s) ? 1 : 0;
      return n;
    };
    auto recordings = [&] { return count([](const OverlayState& s) { return as_recording(s) != nullptr; }); };
    auto finishings = [&] { return count([](const OverlayState& s) { return as_finishing(s) != nullptr; }); };
    auto wait_until = [](const std::function<bool()>& done) {
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
      }
      return true;
    };
    // Returns once the loop has handled everything sent so far: a probe
    // behind the machine's bytes shows that the bridge has passed them on,
    // and two engine messages behind them that the loop has taken them all
    // (the second drops the first's call measure, which nothing else holds).
    int probes_sent = 0;
    auto settle = [&] {
      probe_tx.send(kProbe);
      const int sent = ++probes_sent;
      if (!wait_until([&] { return probes_seen.load() >= sent; })) return false;
      auto marker = std::make_shared<CallMeasure>();
      const std::weak_ptr<CallMeasure> handled = marker;
      tx.send(ControllerMsg::EngineReady{engine, std::move(marker)});
      tx.send(ControllerMsg::EngineReady{engine, nullptr});
      return wait_until([&] { return handled.expired(); });
    };
    // Key events carry their own times, so a tap stays a tap and a hold a
    // hold on a machine that stalls between them.
    const double pressed_at = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    auto key = [&](bool pressed, double at) {
      if (row.how == How::ShortcutTap) {
        linux::on_shortcut_event(pressed, pressed_at + at);
      } else {
        linux::on_key_event(kKey, pressed, pressed_at + at);
      }
    };
    // The hold timer has fired (a mode without one starts nothing on a hold).
    auto held = [&] {
      return row.mode == Activation::OnPress ||
             wait_until([] { return linux::activator_snapshot().state == ActivationState::Holding; });
    };

    // A hands-free dictation, stopped: no audio comes after the stop, so its
    // tail waits for what the test sends next.
    linux::on_toggle();
    ASSERT_TRUE(wait_until([&] { return recordings() > 0; }));
    linux::on_toggle();
    ASSERT_TRUE(wait_until([&] { return finishings() > 0; }));
    const std::size_t recordings_before = recordings();

    switch (row.how) {
      case How::Toggle:
        linux::on_toggle();
        break;
      case How::KeyTap:
      case How::ShortcutTap:
        key(true, 0.0);
        key(false, 0.05);
        break;
      case How::HoldInTail:
        key(true, 0.0);
        ASSERT_TRUE(held());
        key(false, 0.35);
        break;
      case How::HoldAcross:
        key(true, 0.0);
        ASSERT_TRUE(held());
        break;
      case How::Page:
        tx.send(ControllerMsg::Try{true});
        break;
    }
    ASSERT_TRUE(settle()) << "the loop did not take the start";
    // Silence ends the tail: the recording is handed over.
    mic.send(road::quiet(1.0));
    ASSERT_TRUE(wait_until([&] { return !pending->empty(); })) << "the tail was not handed over";
    ASSERT_TRUE(settle()) << "the loop did not come back from the hand-over";
    EXPECT_EQ(recordings() > recordings_before, row.starts) << "a dictation after the tail";
    const ActivationState machine = linux::activator_snapshot().state;
    if (row.starts) {
      EXPECT_TRUE(machine == ActivationState::Latched || machine == ActivationState::Holding)
          << static_cast<int>(machine);
    } else {
      EXPECT_TRUE(machine == ActivationState::Idle) << static_cast<int>(machine);
    }

    // The next press does what the user sees: it finishes the dictation that
    // runs, or starts one.
    const std::size_t finishings_before = finishings();
    const std::size_t recordings_now = recordings();
    if (row.how == How::HoldAcross) {
      key(false, 1.0);
    } else {
      linux::on_toggle();
    }
    if (row.starts) {
      EXPECT_TRUE(wait_until([&] { return finishings() > finishings_before; })) << "the next press stopped nothing";
      EXPECT_EQ(linux::activator_snapshot().state, ActivationState::Idle);
    } else {
      EXPECT_TRUE(wait_until([&] { return recordings() > recordings_now; })) << "the next press started nothing";
      EXPECT_EQ(linux::activator_snapshot().state, ActivationState::Latched);
    }
  }
  linux::set_dictation_key_code(0);
  linux::set_current_key_source(KeySource::None);
}

}  // namespace
}  // namespace fenro
