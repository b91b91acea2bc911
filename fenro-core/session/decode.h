// Recognition of pieces of a session's audio: the chunk worker, language
// control, the deadline of every engine call, and long audio split at pauses.
//
// Every engine call runs on its own short thread "fenro-decode" and is awaited
// at most its deadline (decode_timeout); after that the call is told to stop
// (the engine ends it within about a second, so the next call does not wait
// behind it), its thread is left to end by itself (it keeps the engine, the
// samples and the options alive) and its result is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "fenro-core/channel.h"
#include "fenro-core/language_plan.h"
#include "fenro-core/session/call_measure.h"
#include "fenro-core/session/result.h"
#include "fenro-core/session/shared.h"
#include "fenro-core/speech_engine.h"

namespace fenro {

inline constexpr std::string_view kPhrasesThreadName = "fenro-phrases";
inline constexpr std::string_view kDecodeThreadName = "fenro-decode";

// The samples of one chunk, moved to the worker.
struct ChunkJob {
  std::uint64_t start = 0;  // where the chunk begins in the recording (samples)
  std::vector<float> samples;
};

// The longest audio one engine call takes whole (seconds): each call
// encodes one window of this length whatever the audio's length.
inline constexpr double kWindowSeconds = 30.0;

// How many engine calls (windows) audio of this length costs: one up to a
// window, else one per piece of at most 28 s.
int engine_passes(double audio_seconds);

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

// Allowance per window for this machine's measured time per call.
inline constexpr double kCallTimeFactor = 3.0;
// A hung engine is given up after at most this per window (unless the floor
// or half the audio allow more).
inline constexpr double kCallTimeCap = 90.0;

// The deadline of a call on `samples` samples, the largest of:
//   - the configured minimum (20 s),
//   - half the audio length,
//   - 3 x the measured time per call (`call_seconds`) for each window the
//     audio needs, at most 90 s per window; while nothing is measured
//     (`call_seconds` not a positive number), 90 s per window,
// so a healthy call on a slow machine is never abandoned, not even in the
// first dictation, and a hung one is given up after at most max(minimum,
// half the audio, 90 s per window).
std::chrono::nanoseconds decode_timeout(std::chrono::nanoseconds minimum, std::size_t samples,
                                        double call_seconds = 0.0);

// One recognition on a "fenro-decode" thread, awaited under the deadline
// (decode_timeout with the session's expected call time). The call stops when
// its deadline passes, when `stop` is requested, or when the dictation is
// cancelled. Its engine calls report their compute time to the config's
// call measure, also when the call ends after its deadline.
DecodeResult decode_with_deadline(const std::shared_ptr<SessionShared>& shared, std::span<const float> samples,
                                  const LanguagePlan& options, const ProgressReceiver& progress,
                                  std::stop_token stop = {});

// decode_with_deadline keeping the language within the plan's allowed codes:
// short audio reuses the last good language; a result in another language is
// recognised once more with a language forced.
DecodeResult decode_with_language(const std::shared_ptr<SessionShared>& shared, std::span<const float> samples,
                                  const LanguagePlan& options, const ProgressReceiver& progress,
                                  std::stop_token stop = {});

// One recognition on the calling thread; audio over 30 s is split at pauses
// into pieces of at most 28 s, each recognised with the text before as
// context, segment times moved onto the whole audio's time line. The
// transcript's `seconds` are the compute time of all its engine calls; each
// call reports its own to `measure` (when given).
RecognizeResult recognize_audio(SpeechEngine* engine, std::span<const float> samples, const LanguagePlan& options,
                                const ProgressReceiver& progress, std::stop_token stop = {},
                                CallMeasure* measure = nullptr);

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

// Adds a chunk's seconds to the recognised audio, keeps a non-empty text and
// moves the recognised end to `end` (samples).
void store_chunk_result(SessionShared& shared, std::string text, double chunk_seconds, std::uint64_t end);

// Recognises one chunk (or several chunks together) into the results. False
// when it was not recognised: skipped (cancelled, finish took over, or an
// earlier chunk failed) or failed (counted in failed_chunks).
bool run_chunk_job(const std::shared_ptr<SessionShared>& shared, ChunkJob job);

// How much audio (seconds) the worker gathers before it starts a call, for
// this time per call: as much as the call costs, at most one window; 0 (each
// chunk at once) while the time is unknown.
double batch_seconds(double call_seconds);

// Body of "fenro-phrases": the jobs in the order sent, until the channel is
// closed and empty. A worker that is behind takes every chunk waiting for it
// together, up to one window, in one call; on a slow engine it first gathers
// `batch_seconds` of audio. After a chunk that was not recognised, and once
// the dictation is cancelled or finish took over, it skips the rest (finish
// recognises it).
void chunk_worker(Receiver<ChunkJob> jobs, std::shared_ptr<SessionShared> shared);

// What finish knows at the release about the work left.
struct ReleaseFacts {
  bool running = false;          // a chunk call is running
  double running_elapsed = 0.0;  // for so long (seconds)
  double call_seconds = 0.0;     // the measured time per call; 0 when unknown
  // Seconds of audio not yet recognised, from the recognised end to the end
  // of what must be heard (the running call's audio included).
  double unrecognised = 0.0;
  // Seconds of audio after the running call's audio that must still be
  // recognised (queued chunks and a tail worth hearing); 0 when none.
  double after_running = 0.0;
};

struct ReleasePlan {
  bool stop_running = false;  // stop the running call and recognise everything left in one go
  int passes = 0;             // engine calls started after the release
};

// The cheaper route by the engine's cost, one window per call: wait for the
// running call (its rest, then what follows it), or stop it and recognise all
// that is not yet recognised. When what follows the running call needs as
// many windows as everything left, stopping it costs nothing; otherwise a
// tie keeps it.
ReleasePlan plan_release(const ReleaseFacts& facts);

}  // namespace fenro
