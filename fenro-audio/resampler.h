// Rate conversion to 16 kHz, one fixed chunk of input per call. The capture
// code only needs this contract; libsoxr (high quality, minimum phase) does
// the work. Not thread-safe: one owner, which keeps the filter state between
// calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fenro-core/expected.h"

namespace fenro::audio {

class Resampler {
 public:
  virtual ~Resampler() = default;
  // Input frames consumed by every call.
  virtual std::size_t chunk() const = 0;
  // The most output frames one call can write.
  virtual std::size_t max_output() const = 0;
  // Consumes exactly chunk() frames of `in`, writes at most max_output() frames
  // to `out` and returns how many it wrote, or the resampler's error text.
  virtual Expected<std::size_t> process(const float* in, float* out) = 0;
};

inline constexpr std::uint32_t kOutputRate = 16000;

// A mono resampler from `input_rate` to 16 000 Hz taking `chunk` frames per
// call; fails with libsoxr's text (e.g. for a rate it refuses).
Expected<std::unique_ptr<Resampler>> make_resampler(std::uint32_t input_rate, std::size_t chunk);

}  // namespace fenro::audio
