// Cuts a growing recording into chunks: after a pause that follows enough
// speech, or, when a chunk grows too long, in the quietest stretch of its
// recent past.
//
// Positions count samples (16 kHz) from the start of the dictation: the caller
// gives the chunker exactly the samples it appends to its recording, so a cut
// position is also an index into that recording.
//
// Thread contract: a Chunker is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fenro-core/vad/energy.h"

namespace fenro::vad {

// The chunking values of the recognition configuration, in seconds.
struct ChunkerConfig {
  double frame = 0.02;
  double chunk_min_speech = 3.0;
  double chunk_pause = 0.35;
  double chunk_max = 25.0;
  double chunk_lookback = 10.0;
};

class Chunker {
 public:
  static constexpr double kSampleRate = 16000.0;

  explicit Chunker(const ChunkerConfig& config = {});

  // Consumes the samples; returns the cut positions they caused, ascending.
  // Samples that do not yet fill a whole frame wait for the next call.
  std::vector<std::uint64_t> push(std::span<const float> samples);

  struct FrameEntry {
    std::uint64_t start;
    float level;
  };

  // Samples consumed into frames so far (the start of the next frame).
  std::uint64_t total() const { return total_; }
  // Position just after the latest speech frame (0 before any).
  std::uint64_t last_speech_end() const { return last_speech_end_; }
  // Speech frames since the current chunk began.
  std::uint64_t speech_frames() const { return speech_frames_; }
  double frame_seconds() const { return frame_seconds_; }
  std::size_t frame_len() const { return frame_len_; }
  std::uint64_t chunk_start() const { return chunk_start_; }
  std::optional<std::uint64_t> pause_start() const { return pause_start_; }
  const EnergyVad& vad() const { return vad_; }
  const std::vector<FrameEntry>& frames() const { return frames_; }

 private:
  std::uint64_t lookback_cut() const;
  void cut_at(std::uint64_t c, std::vector<std::uint64_t>& out);

  EnergyVad vad_;
  std::vector<float> pending_;
  std::vector<FrameEntry> frames_;
  double frame_seconds_;
  double min_speech_;
  double pause_;
  double max_chunk_;
  double lookback_;
  std::size_t frame_len_;
  std::uint64_t total_ = 0;
  std::uint64_t chunk_start_ = 0;
  std::uint64_t speech_frames_ = 0;
  std::uint64_t last_speech_end_ = 0;
  std::optional<std::uint64_t> pause_start_;
};

}  // namespace fenro::vad
