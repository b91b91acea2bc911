#include "fenro-core/session/decode.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>
#include <thread>

#include "fenro-core/audio/pause_splitter.h"
#include "fenro-core/postprocessing/chars.h"
#include "fenro-core/postprocessing/joining.h"
#include "fenro-core/postprocessing/prompt_echo.h"
#include "fenro-core/thread_name.h"
#include "fenro-core/vad/speech.h"

namespace fenro {

namespace {

constexpr double kSinglePieceSeconds = 30.0;
constexpr double kPieceSeconds = 28.0;
constexpr double kShortAudioSeconds = 2.0;

double seconds_of(std::size_t samples) { return static_cast<double>(samples) / kSessionRate; }

bool is_allowed(const std::vector<std::string>& allowed, const std::string& code) {
  return std::find(allowed.begin(), allowed.end(), code) != allowed.end();
}

std::optional<std::string> clean_language(const std::optional<std::string>& language) {
  if (!language) return std::nullopt;
  std::string code = text::lower(text::trim(*language));
  if (code.empty()) return std::nullopt;
  return code;
}

// Runs one call of the engine and reports its compute time to the measure;
// the engine's error text becomes a recognition error.
RecognizeResult transcribe_once(SpeechEngine* engine, std::span<const float> samples, const LanguagePlan& options,
                                const ProgressReceiver& progress, const std::stop_token& stop,
                                CallMeasure* measure) {
  if (!engine) return ModelError::recognition(ModelError::not_loaded().text());
  TranscribeResult r = engine->transcribe(samples, decode_options(options), progress, stop);
  if (measure) {
    // A call told to stop (its deadline, the release, a cancel) may have
    // returned early, or late for waiting: only a call left alone measures
    // the machine. Nor does one that encoded nothing of its own (a retry on
    // the same audio, a piece too short to encode): it did a fraction of a
    // call's work, and folded in it would halve the measure.
    if (r && !stop.stop_requested() && r.value().encoded) {
      measure->add_finished(r.computed_seconds());
    } else {
      measure->add_unfinished(r.computed_seconds());
    }
  }
  if (!r) return ModelError::recognition(r.error());
  Transcript t = std::move(r).value();
  t.language = clean_language(t.language);
  return t;
}

}  // namespace

LanguagePlan piece_options(const SessionResults& results, const LanguagePlan& plan,
                           std::optional<std::size_t> context_words) {
  LanguagePlan options = plan;
  std::optional<std::string> context;
  if (!results.chunk_texts.empty()) {
    std::string joined = postprocessing::join_chunk_texts(results.chunk_texts, true);
    if (!context_words) {
      context = std::move(joined);
    } else if (*context_words > 0) {
      // Pieces between single blanks (empty ones kept, as a split would).
      std::vector<std::string_view> pieces;
      std::string_view rest = joined;
      while (true) {
        const auto at = rest.find(' ');
        if (at == std::string_view::npos) {
          pieces.push_back(rest);
          break;
        }
        pieces.push_back(rest.substr(0, at));
        rest.remove_prefix(at + 1);
      }
      const std::size_t from = pieces.size() > *context_words ? pieces.size() - *context_words : 0;
      std::string out;
      for (std::size_t i = from; i < pieces.size(); ++i) {
        if (i > from) out += ' ';
        out += pieces[i];
      }
      context = std::move(out);
    }
  }
  options.context = std::move(context);
  if (results.locked_language) options.language = results.locked_language;
  return options;
}

int engine_passes(double audio_seconds) {
  if (!(audio_seconds > kSinglePieceSeconds)) return 1;
  return static_cast<int>(std::ceil(audio_seconds / kPieceSeconds));
}

std::chrono::nanoseconds decode_timeout(std::chrono::nanoseconds minimum, std::size_t samples, double call_seconds) {
  const double audio = seconds_of(samples);
  const double windows = engine_passes(audio);
  // Nothing measured yet (a first dictation): the machine may be slow, so
  // only a hung engine's bound applies.
  const double per_window = std::isfinite(call_seconds) && call_seconds > 0.0
                                ? std::min(kCallTimeFactor * call_seconds, kCallTimeCap)
                                : kCallTimeCap;
  const double longest = std::max(audio * 0.5, per_window * windows);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(longest));
  return std::max(minimum, ns);
}

