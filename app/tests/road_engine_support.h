// A speech engine for the controller-side tests that answers from a script.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "fenro-core/speech_engine.h"

namespace fenro::road {

// A speech engine answering each transcribe call from a script; the default
// answers `text` at once with one segment over the audio.
class ScriptEngine : public SpeechEngine {
 public:
  struct Reply {
    std::string text;
    std::optional<std::string> error;
    std::chrono::milliseconds delay{0};
  };
  using Script = std::function<Reply(std::size_t index, std::span<const float> samples)>;

  explicit ScriptEngine(std::string text = "Hello world.") : text_(std::move(text)) {}
  explicit ScriptEngine(Script script) : script_(std::move(script)) {}

  // A delayed call ends early when its stop is requested, as the engine's do.
  TranscribeResult transcribe(std::span<const float> samples, const DecodeOptions&, ProgressReceiver progress,
                              std::stop_token stop) override {
    std::size_t index = calls_.fetch_add(1);
    Reply reply = script_ ? script_(index, samples) : Reply{text_};
    // The call computes for its delay, and reports it as the engine does.
    const auto computing = std::chrono::steady_clock::now();
    const auto computed = [computing] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - computing).count();
    };
    if (reply.delay.count() > 0) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, reply.delay, [] { return false; });
      if (stop.stop_requested()) return EngineError{std::string(kRecognitionStoppedText), computed()};
    }
    if (progress) progress(1.0f);
    if (reply.error) return EngineError{*reply.error, computed()};
    Transcript t;
    t.seconds = computed();
    t.text = reply.text;
    t.language = "en";
    if (!reply.text.empty()) {
      Segment s;
      s.text = reply.text;
      s.start = 0.0;
      s.end = static_cast<double>(samples.size()) / 16000.0;
      s.no_speech_prob = 0.01f;
      s.logprob = -0.2f;
      t.segments.push_back(s);
    }
    return t;
  }
  std::optional<std::vector<SpeechSegment>> speech_probabilities(std::span<const float>) override {
    return std::nullopt;
  }
  std::size_t calls() const { return calls_.load(); }

 private:
  std::string text_;
  Script script_;
  std::atomic<std::size_t> calls_{0};
};

}  // namespace fenro::road
