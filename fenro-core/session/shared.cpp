#include "fenro-core/session/shared.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace fenro {

SessionShared::SessionShared(RecognitionConfig config_in, LanguagePlan plan_in,
                             postprocessing::PostprocessContext postprocessing_in,
                             std::shared_ptr<SpeechEngine> engine_in)
    : config(std::move(config_in)),
      plan(std::move(plan_in)),
      postprocessing(std::move(postprocessing_in)),
      engine(std::move(engine_in)) {}

double SessionShared::expected_call_seconds() const {
  double measured = config.call_measure ? config.call_measure->seconds().value_or(0.0) : 0.0;
  if (!std::isfinite(measured) || measured < 0.0) measured = 0.0;
  std::lock_guard lock(results_mu);
  return std::max(measured, results.call_seconds);
}

float SessionShared::progress() const { return std::bit_cast<float>(progress_bits_.load()); }

void SessionShared::raise_progress(float value) {
  if (std::isnan(value)) return;
  value = value <= 0.0f ? 0.0f : std::min(value, 1.0f);  // -0.0 becomes +0.0
  // Non-negative floats order like their bit patterns, so the larger value
  // wins the compare-and-swap race.
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  std::uint32_t current = progress_bits_.load();
  while (bits > current && !progress_bits_.compare_exchange_weak(current, bits)) {
  }
}

void SessionShared::raise_progress_if_active(double value) {
  if (cancelled.load() || !progress_on.load() || !std::isfinite(value)) return;
  raise_progress(static_cast<float>(value));
}

}  // namespace fenro
