#include "fenro-core/session/call_measure.h"

#include <cmath>

namespace fenro {

namespace {

bool measurable(double seconds) { return std::isfinite(seconds) && seconds > 0.0; }

}  // namespace

CallMeasure::CallMeasure(double seconds) {
  if (measurable(seconds)) seconds_ = seconds;
}

std::optional<double> CallMeasure::seconds() const {
  std::lock_guard lock(mu_);
  return seconds_;
}

void CallMeasure::add_finished(double seconds) {
  if (!measurable(seconds)) return;
  std::lock_guard lock(mu_);
  seconds_ = seconds_ ? (*seconds_ + seconds) / 2.0 : seconds;
}

void CallMeasure::add_unfinished(double seconds) {
  if (!measurable(seconds)) return;
  std::lock_guard lock(mu_);
  if (seconds_ && seconds > *seconds_) seconds_ = seconds;
}

}  // namespace fenro
