// The microphone test against a scripted audio host: levels every 50 ms for
// four seconds, then the outcome after the microphone is closed. Several
// tests run side by side, as two clicks on the page would start them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/window/commands.h"
#include "app/window/mic_test.h"
#include "app/tests/commands_test_support.h"
#include "fenro-core/log.h"

namespace fenro::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_log_mu;
std::vector<std::string> g_log;
void keep_log(log::Level level, std::string_view target, std::string_view message) {
  if (target != "fenro") return;
  std::lock_guard lock(g_log_mu);
  g_log.push_back(std::string(log::level_name(level)) + " " + std::string(message));
}
std::vector<std::string> kept_log() {
  std::lock_guard lock(g_log_mu);
  return g_log;
}

// The events of one test, with the time the outcome came.
struct TestRun {
  std::mutex mu;
  std::vector<Emitted> events;
  Clock::time_point started = Clock::now();
  Clock::time_point ended;
  bool stream_open_at_outcome = true;
  std::string device_to_watch;
  ScriptedAudio* audio = nullptr;

  MicEventSink sink() {
    return [this](std::string_view event, std::string json) {
      std::lock_guard lock(mu);
      if (event == "mic-test") {
        ended = Clock::now();
        stream_open_at_outcome = audio->is_open(device_to_watch);
      }
      events.push_back({"", std::string(event), std::move(json)});
    };
  }
};

std::vector<double> levels_of(const std::vector<Emitted>& events) {
  std::vector<double> out;
  for (const auto& e : events)
    if (e.event == "mic-level") out.push_back(nlohmann::json::parse(e.json).get<double>());
  return out;
}

TEST(MicTestPeak, LargestMagnitudeWithoutNotANumber) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(cycle_peak({}), 0.0f);
  EXPECT_EQ(cycle_peak({nan}), 0.0f);
  EXPECT_EQ(cycle_peak({0.2f, -0.7f, nan, 0.5f}), 0.7f);
  EXPECT_EQ(cycle_peak({nan, -1.5f}), 1.5f);  // not clamped
  EXPECT_EQ(cycle_peak({0.0f, -0.0f}), 0.0f);
}

class MicTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    log::set_sink(keep_log);
  }
  void TearDown() override { log::set_sink(nullptr); }
};

TEST_F(MicTest, NoDeviceAnswersAtOnceWithTheErrorAndNoLevels) {
  ScopedScriptedAudio audio({});
  for (const std::optional<std::string>& name : {std::optional<std::string>("Ghost"), std::optional<std::string>()}) {
    TestRun run;
    run.audio = &audio.world();
    microphone_test(run.sink(), name);
    ASSERT_EQ(run.events.size(), 1u);
    EXPECT_EQ(run.events[0].event, "mic-test");
    EXPECT_EQ(run.events[0].json, "{\"device\":\"" + name.value_or("") +
                                      "\",\"peak\":0.0,\"error\":\"no microphone is connected\",\"muted\":false,"
                                      "\"volume\":null}");
    EXPECT_LT(run.ended - run.started, std::chrono::seconds(1));
  }
  // A test that cannot open its microphone says so in the log, as a dictation does.
  EXPECT_EQ(kept_log(), std::vector<std::string>(2, "WARN microphone test: no microphone is connected"));
}

