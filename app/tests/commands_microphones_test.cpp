// list_microphones and a dictation's start against a real PulseAudio server
// that the test starts with a private runtime folder, and then stops
// (SIGSTOP) as a wedged server would be: the command must leave the main loop
// turning, answer within its deadline with the page's could-not-be-listed
// case, and list again once the server runs on; a start must give up on the
// microphone within its deadline, with its notice, and record once the server
// runs on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/dictation/controller_loop.h"
#include "app/dictation/overlay_notices.h"
#include "app/tests/commands_test_support.h"
#include "app/tests/road_engine_support.h"
#include "app/tests/road_test_support.h"
#include "app/window/commands.h"
#include "fenro-audio/devices.h"
#include "fenro-audio/host_slot.h"
#include "fenro-core/tests/log_capture.h"
#include "fenro-core/tests/wait_until.h"

namespace fenro::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Whether every "fenro-microphone-open" thread (the kernel keeps 15 bytes of
// the name) has ended within `limit`.
bool opens_running_end_within(std::chrono::seconds limit) {
  auto running = [] {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "fenro-microphon") return true;
    }
    return false;
  };
  return wait_until([&] { return !running(); }, limit);
}

class StalledServer : public UiFixture {
 protected:
  static void SetUpTestSuite() {
    if (std::system("command -v pulseaudio >/dev/null && command -v pactl >/dev/null") != 0) return;
    char tmpl[] = "/tmp/fenro-pulse-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    folder = tmpl;
    setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", folder.c_str(), 1);
    setenv("PULSE_STATE_PATH", folder.c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + folder + "/native").c_str(), 1);
    const std::string proto = "module-native-protocol-unix auth-anonymous=1 socket=" + folder + "/native";
    const std::string log = folder + "/server.log";
    server = fork();
    if (server == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test, even stopped
      setenv("HOME", folder.c_str(), 1);
      int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      execlp("pulseaudio", "pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--disallow-exit",
             "--system=false", "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr", "--log-level=error",
             "-L", proto.c_str(), "-L", "module-null-sink sink_name=speakers", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100 && server > 0; ++i) {
      if (std::system("pactl info >/dev/null 2>&1") == 0) {
        ready = true;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  static void TearDownTestSuite() {
    audio::drop_host();
    if (server > 0) {
      kill(server, SIGCONT);
      kill(server, SIGKILL);
      waitpid(server, nullptr, 0);
    }
    if (!folder.empty()) std::filesystem::remove_all(folder);
  }

  void SetUp() override {
    if (!ready) GTEST_SKIP() << "no PulseAudio server could be started";
    UiFixture::SetUp();
    ctx->microphones_deadline = 1500ms;
  }

  static inline pid_t server = 0;
  static inline bool ready = false;
  static inline std::string folder;
};

struct Answer {
  std::atomic<bool> done{false};
  bool resolved = false;
  std::string text;
  Clock::duration after{};
};

// Runs list_microphones from inside a GLib main loop, as the shell does, and
// turns the loop until the answer comes (or `limit` passes). Returns how many
// 10 ms ticks the loop served meanwhile and whether the answer had come
// before the dispatch returned (a dispatch that did the listing itself).
struct Turn {
  std::shared_ptr<Answer> answer = std::make_shared<Answer>();
  int ticks = 0;
  bool answered_in_dispatch = false;
};
Turn list_in_main_loop(const std::shared_ptr<UiContext>& ctx, std::chrono::milliseconds limit) {
  Turn turn;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  const auto start = Clock::now();
  auto answer = turn.answer;
  auto finish = [answer, start](bool ok, std::string text) {
    answer->resolved = ok;
    answer->text = std::move(text);
    answer->after = Clock::now() - start;
    answer->done = true;
  };
  EXPECT_TRUE(dispatch_command(ctx, {"list_microphones", "{}"},
                               {[finish](std::string json) { finish(true, std::move(json)); },
                                [finish](std::string error) { finish(false, std::move(error)); }}));
  turn.answered_in_dispatch = answer->done;
  while (!answer->done && Clock::now() - start < limit) {
    // A 10 ms turn of the loop: a frozen main thread would serve none.
    GSource* tick = g_timeout_source_new(10);
    bool fired = false;
    g_source_set_callback(
        tick, [](gpointer f) -> gboolean { *static_cast<bool*>(f) = true; return G_SOURCE_REMOVE; }, &fired,
        nullptr);
    g_source_attach(tick, context);
    while (!fired) g_main_context_iteration(context, TRUE);
    g_source_unref(tick);
    ++turn.ticks;
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return turn;
}

std::size_t device_count(const std::string& json) {
  auto v = nlohmann::json::parse(json);
  return v.at("devices").size();
}

TEST_F(StalledServer, AnswersWithinTheDeadlineAndListsAgainAfterTheServerRunsOn) {
  LogCapture logs;
  // A running server: the list comes, with the null sink's monitor in it.
  Turn first = list_in_main_loop(ctx, 10s);
  ASSERT_TRUE(first.answer->done);
  ASSERT_TRUE(first.answer->resolved) << first.answer->text;
  ASSERT_GT(device_count(first.answer->text), 0u) << first.answer->text;

  ASSERT_EQ(kill(server, SIGSTOP), 0);
  // The server runs on once both answers have come. Should the command wait
  // for the server after all, it runs on after a minute, so that the test
  // ends and says so: an answer given only then lists the devices.
  std::atomic<bool> answered{false};
  std::thread rescue([&answered] {
    for (const auto end = Clock::now() + 60s; !answered && Clock::now() < end;) std::this_thread::sleep_for(10ms);
    kill(server, SIGCONT);
  });
  Turn stalled = list_in_main_loop(ctx, 90s);
  EXPECT_FALSE(stalled.answered_in_dispatch) << "the dispatcher waited for the sound server";
  ASSERT_TRUE(stalled.answer->done) << "no answer";
  EXPECT_FALSE(stalled.answer->resolved);
  EXPECT_EQ(stalled.answer->text, "input devices could not be listed: the sound server did not answer");
  // It gave up at its own deadline, never sooner (a slow machine only adds).
  EXPECT_GE(stalled.answer->after, 1400ms);
  // The loop turned while the answer was awaited; a frozen loop makes none.
  EXPECT_GT(stalled.ticks, 0);
  EXPECT_TRUE(LogCapture::has(
      "WARN fenro_audio: input devices could not be listed: the sound server did not answer within 1500 ms"));

  // A page that asks again meanwhile gets its answer in time too: the
  // listing it joins gives up on the server at the sound server's own
  // deadline, with no devices (which the page takes as it takes an error).
  Turn again = list_in_main_loop(ctx, 90s);
  EXPECT_FALSE(again.answered_in_dispatch);
  ASSERT_TRUE(again.answer->done);
  if (again.answer->resolved) {
    EXPECT_EQ(device_count(again.answer->text), 0u) << again.answer->text;
  }

  answered = true;
  rescue.join();
  // The wedged listing ends now; the next calls list anew.
  bool listed = false;
  for (auto end = Clock::now() + 30s; !listed && Clock::now() < end;) {
    Turn t = list_in_main_loop(ctx, 30s);
    listed = t.answer->done && t.answer->resolved && device_count(t.answer->text) > 0;
  }
  EXPECT_TRUE(listed) << "the list did not come back after the server ran on";
}

// The road: the settings page lists microphones while the server is
// stopped, and the user starts a dictation. The start must not wait behind
// the listing for the server: it gives the microphone notice within its
// deadline and frees the key (the activation machine is put back). Once the
// server runs on, the next start records.
TEST_F(StalledServer, AStartBehindAStalledListingGivesItsNoticeInTimeAndTheNextOneRecords) {
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto ui = std::make_shared<road::RecordingUi>(generation);
  auto [finish_tx, finish_rx] = make_channel<FinishJob>();
  Settings settings = default_settings();
  settings.microphone = "Monitor of Null Output";  // a source that is always there
  ControllerContext context{std::move(finish_tx), settings, ui, generation, std::make_shared<PendingJobs>(),
                            std::make_shared<SharedModelStatus>(ModelStatus::Ready{})};
  ControllerPlatform platform = ControllerPlatform::system();  // the real microphone
  auto stops = std::make_shared<std::atomic<int>>(0);
  platform.test_audio = [] { return std::optional<std::string>(); };
  platform.target_window = [] { return std::uint32_t{0}; };
  platform.sync_after_stop = [stops] { ++*stops; };
  platform.sync_after_start = [] {};
  platform.key_source = [] { return linux::KeySource::X11; };
  platform.shortcut_label = [](linux::KeySource) { return std::optional<std::string>(); };
  ControllerState state(std::move(context), std::move(platform));
  handle_message(state, ControllerMsg::EngineReady{std::make_shared<road::ScriptEngine>()}, Clock::now());
  auto recording_posted = [&ui] {
    for (const auto& s : ui->states())
      if (road::as_recording(s)) return true;
    return false;
  };

  ASSERT_EQ(kill(server, SIGSTOP), 0);
  // The server runs on once the start has returned. Should the start wait
  // for the server after all, it runs on after a minute, so that the test
  // ends and says so.
  std::atomic<bool> resumed{false};
  std::atomic<bool> rescued{false};
  std::thread rescue([&resumed, &rescued] {
    for (const auto end = Clock::now() + 60s; !resumed && Clock::now() < end;) std::this_thread::sleep_for(10ms);
    rescued = !resumed;
    kill(server, SIGCONT);
  });
  std::thread listing([] { audio::list_input_devices(); });
  // The listing takes the host and waits on the server meanwhile. Should a
  // slow machine not have started it yet, the start meets the stopped server
  // alone and must give up in the same way: the test only passes more easily.
  std::this_thread::sleep_for(200ms);

  handle_message(state, ControllerMsg::Action{linux::HotkeyAction::Start}, Clock::now());
  EXPECT_FALSE(rescued.load()) << "the start waited for the sound server";
  EXPECT_FALSE(state.recording);
  EXPECT_EQ(stops->load(), 1) << "the activation machine was not put back";
  const auto notice_shown = notice(std::string(kMicrophoneFailedText), NoticeKind::Warning, true);
  bool shown = false;
  for (const auto& s : ui->states()) shown |= s == notice_shown;
  EXPECT_TRUE(shown);
  EXPECT_FALSE(recording_posted());

  resumed = true;
  rescue.join();
  listing.join();
  ui->clear();
  handle_message(state, ControllerMsg::Action{linux::HotkeyAction::Start}, Clock::now());
  EXPECT_TRUE(state.recording) << "the start after the server ran on did not record";
  EXPECT_TRUE(recording_posted());
  EXPECT_EQ(stops->load(), 1);
  handle_message(state, ControllerMsg::Quit{}, Clock::now());
  // The first start's open went on past its deadline and closes what it
  // opened where it ends; the process must not end under that close (the
  // leak check would find a resampler half freed).
  EXPECT_TRUE(opens_running_end_within(60s)) << "the overrun microphone open did not end";
}

}  // namespace
}  // namespace fenro::testing
