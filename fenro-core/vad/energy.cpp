#include "fenro-core/vad/energy.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace fenro::vad {

float frame_level(std::span<const float> frame) {
  if (frame.empty()) return -120.0f;
  float sum = 0.0f;
  for (float s : frame) {
    float v = std::isfinite(s) ? s : 0.0f;
    float sq = v * v;
    sum += sq;
  }
  float mean = sum / static_cast<float>(frame.size());
  // fmax keeps 1e-12 should the mean be NaN (it cannot be, but a NaN level
  // would poison the floor for good).
  mean = std::fmax(mean, 1e-12f);
  return 10.0f * std::log10(mean);
}

namespace {

// Key whose integer order is the IEEE total order of 32-bit floats.
std::int32_t total_key(float f) {
  auto bits = std::bit_cast<std::int32_t>(f);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

bool total_less(float a, float b) { return total_key(a) < total_key(b); }

}  // namespace

EnergyVad::EnergyVad(std::size_t window) : window_(window == 0 ? 1 : window) {
  history_.reserve(window_);
  sorted_.reserve(window_);
}

VadDecision EnergyVad::update(float level) {
  if (std::isnan(level)) level = -120.0f;

  if (history_.size() < window_) {
    history_.push_back(level);
  } else {
    float oldest = history_[head_];
    history_[head_] = level;
    head_ = (head_ + 1) % window_;
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), oldest, total_less);
    sorted_.erase(it);
  }
  sorted_.insert(std::upper_bound(sorted_.begin(), sorted_.end(), level, total_less), level);

  const std::size_t count = sorted_.size();
  const auto at = static_cast<std::size_t>(static_cast<double>(count - 1) * kQuantile);
  const float q = sorted_[std::min(count - 1, at)];

  if (floor_ && count == window_ && !(q < *floor_)) {
    // Once the window is full the floor follows a louder background slowly.
    floor_ = *floor_ + std::fmin(q - *floor_, kMaxRise);
  } else {
    floor_ = q;
  }

  const float margin = speaking_ ? kMarginStay : kMarginEnter;
  const float threshold = std::fmax(*floor_ + margin, kMinThreshold);
  const bool speech = level >= threshold;
  speaking_ = speech;
  return {speech, threshold};
}

}  // namespace fenro::vad
