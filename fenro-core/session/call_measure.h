// The measured compute time of one engine call on one compute backend: what
// every dictation's deadlines and gathering expect a call to cost.
//
// Every engine call reports its own compute time (its wait for the engine
// excluded). A call that ended with its result after encoding its audio
// folds its time into the measure; one that failed, timed out or was
// stopped, or that encoded nothing of its own (it reused the encoding of the
// same audio, or its audio was too short to encode), only ever raises it (it
// computed at least that long), so a machine whose calls are slow never
// talks itself into deadlines its healthy calls cannot meet.
//
// Thread contract: any thread; the model loader, the controller and every
// recognition thread of every session on the backend share one measure
// (std::shared_ptr), and a call abandoned at its deadline may still report
// into it after its dictation has ended.
#pragma once

#include <mutex>
#include <optional>

namespace fenro {

class CallMeasure {
 public:
  CallMeasure() = default;
  // A measure that starts at `seconds` (a non-positive or non-finite value:
  // nothing measured).
  explicit CallMeasure(double seconds);

  // Seconds per call (one window); none before the first finished call.
  std::optional<double> seconds() const;

  // A call that ended with its result after computing `seconds`: averaged
  // half-and-half with the measure (the first one taken as it is), so the
  // measure follows the machine and older calls weigh less. A time that is
  // not a positive number (nothing computed) is ignored.
  void add_finished(double seconds);

  // A call that failed, timed out or was stopped after computing `seconds`,
  // or one that did less than a window's work: raises the measure to it
  // when it ran longer, never lowers it, and does not make a first measure
  // (while nothing is measured the deadlines allow the most already).
  void add_unfinished(double seconds);

 private:
  mutable std::mutex mu_;
  std::optional<double> seconds_;  // guarded by mu_
};

}  // namespace fenro
