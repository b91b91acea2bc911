// The two recognition operations the recognition session needs from a loaded
// speech model. The binding to the speech-engine library implements them; the
// session tests use a scripted implementation.
//
// Thread contract: shared as std::shared_ptr<SpeechEngine> and called from
// several threads at once (the chunk worker, recognition threads, the
// controller); an implementation serialises what must be. Callers keep a
// shared handle for the whole of every call, and a call abandoned at its
// deadline may still be running when the caller has moved on.
#pragma once

#include <cassert>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fenro-core/types.h"

namespace fenro {

// Receives the progress of one recognition as a fraction from 0 to 1. Called
// from the engine's own threads while the call runs: it must be thread-safe.
// An empty function means no receiver.
using ProgressReceiver = std::function<void(float)>;

// The error text of a recognition that ended because its stop was requested.
inline constexpr std::string_view kRecognitionStoppedText = "the recognition was stopped";

// The engine's error text for a failed recognition, and how long the call
// computed before it ended (seconds, its wait for the engine excluded; 0 when
// it never got the engine).
struct EngineError {
  std::string message;
  double seconds = 0.0;
};

// A transcript, or the engine's error text. Nothing here throws.
class TranscribeResult {
 public:
  TranscribeResult(Transcript transcript) : v_(std::in_place_index<0>, std::move(transcript)) {}
  TranscribeResult(EngineError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  Transcript& value() & { assert(has_value()); return std::get<0>(v_); }
  const Transcript& value() const& { assert(has_value()); return std::get<0>(v_); }
  Transcript&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }

  // Valid only without a value.
  const std::string& error() const { assert(!has_value()); return std::get<1>(v_).message; }

  // How long the call computed, with or without a result (seconds).
  double computed_seconds() const { return has_value() ? std::get<0>(v_).seconds : std::get<1>(v_).seconds; }

 private:
  std::variant<Transcript, EngineError> v_;
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;

  // Recognises 16 kHz mono samples with the given options. The transcript's
  // text is trimmed; its language is the detected code (or the options'
  // language, or none); its `seconds`, like a failure's, are the time the
  // call computed once it had the engine (the wait for another call is not
  // the call's cost). `progress` may be empty. Once `stop` is requested
  // the call ends within about a second, whether it is computing or still
  // waiting for the engine, with the error kRecognitionStoppedText, and the
  // engine is free for the next call.
  virtual TranscribeResult transcribe(std::span<const float> samples, const DecodeOptions& options,
                                      ProgressReceiver progress, std::stop_token stop) = 0;

  // The speech segments the voice detector finds in 16 kHz mono samples, in
  // seconds from their start; none when no detector is attached or it failed
  // (the session then works without it).
  virtual std::optional<std::vector<SpeechSegment>> speech_probabilities(std::span<const float> samples) = 0;
};

}  // namespace fenro
