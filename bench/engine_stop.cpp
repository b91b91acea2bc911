// How long a stop takes: the time from the stop request to the end of the
// engine call, the request made part-way through the encoder (a quarter into a
// call that the encoder dominates), on the graphics device the program
// would choose. Mesa's software Vulkan device stands in
// for a graphics card where there is none:
//
//   FENRO_BENCH_STOP_SHAPE=base GGML_VK_VISIBLE_DEVICES=0 GGML_VK_DISABLE_FUSION=1 fenro_bench_engine_stop
//
// The model is generated with random weights (compute time does not depend
// on them) in the shape FENRO_BENCH_STOP_SHAPE names: "tiny" (the tests'),
// "base" (512 wide, 6 layers), or "turbo" (large-v3-turbo, q5_0; minutes per
// call on the software device). Without it the program says so and measures
// nothing, so that `make bench` stays quick. Each row also reports
// the whole call's time and how often the engine asks whether to stop.
// It must run from a staged tree (lib/ and lib/Fenro beside its folder).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fenro-whisper/backend.h"
#include "fenro-whisper/lib.h"
#include "fenro-whisper/library.h"
#include "fenro-whisper/tools/model_writer.h"

namespace fs = std::filesystem;
using namespace fenro;
using namespace fenro::whisper;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<float> warble(double seconds, double pitch) {
  const std::size_t n = static_cast<std::size_t>(seconds * 16000);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    out[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (pitch + 80 * std::sin(2 * M_PI * 3 * t)) * t));
  }
  return out;
}

struct Stop {
  std::atomic<bool> now{false};
  std::atomic<int> asked{0};
  static bool ask(void* user_data) {
    auto* s = static_cast<Stop*>(user_data);
    ++s->asked;
    return s->now.load();
  }
};

const EngineLibrary* g_lib = nullptr;
fs::path g_model;

void stop_in_encoder(benchmark::State& state, bool gpu, int device) {
  Expected<whisper_context*> ctx = load_model(*g_lib, g_model, gpu, device);
  if (!ctx) {
    state.SkipWithError(ctx.error().c_str());
    return;
  }
  DecodeOptions options;
  options.language = "en";
  options.fallback_count = 0;
  const DecodeParams params = make_decode_params(options, recognition_threads(available_processors()), "en",
                                                 nullptr, nullptr);
  auto run = [&](const std::vector<float>& audio, Stop& stop) {
    return g_lib->full_stoppable(*ctx, &params, audio.data(), static_cast<int>(audio.size()), Stop::ask, &stop);
  };
  // Two whole calls (the first compiles the device's shaders); the second
  // times one call.
  Stop never;
  (void)run(warble(5.0, 200), never);
  Stop counted;
  const auto whole_start = Clock::now();
  if (run(warble(5.0, 210), counted) != 0) {
    state.SkipWithError(last_error(*g_lib).c_str());
    g_lib->free(*ctx);
    return;
  }
  const std::chrono::duration<double> whole = Clock::now() - whole_start;

  double pitch = 230;
  int ended_first = 0;
  for (auto _ : state) {
    // Other audio each time, so that no encoding kept from before serves it.
    const std::vector<float> audio = warble(5.0, pitch += 10);
    Stop stop;
    int status = 0;
    std::thread call([&] { status = run(audio, stop); });
    std::this_thread::sleep_for(whole * 0.25);
    const auto asked_at = Clock::now();
    stop.now = true;
    call.join();
    const std::chrono::duration<double> took = Clock::now() - asked_at;
    state.SetIterationTime(took.count());
    if (status != FENRO_FULL_STOPPED) ++ended_first;  // a faster call than the timed one
  }
  state.counters["ended_first"] = ended_first;
  state.counters["call_s"] = whole.count();
  state.counters["questions"] = counted.asked.load();
  g_lib->free(*ctx);
}

tools::SpeechModelShape shape_named(const std::string& name) {
  if (name == "tiny") return tools::SpeechModelShape::tiny();
  if (name == "turbo") return tools::SpeechModelShape::large_v3_turbo(tools::WeightType::Q5_0);
  tools::SpeechModelShape s;  // base
  s.n_audio_state = s.n_text_state = 512;
  s.n_audio_head = s.n_text_head = 8;
  s.n_audio_layer = s.n_text_layer = 6;
  s.n_text_ctx = 448;
  s.n_mels = 80;
  s.n_vocab = 51865;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const char* shape = std::getenv("FENRO_BENCH_STOP_SHAPE");
  if (!shape) {
    std::printf("fenro_bench_engine_stop: set FENRO_BENCH_STOP_SHAPE to tiny, base or turbo (see bench/engine_stop.cmake)\n");
    return 0;
  }
  Expected<const EngineLibrary*> lib = engine_library();
  if (!lib) {
    std::fprintf(stderr, "fenro_bench_engine_stop: %s\n", lib.error().c_str());
    return 1;
  }
  g_lib = *lib;
  const EngineSetup& setup = engine_setup(*g_lib);
  char tmpl[] = "/tmp/fenro-bench-stop-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  g_model = fs::path(tmpl) / "model.bin";
  std::string why;
  if (!tools::write_speech_model(g_model, shape_named(shape), {}, &why)) {
    std::fprintf(stderr, "fenro_bench_engine_stop: %s\n", why.c_str());
    return 1;
  }
  // The processor is stopped between the nodes of each graph (its calls
  // often end before a request timed from a whole call comes): only the
  // graphics device is measured.
  if (std::optional<Device> gpu = choose_graphics_device(setup.devices)) {
    benchmark::RegisterBenchmark(("stop_in_encoder/" + gpu->name).c_str(), stop_in_encoder, true, gpu->index)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  } else {
    std::printf("fenro_bench_engine_stop: no graphics device is listed (GGML_VK_VISIBLE_DEVICES=0 shows Mesa's software device)\n");
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(tmpl);
  std::fflush(stdout);
  std::_Exit(0);
}
