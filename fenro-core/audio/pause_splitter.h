// Splits long audio into consecutive pieces of at most a given length, each
// split placed in the quietest stretch of the last 8 s before the limit.
#pragma once

#include <span>
#include <vector>

namespace fenro::audio {

// Pieces (views into `samples`) that cover it in order. One piece when the
// maximum is under 640 samples (or not a positive finite number) or not
// shorter than the audio.
std::vector<std::span<const float>> split_at_pauses(std::span<const float> samples, double max_seconds);

}  // namespace fenro::audio