ReleasePlan plan_release(const ReleaseFacts& f) {
  const int after = f.after_running > 0.0 ? engine_passes(f.after_running) : 0;
  if (!f.running) return {false, f.unrecognised > 0.0 ? engine_passes(f.unrecognised) : 0};
  // The share of a call the running one still needs; unknown: all of it.
  double rest = 1.0;
  if (f.call_seconds > 0.0 && std::isfinite(f.call_seconds)) {
    rest = std::clamp((f.call_seconds - f.running_elapsed) / f.call_seconds, 0.0, 1.0);
  }
  const int again = engine_passes(f.unrecognised);
  // Waiting costs at least the passes that follow the running call; when
  // the same passes cover the running call's audio too, stopping it saves
  // its rest, however late it is.
  if (after > 0 && (again <= after || static_cast<double>(again) < rest + after)) return {true, again};
  return {false, after};
}

DecodeResult decode_with_deadline(const std::shared_ptr<SessionShared>& shared, std::span<const float> samples,
                                  const LanguagePlan& options, const ProgressReceiver& progress,
                                  std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() +
                        decode_timeout(shared->config.decode_deadline, samples.size(), shared->expected_call_seconds());
  // The recognition thread may outlive this wait: it holds its own copies of
  // everything it uses.
  auto buffer = std::make_shared<const std::vector<float>>(samples.begin(), samples.end());
  auto channel = make_channel<RecognizeResult>();
  Receiver<RecognizeResult> receiver = std::move(channel.second);
  // The call stops at its deadline, on the caller's stop and on a cancel.
  std::stop_source call_stop;
  try {
    std::thread thread(
        [engine = shared->engine, measure = shared->config.call_measure, buffer, options, progress,
         sender = std::move(channel.first), call_stop, stop = std::move(stop),
         all = shared->stop_all.get_token()]() mutable {
          set_current_thread_name(kDecodeThreadName);
          try {
            auto forward = [&call_stop] { call_stop.request_stop(); };
            std::stop_callback on_stop(stop, forward);
            std::stop_callback on_cancel(all, forward);
            sender.send(
                recognize_audio(engine.get(), *buffer, options, progress, call_stop.get_token(), measure.get()));
          } catch (...) {
            // Nothing is sent: the waiting side reads the closed channel as
            // an engine that stopped unexpectedly.
          }
        });
    thread.detach();
  } catch (const std::system_error&) {
    return DecodeError::engine(ModelError::recognition("could not start a recognition thread"));
  }
  std::optional<RecognizeResult> message;
  switch (receiver.recv_until(deadline, message)) {
    case RecvStatus::Value:
      if (auto* t = std::get_if<Transcript>(&*message)) {
        // The slowest healthy call so far widens the deadlines of the next.
        // Its compute time counts, not its wait for the engine: a call
        // queued behind another dictation's costs no more for it.
        const double per_window = t->seconds / engine_passes(seconds_of(samples.size()));
        std::lock_guard lock(shared->results_mu);
        shared->results.call_seconds = std::max(shared->results.call_seconds, per_window);
        return std::move(*t);
      }
      return DecodeError::engine(std::get<ModelError>(std::move(*message)));
    case RecvStatus::Timeout:
      // Stopped, the call frees the engine for the next one within a second.
      call_stop.request_stop();
      return DecodeError::timed_out();
    case RecvStatus::Closed:
      break;
  }
  return DecodeError::engine(ModelError::recognition("the speech engine stopped unexpectedly"));
}

DecodeResult decode_with_language(const std::shared_ptr<SessionShared>& shared, std::span<const float> samples,
                                  const LanguagePlan& options, const ProgressReceiver& progress,
                                  std::stop_token stop) {
  if (options.allowed.empty() || options.language) {
    return decode_with_deadline(shared, samples, options, progress, stop);
  }
  LanguagePlan copy = options;
  std::optional<std::string> last;
  {
    std::lock_guard lock(shared->results_mu);
    last = shared->results.last_language;
  }
  // Short audio says too little for a reliable detection.
  if (seconds_of(samples.size()) < kShortAudioSeconds && last) copy.language = last;

  DecodeResult result = decode_with_deadline(shared, samples, copy, progress, stop);
  auto* transcript = std::get_if<Transcript>(&result);
  if (!transcript) return result;
  const bool acceptable = !transcript->language || is_allowed(copy.allowed, *transcript->language);
  if (!acceptable && !copy.language) {
    copy.language = last ? *last : copy.allowed.front();
    result = decode_with_deadline(shared, samples, copy, progress, stop);
    transcript = std::get_if<Transcript>(&result);
    if (!transcript) return result;
    if (!transcript->language) transcript->language = copy.language;
  }
  const std::optional<std::string>& code = transcript->language ? transcript->language : copy.language;
  if (code && is_allowed(copy.allowed, *code)) {
    std::lock_guard lock(shared->results_mu);
    shared->results.last_language = *code;
  }
  return result;
}

