// Dictations on the real microphone code against a real sound server that
// the test starts with a private runtime folder, PulseAudio and PipeWire (with
// WirePlumber and its Pulse server, as desktops run it) each in turn: sources
// named as USB microphones are, each fed in real time by the test with a tone of its
// own while the user "speaks" and a faint noise otherwise. The controller runs
// with the system's audio edges, the recognition session is the real one, and
// the scripted engine names the tone it hears, so each outcome tells which
// device was recorded. Covered: the device the user means at each start (a
// chosen microphone back after a fallback, the automatic choice following the
// system's default), a microphone that stops sending sound before or during
// a dictation, and a sound server that stops or goes away.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/dictation/controller_loop.h"
#include "app/dictation/finisher.h"
#include "app/dictation/overlay_notices.h"
#include "app/tests/pulse_rig.h"
#include "app/tests/road_engine_support.h"
#include "app/tests/road_test_support.h"
#include "fenro-audio/host_slot.h"
#include "fenro-core/tests/wait_until.h"

namespace fenro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using linux::HotkeyAction;
using pulse_rig::PipeMic;
using pulse_rig::run;

constexpr const char* kJabra = "Jabra EVOLVE 20";
constexpr const char* kUsb = "USB Microphone";
constexpr double kJabraTone = 440.0;
constexpr double kUsbTone = 880.0;
constexpr const char* kJabraText = "Jabra heard";
constexpr const char* kUsbText = "USB heard";

// Amplitude of the component at `freq` in 16 kHz audio.
double amplitude_at(std::span<const float> s, double freq) {
  double re = 0, im = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double ph = 2 * M_PI * freq * static_cast<double>(i) / 16000.0;
    re += s[i] * std::cos(ph);
    im += s[i] * std::sin(ph);
  }
  return s.empty() ? 0.0 : 2 * std::sqrt(re * re + im * im) / static_cast<double>(s.size());
}

// The engine names the device whose tone dominates what it is given.
std::shared_ptr<road::ScriptEngine> naming_engine() {
  return std::make_shared<road::ScriptEngine>([](std::size_t, std::span<const float> samples) {
    const double jabra = amplitude_at(samples, kJabraTone);
    const double usb = amplitude_at(samples, kUsbTone);
    road::ScriptEngine::Reply reply;
    if (std::max(jabra, usb) > 0.02) reply.text = jabra > usb ? kJabraText : kUsbText;
    return reply;
  });
}

// What one dictation came to.
struct Outcome {
  std::vector<std::string> inserted;
  std::vector<OverlayState::Message> notices;  // in order
  bool started = false;
};

class RealMicrophone : public ::testing::TestWithParam<pulse_rig::Server> {
 protected:
  void SetUp() override {
    if (!server.prepare()) GTEST_SKIP() << "no " << pulse_rig::server_name(GetParam()) << " is installed";
    // The ALSA host that serves while the server is away finds no device,
    // as on a desktop whose sound cards belong to the sound server.
    std::ofstream(server.dir() / "asound.conf") << "pcm.!default { type hw card 99 }\n";
    setenv("ALSA_CONFIG_PATH", (server.dir() / "asound.conf").c_str(), 1);
    ASSERT_TRUE(server.start()) << pulse_rig::server_name(GetParam()) << " could not be started; its log:\n"
                                << pulse_rig::output_of("tail -n 30 " + (server.dir() / "server.log").string());
    jabra = std::make_unique<PipeMic>(server.dir(), "jabra", kJabra, kJabraTone, GetParam());
    usb = std::make_unique<PipeMic>(server.dir(), "usb", kUsb, kUsbTone, GetParam());
    ASSERT_TRUE(jabra->load());
    ASSERT_TRUE(usb->load());
    ASSERT_EQ(run("pactl set-default-source usb"), 0);

    auto [tx, rx] = make_channel<FinishJob>();
    jobs = std::move(rx);
    ControllerContext context{std::move(tx), Settings{}, ui, generation, pending, status, owner};
    ControllerPlatform platform = ControllerPlatform::system();  // the real microphone
    platform.test_audio = [] { return std::optional<std::string>(); };
    platform.target_window = [] { return std::uint32_t{0}; };
    platform.sync_after_stop = [] {};
    platform.sync_after_start = [] {};
    platform.key_source = [] { return linux::KeySource::X11; };
    platform.shortcut_label = [](linux::KeySource) { return std::optional<std::string>(); };
    state = std::make_unique<ControllerState>(std::move(context), std::move(platform));
    handle_message(*state, ControllerMsg::EngineReady{naming_engine()}, Clock::now());
  }
  void TearDown() override {
    if (state) handle_message(*state, ControllerMsg::Quit{}, Clock::now());
    state.reset();  // the microphone closes
    jabra.reset();
    usb.reset();
    audio::drop_host();
    server.stop();
    server.remove_folder();
  }

