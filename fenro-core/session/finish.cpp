// The final pass of a dictation: the tail after the last chunk, the check of
// a suspect last sentence, and the dictation's result.
#include <algorithm>
#include <cmath>

#include "fenro-core/postprocessing/chars.h"
#include "fenro-core/postprocessing/joining.h"
#include "fenro-core/postprocessing/prompt_echo.h"
#include "fenro-core/session.h"
#include "fenro-core/session/worker.h"
#include "fenro-core/vad/trimmer.h"

namespace fenro {

namespace {

constexpr double kMinTailSeconds = 0.2;      // shorter trimmed tails are not recognised
constexpr double kSilentTailSeconds = 3.0;   // without a detector, a shorter tail after covered speech is silent
constexpr double kOpenSpeechSeconds = 0.1;   // energy speech in the open chunk that makes its tail worth hearing
constexpr double kNoiseOnlySeconds = 0.3;    // less energy speech than this, with no chunk: nothing was said

double seconds_of(std::size_t samples) { return static_cast<double>(samples) / kSessionRate; }

std::optional<TailRejection> rejection_of(vad::TailVerdict verdict) {
  switch (verdict) {
    case vad::TailVerdict::Ok: return std::nullopt;
    case vad::TailVerdict::NoSpeech: return TailRejection::NoSpeech;
    case vad::TailVerdict::DecoderSilence: return TailRejection::DecoderSilence;
    case vad::TailVerdict::Repetitive: return TailRejection::Repetitive;
  }
  return std::nullopt;
}

// Which audio of a tail to recognise, if any.
struct TailChoice {
  bool recognise = false;
  std::vector<float> audio;  // what to recognise
  std::optional<TailRejection> rejection;
  std::optional<std::vector<SpeechSegment>> spans;        // the detector's speech, on the recording's time line
  std::optional<std::vector<SpeechSegment>> tail_speech;  // the same on the audio's, when the detector trimmed it
};

// `hear_tail`: the tail may hold speech that no chunk recognised, so it is
// heard out even without a detector.
TailChoice choose_tail(SessionShared& sh, std::span<const float> tail, double tail_start, bool hear_tail) {
  TailChoice c;
  TrimOutcome trim = trim_to_speech(sh, tail);
  switch (trim.kind) {
    case TrimOutcome::Kind::NoDetector:
      if (!hear_tail && seconds_of(tail.size()) < kSilentTailSeconds) {
        c.rejection = TailRejection::SilentTail;
      } else if (auto keep = vad::energy_trim(tail); !keep || seconds_of(*keep) < kMinTailSeconds) {
        c.rejection = TailRejection::TooShort;
      } else {
        c.audio.assign(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(*keep));
        c.recognise = true;
      }
      break;
    case TrimOutcome::Kind::NoSpeech:
      c.rejection = TailRejection::NoSpeech;
      c.spans.emplace();
      break;
    case TrimOutcome::Kind::Speech: {
      std::vector<SpeechSegment> moved = trim.segments;
      for (auto& s : moved) {
        s.start += tail_start;
        s.end += tail_start;
      }
      c.spans = std::move(moved);
      if (seconds_of(trim.samples.size()) < kMinTailSeconds) {
        c.rejection = TailRejection::TooShort;
      } else {
        c.audio = std::move(trim.samples);
        c.tail_speech = std::move(trim.segments);
        c.recognise = true;
      }
      break;
    }
  }
  return c;
}

}  // namespace

void RecognitionSession::take_over_from_worker(std::unique_ptr<Worker> worker,
                                               std::size_t tail_end) {
  SessionShared& sh = *shared_;
  std::optional<RunningCall> running;
  std::uint64_t recognised = 0;
  {
    std::lock_guard lock(sh.results_mu);
    sh.results.finishing = true;  // the worker starts no further call
    running = sh.results.running;
    recognised = sh.results.recognised_end;
  }
  worker->jobs = Sender<ChunkJob>();  // close the channel: the worker skips what is queued and ends
  if (running) {
    ReleaseFacts facts;
    facts.running = true;
    facts.running_elapsed =
        std::max(0.0, std::chrono::duration<double>(std::chrono::steady_clock::now() - running->since).count());
    facts.call_seconds = sh.expected_call_seconds();
    facts.unrecognised = seconds_of(tail_end > recognised ? tail_end - recognised : 0);
    facts.after_running = seconds_of(tail_end > running->end ? tail_end - running->end : 0);
    if (plan_release(facts).stop_running) sh.stop_worker.request_stop();
  }
  // No cap on this wait: the worker's one running call is bounded by its own
  // deadline, and a slow but healthy call keeps its text.
  while (worker->ended.recv()) {
  }
  worker->thread.join();
}

DictationOutcome RecognitionSession::finish() {
  SessionShared& sh = *shared_;
  const auto& config = sh.config;
  finished_ = true;
  if (spent_) return DictationError::cancelled();
  spent_ = true;
  std::vector<float> recording = std::move(recording_);
  recording_.clear();
  const std::size_t covered = std::min<std::size_t>(covered_, recording.size());
  const double energy_speech = static_cast<double>(chunker_.speech_frames()) * chunker_.frame_seconds();
  std::unique_ptr<Worker> worker = std::move(worker_);
  auto let_worker_go = [&worker] {
    if (!worker) return;
    worker->jobs = Sender<ChunkJob>();
    worker->thread.detach();
    worker.reset();
  };

  if (sh.cancelled.load()) {
    let_worker_go();
    return DictationError::cancelled();
  }
  const double release_point = seconds_of(release_ ? release_->samples : recording.size());
  if (release_point < config.min_recording) {
    sh.cancel();
    let_worker_go();
    return DictationError::too_short(release_point);
  }

  const double duration = seconds_of(recording.size());
  const double progress_scale = std::max(duration, 0.001);
  {
    std::lock_guard lock(sh.results_mu);
    sh.results.duration = duration;
  }
  sh.progress_on.store(true);
  {
    double decoded = 0.0;
    {
      std::lock_guard lock(sh.results_mu);
      decoded = sh.results.decoded_seconds;
    }
    sh.raise_progress_if_active(decoded / progress_scale);
  }

  // The open tail after the last chunk: whether it is worth hearing decides
  // how much is left to recognise when a chunk call still runs.
  std::optional<TailChoice> open_tail;
  if (worker) {
    bool running = false;
    {
      std::lock_guard lock(sh.results_mu);
      running = sh.results.running.has_value();
    }
    std::size_t tail_end = recording.size();
    if (running) {
      open_tail = choose_tail(sh, std::span<const float>(recording).subspan(covered), seconds_of(covered),
                              covered == 0 || energy_speech >= kOpenSpeechSeconds);
      if (!open_tail->recognise) tail_end = covered;
    }
    take_over_from_worker(std::move(worker), tail_end);
  }
  if (sh.cancelled.load()) return DictationError::cancelled();

  // Everything from the recognised end on is the tail: the chunks recognised
  // before it keep their text.
  std::size_t tail_start = 0;
  {
    std::lock_guard lock(sh.results_mu);
    tail_start = static_cast<std::size_t>(std::min<std::uint64_t>(sh.results.recognised_end, covered));
  }
  const bool unrecognised_chunks = tail_start < covered;
  const std::span<const float> tail = std::span<const float>(recording).subspan(tail_start);

  DictationTiming timing;
  timing.duration = duration;
  if (release_) timing.released_at = seconds_of(release_->samples);
  timing.tail_start = seconds_of(tail_start);
  timing.energy_speech = energy_speech;

  TailChoice choice = open_tail && tail_start == covered
                          ? std::move(*open_tail)
                          : choose_tail(sh, tail, timing.tail_start,
                                        unrecognised_chunks || covered == 0 || energy_speech >= kOpenSpeechSeconds);
  timing.tail_rejection = choice.rejection;
  timing.detector_spans = std::move(choice.spans);
  const bool recognise = choice.recognise;
  const std::span<const float> audio = choice.audio;
  const std::optional<std::vector<SpeechSegment>>& tail_speech = choice.tail_speech;

  const double recognised_length = recognise ? seconds_of(audio.size()) : 0.0;
  if (recognise) timing.decoded_end = timing.tail_start + recognised_length;
  sh.raise_progress_if_active((duration - recognised_length) / progress_scale);

  std::string tail_text;
  if (recognise) {
    LanguagePlan options;
    {
      std::lock_guard lock(sh.results_mu);
      options = piece_options(sh.results, sh.plan, config.context_words);
    }
    // The tail's share of the whole dictation moves with its recognition,
    // even after a cancel (the ticker stops showing it by itself).
    std::weak_ptr<SessionShared> weak = shared_;
    const double before = duration - recognised_length;
    ProgressReceiver receiver = [weak, before, recognised_length, progress_scale](float x) {
      if (auto s = weak.lock()) {
        s->raise_progress(static_cast<float>((before + static_cast<double>(x) * recognised_length) / progress_scale));
      }
    };
    DecodeResult r = decode_with_language(shared_, audio, options, receiver);
    if (auto* error = std::get_if<DecodeError>(&r)) {
      if (sh.cancelled.load()) return DictationError::cancelled();
      std::string partial;
      {
        std::lock_guard lock(sh.results_mu);
        partial = postprocessing::join_chunk_texts(sh.results.chunk_texts, true);
      }
      if (error->kind == DecodeError::Kind::TimedOut) return DictationError::timed_out(std::move(partial));
      return DictationError::failed(error->model.value_or(ModelError::recognition("unknown error")),
                                    std::move(partial));
    }
    const Transcript& tr = std::get<Transcript>(r);
    std::string joined_chunks;
    {
      std::lock_guard lock(sh.results_mu);
      joined_chunks = postprocessing::join_chunk_texts(sh.results.chunk_texts, true);
    }
    std::string t = postprocessing::collapse_repeated_sentences(postprocessing::postprocess(sh.postprocessing, tr.text));
    std::optional<std::string> suspect = postprocessing::strip_prompt_echo(t, joined_chunks, tr, sh.postprocessing);
    tail_text = t;
    if (suspect) {
      // Recognise the same audio without any context: text only the prompt
      // put there does not come back.
      LanguagePlan options2;
      {
        std::lock_guard lock(sh.results_mu);
        options2 = piece_options(sh.results, sh.plan, std::size_t{0});
      }
      if (!options2.language) options2.language = tr.language;
      options2.decode_settings.switch_2 = 1;
      options2.decode_settings.switch_3 = 0;
      DecodeResult r2 = decode_with_deadline(shared_, audio, options2, {});
      if (auto* tr2 = std::get_if<Transcript>(&r2)) {
        const bool same =
            postprocessing::compare_word_lists(*suspect, postprocessing::postprocess(sh.postprocessing, tr2->text));
        std::optional<Segment> seg;
        for (auto it = tr2->segments.rbegin(); it != tr2->segments.rend(); ++it) {
          if (postprocessing::compare_word_lists(*suspect, it->text)) {
            seg = *it;
            break;
          }
        }
        const auto verdict = vad::tail_verdict(seg, tail_speech, audio);
        std::optional<TailRejection> drop;
        if (!same) {
          drop = TailRejection::NotInSpeechAlone;
        } else {
          drop = rejection_of(verdict);
        }
        if (drop) {
          tail_text = postprocessing::drop_last_sentence(t);
          timing.dropped = std::make_pair(*drop, text::char_count(*suspect));
        }
      }
    }
  }

  if (sh.cancelled.load()) return DictationError::cancelled();

  std::vector<std::string> texts;
  bool detector_used = false;
  bool detector_heard = false;
  {
    std::lock_guard lock(sh.results_mu);
    texts = sh.results.chunk_texts;
    detector_used = sh.results.detector_used;
    detector_heard = sh.results.detector_heard_speech;
  }
  if (!tail_text.empty()) texts.push_back(std::move(tail_text));
  std::string joined = postprocessing::join_chunk_texts(texts, false);

  DictationResult result;
  result.timing = std::move(timing);
  if (joined.empty() || !text::has_letter_or_digit(joined)) {
    if ((covered == 0 && energy_speech < kNoiseOnlySeconds) || (detector_used && !detector_heard)) {
      return result;  // empty
    }
    return DictationError::not_recognized();
  }
  result.text = std::move(joined);
  result.empty = false;
  sh.raise_progress_if_active(1.0);
  return result;
}

}  // namespace fenro