TEST_F(MicTest, LevelsRiseAndFallAndEachTestReportsItsOwnDevice) {
  ScriptedDevice desk{"Desk Mic", true, [](double t) {
                        // A loud word from 1.5 s to 2.0 s over a low hum.
                        return t >= 1.5 && t < 2.0 ? static_cast<float>(0.8 * std::sin(2 * M_PI * 440 * t)) : 0.01f;
                      }};
  ScriptedDevice quiet{"Quiet Mic", false, [](double) { return 0.0f; }};
  ScriptedDevice dying{"Dying Mic", false, [](double) { return -0.5f; }, 1.0};
  ScopedScriptedAudio audio({desk, quiet, dying});

  // One test through the command (a name that is not connected: the default
  // device is tested), three more side by side on their own threads.
  shell->settings_open = true;
  auto answered = std::make_shared<std::optional<std::string>>();
  ASSERT_TRUE(dispatch_command(ctx, {"test_microphone", "{\"name\":\"Ghost\"}"},
                               {[answered](std::string j) { *answered = j; }, [](std::string) {}}));
  EXPECT_EQ(*answered, "null");  // at once

  TestRun quiet_run, dying_run, auto_run;
  for (TestRun* r : {&quiet_run, &dying_run, &auto_run}) r->audio = &audio.world();
  quiet_run.device_to_watch = "Quiet Mic";
  dying_run.device_to_watch = "Dying Mic";
  auto_run.device_to_watch = "Desk Mic";
  std::thread t1([&] { microphone_test(quiet_run.sink(), std::string("Quiet Mic")); });
  std::thread t2([&] { microphone_test(dying_run.sink(), std::string("Dying Mic")); });
  std::thread t3([&] { microphone_test(auto_run.sink(), std::nullopt); });
  t1.join();
  t2.join();
  t3.join();
  ASSERT_TRUE(shell->wait_for([](const std::vector<Emitted>& ev) {
    return std::any_of(ev.begin(), ev.end(), [](const Emitted& e) { return e.event == "mic-test"; });
  }));

  // The command's test: events to the settings window only, the outcome last.
  auto events = shell->events();
  for (const auto& e : events) EXPECT_EQ(e.label, "settings");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, "mic-test");
  auto levels = levels_of(events);
  EXPECT_GE(levels.size(), 60u);
  EXPECT_LE(levels.size(), 82u);
  const double loudest = *std::max_element(levels.begin(), levels.end());
  EXPECT_NEAR(loudest, 0.8, 0.01);
  EXPECT_NEAR(levels.back(), 0.01, 0.001);  // the word is over: the level fell back
  auto outcome = nlohmann::json::parse(events.back().json);
  EXPECT_EQ(outcome["device"], "Desk Mic");  // the default device, not the requested name
  EXPECT_FLOAT_EQ(outcome["peak"].get<float>(), static_cast<float>(loudest));
  EXPECT_TRUE(outcome["error"].is_null());

  // A silent microphone: every level 0, peak 0, no error.
  auto quiet_levels = levels_of(quiet_run.events);
  EXPECT_GE(quiet_levels.size(), 60u);
  for (double l : quiet_levels) EXPECT_EQ(l, 0.0);
  EXPECT_EQ(quiet_run.events.back().json,
            "{\"device\":\"Quiet Mic\",\"peak\":0.0,\"error\":null,\"muted\":false,\"volume\":null}");
  EXPECT_FALSE(quiet_run.stream_open_at_outcome) << "the microphone is closed before the outcome goes out";
  const auto took = quiet_run.ended - quiet_run.started;
  EXPECT_GE(took, std::chrono::seconds(4));
  EXPECT_LT(took, std::chrono::milliseconds(5000));

  // A stream that stops delivering: later cycles report 0, the peak stays.
  auto dying_levels = levels_of(dying_run.events);
  ASSERT_GE(dying_levels.size(), 60u);
  EXPECT_EQ(dying_levels.back(), 0.0);
  EXPECT_EQ(dying_run.events.back().json,
            "{\"device\":\"Dying Mic\",\"peak\":0.5,\"error\":null,\"muted\":false,\"volume\":null}");
  EXPECT_FALSE(dying_run.stream_open_at_outcome);

  // The automatic choice picks the default microphone.
  EXPECT_EQ(nlohmann::json::parse(auto_run.events.back().json)["device"], "Desk Mic");

  auto lines = kept_log();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO microphone test: Quiet Mic, peak 0.000"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO microphone test: Dying Mic, peak 0.500"), lines.end());
}

}  // namespace
}  // namespace fenro::testing
