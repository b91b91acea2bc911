// Level rules for audio without the voice detector, and the verdict on one
// recognised tail segment.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "fenro-core/types.h"

namespace fenro::vad {

// The levels (dB) of the whole 320-sample frames of the audio; a partial last
// frame is left out.
std::vector<float> frame_levels(std::span<const float> samples);

// The number of leading samples to keep: up to 0.3 s after the last frame
// at least 15 dB above the quietest (threshold held within -55..-35 dB).
// None for audio under one frame or without such a frame.
std::optional<std::size_t> energy_trim(std::span<const float> samples);

// The share (0..1) of frames between `start` and `end` seconds whose level is
// at least 6 dB above the audio's 10th-percentile level (at least -70 dB).
double energy_speech_share(std::span<const float> samples, double start, double end);

enum class TailVerdict { Ok, NoSpeech, DecoderSilence, Repetitive };

// "no speech", "decoder silence", "repetitive"; "" for Ok.
std::string_view tail_verdict_text(TailVerdict verdict);

// Was there speech under the segment, does the engine call it silence, or is
// its text a repetition loop.
TailVerdict tail_verdict(const std::optional<Segment>& segment,
                         const std::optional<std::vector<SpeechSegment>>& detector_segments,
                         std::span<const float> samples);

}  // namespace fenro::vad
