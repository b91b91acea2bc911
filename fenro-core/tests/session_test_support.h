// Test rig of the recognition session: a scripted speech engine, a manual
// clock and synthetic audio.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "fenro-core/session.h"
#include "fenro-core/speech_engine.h"
#include "fenro-core/vad/speech.h"

namespace fenro::testing {

using namespace std::chrono_literals;

// What one transcribe call answers.
struct Reply {
  std::string text;
  std::optional<std::string> language;
  std::vector<Segment> segments;
  std::optional<std::string> error;
  std::chrono::milliseconds delay{0};  // computing time; a stop ends it early
  bool block = false;  // hang until release_blocked() (or a stop)
  // The compute time the call reports, standing for a slower machine; none:
  // the time it took once it had the engine.
  std::optional<double> reported;
  // The call reused the encoding of the call before (the same audio): it
  // reports that it encoded nothing of its own.
  bool reused = false;
};

// What the engine was given in one transcribe call.
struct CallRecord {
  std::size_t samples = 0;
  DecodeOptions options;
  bool had_progress = false;
  std::string thread;  // the calling thread's name
};

inline std::string current_thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A SpeechEngine whose answers come from a script. Calls are serialised like
// the real engine's (one recognition at a time; a call holds the engine until
// it returns) and end early once their stop is requested, also while they
// wait for the engine; the detector has its own lock.
class ScriptedEngine : public SpeechEngine {
 public:
  using Script = std::function<Reply(std::size_t index, std::span<const float> samples, const DecodeOptions&)>;
  using Detector = std::function<std::optional<std::vector<SpeechSegment>>(std::span<const float>)>;

  explicit ScriptedEngine(Script script = {}, Detector detector = {})
      : script_(std::move(script)), detector_(std::move(detector)) {}

  TranscribeResult transcribe(std::span<const float> samples, const DecodeOptions& options,
                              ProgressReceiver progress, std::stop_token stop) override {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return !busy_; })) return stopped_call(lock, false);
      busy_ = true;
    }
    // Like the real engine's, a call reports the time it computed once it
    // had the engine.
    const auto computing = std::chrono::steady_clock::now();
    const auto computed = [computing] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - computing).count();
    };
    struct Free {
      ScriptedEngine* e;
      ~Free() {
        {
          std::lock_guard lock(e->mu_);
          e->busy_ = false;
        }
        e->cv_.notify_all();
      }
    } free{this};
    std::size_t index;
    {
      std::lock_guard lock(mu_);
      index = calls_.size();
      calls_.push_back({samples.size(), options, static_cast<bool>(progress), current_thread_name()});
    }
    cv_.notify_all();
    Reply reply = script_ ? script_(index, samples, options) : Reply{};
    if (reply.block) {
      std::unique_lock lock(mu_);
      ++blocked_;
      cv_.notify_all();
      const bool released = cv_.wait(lock, stop, [&] { return released_; });
      --blocked_;
      if (!released) return stopped_call(lock, true, computed());
    }
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, stop, reply.delay, [] { return false; });
      if (stop.stop_requested()) return stopped_call(lock, true, computed());
    }
    if (progress) {
      progress(0.5f);
      progress(1.0f);
    }
    {
      std::lock_guard lock(mu_);
      ++returned_;
    }
    cv_.notify_all();
    if (reply.error) return EngineError{*reply.error, computed()};
    Transcript t;
    t.text = reply.text;
    t.language = reply.language;
    t.segments = reply.segments;
    t.seconds = reply.reported.value_or(computed());
    t.encoded = !reply.reused;
    return t;
  }

  std::optional<std::vector<SpeechSegment>> speech_probabilities(std::span<const float> samples) override {
    std::lock_guard detector_lock(detector_mu_);
    {
      std::lock_guard lock(mu_);
      detector_calls_.push_back(samples.size());
      detector_threads_.push_back(current_thread_name());
    }
    if (!detector_) return std::nullopt;
    return detector_(samples);
  }

  void release_blocked() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

  // Waits until `n` calls have started (true) or the time is up.
  bool wait_for_calls(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
  }
  bool wait_for_blocked(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return blocked_ >= n; });
  }
  // Waits until every started call has returned.
  bool wait_idle(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return returned_ == calls_.size() && !busy_; });
  }
  // Calls that ended because their stop was requested.
  std::size_t stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  bool wait_for_stopped(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return stopped_ >= n; });
  }

  std::vector<CallRecord> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::size_t> detector_calls() const {
    std::lock_guard lock(mu_);
    return detector_calls_;
  }
  std::vector<std::string> detector_threads() const {
    std::lock_guard lock(mu_);
    return detector_threads_;
  }

 private:
  // `recorded`: the call had started (it is in calls_), so it counts as returned.
  TranscribeResult stopped_call(std::unique_lock<std::mutex>&, bool recorded = true, double computed = 0.0) {
    ++stopped_;
    if (recorded) ++returned_;
    cv_.notify_all();
    return EngineError{std::string(kRecognitionStoppedText), computed};
  }

  Script script_;
  Detector detector_;
  std::mutex detector_mu_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool busy_ = false;
  std::size_t stopped_ = 0;
  std::vector<CallRecord> calls_;
  std::vector<std::size_t> detector_calls_;
  std::vector<std::string> detector_threads_;
  std::size_t returned_ = 0;
  std::size_t blocked_ = 0;
  bool released_ = false;
};

