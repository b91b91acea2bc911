// What a dictation's final pass gives: the text with its timing record, or
// the error shown to the user. The texts here are shown and logged as they
// are.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fenro-core/types.h"

namespace fenro {

// Why the tail was not recognised, or why its last sentence was dropped.
enum class TailRejection { TooShort, NoSpeech, SilentTail, DecoderSilence, Repetitive, NotInSpeechAlone };

// "too short", "no speech", "silent tail", "decoder silence", "repetitive",
// "not in the speech alone".
std::string_view tail_rejection_text(TailRejection rejection);

// Seconds on the recording's time line; only for timing_summary.
struct DictationTiming {
  double duration = 0.0;
  std::optional<double> released_at;
  double tail_start = 0.0;      // end of the last chunk, or 0 when the whole recording was the tail
  double energy_speech = 0.0;   // energy speech in the chunk still open
  std::optional<std::vector<SpeechSegment>> detector_spans;  // none: no detector answer
  std::optional<double> decoded_end;
  std::optional<TailRejection> tail_rejection;
  std::optional<std::pair<TailRejection, std::size_t>> dropped;  // reason, characters
};

// One line for the log, e.g. "recorded 4.20 s, released at 3.90 s, tail from
// 3.10 s (0.00 s energy speech), detector 1 spans [3.20-3.70], last speech
// -0.20 s from the release, decoded 3.10-4.20 s".
std::string timing_summary(const DictationTiming& timing);

struct DictationResult {
  std::string text;  // may be empty
  bool empty = true;  // text is empty
  DictationTiming timing;
};

// Errors of the speech model, in lower case for error chains.
struct ModelError {
  enum class Kind { NotLoaded, LoadFailed, Recognition };
  Kind kind = Kind::Recognition;
  std::string detail;  // LoadFailed and Recognition

  static ModelError not_loaded() { return {Kind::NotLoaded, {}}; }
  static ModelError load_failed(std::string detail) { return {Kind::LoadFailed, std::move(detail)}; }
  static ModelError recognition(std::string detail) { return {Kind::Recognition, std::move(detail)}; }

  // "the speech model is not loaded", "the speech model could not be loaded:
  // {}", "recognition failed: {}".
  std::string text() const;
  friend bool operator==(const ModelError&, const ModelError&) = default;
};

struct DictationError {
  enum class Kind { Cancelled, TooShort, TimedOut, Failed, NotRecognized };
  Kind kind = Kind::Cancelled;
  double seconds = 0.0;       // TooShort: the release point
  std::string partial;        // TimedOut, Failed: the chunks' text recognised before
  std::optional<ModelError> model;  // Failed

  static DictationError cancelled() { return {Kind::Cancelled}; }
  static DictationError too_short(double seconds) { return {Kind::TooShort, seconds}; }
  static DictationError timed_out(std::string partial) { return {Kind::TimedOut, 0.0, std::move(partial)}; }
  static DictationError failed(ModelError model, std::string partial) {
    return {Kind::Failed, 0.0, std::move(partial), std::move(model)};
  }
  static DictationError not_recognized() { return {Kind::NotRecognized}; }

  // The text shown to the user.
  std::string text() const;
};

using DictationOutcome = std::variant<DictationResult, DictationError>;

}  // namespace fenro
