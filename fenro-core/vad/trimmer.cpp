#include "fenro-core/vad/trimmer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "fenro-core/postprocessing/chars.h"
#include "fenro-core/vad/energy.h"

namespace fenro::vad {

namespace {
constexpr std::size_t kFrame = 320;

// Truncation to a signed count, saturated instead of overflowing.
std::int64_t to_i64(double v) {
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}
}  // namespace

std::vector<float> frame_levels(std::span<const float> samples) {
  std::vector<float> levels;
  const std::size_t frames = samples.size() / kFrame;
  levels.reserve(frames);
  for (std::size_t f = 0; f < frames; ++f) levels.push_back(frame_level(samples.subspan(f * kFrame, kFrame)));
  return levels;
}

std::optional<std::size_t> energy_trim(std::span<const float> samples) {
  if (samples.size() < kFrame) return std::nullopt;
  const auto levels = frame_levels(samples);
  const float quietest = *std::min_element(levels.begin(), levels.end());
  const float threshold = std::clamp(quietest + 15.0f, -55.0f, -35.0f);
  for (std::size_t i = levels.size(); i-- > 0;) {
    if (levels[i] >= threshold) return std::min(samples.size(), (i + 1) * kFrame + 4800);
  }
  return std::nullopt;
}

double energy_speech_share(std::span<const float> samples, double start, double end) {
  if (!std::isfinite(start) || !std::isfinite(end) || samples.size() < kFrame) return 0.0;
  const auto levels = frame_levels(samples);
  const auto frames = static_cast<std::int64_t>(levels.size());
  auto sorted = levels;
  std::sort(sorted.begin(), sorted.end());
  const float p10 = sorted[(sorted.size() - 1) / 10];
  const float threshold = std::fmax(p10, -70.0f) + 6.0f;

  // Sample positions are counts: a negative time counts as sample 0.
  const std::int64_t first = std::max<std::int64_t>(to_i64(start * 16000.0), 0) / 320;
  const std::int64_t last =
      std::min<std::int64_t>(std::max<std::int64_t>(to_i64(std::ceil(end * 16000.0)), 0) / 320 + 1, frames);
  if (first >= last) return 0.0;
  std::size_t loud = 0;
  for (auto i = first; i < last; ++i) loud += levels[static_cast<std::size_t>(i)] >= threshold ? 1 : 0;
  return static_cast<double>(loud) / static_cast<double>(last - first);
}

std::string_view tail_verdict_text(TailVerdict verdict) {
  switch (verdict) {
    case TailVerdict::NoSpeech:
      return "no speech";
    case TailVerdict::DecoderSilence:
      return "decoder silence";
    case TailVerdict::Repetitive:
      return "repetitive";
    case TailVerdict::Ok:
      break;
  }
  return "";
}

TailVerdict tail_verdict(const std::optional<Segment>& segment,
                         const std::optional<std::vector<SpeechSegment>>& detector_segments,
                         std::span<const float> samples) {
  if (!segment) return TailVerdict::Ok;
  const double t0 = segment->start, t1 = segment->end;
  if (detector_segments) {
    if (!(t0 < t1) || !std::isfinite(t0) || !std::isfinite(t1)) return TailVerdict::NoSpeech;
    double overlap = 0.0;
    for (const auto& d : *detector_segments) {
      overlap += std::fmax(0.0, std::fmin(d.end, t1) - std::fmax(d.start, t0));
    }
    const double share = std::fmin(overlap / (t1 - t0), 1.0);
    if (share < 0.3) return TailVerdict::NoSpeech;
  } else {
    if (energy_speech_share(samples, t0, t1) < 0.2) return TailVerdict::NoSpeech;
  }
  if (segment->no_speech_prob > 0.6f && segment->logprob < -1.0f) return TailVerdict::DecoderSilence;
  if (segment->text.size() < 40) return TailVerdict::Ok;
  if (text::compression_ratio(segment->text) > 2.4) return TailVerdict::Repetitive;
  return TailVerdict::Ok;
}

}  // namespace fenro::vad
