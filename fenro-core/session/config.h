// The tuning values of one dictation's recognition.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenro-core/postprocessing/hallucinations.h"
#include "fenro-core/postprocessing/vocabulary.h"
#include "fenro-core/session/call_measure.h"
#include "fenro-core/vad/chunker.h"

namespace fenro {

// Samples per second of every recording the session handles (mono).
inline constexpr double kSessionRate = 16000.0;

// Durations are seconds unless said otherwise.
struct RecognitionConfig {
  // The configured language codes, main one first; none selects the built-in
  // plan of `prompt_mode` (0 Russian with English terms, 1 English, other
  // values Portuguese). An empty list means automatic detection.
  std::optional<std::vector<std::string>> languages;
  std::uint8_t prompt_mode = 0;
  std::vector<std::string> terms;  // glossary terms for the initial prompt
  std::vector<postprocessing::VocabularyEntry> vocabulary;
  // The built-in hallucination catalogue's phrase sets (made once per
  // process, copied here).
  postprocessing::PhraseSets phrase_sets = postprocessing::catalog_phrase_sets();
  // How much earlier chunk text becomes the context of the next piece: none =
  // all of it, n = its last n blank-separated pieces, 0 = no context.
  std::optional<std::size_t> context_words;
  // Replaces the plan's fallback_count for chunk recognitions only.
  std::optional<std::int32_t> chunk_fallback_count;
  // The shortest time a recognition call may take before it counts as too
  // long (longer audio gets half its own length, and a slow machine more:
  // see decode_timeout).
  std::chrono::nanoseconds decode_deadline = std::chrono::seconds(20);
  // The measured compute time of one engine call on the backend the engine
  // runs on, shared with every other dictation there: read for the deadlines
  // and the gathering, fed by every call of this dictation. None: nothing is
  // measured or kept.
  std::shared_ptr<CallMeasure> call_measure;
  double min_recording = 0.3;  // shorter dictations are ignored as too short
  double max_recording = 600.0;  // the recording stops growing here
  double tail_limit = 2.0;  // audio, or wall time, after the release that ends the tail at the latest
  double tail_silence = 0.35;  // energy silence that may end the tail early
  double detector_silence = 0.5;  // silence after detected speech that confirms the early end
  double min_tail = 0.2;  // audio after the release needed before an early end
  double min_tail_extra = 0.0;  // added to min_tail
  double frame = 0.02;  // chunker frame
  double chunk_min_speech = 3.0;
  double chunk_pause = 0.35;
  double chunk_max = 25.0;
  double chunk_lookback = 10.0;
  // With automatic detection, the first recognised chunk's language holds for
  // the rest of the dictation.
  bool lock_language = true;

  // The defaults above: the built-in Russian-with-English plan.
  static RecognitionConfig defaults() { return RecognitionConfig{}; }
  // The defaults with these language codes (an empty list: automatic
  // detection).
  static RecognitionConfig from_languages(const std::vector<std::string>& codes);

  vad::ChunkerConfig chunker_config() const;
  // max_recording in samples: fraction dropped, 0 when not a positive finite
  // product, the largest count when too large.
  std::size_t max_samples() const;
};

}  // namespace fenro