// A detector that hears speech where the 512-sample windows are loud (RMS
// over 0.02), through the same segment rules as the real one.
inline std::optional<std::vector<SpeechSegment>> loudness_detector(std::span<const float> samples) {
  std::vector<float> probabilities;
  for (std::size_t i = 0; i + 512 <= samples.size(); i += 512) {
    double sum = 0.0;
    for (std::size_t k = 0; k < 512; ++k) sum += static_cast<double>(samples[i + k]) * samples[i + k];
    probabilities.push_back(std::sqrt(sum / 512.0) > 0.02 ? 0.9f : 0.0f);
  }
  return vad::speech_segments(probabilities);
}

// A monotonic clock the test moves by hand.
class ManualClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.load()));
  }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  SessionClock clock() {
    return [this] { return now(); };
  }

 private:
  std::atomic<std::int64_t> ns_{std::int64_t{1000} * 1000 * 1000 * 1000};
};

// Synthetic audio: a quiet room (about -59 dB) and voiced bursts (-14 dB).
class AudioBuilder {
 public:
  AudioBuilder& quiet(double seconds) {
    const auto n = static_cast<std::size_t>(std::lround(seconds * 16000));
    for (std::size_t i = 0; i < n; ++i) samples_.push_back(noise());
    return *this;
  }
  AudioBuilder& voice(double seconds, float amplitude = 0.3f) {
    const auto n = static_cast<std::size_t>(std::lround(seconds * 16000));
    for (std::size_t i = 0; i < n; ++i) {
      samples_.push_back(amplitude * std::sin(6.2831853f * 220.0f * static_cast<float>(i) / 16000.0f) + noise());
    }
    return *this;
  }
  std::vector<float> build() const { return samples_; }
  std::size_t size() const { return samples_.size(); }

 private:
  float noise() {
    state_ = state_ * 1664525u + 1013904223u;
    return (static_cast<float>(state_ >> 8) / 16777216.0f - 0.5f) * 0.004f;
  }
  std::vector<float> samples_;
  std::uint32_t state_ = 99;
};

// Polls `condition` every 5 ms until it holds (true) or the time is up: for
// effects that land after the engine call returned (results stored by the
// worker).
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Reads the results under their lock.
template <typename F>
auto with_results(const SessionShared& shared, F f) {
  std::lock_guard lock(shared.results_mu);
  return f(shared.results);
}

// Feeds samples in 10 ms blocks, as the controller does.
inline void feed(RecognitionSession& session, std::span<const float> samples) {
  for (std::size_t i = 0; i < samples.size(); i += 160) {
    session.push_samples(samples.subspan(i, std::min<std::size_t>(160, samples.size() - i)));
  }
}

inline const DictationResult& as_result(const DictationOutcome& o) { return std::get<DictationResult>(o); }
inline const DictationError& as_error(const DictationOutcome& o) { return std::get<DictationError>(o); }

}  // namespace fenro::testing
