// Recognition of pieces of a session's audio: the chunk worker, language
// control, the deadline of every engine call, and long audio split at pauses.
//
// Every engine call runs on its own short thread "fenro-decode" and is awaited
// at most max(decode_deadline, half the audio length); after that the thread
// is abandoned (it keeps the engine, the samples and the options alive by
// itself) and its result is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "fenro-core/channel.h"
#include "fenro-core/language_plan.h"
#include "fenro-core/session/result.h"
#include "fenro-core/session/shared.h"
#include "fenro-core/speech_engine.h"

namespace fenro {

inline constexpr std::string_view kPhrasesThreadName = "fenro-phrases";
inline constexpr std::string_view kDecodeThreadName = "fenro-decode";

// The samples of one chunk, moved to the worker.
struct ChunkJob {
  std::vector<float> samples;
};

struct DecodeError {
  enum class Kind { TimedOut, Engine };
  Kind kind = Kind::TimedOut;
  std::optional<ModelError> model;  // Engine

  static DecodeError timed_out() { return {Kind::TimedOut, std::nullopt}; }
  static DecodeError engine(ModelError e) { return {Kind::Engine, std::move(e)}; }
};

using DecodeResult = std::variant<Transcript, DecodeError>;
using RecognizeResult = std::variant<Transcript, ModelError>;

// The options of one piece: a copy of the plan with the context of the chunk
// texts so far (per `context_words`) and the locked language. Call with the
// results locked.
LanguagePlan piece_options(const SessionResults& results, const LanguagePlan& plan,
                           std::optional<std::size_t> context_words);

// The deadline of a call on `samples` samples: the larger of the configured
// minimum and half the audio length.
std::chrono::nanoseconds decode_timeout(std::chrono::nanoseconds minimum, std::size_t samples);

// One recognition on a "fenro-decode" thread, awaited under the deadline.
DecodeResult decode_with_deadline(const std::shared_ptr<SessionShared>& shared, std::span<const float> samples,
                                  const LanguagePlan& options, const ProgressReceiver& progress);

// decode_with_deadline keeping the language within the plan's allowed codes:
// short audio reuses the last good language; a result in another language is
// recognised once more with a language forced.
DecodeResult decode_with_language(const std::shared_ptr<SessionShared>& shared, std::span<const float> samples,
                                  const LanguagePlan& options, const ProgressReceiver& progress);

// One recognition on the calling thread; audio over 30 s is split at pauses
// into pieces of at most 28 s, each recognised with the text before as
// context, segment times moved onto the whole audio's time line.
RecognizeResult recognize_audio(SpeechEngine* engine, std::span<const float> samples, const LanguagePlan& options,
                                const ProgressReceiver& progress);

// The voice detector's speech segments; none when there is no detector, it
// failed, or the engine threw (which is read as a failure).
std::optional<std::vector<SpeechSegment>> ask_detector(SpeechEngine* engine, std::span<const float> samples);

struct TrimOutcome {
  enum class Kind { NoDetector, NoSpeech, Speech };
  Kind kind = Kind::NoDetector;
  std::vector<float> samples;             // Speech: the audio up to shortly after the last speech
  std::vector<SpeechSegment> segments;    // Speech: sorted by start, seconds from the audio's start
};

// The audio after the last detected speech cut away; notes in the results
// that the detector answered and whether it heard speech.
TrimOutcome trim_to_speech(SessionShared& shared, std::span<const float> samples);

// Adds a chunk's seconds to the recognised audio and keeps a non-empty text.
void store_chunk_result(SessionShared& shared, std::string text, double chunk_seconds);

// Recognises one chunk into the results (a failure counts in failed_chunks).
void run_chunk_job(const std::shared_ptr<SessionShared>& shared, ChunkJob job);

// Body of "fenro-phrases": the jobs in the order sent, until the channel is
// closed and empty. Jobs are skipped once the dictation is cancelled or finish
// stopped waiting.
void chunk_worker(Receiver<ChunkJob> jobs, std::shared_ptr<SessionShared> shared);

}  // namespace fenro
