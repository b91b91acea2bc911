#include "fenro-audio/conversion.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "fenro-core/log.h"

namespace fenro::audio {
namespace {
constexpr const char* kTarget = "fenro_audio";

bool is_power_of_two(std::uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

template <typename T>
void convert_block(CaptureState& s, const void* data, std::size_t samples, float (*conv)(T)) {
  s.scratch.resize(samples);
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < samples; ++i) {
    T v;
    std::memcpy(&v, bytes + i * sizeof(T), sizeof(T));  // blocks need not be aligned
    s.scratch[i] = conv(v);
  }
  on_audio_data(s, s.scratch.data(), samples);
}

template <typename T>
float conv_generic(T v) { return sample_to_float(v); }
}  // namespace

std::size_t chunk_frames(std::uint32_t rate) { return std::max<std::size_t>(1, rate / 100); }

std::size_t max_backlog_frames(const CaptureState& s) { return s.chunk * 100; }

CaptureState capture_state_with(std::uint32_t rate, std::size_t channels, ChunkSender sender,
                                std::unique_ptr<Resampler> resampler) {
  CaptureState s;
  s.sender = std::move(sender);
  s.channels = std::max<std::size_t>(1, channels);
  s.chunk = chunk_frames(rate);
  s.resampler = std::move(resampler);
  s.output.assign(s.resampler ? s.resampler->max_output() : s.chunk, 0.0f);
  s.input.reserve(4 * s.chunk);
  s.energies.assign(s.channels, 0.0);
  return s;
}

Expected<CaptureState, AudioError> capture_state_new(std::uint32_t rate, std::size_t channels, ChunkSender sender) {
  // A rate or channel count no real device has (a corrupt WAV header, say)
  // would size the buffers and the resampler's filter by gigabytes.
  if (rate > kMaxInputRate) return unexpected(AudioError::format(fmt::format("a sample rate of {} Hz", rate)));
  if (channels > kMaxChannels) return unexpected(AudioError::format(fmt::format("{} channels", channels)));
  std::unique_ptr<Resampler> resampler;
  if (rate != kOutputRate) {
    auto r = make_resampler(rate, chunk_frames(rate));
    if (!r) return unexpected(AudioError::format(r.error()));
    resampler = std::move(r.value());
  }
  return capture_state_with(rate, channels, std::move(sender), std::move(resampler));
}

void mix_to_mono(CaptureState& s, const float* block, std::size_t samples) {
  const std::size_t c = s.channels;
  if (c == 1) {
    s.input.insert(s.input.end(), block, block + samples);
    return;
  }
  const std::size_t frames = samples / c;  // a partial last frame is dropped
  std::fill(s.energies.begin(), s.energies.end(), 0.0);
  const float inv = 1.0f / static_cast<float>(c);
  double mean_energy = 0.0;
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = block + f * c;
    float sum = 0.0f;
    for (std::size_t ch = 0; ch < c; ++ch) {
      double v = frame[ch];
      s.energies[ch] += v * v;
      sum += frame[ch];
    }
    double m = sum * inv;
    mean_energy += m * m;
  }
  // The loudest channel; a later one wins only when strictly louder.
  double loudest = 0.0;
  std::size_t loudest_ch = 0;
  for (std::size_t ch = 0; ch < c; ++ch) {
    if (s.energies[ch] > loudest) {
      loudest = s.energies[ch];
      loudest_ch = ch;
    }
  }
  // A channel that carries most of the energy alone (one live microphone capsule
  // beside a dead one, or channels in antiphase) is taken as it is, not halved.
  if (loudest > 0.0 && loudest * 0.3 > mean_energy) {
    for (std::size_t f = 0; f < frames; ++f) s.input.push_back(block[f * c + loudest_ch]);
  } else {
    for (std::size_t f = 0; f < frames; ++f) {
      const float* frame = block + f * c;
      float sum = 0.0f;
      for (std::size_t ch = 0; ch < c; ++ch) sum += frame[ch];
      s.input.push_back(sum * inv);
    }
  }
}

