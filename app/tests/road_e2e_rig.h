// The whole road of a dictation in one process, with real parts: a private
// Xvfb, the X11 key reader in test-key mode, the hotkey bridge, the
// controller and the finisher with the real recognition session, a WAV
// spoken by espeak-ng given through FENRO_TEST_AUDIO, and text insertion into
// a small X client that owns the focused window and logs what it receives.
// The speech engine answers a known text for audio with speech in it.
//
// Used by the end-to-end test and by the latency benchmark. One rig per
// process: the key reader is process-wide and never stops.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/dictation/controller.h"
#include "app/dictation/controller_loop.h"
#include "app/dictation/finisher.h"
#include "app/linux/hotkey.h"
#include "app/linux/insertion/insert.h"
#include "app/linux/key_sources.h"
#include "app/linux/tests/xvfb.h"
#include "app/linux/x11.h"
#include "app/tests/road_test_support.h"
#include "fenro-core/speech_engine.h"

#ifdef FENRO_ENGINE_DOUBLE
#include "fenro-whisper/lib.h"
#include "fenro-whisper/library.h"
#include "fenro-whisper/tests/engine_double.h"
#endif

namespace fenro::road {

using namespace std::chrono_literals;

// Answers `text` for audio that holds speech (some 10 ms block louder than
// -40 dBFS), nothing for silence; or fails every call.
class WavEngine : public SpeechEngine {
 public:
  std::atomic<bool> fail{false};
  std::string text = "Hello world.";