RecognizeResult recognize_audio(SpeechEngine* engine, std::span<const float> samples, const LanguagePlan& options,
                                const ProgressReceiver& progress, std::stop_token stop, CallMeasure* measure) {
  const double audio_seconds = seconds_of(samples.size());
  if (audio_seconds <= kSinglePieceSeconds) return transcribe_once(engine, samples, options, progress, stop, measure);

  LanguagePlan copy = options;
  const auto pieces = audio::split_at_pauses(samples, kPieceSeconds);
  double offset = 0.0;
  double done = 0.0;
  std::vector<std::string> texts;
  Transcript out;
  out.encoded = false;
  for (const auto& piece : pieces) {
    const double piece_seconds = seconds_of(piece.size());
    const double weight = piece_seconds / audio_seconds;
    ProgressReceiver piece_progress;
    if (progress) {
      piece_progress = [progress, done, weight](float x) {
        progress(static_cast<float>(done + static_cast<double>(x) * weight));
      };
    }
    RecognizeResult r = transcribe_once(engine, piece, copy, piece_progress, stop, measure);
    if (auto* e = std::get_if<ModelError>(&r)) return std::move(*e);
    Transcript& t = std::get<Transcript>(r);
    out.seconds += t.seconds;
    out.encoded = out.encoded || t.encoded;
    for (auto& seg : t.segments) {
      seg.start += offset;
      seg.end += offset;
      out.segments.push_back(std::move(seg));
    }
    if (t.language) {
      if (!out.language) out.language = t.language;
      if (!copy.language) copy.language = t.language;
    }
    if (!t.text.empty()) texts.push_back(t.text);
    copy.context = copy.context ? *copy.context + " " + t.text : t.text;
    offset += piece_seconds;
    done += weight;
  }
  out.text = postprocessing::join(texts, " ");
  return out;
}

std::optional<std::vector<SpeechSegment>> ask_detector(SpeechEngine* engine, std::span<const float> samples) {
  if (!engine) return std::nullopt;
  try {
    return engine->speech_probabilities(samples);
  } catch (...) {
    return std::nullopt;
  }
}

TrimOutcome trim_to_speech(SessionShared& shared, std::span<const float> samples) {
  TrimOutcome out;
  auto segments = ask_detector(shared.engine.get(), samples);
  if (!segments) return out;
  auto cut = vad::cut_after_speech(samples, *segments);
  {
    std::lock_guard lock(shared.results_mu);
    shared.results.detector_used = true;
    if (cut) shared.results.detector_heard_speech = true;
  }
  if (!cut) {
    out.kind = TrimOutcome::Kind::NoSpeech;
    return out;
  }
  out.kind = TrimOutcome::Kind::Speech;
  out.samples = std::move(cut->samples);
  out.segments = std::move(cut->segments);
  return out;
}

void store_chunk_result(SessionShared& shared, std::string text, double chunk_seconds, std::uint64_t end) {
  double decoded = 0.0;
  double duration = 0.0;
  {
    std::lock_guard lock(shared.results_mu);
    shared.results.decoded_seconds += chunk_seconds;
    if (!text.empty()) shared.results.chunk_texts.push_back(std::move(text));
    shared.results.recognised_end = std::max(shared.results.recognised_end, end);
    decoded = shared.results.decoded_seconds;
    duration = shared.results.duration;
  }
  shared.raise_progress_if_active(decoded / std::max(duration, 0.001));
}

