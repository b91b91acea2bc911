// Throughput of the capture conversion (format to float, down-mix, resampling
// to 16 kHz, hand-over on the chunk channel), one thread. The "x_realtime"
// counter is seconds of audio converted per second of time: the target is 500.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "fenro-audio/conversion.h"

namespace {

using fenro::audio::CaptureState;
using fenro::audio::SampleFormat;

template <typename T>
std::vector<T> stereo_tone(std::uint32_t rate, std::size_t frames, double scale) {
  std::vector<T> v(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    double s = 0.3 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / rate);
    double r = 0.2 * std::sin(2 * M_PI * 1234 * static_cast<double>(i) / rate);
    v[2 * i] = static_cast<T>(s * scale);
    v[2 * i + 1] = static_cast<T>(r * scale);
  }
  return v;
}

template <typename T>
void run(benchmark::State& state, std::uint32_t rate, SampleFormat format, double scale) {
  auto [tx, rx] = fenro::make_channel<std::vector<float>>();
  auto made = fenro::audio::capture_state_new(rate, 2, std::move(tx));
  if (!made) {
    state.SkipWithError("no conversion state");
    return;
  }
  CaptureState s = std::move(made.value());
  const std::size_t block_frames = static_cast<std::size_t>(state.range(0));
  // One second of audio, delivered block by block.
  auto tone = stereo_tone<T>(rate, rate, scale);
  double seconds = 0;
  std::optional<std::vector<float>> out;
  for (auto _ : state) {
    for (std::size_t f = 0; f + block_frames <= rate; f += block_frames) {
      fenro::audio::on_audio_block(s, format, tone.data() + 2 * f, 2 * block_frames);
      while (rx.try_recv(out) == fenro::RecvStatus::Value) benchmark::DoNotOptimize(out->data());
    }
    seconds += static_cast<double>(rate / block_frames * block_frames) / rate;
  }
  state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
}

void BM_Stereo48kFloat(benchmark::State& state) { run<float>(state, 48000, SampleFormat::F32, 1.0); }
void BM_Stereo44k1Int16(benchmark::State& state) { run<std::int16_t>(state, 44100, SampleFormat::I16, 32767.0); }

// Blocks of 10 ms (the Pulse fragment asked for) and of 1024 frames.
BENCHMARK(BM_Stereo48kFloat)->Arg(480)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stereo44k1Int16)->Arg(441)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace
