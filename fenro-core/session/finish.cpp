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

}  // namespace

void RecognitionSession::wait_for_worker(std::unique_ptr<Worker> worker, std::size_t covered) {
  SessionShared& sh = *shared_;
  double decoded = 0.0;
  {
    std::lock_guard lock(sh.results_mu);
    decoded = sh.results.decoded_seconds;
  }
  // The audio the worker may still have to recognise, under the same rule as
  // one call: a hung engine cannot hold the dictation for a deadline per
  // queued chunk.
  const double pending_seconds = std::max(0.0, seconds_of(covered) - decoded);
  const auto pending_samples = static_cast<std::size_t>(pending_seconds * kSessionRate);
  const auto deadline =
      std::chrono::steady_clock::now() + decode_timeout(sh.config.decode_deadline, pending_samples);

  worker->jobs = Sender<ChunkJob>();  // close the channel: the worker ends once the queue is empty
  std::optional<char> none;
  if (worker->ended.recv_until(deadline, none) == RecvStatus::Closed) {
    worker->thread.join();
    return;
  }
  // Given up: the worker skips what is still queued and ends by itself; the
  // chunks it did not finish count as lost, so the whole recording is the
  // tail.
  sh.worker_abandoned.store(true);
  worker->thread.detach();
  std::lock_guard lock(sh.results_mu);
  sh.results.failed_chunks += 1;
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
    sh.cancelled.store(true);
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

  if (worker) wait_for_worker(std::move(worker), covered);
  if (sh.cancelled.load()) return DictationError::cancelled();

  bool lost = false;
  {
    std::lock_guard lock(sh.results_mu);
    lost = sh.results.failed_chunks > 0;
  }
  const std::size_t tail_start = lost ? 0 : covered;
  const std::span<const float> tail = std::span<const float>(recording).subspan(tail_start);

  DictationTiming timing;
  timing.duration = duration;
  if (release_) timing.released_at = seconds_of(release_->samples);
  timing.tail_start = seconds_of(tail_start);
  timing.energy_speech = energy_speech;

  // Which audio of the tail to recognise, if any.
  const bool hear_tail = lost || covered == 0 || energy_speech >= kOpenSpeechSeconds;
  TrimOutcome trim = trim_to_speech(sh, tail);
  std::span<const float> audio;
  bool recognise = false;
  std::optional<std::vector<SpeechSegment>> tail_speech;  // for the verdict, when the detector trimmed
  switch (trim.kind) {
    case TrimOutcome::Kind::NoDetector:
      if (!hear_tail && seconds_of(tail.size()) < kSilentTailSeconds) {
        timing.tail_rejection = TailRejection::SilentTail;
      } else if (auto keep = vad::energy_trim(tail); !keep || seconds_of(*keep) < kMinTailSeconds) {
        timing.tail_rejection = TailRejection::TooShort;
      } else {
        audio = tail.first(*keep);
        recognise = true;
      }
      break;
    case TrimOutcome::Kind::NoSpeech:
      timing.tail_rejection = TailRejection::NoSpeech;
      timing.detector_spans.emplace();
      break;
    case TrimOutcome::Kind::Speech: {
      std::vector<SpeechSegment> moved = trim.segments;
      for (auto& s : moved) {
        s.start += timing.tail_start;
        s.end += timing.tail_start;
      }
      timing.detector_spans = std::move(moved);
      if (seconds_of(trim.samples.size()) < kMinTailSeconds) {
        timing.tail_rejection = TailRejection::TooShort;
      } else {
        audio = trim.samples;
        tail_speech = trim.segments;
        recognise = true;
      }
      break;
    }
  }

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
      if (!lost) {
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
    if (suspect && !lost) {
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
    if (!lost) texts = sh.results.chunk_texts;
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
