// An open microphone (or WAV test file) delivering 16 kHz mono chunks, and
// the calls that open, drain and watch it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenro-audio/audio_error.h"
#include "fenro-audio/conversion.h"
#include "fenro-core/expected.h"
#include "fenro-audio/host.h"
#include "fenro-audio/resampler.h"

namespace fenro::audio {

using Flag = std::shared_ptr<std::atomic<bool>>;

// One open capture, owned by its caller (one thread at a time). Dropping it
// sets `stop`, then stops the stream (its data callback and conversion state go
// with it), then closes the chunk channel. It is never reopened: drop it and
// open again.
//
// `id` is new for every capture the process opens (starting at 1). A caller
// that keeps samples of a capture beyond one drain (a pre-roll) tags them with
// the id and throws them away once it holds a capture with another id, so audio
// of a dropped device never reaches the next dictation.
class Capture {
 public:
  Capture(ChunkReceiver chunks, std::unique_ptr<InputStream> stream, std::string label, Flag alive, Flag stop,
          std::uint32_t sample_rate);
  ~Capture();
  Capture(Capture&& o) noexcept;
  Capture& operator=(Capture&& o) noexcept;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The device's name as the audio layer gives it, or "test file <path>".
  const std::string& label() const { return label_; }
  // False once the stream failed; never true again.
  bool alive() const { return alive_ && alive_->load(); }
  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint64_t id() const { return id_; }
  bool has_stream() const { return stream_ != nullptr; }
  ChunkReceiver& chunks() { return chunks_; }

 private:
  void release();

  ChunkReceiver chunks_;
  std::unique_ptr<InputStream> stream_;
  std::string label_;
  Flag alive_;
  Flag stop_;
  std::uint32_t sample_rate_ = 0;
  std::uint64_t id_ = 0;
};

// Every chunk waiting in the capture, joined in order, without waiting; empty
// when none waits (also once the stream has died: see alive()). One call
// returns once it holds kMaxDrainSamples or more and leaves the rest for the
// next: a device that delivers faster than the caller drains (a "null"
// sound device does, at the processor's speed) would otherwise keep it
// draining for ever.
inline constexpr std::size_t kMaxDrainSamples = 30 * std::size_t{kOutputRate};
std::vector<float> drain_chunks(Capture& capture);

// Opens the named device (exact match), or with no name the automatic choice.
// A name that is not connected logs a warning and opens the default device.
// Any thread; blocks while it works with the audio layer; takes the host lock
// briefly up to three times, never across the stream's start.
Expected<Capture, AudioError> open_microphone(const std::optional<std::string>& name);

// The sample format to ask for, from the device's default configuration and its
// supported ranges (none when they could not be read): "F32" when the default
// or a fitting range offers it, else "I16" likewise, else the default format.
SampleFormat choose_sample_format(const StreamConfig& default_config,
                                  const std::optional<std::vector<ConfigRange>>& ranges);

// The stream's error callback state.
struct StreamErrorState {
  std::chrono::steady_clock::time_point started;
  std::uint32_t gaps = 0;
  Flag alive;
};

// The error callback body: real-time refusal DEBUG only; gaps counted (DEBUG in
// the first second, WARN at each power of two after it); anything else WARN,
// `alive` cleared and a new host requested.
void on_stream_error(StreamErrorState& state, const StreamError& error,
                     std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace fenro::audio
