#include "fenro-core/audio/pause_splitter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace fenro::audio {

namespace {
constexpr std::size_t kFrame = 320;
constexpr std::size_t kSearchFrames = 400;  // 8 s
constexpr std::size_t kHalfWindow = 7;      // 15 frames, 0.3 s
}  // namespace

std::vector<std::span<const float>> split_at_pauses(std::span<const float> samples, double max_seconds) {
  const double want = max_seconds * 16000.0;
  std::size_t max = 0;
  if (want > 0.0 && std::isfinite(want)) {
    max = want >= static_cast<double>(SIZE_MAX) ? SIZE_MAX : static_cast<std::size_t>(want);
  }
  const std::size_t n = samples.size();
  if (max < 640 || max >= n) return {samples};

  const std::size_t frames = n / kFrame;
  std::vector<float> energy(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < kFrame; ++i) {
      const float v = samples[f * kFrame + i];
      const float x = std::isfinite(v) ? v : 0.0f;
      sum += x * x;
    }
    energy[f] = sum / static_cast<float>(kFrame);
  }

  std::vector<std::size_t> splits;
  std::size_t c = 0;
  do {
    const std::size_t reach = (max + c) / kFrame;
    const std::size_t last = std::min(frames - 1, reach == 0 ? 0 : reach - 1);
    std::size_t first = std::max(last >= kSearchFrames ? last - kSearchFrames : 0, c / kFrame + 1);
    first = std::min(first, last);

    std::size_t best = first;
    double best_s = 0.0;
    for (std::size_t k = first; k <= last; ++k) {
      const std::size_t lo = k >= kHalfWindow ? k - kHalfWindow : 0;
      const std::size_t hi = std::min(frames - 1, k + kHalfWindow);
      double sum = 0.0;
      for (std::size_t i = lo; i <= hi; ++i) sum += energy[i];
      const double s = sum / static_cast<double>(hi - lo + 1);
      if (k == first || s <= best_s) {  // the later frame wins a tie
        best = k;
        best_s = s;
      }
    }
    const std::size_t p = (best + 1) * kFrame;
    if (p <= c) break;
    splits.push_back(p);
    c = p;
  } while (n - c > max);

  std::vector<std::span<const float>> pieces;
  std::size_t from = 0;
  for (auto p : splits) {
    pieces.push_back(samples.subspan(from, p - from));
    from = p;
  }
  pieces.push_back(samples.subspan(from));
  return pieces;
}

}  // namespace fenro::audio
