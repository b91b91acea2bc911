// Speech segments from the voice detector, and the cut of audio after the
// last speech.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "fenro-core/types.h"

namespace fenro::vad {

// Windows of 512 samples (0.032 s) with a probability of at least 0.1 (NaN is
// no speech) become segments; a gap under 0.3 s joins two; segments under
// 0.1 s are left out.
std::vector<SpeechSegment> speech_segments(std::span<const float> probabilities);

struct SpeechCut {
  std::vector<float> samples;          // up to 0.8 s after the last speech, faded in and out
  std::vector<SpeechSegment> segments;  // the usable segments, sorted by start
};

// None when no segment is usable (finite, end after start) or nothing would
// be kept.
std::optional<SpeechCut> cut_after_speech(std::span<const float> samples, const std::vector<SpeechSegment>& segments);

}  // namespace fenro::vad