  void choose(std::optional<std::string> microphone) {
    Settings settings = state->settings();
    settings.microphone = std::move(microphone);
    handle_message(*state, ControllerMsg::SettingsChanged{settings}, Clock::now());
  }

  // Turns of the controller's loop (pump and a 10 ms pause) for `span`.
  void pump_for(Clock::duration span) {
    for (const auto end = Clock::now() + span; Clock::now() < end;) {
      pump(*state, Clock::now());
      std::this_thread::sleep_for(10ms);
    }
  }

  // One dictation: the key goes down (or is tapped for a hands-free one), the
  // user speaks into every microphone (each hears its own tone) until
  // `speech` seconds of audio reached the recording or `hold` passed,
  // whichever is later, and stops speaking; the key comes up (or is tapped
  // again), unless the dictation already ended by itself. The recording is
  // then pumped until its hand-over, and the finisher's work runs here.
  // `meanwhile` runs once the speech was heard.
  Outcome dictate(Clock::duration hold, bool latched = false, double speech = 0.8,
                  const std::function<void()>& meanwhile = {}) {
    Outcome out;
    ui->clear();
    const auto pressed = Clock::now();
    handle_message(*state, ControllerMsg::Action{latched ? HotkeyAction::StartLatched : HotkeyAction::Start},
                   Clock::now());
    out.started = state->recording.has_value();
    if (out.started) {
      const std::size_t at_start = state->recording->session.recording_length();
      jabra->speaking = usb->speaking = true;
      const auto heard = [&] {
        return !state->recording || state->recording->stopped ||
               state->recording->session.recording_length() >= at_start + static_cast<std::size_t>(speech * 16000);
      };
      bool meanwhile_done = !meanwhile;
      const auto deadline = Clock::now() + 20s;
      while (Clock::now() < deadline && (!heard() || Clock::now() - pressed < hold)) {
        pump(*state, Clock::now());
        if (!meanwhile_done && heard()) {
          meanwhile();
          meanwhile_done = true;
        }
        std::this_thread::sleep_for(10ms);
      }
      jabra->speaking = usb->speaking = false;
      handle_message(*state, ControllerMsg::Action{HotkeyAction::Stop}, Clock::now());
      std::optional<FinishJob> job;
      for (const auto end = Clock::now() + 40s; !job && Clock::now() < end;) {
        pump(*state, Clock::now());
        jobs.recv_for(10ms, job);
      }
      EXPECT_TRUE(job) << "the dictation was never handed over";
      if (job) {
        finish_dictation(std::move(*job), finisher, [&out](std::string_view text, bool, std::uint32_t) {
          out.inserted.emplace_back(text);
          return linux::InsertOutcome::inserted();
        });
      }
    }
    const auto states = ui->states();
    for (const auto& s : states)
      if (const auto* m = road::as_message(s)) out.notices.push_back(*m);
    pump_for(100ms);  // idle: the pre-roll fills
    return out;
  }