bool run_chunk_job(const std::shared_ptr<SessionShared>& shared, ChunkJob job) {
  if (shared->cancelled.load()) return false;
  const double chunk_seconds = seconds_of(job.samples.size());
  const std::uint64_t end = job.start + job.samples.size();
  LanguagePlan options;
  {
    std::lock_guard lock(shared->results_mu);
    auto& r = shared->results;
    // Once finish took over, or a chunk before this one was not recognised,
    // finish recognises everything from the recognised end on.
    if (r.finishing || job.start != r.recognised_end) return false;
    r.running = RunningCall{job.start, end, std::chrono::steady_clock::now()};
    options = piece_options(r, shared->plan, shared->config.context_words);
  }
  struct NotRunning {
    SessionShared& shared;
    ~NotRunning() {
      std::lock_guard lock(shared.results_mu);
      shared.results.running.reset();
    }
  } not_running{*shared};
  if (shared->config.chunk_fallback_count) options.decode_settings.fallback_count = *shared->config.chunk_fallback_count;

  TrimOutcome trim = trim_to_speech(*shared, job.samples);
  if (trim.kind == TrimOutcome::Kind::NoSpeech) {
    store_chunk_result(*shared, {}, chunk_seconds, end);
    return true;
  }
  std::span<const float> audio = trim.kind == TrimOutcome::Kind::Speech ? std::span<const float>(trim.samples)
                                                                         : std::span<const float>(job.samples);
  DecodeResult result = decode_with_language(shared, audio, options, {}, shared->stop_worker.get_token());
  auto* transcript = std::get_if<Transcript>(&result);
  if (!transcript) {
    std::lock_guard lock(shared->results_mu);
    shared->results.failed_chunks += 1;
    return false;
  }
  if (shared->cancelled.load()) return false;
  std::string text = postprocessing::postprocess(shared->postprocessing, transcript->text);
  {
    std::lock_guard lock(shared->results_mu);
    auto& r = shared->results;
    if (shared->config.lock_language && shared->plan.allowed.empty() && !shared->plan.language &&
        !r.locked_language) {
      r.locked_language = transcript->language;
    }
  }
  store_chunk_result(*shared, std::move(text), chunk_seconds, end);
  return true;
}

namespace {

// Seconds of audio a chunk job holds.
double job_seconds(const ChunkJob& job) { return seconds_of(job.samples.size()); }

// Appends `next` to `job` when it follows it and both fit one window.
bool join_job(ChunkJob& job, ChunkJob& next) {
  const auto window = static_cast<std::size_t>(kWindowSeconds * kSessionRate);
  const bool follows = next.start == job.start + job.samples.size();
  if (!follows || job.samples.size() + next.samples.size() > window) return false;
  job.samples.insert(job.samples.end(), next.samples.begin(), next.samples.end());
  return true;
}

}  // namespace

double batch_seconds(double call_seconds) {
  if (!std::isfinite(call_seconds) || call_seconds <= 0.0) return 0.0;
  return std::min(call_seconds, kWindowSeconds);
}

void chunk_worker(Receiver<ChunkJob> jobs, std::shared_ptr<SessionShared> shared) {
  std::optional<ChunkJob> carried;  // a chunk that did not fit the last call's window
  bool skipping = false;
  while (true) {
    std::optional<ChunkJob> job = carried ? std::move(carried) : jobs.recv();
    carried.reset();
    if (!job) return;
    if (skipping || shared->cancelled.load()) {
      skipping = true;
      continue;
    }
    // Each call costs a whole window whatever the audio's length: the chunks
    // that waited for this one join it, as far as the window goes. On an
    // engine slower than speech a call also waits until about as much audio
    // as it costs is there; a chunk of two seconds would spend the engine
    // for a whole window while the speech after it piles up. It waits only
    // while a next chunk as long as the last one would still fit the window:
    // long chunks (speech without pauses) rarely share one.
    const double enough = batch_seconds(shared->expected_call_seconds());
    double last = job_seconds(*job);
    // Joins `next` to the call, or keeps it for the next call when it does
    // not fit; false when the call is full.
    auto take = [&](std::optional<ChunkJob>& next) {
      last = job_seconds(*next);
      const bool joined = join_job(*job, *next);
      if (!joined) carried = std::move(next);
      next.reset();
      return joined;
    };
    std::optional<ChunkJob> next;
    bool full = false;
    while (!full) {
      while (!full && jobs.try_recv(next) == RecvStatus::Value) full = !take(next);
      if (full || job_seconds(*job) >= enough || job_seconds(*job) + last > kWindowSeconds) break;
      next = jobs.recv();
      // Closed: finish took over or the dictation ended; what waited here
      // is recognised by finish from the recognised end on.
      if (!next) return;
      full = !take(next);
    }
    try {
      if (!run_chunk_job(shared, std::move(*job))) skipping = true;
    } catch (...) {
      // The worker dies: what it was doing and what is still queued is left
      // to the final pass.
      std::lock_guard lock(shared->results_mu);
      shared->results.failed_chunks += 1;
      return;
    }
  }
}

}  // namespace fenro