void on_audio_data(CaptureState& s, const float* block, std::size_t samples) {
  const std::size_t first_new = s.input.size();
  mix_to_mono(s, block, samples);

  for (std::size_t i = first_new; i < s.input.size() && s.fade_remaining > 0; ++i) {
    s.input[i] *= 1.0f - static_cast<float>(s.fade_remaining) / static_cast<float>(s.fade_total);
    --s.fade_remaining;
  }

  if (!s.resampler) {
    std::vector<float> out;
    out.swap(s.input);
    s.input.reserve(4 * s.chunk);
    (void)s.sender.send(std::move(out));  // a gone receiver just drops the samples
    return;
  }

  const std::size_t chunk = s.chunk;
  std::vector<float> produced;
  std::size_t done = 0;
  while (s.input.size() - done >= chunk) {
    auto written = s.resampler->process(s.input.data() + done, s.output.data());
    if (!written) {
      ++s.resample_failures;
      // A resampler that keeps failing must not flood the log: the first
      // failure and then every power of two of a run.
      if (is_power_of_two(s.resample_failures))
        fenro::log::warn(kTarget, "resampling failed: {}", written.error());
      break;
    }
    s.resample_failures = 0;
    produced.insert(produced.end(), s.output.begin(), s.output.begin() + static_cast<std::ptrdiff_t>(*written));
    done += chunk;
  }
  s.input.erase(s.input.begin(), s.input.begin() + static_cast<std::ptrdiff_t>(done));
  // Frames waiting for a failing resampler are retried with the next block, but
  // only the newest second of them is kept, so the backlog stays bounded.
  const std::size_t cap = max_backlog_frames(s);
  if (s.input.size() > cap) {
    std::size_t excess = s.input.size() - cap;
    excess = (excess + chunk - 1) / chunk * chunk;  // whole chunks, keep the grid
    excess = std::min(excess, s.input.size());
    s.input.erase(s.input.begin(), s.input.begin() + static_cast<std::ptrdiff_t>(excess));
  }
  if (!produced.empty()) (void)s.sender.send(std::move(produced));
}

float sample_to_float(std::int8_t v) { return static_cast<float>(v) * 0x1p-7f; }
float sample_to_float(std::int16_t v) { return static_cast<float>(v) * 0x1p-15f; }
float sample_to_float(std::int32_t v) { return static_cast<float>(v) * 0x1p-31f; }
float sample_to_float(std::int64_t v) { return static_cast<float>(v) * 0x1p-63f; }
// Unsigned formats: the offset from mid-scale, taken modulo the word, is the
// word with its top bit flipped read as signed.
float sample_to_float(std::uint8_t v) { return sample_to_float(static_cast<std::int8_t>(v ^ 0x80u)); }
float sample_to_float(std::uint16_t v) { return sample_to_float(static_cast<std::int16_t>(v ^ 0x8000u)); }
float sample_to_float(std::uint32_t v) { return sample_to_float(static_cast<std::int32_t>(v ^ 0x80000000u)); }
float sample_to_float(std::uint64_t v) { return sample_to_float(static_cast<std::int64_t>(v ^ 0x8000000000000000ull)); }
float sample_to_float(double v) { return static_cast<float>(v); }
// Some layers leave the top byte of a 24-bit word unset: extend the sign of
// bit 23 (a no-op for a word that already carries it).
float i24_to_float(std::int32_t word) {
  auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(word) << 8) >> 8;
  return static_cast<float>(v) * 0x1p-23f;
}
float u24_to_float(std::uint32_t word) {
  return static_cast<float>(static_cast<std::int32_t>(word - 8388608u)) * 0x1p-23f;
}

void on_audio_block(CaptureState& s, SampleFormat format, const void* data, std::size_t samples) {
  switch (format) {
    case SampleFormat::F32: {
      // Straight through; copied only when the block is not float-aligned.
      // An empty block is never copied: the scratch of a fresh state has no
      // storage yet, and a copy into none is undefined even for no bytes.
      if (samples == 0 || reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0) {
        on_audio_data(s, static_cast<const float*>(data), samples);
      } else {
        s.scratch.resize(samples);
        std::memcpy(s.scratch.data(), data, samples * sizeof(float));
        on_audio_data(s, s.scratch.data(), samples);
      }
      return;
    }
    case SampleFormat::I8: return convert_block<std::int8_t>(s, data, samples, conv_generic<std::int8_t>);
    case SampleFormat::I16: return convert_block<std::int16_t>(s, data, samples, conv_generic<std::int16_t>);
    case SampleFormat::I24: return convert_block<std::int32_t>(s, data, samples, i24_to_float);
    case SampleFormat::I32: return convert_block<std::int32_t>(s, data, samples, conv_generic<std::int32_t>);
    case SampleFormat::I64: return convert_block<std::int64_t>(s, data, samples, conv_generic<std::int64_t>);
    case SampleFormat::U8: return convert_block<std::uint8_t>(s, data, samples, conv_generic<std::uint8_t>);
    case SampleFormat::U16: return convert_block<std::uint16_t>(s, data, samples, conv_generic<std::uint16_t>);
    case SampleFormat::U24: return convert_block<std::uint32_t>(s, data, samples, u24_to_float);
    case SampleFormat::U32: return convert_block<std::uint32_t>(s, data, samples, conv_generic<std::uint32_t>);
    case SampleFormat::U64: return convert_block<std::uint64_t>(s, data, samples, conv_generic<std::uint64_t>);
    case SampleFormat::F64: return convert_block<double>(s, data, samples, conv_generic<double>);
    case SampleFormat::DsdU8:
    case SampleFormat::DsdU16:
    case SampleFormat::DsdU32: return;  // never opened
  }
}

}  // namespace fenro::audio
