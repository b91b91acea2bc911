// The streaming recogniser of one dictation.
//
// The controller starts one session per dictation, feeds it 16 kHz mono
// samples while the key is held, marks the key's release and keeps feeding
// until is_finished() says the tail after the release is complete (or its own
// limits stop it). The session cuts the recording at pauses into chunks that
// its "fenro-phrases" worker recognises at once, so that finish() has only the
// tail left to recognise.
//
// Thread contract: a RecognitionSession is used by one thread at a time: the
// controller thread calls start, push_samples, mark_release and is_finished;
// then the session moves to the finisher thread for finish(). shared() may be
// read by the finisher's ticker while finish runs (see SessionShared).
//
// Lifetime: destroying a session without finish() cancels it: its worker
// skips what is still queued and ends by itself (it is not waited for).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "fenro-core/channel.h"
#include "fenro-core/session/config.h"
#include "fenro-core/session/decode.h"
#include "fenro-core/session/result.h"
#include "fenro-core/session/shared.h"
#include "fenro-core/speech_engine.h"
#include "fenro-core/vad/chunker.h"

namespace fenro {

// The monotonic clock the tail rule reads (the release instant and the wall
// time since). Tests give their own.
using SessionClock = std::function<std::chrono::steady_clock::time_point()>;

struct SessionOptions {
  SessionClock clock;  // empty: std::chrono::steady_clock
  // Starts the session as if its worker thread could not be started (every
  // chunk then counts as lost). For tests.
  bool without_worker = false;
};

class RecognitionSession {
 public:
  using Clock = SessionClock;
  using Options = SessionOptions;

  // Never fails; without a worker thread the session still works, and
  // finish() recognises the whole recording. `engine` must not be null.
  static RecognitionSession start(std::shared_ptr<SpeechEngine> engine, RecognitionConfig config,
                                  Options options = {});

  RecognitionSession(RecognitionSession&&) noexcept;
  RecognitionSession& operator=(RecognitionSession&&) noexcept;
  RecognitionSession(const RecognitionSession&) = delete;
  RecognitionSession& operator=(const RecognitionSession&) = delete;
  ~RecognitionSession();

  // Takes the samples unless the tail is already complete or the dictation
  // was cancelled. Non-finite samples become 0.0; samples beyond the maximum
  // length are dropped. Hands finished chunks to the worker; after the
  // release, asks the voice detector (at most once per 0.1 s of new audio,
  // only when the energy rule already hears silence).
  void push_samples(std::span<const float> samples);

  // Remembers the release (the first one only) at the current length.
  void mark_release();

  // Whether the tail after the release is complete; changes nothing.
  bool is_finished() const;

  // The final pass: takes over from the chunk worker (waits for its running
  // call, or stops it when recognising everything left in one go is
  // cheaper), recognises what is not yet recognised, joins the texts. Runs once; the session is spent afterwards (a
  // second call gives Cancelled). Call on the finisher thread.
  DictationOutcome finish();

  // Marks the dictation cancelled (the controller does this before dropping a
  // session it abandons; Esc).
  void cancel() { shared_->cancel(); }

  std::size_t recording_length() const { return recording_.size(); }
  std::size_t max_samples() const { return max_samples_; }
  std::uint64_t covered() const { return covered_; }
  bool has_worker() const { return worker_ != nullptr; }
  const std::shared_ptr<SessionShared>& shared() const { return shared_; }

 private:
  struct Worker;
  struct Release {
    std::size_t samples;
    std::chrono::steady_clock::time_point at;
  };
  struct DetectorCheck {
    std::size_t samples;
    double silence;
  };

  RecognitionSession(std::shared_ptr<SessionShared> shared, Clock clock);
  bool tail_complete() const;
  double after_release() const;
  double energy_silence() const;
  void detector_check();
  void drop_worker();
  // Takes over from the worker: it starts no further call; its running call
  // is waited for, or stopped when that is the cheaper route.
  // `tail_end` is where the audio worth hearing ends (samples).
  void take_over_from_worker(std::unique_ptr<Worker> worker, std::size_t tail_end);

  std::shared_ptr<SessionShared> shared_;
  Clock clock_;
  vad::Chunker chunker_;
  std::vector<float> recording_;
  std::size_t max_samples_ = 0;
  std::uint64_t covered_ = 0;
  std::optional<Release> release_;
  std::optional<DetectorCheck> detector_check_;
  bool detector_unavailable_ = false;
  bool finished_ = false;
  bool spent_ = false;
  std::unique_ptr<Worker> worker_;
};

}  // namespace fenro
