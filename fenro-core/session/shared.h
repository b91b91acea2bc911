// The state one recognition session shares with its chunk worker, its
// recognition threads and the finisher's progress ticker.
//
// Thread contract: config, plan, postprocessing and engine are fixed at
// construction and read from any thread. `results` is guarded by
// `results_mu`, held only for short reads and updates, never across a
// recognition or a wait. The flags and `progress` are atomics. A
// SessionShared lives until its last holder (session, worker, recognition
// thread, ticker) lets go.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "fenro-core/language_plan.h"
#include "fenro-core/postprocessing/cleanup.h"
#include "fenro-core/session/config.h"
#include "fenro-core/speech_engine.h"

namespace fenro {

// The chunk call the worker is running.
struct RunningCall {
  std::uint64_t start = 0;  // samples of the recording
  std::uint64_t end = 0;
  std::chrono::steady_clock::time_point since;
};

struct SessionResults {
  std::vector<std::string> chunk_texts;  // post-processed, non-empty, in chunk order
  // The recording from its start up to here (samples) has been recognised,
  // chunk by chunk in order: chunk_texts hold its text. The final pass
  // recognises what lies after it.
  std::uint64_t recognised_end = 0;
  // The longest time a successful recognition call of this dictation
  // computed per 30 s window (seconds); 0 before the first.
  double call_seconds = 0.0;
  std::optional<RunningCall> running;  // the worker's call, while it runs
  // Set by finish: the worker starts no further call.
  bool finishing = false;
  std::optional<std::string> locked_language;
  std::optional<std::string> last_language;  // the latest allowed code reported or forced
  double decoded_seconds = 0.0;  // audio of every chunk that got a result
  double duration = 0.0;         // set by finish
  std::uint64_t failed_chunks = 0;
  bool detector_used = false;
  bool detector_heard_speech = false;
};

class SessionShared {
 public:
  SessionShared(RecognitionConfig config, LanguagePlan plan, postprocessing::PostprocessContext postprocessing,
                std::shared_ptr<SpeechEngine> engine);

  const RecognitionConfig config;
  const LanguagePlan plan;
  const postprocessing::PostprocessContext postprocessing;
  const std::shared_ptr<SpeechEngine> engine;

  // Set by the controller (Esc, a dropped dictation), by dropping the
  // session, and by finish for a too-short dictation, always through cancel().
  std::atomic<bool> cancelled{false};
  // Progress is written only once finish has set this.
  std::atomic<bool> progress_on{false};
  // Requested by cancel(): every recognition of the dictation stops.
  std::stop_source stop_all;
  // Requested by finish when it stops the worker's running call.
  std::stop_source stop_worker;

  // Marks the dictation cancelled and stops its recognitions.
  void cancel() {
    cancelled.store(true);
    stop_all.request_stop();
  }

  mutable std::mutex results_mu;
  SessionResults results;  // guarded by results_mu

  // The share of the dictation recognised so far, 0..1; it never falls.
  float progress() const;
  // The time per call the deadlines and the gathering allow for: the larger
  // of the backend's measured call time and this dictation's slowest call
  // so far.
  double expected_call_seconds() const;

  // Raises progress to `value` clamped to 0..1 (NaN is ignored).
  void raise_progress(float value);
  // The same, only while finish runs and the dictation is not cancelled.
  void raise_progress_if_active(double value);

 private:
  std::atomic<std::uint32_t> progress_bits_{0};  // a non-negative float's bits compare like the float
};

}  // namespace fenro
