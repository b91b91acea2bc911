#include "fenro-core/vad/speech.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace fenro::vad {

std::vector<SpeechSegment> speech_segments(std::span<const float> probabilities) {
  std::vector<SpeechSegment> segs;
  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    if (!(probabilities[i] >= 0.1f)) continue;  // NaN is no speech
    const double start = static_cast<double>(i) * 0.032;
    const double end = start + 0.032;
    if (!segs.empty() && start - segs.back().end < 0.3) {
      segs.back().end = end;
    } else {
      segs.push_back({start, end});
    }
  }
  std::erase_if(segs, [](const SpeechSegment& s) { return s.end - s.start < 0.1; });
  return segs;
}

std::optional<SpeechCut> cut_after_speech(std::span<const float> samples, const std::vector<SpeechSegment>& segments) {
  std::vector<SpeechSegment> usable;
  for (const auto& s : segments) {
    if (std::isfinite(s.start) && std::isfinite(s.end) && s.end > s.start) usable.push_back(s);
  }
  if (usable.empty()) return std::nullopt;
  std::stable_sort(usable.begin(), usable.end(),
                   [](const SpeechSegment& a, const SpeechSegment& b) { return a.start < b.start; });
  double last = usable.front().end;
  for (const auto& s : usable) last = std::fmax(last, s.end);

  const double want = std::round((last + 0.8) * 16000.0);  // half away from zero
  std::size_t keep = 0;
  if (want > 0.0) {
    keep = want >= static_cast<double>(samples.size()) ? samples.size() : static_cast<std::size_t>(want);
  }
  if (keep == 0) return std::nullopt;

  SpeechCut cut;
  cut.samples.assign(samples.begin(), samples.end());
  const std::size_t n = cut.samples.size();
  if (n > 480) {
    for (std::size_t i = 0; i < 240; ++i) {
      const float f = static_cast<float>(i) / 240.0f;
      cut.samples[i] *= f;
      cut.samples[n - 1 - i] *= f;
    }
  }
  cut.samples.resize(keep);
  cut.segments = std::move(usable);
  return cut;
}

}  // namespace fenro::vad