  // The microphone notice naming the device.
  static void expect_silent_notice(const Outcome& out, const std::string& device) {
    ASSERT_EQ(out.notices.size(), 1u);
    EXPECT_EQ(out.notices[0].text, "No sound from " + device + ". Check Settings → Sound → Input");
    EXPECT_EQ(out.notices[0].icon, NoticeKind::Warning);
    EXPECT_TRUE(out.notices[0].problem);
  }

  pulse_rig::PulseServer server{GetParam()};

  OverlayGeneration generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<road::RecordingUi> ui = std::make_shared<road::RecordingUi>(generation);
  std::shared_ptr<PendingJobs> pending = std::make_shared<PendingJobs>();
  std::shared_ptr<SharedModelStatus> status = std::make_shared<SharedModelStatus>(ModelStatus::Ready{});
  std::shared_ptr<OverlayOwner> owner = std::make_shared<OverlayOwner>();
  FinisherContext finisher{ui, generation, pending, owner};
  Receiver<FinishJob> jobs;
  std::unique_ptr<ControllerState> state;
  std::unique_ptr<PipeMic> jabra;
  std::unique_ptr<PipeMic> usb;
  road::LogCapture logs;
};

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += t;
  return out;
}

// ---- the device the user means --------------------------------------------

// The chosen microphone is unplugged: the next dictation falls back to the
// default one. Plugged back within the time the fallback stays open, it is
// the one recorded again, not the fallback.
TEST_P(RealMicrophone, AChosenMicrophonePluggedBackIsRecordedAtOnce) {
  choose(std::string(kJabra));
  Outcome first = dictate(1s);
  EXPECT_EQ(joined(first.inserted), kJabraText) << "the chosen microphone was not recorded";

  jabra->unload();
  ASSERT_TRUE(testing::wait_until([&] { return state->capture && !state->capture->alive(); }, 10s) ||
              !state->capture);
  Outcome fallback = dictate(1s);
  EXPECT_EQ(joined(fallback.inserted), kUsbText) << "the fallback to the default device did not record";
  EXPECT_TRUE(logs.has("microphone \"Jabra EVOLVE 20\" is not connected; using the default one"));

  ASSERT_TRUE(jabra->load());
  Outcome back = dictate(1s);
  EXPECT_EQ(joined(back.inserted), kJabraText) << "the fallback was recorded while the chosen microphone was back";
  EXPECT_TRUE(back.notices.empty());
}

// With no microphone chosen, the default input the system names at each
// start is the one recorded: changed between two dictations, and changed
// while one records (that one stays on its device, the next follows).
TEST_P(RealMicrophone, TheAutomaticChoiceFollowsTheSystemsDefault) {
  // The server takes a new default in its own time (PipeWire's session
  // manager): a dictation starts once the server names it.
  const auto default_is = [](const std::string& name) {
    return testing::wait_until([&] { return run("test \"$(pactl get-default-source)\" = " + name) == 0; }, 10s);
  };
  ASSERT_EQ(run("pactl set-default-source jabra"), 0);
  ASSERT_TRUE(default_is("jabra"));
  Outcome first = dictate(1s);
  EXPECT_EQ(joined(first.inserted), kJabraText);

  ASSERT_EQ(run("pactl set-default-source usb"), 0);
  ASSERT_TRUE(default_is("usb"));
  Outcome switched = dictate(1s, false, 0.8, [] { ASSERT_EQ(run("pactl set-default-source jabra"), 0); });
  EXPECT_EQ(joined(switched.inserted), kUsbText) << "the default of the previous dictation was recorded";

  ASSERT_TRUE(default_is("jabra"));
  Outcome after = dictate(1s);
  EXPECT_EQ(joined(after.inserted), kJabraText) << "a default changed during a dictation was not followed";
  EXPECT_TRUE(first.notices.empty() && switched.notices.empty() && after.notices.empty());
}

// ---- a microphone that stops sending sound ---------------------------------

