// Start of a dictation to its first sample from the microphone, on a real
// sound server: the controller's start (the check that an open microphone is
// the one wanted, the open when it is not, the session's start) and then its
// turns until the recording holds audio that came after the start.
//
// Rows, 40 dictations each (the first of each row not counted):
//   reuse, automatic   the microphone is open and is the automatic choice
//   reuse, by name     the microphone is open and is the chosen one
//   fresh open         the microphone was closed (as after 10 s idle)
// Each gives the median and the 90th percentile of the start call alone and
// of the start to the first sample.
//
// Run: build/bench/fenro_bench_microphone_start
// It starts its own PulseAudio server with a pipe source fed every 10 ms;
// with FENRO_BENCH_SERVER=pipewire its own PipeWire (WirePlumber and
// pipewire-pulse) instead. With FENRO_BENCH_SERVER=external it uses the server the environment names
// instead (PipeWire's pipewire-pulse, say) and loads the same pipe source
// there.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/dictation/controller_loop.h"
#include "app/tests/pulse_rig.h"
#include "app/tests/road_engine_support.h"
#include "app/tests/road_test_support.h"
#include "fenro-audio/host_slot.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace fenro;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

struct Rig {
  OverlayGeneration generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<road::RecordingUi> ui = std::make_shared<road::RecordingUi>(generation);
  Receiver<FinishJob> jobs;
  std::unique_ptr<ControllerState> state;

  Rig() {
    auto [tx, rx] = make_channel<FinishJob>();
    jobs = std::move(rx);
    ControllerContext context{std::move(tx), Settings{}, ui, generation, std::make_shared<PendingJobs>(),
                              std::make_shared<SharedModelStatus>(ModelStatus::Ready{})};
    ControllerPlatform platform = ControllerPlatform::system();
    platform.test_audio = [] { return std::optional<std::string>(); };
    platform.target_window = [] { return std::uint32_t{0}; };
    platform.sync_after_stop = [] {};
    platform.sync_after_start = [] {};
    platform.key_source = [] { return linux::KeySource::X11; };
    platform.shortcut_label = [](linux::KeySource) { return std::optional<std::string>(); };
    state = std::make_unique<ControllerState>(std::move(context), std::move(platform));
    handle_message(*state, ControllerMsg::EngineReady{std::make_shared<road::ScriptEngine>()}, Clock::now());
  }

  void idle(Clock::duration span) {
    for (const auto end = Clock::now() + span; Clock::now() < end;) {
      pump(*state, Clock::now());
      std::this_thread::sleep_for(10ms);
    }
  }

  // One start; the start call's time and the time to the first new sample,
  // or none when it did not record.
  std::optional<std::pair<double, double>> start_once() {
    const auto t0 = Clock::now();
    handle_message(*state, ControllerMsg::Action{linux::HotkeyAction::Start}, t0);
    const auto returned = Clock::now();
    if (!state->recording) return std::nullopt;
    const std::size_t pre_roll = state->recording->session.recording_length();
    std::optional<Clock::time_point> first;
    for (const auto end = t0 + 10s; !first && Clock::now() < end;) {
      pump(*state, Clock::now());
      if (state->recording && state->recording->session.recording_length() > pre_roll) first = Clock::now();
      else std::this_thread::sleep_for(200us);
    }
    handle_message(*state, ControllerMsg::Action{linux::HotkeyAction::Drop}, Clock::now());
    if (!first) return std::nullopt;
    return std::make_pair(ms(returned - t0), ms(*first - t0));
  }
};

}  // namespace

int main() {
  const char* mode = std::getenv("FENRO_BENCH_SERVER");
  const bool external = mode && std::string(mode) == "external";
  const bool pipewire = mode && std::string(mode) == "pipewire";
  pulse_rig::PulseServer server(pipewire ? pulse_rig::Server::PipeWire : pulse_rig::Server::PulseAudio);
  std::filesystem::path folder;
  if (external) {
    folder = std::filesystem::temp_directory_path() / "fenro-bench-microphone";
    std::filesystem::create_directories(folder);
    if (!pulse_rig::server_answers_within(5s)) {
      std::fprintf(stderr, "no sound server answers where the environment points\n");
      return 1;
    }
  } else {
    if (!server.prepare() || !server.start()) {
      std::fprintf(stderr, "no %s server could be started\n", pulse_rig::server_name(server.kind()));
      return 1;
    }
    folder = server.dir();
  }
  std::printf("server: %s\n", pulse_rig::output_of("pactl info | grep '^Server Name'").c_str());
  int rc = 0;
  {
    pulse_rig::PipeMic mic(folder, "benchmic", "Bench Microphone", 440.0);
    if (!mic.load() || pulse_rig::run("pactl set-default-source benchmic") != 0) {
      std::fprintf(stderr, "the pipe source could not be loaded\n");
      return 1;
    }
    Rig rig;
    struct Row {
      const char* name;
      std::optional<std::string> microphone;
      bool fresh;
    };
    const Row rows[] = {{"reuse, automatic", std::nullopt, false},
                        {"reuse, by name", std::string("Bench Microphone"), false},
                        {"fresh open", std::nullopt, true}};
    std::printf("%-18s %14s %14s %16s %16s\n", "row", "start med ms", "start p90 ms", "1st sample med", "1st sample p90");
    for (const Row& row : rows) {
      Settings settings = rig.state->settings();
      settings.microphone = row.microphone;
      handle_message(*rig.state, ControllerMsg::SettingsChanged{settings}, Clock::now());
      std::vector<double> starts, firsts;
      for (int i = 0; i <= 40; ++i) {
        if (row.fresh) drop_capture(*rig.state);
        auto r = rig.start_once();
        if (!r) {
          std::fprintf(stderr, "%s: a start did not record\n", row.name);
          rc = 1;
          break;
        }
        if (i > 0) {
          starts.push_back(r->first);
          firsts.push_back(r->second);
        }
        rig.idle(150ms);  // the pre-roll fills as between two dictations
      }
      std::printf("%-18s %14.2f %14.2f %16.2f %16.2f\n", row.name, percentile(starts, 0.5), percentile(starts, 0.9),
                  percentile(firsts, 0.5), percentile(firsts, 0.9));
    }
    handle_message(*rig.state, ControllerMsg::Quit{}, Clock::now());
  }
  audio::drop_host();
  if (!external) {
    server.stop();
    server.remove_folder();
  }
  return rc;
}
