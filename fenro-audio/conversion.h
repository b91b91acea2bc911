// Conversion of delivered blocks (any format, channel count and rate) into
// 16 kHz mono float vectors on the chunk channel: sample type to float, down-mix,
// a short fade-in for microphones, and resampling in whole 10 ms chunks.
//
// Thread contract: a CaptureState belongs to whoever delivers the blocks (the
// stream's data callback or the test-file feeder) and is used by that one
// thread only. The chunk channel is the only thing it shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fenro-audio/audio_error.h"
#include "fenro-core/expected.h"
#include "fenro-audio/host.h"
#include "fenro-audio/resampler.h"
#include "fenro-core/channel.h"

namespace fenro::audio {

using ChunkSender = Sender<std::vector<float>>;
using ChunkReceiver = Receiver<std::vector<float>>;

struct CaptureState {
  ChunkSender sender;
  std::vector<float> input;     // mono at the input rate, not yet resampled
  std::vector<float> output;    // the resampler's output for one chunk
  std::vector<double> energies; // per channel, scratch of mix_to_mono
  std::vector<float> scratch;   // a converted block of a non-float format
  std::size_t channels = 1;
  std::size_t chunk = 1;        // input frames per 10 ms
  std::size_t fade_remaining = 0;
  std::size_t fade_total = 0;
  std::unique_ptr<Resampler> resampler;  // none at exactly 16 000 Hz
  // Consecutive failed resampling calls; bounds the retry backlog and the log.
  std::uint32_t resample_failures = 0;
};

// The largest rate and channel count a capture accepts.
inline constexpr std::uint32_t kMaxInputRate = 768000;
inline constexpr std::size_t kMaxChannels = 256;

// Input frames per 10 ms at `rate`: rate / 100, at least 1.
std::size_t chunk_frames(std::uint32_t rate);

// Most frames kept waiting while the resampler keeps failing (one second).
std::size_t max_backlog_frames(const CaptureState& s);

// A state for blocks of `channels` channels at `rate` Hz; Format with the
// resampler's text when it refuses the rate.
Expected<CaptureState, AudioError> capture_state_new(std::uint32_t rate, std::size_t channels, ChunkSender sender);
// The same with a given resampler (none at 16 kHz); for tests of failure paths.
CaptureState capture_state_with(std::uint32_t rate, std::size_t channels, ChunkSender sender,
                                std::unique_ptr<Resampler> resampler);

// Appends the block's mono samples to `input` (loudest channel alone, or the
// mean of the channels; see the .cpp).
void mix_to_mono(CaptureState& s, const float* block, std::size_t samples);

// Mix, fade, resample and hand over one block of interleaved floats.
void on_audio_data(CaptureState& s, const float* block, std::size_t samples);

// One sample of a delivered format as a float, full scale 1.0.
float sample_to_float(std::int8_t v);
float sample_to_float(std::int16_t v);
float sample_to_float(std::int32_t v);  // I32
float sample_to_float(std::int64_t v);
float sample_to_float(std::uint8_t v);
float sample_to_float(std::uint16_t v);
float sample_to_float(std::uint32_t v);  // U32
float sample_to_float(std::uint64_t v);
float sample_to_float(double v);
float i24_to_float(std::int32_t word);
float u24_to_float(std::uint32_t word);

// The data callback body for one format: converts `samples` delivered samples
// to floats and passes them to on_audio_data ("F32" goes straight through).
void on_audio_block(CaptureState& s, SampleFormat format, const void* data, std::size_t samples);

}  // namespace fenro::audio
