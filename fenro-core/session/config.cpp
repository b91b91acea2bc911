#include "fenro-core/session/config.h"

#include <cmath>
#include <limits>

namespace fenro {

RecognitionConfig RecognitionConfig::from_languages(const std::vector<std::string>& codes) {
  RecognitionConfig config;
  config.languages = codes;
  return config;
}

vad::ChunkerConfig RecognitionConfig::chunker_config() const {
  vad::ChunkerConfig c;
  c.frame = frame;
  c.chunk_min_speech = chunk_min_speech;
  c.chunk_pause = chunk_pause;
  c.chunk_max = chunk_max;
  c.chunk_lookback = chunk_lookback;
  return c;
}

std::size_t RecognitionConfig::max_samples() const {
  const double product = max_recording * kSessionRate;
  if (!std::isfinite(product) && product > 0) return std::numeric_limits<std::size_t>::max();
  if (!(product > 0)) return 0;
  if (product >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(product);
}

}  // namespace fenro
