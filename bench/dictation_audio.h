// Speech-like audio for the benchmarks: voiced bursts of varying length and
// loudness, pauses of varying length, over a quiet noise floor. The same
// seed gives the same samples on every run.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace fenro::bench {

inline std::vector<float> dictation_audio(double seconds) {
  const std::size_t n = static_cast<std::size_t>(seconds * 16000);
  std::vector<float> s(n);
  std::uint32_t state = 7;
  auto rnd = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f;
  };
  std::size_t i = 0;
  while (i < n) {
    const std::size_t word = static_cast<std::size_t>((0.15f + rnd() * 0.5f) * 16000);
    const float amp = 0.05f + rnd() * 0.3f;
    const float freq = 120.0f + rnd() * 200.0f;
    for (std::size_t k = 0; k < word && i < n; ++k, ++i) {
      s[i] = amp * std::sin(6.2831853f * freq * static_cast<float>(k) / 16000.0f) + (rnd() - 0.5f) * 0.004f;
    }
    const float gap_s = rnd() < 0.1f ? 0.4f + rnd() : 0.03f + rnd() * 0.1f;
    const std::size_t gap = static_cast<std::size_t>(gap_s * 16000);
    for (std::size_t k = 0; k < gap && i < n; ++k, ++i) s[i] = (rnd() - 0.5f) * 0.004f;
  }
  return s;
}

}  // namespace fenro::bench
