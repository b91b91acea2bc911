// Time of Fenro's transcribe on a model of full size, for comparison with
// whisper.cpp's own command-line tool on the same model, audio and thread
// count (bench/engine_compare.sh runs both and prints the ratio).
//
//   FENRO_BENCH_MODEL=model.bin FENRO_BENCH_WAVS="a.wav b.wav" fenro_bench_engine
//
// Without FENRO_BENCH_MODEL it says so and measures nothing, so that
// `make bench` stays quick. It must run from a staged tree (lib/ and
// lib/Fenro beside its folder), like the program.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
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

std::shared_ptr<EngineContext> g_engine;

void transcribe(benchmark::State& state, std::vector<float> audio) {
  DecodeOptions options;  // the language plan's defaults, without fallback
  options.language = "en";
  // Random weights make every decoding fail the log-probability check; the
  // fallback temperatures would then dominate both tools' time. The
  // whisper-cli run gets the same (-tpi 0).
  options.fallback_count = 0;
  for (auto _ : state) {
    TranscribeResult r = g_engine->transcribe(audio, options, {}, {});
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["audio_s"] = static_cast<double>(audio.size()) / 16000.0;
  state.counters["threads"] = g_engine->threads();
}

}  // namespace

int main(int argc, char** argv) {
  const char* model = std::getenv("FENRO_BENCH_MODEL");
  const char* wavs = std::getenv("FENRO_BENCH_WAVS");
  if (!model || !wavs) {
    std::printf("fenro_bench_engine: set FENRO_BENCH_MODEL and FENRO_BENCH_WAVS (see bench/engine_compare.sh)\n");
    return 0;
  }
  Expected<std::shared_ptr<EngineContext>> e = create_engine(model, true);
  if (!e) {
    std::fprintf(stderr, "fenro_bench_engine: %s\n", e.error().c_str());
    return 1;
  }
  g_engine = *e;
  std::istringstream list(wavs);
  std::string wav;
  while (list >> wav) {
    std::vector<float> audio = read_wav(wav);
    benchmark::RegisterBenchmark(("transcribe/" + wav.substr(wav.find_last_of('/') + 1)).c_str(), transcribe, audio)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_engine.reset();
  std::fflush(stdout);
  std::_Exit(0);
}
