// Time of Fenro's transcribe on a model of full size, for comparison with
// whisper.cpp's own command-line tool on the same model, audio and thread
// count (bench/engine_compare.sh runs both, interleaved, and prints the
// ratios).
//
//   FENRO_BENCH_MODEL=model.bin FENRO_BENCH_WAVS="a.wav b.wav" fenro_bench_engine
//
// Rows, per WAV:
//   transcribe/NAME        fresh calls, made as the dictation makes them (a
//                          stop token that can be requested, a progress
//                          receiver). Each iteration hands the engine audio
//                          that differs from the call before (the WAV with
//                          its first sample nudged by a step too small to
//                          change anything else), so that every call encodes:
//                          the engine keeps the encoding of the audio of its
//                          last call and reuses it when given exactly that
//                          audio again. This is the row to hold against the
//                          tool, whose every run encodes.
//   transcribe_again/NAME  the same audio as the call before (an untimed call
//                          first), which reuses the kept encoding: what a
//                          second recognition of the same audio costs.
// Every call goes through a witness that compares its audio with the call
// before's. A fresh row whose call sees the same audio, or an again row whose
// call does not, is an error: the row then says so, its counter same_audio
// shows it, and the program exits with status 1.
//
// Without FENRO_BENCH_MODEL it says so and measures nothing, so that
// `make bench` stays quick. It must run from a staged tree (lib/ and
// lib/Fenro beside its folder), like the program.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include "fenro-whisper/lib.h"

using namespace fenro;
using namespace fenro::whisper;

namespace {

// 16-bit mono PCM WAV at 16 kHz, as sox writes it.
std::vector<float> read_wav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<float> out;
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    std::uint32_t size;
    std::memcpy(&size, bytes.data() + pos + 4, 4);
    if (bytes.compare(pos, 4, "data") == 0) {
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - pos - 8) / 2;
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::int16_t s;
        std::memcpy(&s, bytes.data() + pos + 8 + 2 * i, 2);
        out[i] = static_cast<float>(s) / 32768.0f;
      }
      break;
    }
    pos += 8 + size + (size & 1);
  }
  return out;
}

// Sees every call the benchmark makes and keeps the audio of the last one,
// the rule by which the engine decides to reuse its encoding.
class AudioWitness {
 public:
  explicit AudioWitness(std::shared_ptr<EngineContext> engine) : engine_(std::move(engine)) {}

  bool same_as_last(const std::vector<float>& audio) const {
    return audio.size() == last_.size() &&
           std::memcmp(audio.data(), last_.data(), audio.size() * sizeof(float)) == 0;
  }

  TranscribeResult transcribe(const std::vector<float>& audio, const DecodeOptions& options,
                              ProgressReceiver progress, std::stop_token stop) {
    last_ = audio;
    return engine_->transcribe(audio, options, std::move(progress), std::move(stop));
  }

  int threads() const { return engine_->threads(); }

 private:
  std::shared_ptr<EngineContext> engine_;
  std::vector<float> last_;
};

AudioWitness* g_engine = nullptr;
bool g_failed = false;

DecodeOptions bench_options() {
  DecodeOptions options;  // the language plan's defaults, without fallback
  options.language = "en";
  // Random weights make every decoding fail the log-probability check; the
  // fallback temperatures would then dominate both tools' time. The
  // whisper-cli run gets the same (-tpi 0).
  options.fallback_count = 0;
  return options;
}

// One call as the dictation makes it: stoppable, with a progress receiver.
bool call(benchmark::State& state, const std::vector<float>& audio, const DecodeOptions& options,
          std::atomic<int>& reports) {
  std::stop_source stop;
  TranscribeResult r = g_engine->transcribe(
      audio, options, [&reports](float) { reports.fetch_add(1, std::memory_order_relaxed); }, stop.get_token());
  if (!r) {
    state.SkipWithError(r.error().c_str());
    return false;
  }
  benchmark::DoNotOptimize(r);
  return true;
}

void fail(benchmark::State& state, const char* why) {
  g_failed = true;
  state.SkipWithError(why);
}

void transcribe_fresh(benchmark::State& state, std::vector<float> audio) {
  const DecodeOptions options = bench_options();
  const float first = audio.empty() ? 0.0f : audio[0];
  int same = 0;
  int variant = 0;
  std::atomic<int> reports{0};
  for (auto _ : state) {
    // Other audio than the call before's: a step of 2^-20 on the first
    // sample, far below the WAV's own resolution of 2^-15.
    if (!audio.empty()) audio[0] = first + static_cast<float>(++variant) * 0x1p-20f;
    if (g_engine->same_as_last(audio)) {
      ++same;
      fail(state, "this call's audio is the call before's: the engine would reuse its encoding");
      break;
    }
    if (!call(state, audio, options, reports)) break;
  }
  state.counters["audio_s"] = static_cast<double>(audio.size()) / 16000.0;
  state.counters["threads"] = g_engine->threads();
  state.counters["same_audio"] = same;
  state.counters["progress_reports"] = reports.load();
}

void transcribe_again(benchmark::State& state, std::vector<float> audio) {
  const DecodeOptions options = bench_options();
  int same = 0;
  std::atomic<int> reports{0};
  for (auto _ : state) {
    if (!g_engine->same_as_last(audio)) {
      state.PauseTiming();
      const bool ok = call(state, audio, options, reports);
      state.ResumeTiming();
      if (!ok) break;
    }
    if (!g_engine->same_as_last(audio)) {
      fail(state, "this call's audio is not the call before's: the row would not measure the reuse");
      break;
    }
    ++same;
    if (!call(state, audio, options, reports)) break;
  }
  state.counters["audio_s"] = static_cast<double>(audio.size()) / 16000.0;
  state.counters["threads"] = g_engine->threads();
  state.counters["same_audio"] = same;
  state.counters["progress_reports"] = reports.load();
}

}  // namespace

int main(int argc, char** argv) {
  const char* model = std::getenv("FENRO_BENCH_MODEL");
  const char* wavs = std::getenv("FENRO_BENCH_WAVS");
  if (!model || !wavs) {
    std::printf("fenro_bench_engine: set FENRO_BENCH_MODEL and FENRO_BENCH_WAVS (see bench/engine_compare.sh)\n");
    return 0;
  }
  const char* iterations_env = std::getenv("FENRO_BENCH_ITERATIONS");
  const int iterations = std::max(1, iterations_env ? std::atoi(iterations_env) : 2);
  Expected<std::shared_ptr<EngineContext>, LoadError> e = create_engine(model, true);
  if (!e) {
    std::fprintf(stderr, "fenro_bench_engine: %s\n", e.error().text.c_str());
    return 1;
  }
  g_engine = new AudioWitness(*e);
  std::istringstream list(wavs);
  std::string wav;
  while (list >> wav) {
    const std::vector<float> audio = read_wav(wav);
    const std::string name = wav.substr(wav.find_last_of('/') + 1);
    benchmark::RegisterBenchmark(("transcribe/" + name).c_str(), transcribe_fresh, audio)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(iterations);
    benchmark::RegisterBenchmark(("transcribe_again/" + name).c_str(), transcribe_again, audio)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(iterations);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(stdout);
  // The engine stays: its threads are not joined at exit.
  std::_Exit(g_failed ? 1 : 0);
}