  TranscribeResult transcribe(std::span<const float> samples, const DecodeOptions&, ProgressReceiver progress,
                              std::stop_token) override {
    if (progress) progress(1.0f);
    if (fail.load()) return EngineError{"the graphics device was lost"};
    Transcript t;
    t.language = "en";
    bool speech = false;
    for (std::size_t i = 0; i + 160 <= samples.size() && !speech; i += 160) {
      double sum = 0;
      for (std::size_t k = 0; k < 160; ++k) sum += double(samples[i + k]) * samples[i + k];
      speech = std::sqrt(sum / 160) > 0.01;
    }
    if (speech) {
      t.text = text;
      Segment s;
      s.text = text;
      s.end = double(samples.size()) / 16000.0;
      s.no_speech_prob = 0.01f;
      s.logprob = -0.1f;
      t.segments.push_back(s);
    }
    return t;
  }
  std::optional<std::vector<SpeechSegment>> speech_probabilities(std::span<const float>) override {
    return std::nullopt;
  }
};

// A child process, stopped when the object goes.
class ChildProcess {
 public:
  ~ChildProcess() { stop(); }
  // Starts argv; its standard output is readable through out_fd().
  bool start(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    return pid_ > 0;
  }
  std::string read_line() {
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  void stop() {
    if (pid_ > 0) {
      fenro::testing::stop_process(pid_);
      pid_ = -1;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

inline int run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

class RoadRig {
 public:
  std::filesystem::path dir;
  std::filesystem::path wav;
  double wav_seconds = 0;
  testing::Xvfb xvfb;
  ChildProcess client;
  std::filesystem::path client_log;
  std::shared_ptr<RecordingUi> ui;
  // The in-process engine, used when no engine library is given.
  std::shared_ptr<WavEngine> wav_engine = std::make_shared<WavEngine>();
  // The engine the controller gets: the scripted engine library loaded
  // through the program's binding when the build has it, else wav_engine.
  std::shared_ptr<SpeechEngine> engine;
  // The engine's call measure handed to the controller with it (none: the
  // controller starts an empty one).
  std::shared_ptr<CallMeasure> call_measure;
  ControllerHandle controller;
  Settings settings;
  linux::KeySource source = linux::KeySource::None;
  std::string error;
  // When the finisher took the latest job (for the latency figures).
  std::shared_ptr<std::atomic<std::int64_t>> handed_over = std::make_shared<std::atomic<std::int64_t>>(0);
  // When the finisher handed the latest text to insertion.
  std::shared_ptr<std::atomic<std::int64_t>> insert_called = std::make_shared<std::atomic<std::int64_t>>(0);
  // When the controller handled the latest Stop (the job's stop time).
  std::shared_ptr<std::atomic<std::int64_t>> stopped = std::make_shared<std::atomic<std::int64_t>>(0);

  static constexpr std::uint8_t kF9 = 75;   // X keycode of the dictation key F9
  static constexpr std::uint8_t kEsc = 9;

  // Everything up to a controller that waits for the key.
  bool start(const std::string& client_path, const std::string& words = "hello world") {
    char tmpl[] = "/tmp/fenro-road-XXXXXX";
    if (!mkdtemp(tmpl)) return fail("mkdtemp");
    dir = tmpl;
    wav = dir / "speech.wav";
    if (run({"espeak-ng", "-w", wav.string(), words}) != 0) return fail("espeak-ng failed");
    wav_seconds = double(std::filesystem::file_size(wav) - 44) / (22050.0 * 2);
    if (!xvfb.ok()) return fail("Xvfb did not start");
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("XDG_SESSION_TYPE", "x11", 1);
    setenv("FENRO_TEST_KEYS", "1", 1);
    setenv("FENRO_TEST_AUDIO", wav.c_str(), 1);
    // Nothing here may reach the user's own session bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);

    client_log = dir / "client.log";
    if (!client.start({client_path, client_log.string(), "editor,Editor"})) return fail("test client");
    if (client.read_line().rfind("ready", 0) != 0) return fail("test client not ready");

    settings.hotkey = Hotkey::F9;
    settings.activation = Activation::WhileHeld;
    settings.languages = {"en"};
    settings.insert_method = InsertMethod::Paste;

    ui = std::make_shared<RecordingUi>();
    auto status = std::make_shared<SharedModelStatus>(ModelStatus::Ready{});
    ControllerWorkers workers = controller_workers();
    auto stamp = handed_over;
    auto stop_stamp = stopped;
    auto insert_stamp = insert_called;
    workers.finish = [stamp, stop_stamp, insert_stamp](FinishJob job, const FinisherContext& context) {
      stamp->store(std::chrono::steady_clock::now().time_since_epoch().count());
      stop_stamp->store(job.stopped.time_since_epoch().count());
      finish_dictation(std::move(job), context, [insert_stamp](std::string_view text, bool typed, std::uint32_t window) {
        insert_stamp->store(std::chrono::steady_clock::now().time_since_epoch().count());
        return linux::insert_text(text, typed, window);
      });
    };
    if (!load_engine()) return false;
    controller = start_controller(ui, settings, status, std::move(workers));
    controller.send(ControllerMsg::EngineReady{engine, call_measure});

    auto [hotkey_tx, hotkey_rx] = make_channel<std::uint8_t>();
    source = linux::start_key_sources(settings.hotkey, settings.activation, std::move(hotkey_tx));
    if (source != linux::KeySource::X11) return fail("the X11 key reader did not start");
    if (!start_hotkey_bridge(std::move(hotkey_rx), controller)) return fail("hotkey bridge");
    x_ = linux::x11_connect();
    if (!x_) return fail("x11_connect");
    return true;
  }

  // Stops the X client and the X server (the key reader then ends) and
  // removes the folder. The controller's threads stay until the process ends.
  void stop_children() {
    client.stop();
    x_.reset();
    xvfb.stop();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // Every recognition fails (true) or answers the known text (false).
  void set_engine_failing(bool failing) {
#ifdef FENRO_ENGINE_DOUBLE
    if (failing) {
      double_set_full(-1, "the graphics device was lost");
    } else {
      double_set_full(0, nullptr);
    }
#endif
    wav_engine->fail = failing;
  }

  void set_insert_method(InsertMethod method) {
    settings.insert_method = method;
    controller.send(ControllerMsg::SettingsChanged{settings});
  }

  // XTEST key through the rig's own connection, synced with the server.
  void key(std::uint8_t keycode, bool down) {
    linux::fake_key(x_->get(), keycode, !down);
    linux::x11_sync(x_->get());
  }

  // Holds F9 while the WAV plays (and `extra` longer), through xdotool.
  void hold_with_xdotool(std::chrono::milliseconds hold) {
    run({"xdotool", "keydown", "F9"});
    std::this_thread::sleep_for(hold);
    run({"xdotool", "keyup", "F9"});
  }

  std::chrono::milliseconds wav_hold() const {
    return std::chrono::milliseconds(static_cast<long>(wav_seconds * 1000) + 400);
  }

  std::vector<std::string> client_lines() const {
    std::ifstream in(client_log);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The texts pasted into the client, in order.
  std::vector<std::string> pasted() const {
    std::vector<std::string> out;
    for (auto& line : client_lines()) {
      std::istringstream s(line);
      std::string kind, window, state, hex;
      s >> kind >> window >> state >> hex;
      if (kind == "paste") out.push_back(hex == "NONE" || hex == "EMPTY" ? "" : unhex(hex));
    }
    return out;
  }

  // The characters typed into the client (the dictation key, Esc and
  // modifiers left out).
  std::string typed() const {
    std::string out;
    for (auto& line : client_lines()) {
      std::istringstream s(line);
      std::string kind, window, keycode, state, sym_hex;
      s >> kind >> window >> keycode >> state >> sym_hex;
      if (kind != "key") continue;
      unsigned long sym = std::stoul(sym_hex, nullptr, 16);
      if (sym >= 0x20 && sym <= 0x7e) out.push_back(char(sym));
      else if (sym == 0xff0d) out.push_back('\n');
    }
    return out;
  }

  std::size_t line_count() const { return client_lines().size(); }

  template <typename Pred>
  static bool wait_until(Pred pred, std::chrono::milliseconds limit, std::chrono::microseconds step = 1ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(step);
    }
    return true;
  }

 private:
  bool fail(std::string what) {
    error = std::move(what);
    return false;
  }
  bool load_engine() {
    if (engine) return true;  // given by the caller before start()
#ifdef FENRO_ENGINE_DOUBLE
    // The scripted library answers "Hello world." for every recognition,
    // through the same binding and C interface as the real engine.
    auto lib = whisper::open_engine_library(FENRO_ENGINE_DOUBLE);
    if (!lib) return fail("engine library: " + lib.error());
    double_reset();
    double_add_segment(" Hello world.", 0, 100, 0.01f, -0.1f);
    std::filesystem::path model = dir / "model.bin";
    std::ofstream(model, std::ios::binary) << "lmgg" << std::string(5000, 'w');
    // The scripted library reads no model, so the file is none: past the
    // header check that a real engine's file gets.
    auto created = whisper::detail::create_engine_on(**lib, whisper::engine_setup(**lib), model, true);
    if (!created) return fail("engine: " + created.error().text);
    engine = *created;
#else
    engine = wav_engine;
#endif
    return true;
  }

  std::optional<linux::X11Connection> x_;
};

}  // namespace fenro::road