// The source's feeder stops between two dictations: the capture lives on but
// nothing comes. A held press and a hands-free dictation each end with the
// microphone notice naming the device, never as an ignored press.
TEST_P(RealMicrophone, AMicrophoneSilentBeforeTheDictationIsReported) {
  struct Row {
    const char* what;
    std::optional<std::string> chosen;
    bool latched;
    Clock::duration hold;  // a hands-free one is left to end by itself
  };
  const Row rows[] = {{"held, automatic choice", std::nullopt, false, 1s},
                      {"hands-free, chosen by name", std::string(kUsb), true, 4s}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    choose(row.chosen);
    usb->set_stalled(false);
    Outcome working = dictate(1s, row.latched);
    EXPECT_EQ(joined(working.inserted), kUsbText);

    usb->set_stalled(true);
    pump_for(200ms);  // the pre-roll holds what came before
    Outcome silent = dictate(row.hold, row.latched, 0.0);
    EXPECT_TRUE(silent.started);
    EXPECT_TRUE(silent.inserted.empty());
    expect_silent_notice(silent, kUsb);
  }
  EXPECT_FALSE(logs.has("ignored"));
}

// The feeder stops while the user speaks: the dictation ends on its own,
// what was said before is put in, and the notice says why the rest is
// missing. The log names the device.
TEST_P(RealMicrophone, AMicrophoneThatStopsDuringTheDictationKeepsWhatWasSaid) {
  Outcome out = dictate(4s, false, 0.8, [this] { usb->set_stalled(true); });
  EXPECT_EQ(joined(out.inserted), kUsbText);
  expect_silent_notice(out, kUsb);
  EXPECT_TRUE(logs.has("WARN fenro::controller: microphone stopped sending sound: USB Microphone (nothing for"));
}

// ---- the sound server -------------------------------------------------------

// A server that stops answering with the microphone open (SIGSTOP) sends
// nothing: the microphone notice, not an ignored press.
TEST_P(RealMicrophone, AStoppedServerGivesTheMicrophoneNotice) {
  choose(std::string(kUsb));
  Outcome working = dictate(1s);
  EXPECT_EQ(joined(working.inserted), kUsbText);
  ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
  Outcome stopped = dictate(1s, false, 0.0);
  ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
  EXPECT_TRUE(stopped.inserted.empty());
  expect_silent_notice(stopped, kUsb);
}

// A server that is gone (killed, its socket refusing; on PipeWire its Pulse
// server, the graph living on) leaves the microphone connected: the notice
// says it cannot be opened, not that none is there. Back again, the next
// dictation records.
TEST_P(RealMicrophone, AServerThatIsGoneIsNotAMissingMicrophone) {
  if (std::filesystem::exists("/dev/snd")) GTEST_SKIP() << "a sound card would stand in for the server";
  Outcome working = dictate(1s);
  EXPECT_EQ(joined(working.inserted), kUsbText);
  server.stop_pulse_server();
  ASSERT_TRUE(testing::wait_until([&] { return !state->capture || !state->capture->alive(); }, 10s));
  Outcome away = dictate(1s);
  EXPECT_FALSE(away.started);
  ASSERT_EQ(away.notices.size(), 1u);
  EXPECT_EQ(away.notices[0].text, kMicrophoneFailedText);

  ASSERT_TRUE(server.start());
  ASSERT_TRUE(jabra->load());
  ASSERT_TRUE(usb->load());
  ASSERT_EQ(run("pactl set-default-source usb"), 0);
  Outcome back = dictate(1s);
  EXPECT_EQ(joined(back.inserted), kUsbText);
}

INSTANTIATE_TEST_SUITE_P(Servers, RealMicrophone,
                         ::testing::Values(pulse_rig::Server::PulseAudio, pulse_rig::Server::PipeWire),
                         [](const auto& info) { return std::string(pulse_rig::server_name(info.param)); });

}  // namespace
}  // namespace fenro
