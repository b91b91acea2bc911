// Per-frame speech decision against an adaptive noise floor.
//
// Levels are decibels as 32-bit floats; every step is plain arithmetic so the
// same audio gives the same decisions, to the frame, on every run.
//
// Thread contract: an EnergyVad is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace fenro::vad {

// The level of a frame: 10·log10 of its mean square (non-finite samples count
// as 0; the sum is taken in 32-bit floats in sample order and divided by the
// sample count), raised to at least 1e-12 first, so never below -120 dB.
// An empty frame is -120 dB.
float frame_level(std::span<const float> frame);

struct VadDecision {
  bool speech = false;
  float threshold = 0.0f;
};

class EnergyVad {
 public:
  static constexpr std::size_t kWindow = 150;
  static constexpr double kQuantile = 0.1;
  static constexpr float kMarginEnter = 12.0f;  // while the previous frame was not speech
  static constexpr float kMarginStay = 8.0f;    // while it was
  static constexpr float kMinThreshold = -55.0f;
  static constexpr float kMaxRise = 0.06f;

  // `window` 0 is treated as 1.
  explicit EnergyVad(std::size_t window = kWindow);

  VadDecision update(float level);

  std::optional<float> floor() const { return floor_; }
  bool speaking() const { return speaking_; }
  std::size_t window() const { return window_; }

 private:
  // Ring of the most recent levels, oldest at `head_` once full.
  std::vector<float> history_;
  std::size_t head_ = 0;
  // The same levels kept sorted in the total order of 32-bit floats, so the
  // quantile is read without sorting every frame.
  std::vector<float> sorted_;
  std::optional<float> floor_;
  std::size_t window_;
  bool speaking_ = false;
};

}  // namespace fenro::vad
