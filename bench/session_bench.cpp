// Targets: push_samples under 20 µs per 10 ms chunk (the session's own work:
// copy, chunker, hand-over of finished chunks; recognition runs elsewhere),
// and under 5 ms from mark_release to finish() returning when the engine
// answers at once and the tail's audio arrives without waiting.
#include <benchmark/benchmark.h>

#include "bench/dictation_audio.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "fenro-core/session.h"
#include "fenro-core/tests/session_test_support.h"

namespace {

using namespace fenro;

using fenro::bench::dictation_audio;

std::shared_ptr<testing::ScriptedEngine> instant_engine() {
  return std::make_shared<testing::ScriptedEngine>(
      [](std::size_t, std::span<const float>, const DecodeOptions&) {
        return testing::Reply{"Das ist ein kurzer Satz.", "de"};
      },
      testing::loudness_detector);
}

// The session's own cost of one 10 ms block while the key is held (the Time
// column is per block); the session is renewed (outside the timing) every
// 120 s of audio.
void BM_PushSamplesPer10ms(benchmark::State& state) {
  const auto audio = dictation_audio(120.0);
  const std::size_t blocks = audio.size() / 160;
  auto engine = instant_engine();
  auto session = std::make_unique<RecognitionSession>(
      RecognitionSession::start(engine, RecognitionConfig::from_languages({"de", "en"})));
  std::size_t block = 0;
  for (auto _ : state) {
    if (block == blocks) {
      state.PauseTiming();
      session = std::make_unique<RecognitionSession>(
          RecognitionSession::start(engine, RecognitionConfig::from_languages({"de", "en"})));
      block = 0;
      state.ResumeTiming();
    }
    session->push_samples(std::span<const float>(audio).subspan(block * 160, 160));
    ++block;
  }
}
BENCHMARK(BM_PushSamplesPer10ms);

// From mark_release to finish() returning: the tail's audio fed in 10 ms
// blocks until is_finished (tail_feed_ms), then the final pass (finish_ms:
// the worker's end, tail trimming, one recognition on its own thread,
// post-processing, joining). Wall time: thread wake-ups count.
void BM_ReleaseToFinish(benchmark::State& state) {
  const auto audio = dictation_audio(12.0);
  const std::size_t release = 10 * 16000;
  auto engine = instant_engine();
  double tail_ms = 0.0;
  double finish_ms = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    auto session = RecognitionSession::start(engine, RecognitionConfig::from_languages({"de", "en"}));
    for (std::size_t i = 0; i + 160 <= release; i += 160) {
      session.push_samples(std::span<const float>(audio).subspan(i, 160));
    }
    // Let the worker recognise what was cut while "speaking".
    engine->wait_idle();
    testing::eventually([&] {
      return testing::with_results(*session.shared(), [](auto& r) { return r.decoded_seconds; }) * 16000.0 >=
             static_cast<double>(session.covered()) - 1;
    });
    state.ResumeTiming();

    const auto t0 = std::chrono::steady_clock::now();
    session.mark_release();
    std::size_t pos = release;
    while (!session.is_finished() && pos + 160 <= audio.size()) {
      session.push_samples(std::span<const float>(audio).subspan(pos, 160));
      pos += 160;
    }
    const auto t1 = std::chrono::steady_clock::now();
    auto out = session.finish();
    const auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(out);
    tail_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    finish_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["tail_feed_ms"] = tail_ms / n;
  state.counters["finish_ms"] = finish_ms / n;
}
BENCHMARK(BM_ReleaseToFinish)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
