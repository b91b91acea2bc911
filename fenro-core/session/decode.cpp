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

// Runs one call of the engine; the engine's error text becomes a recognition
// error.
RecognizeResult transcribe_once(SpeechEngine* engine, std::span<const float> samples, const LanguagePlan& options,
                                const ProgressReceiver& progress) {
  if (!engine) return ModelError::recognition(ModelError::not_loaded().text());
  TranscribeResult r = engine->transcribe(samples, decode_options(options), progress);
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

std::chrono::nanoseconds decode_timeout(std::chrono::nanoseconds minimum, std::size_t samples) {
  const double half = seconds_of(samples) * 0.5;
  const auto half_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(half));
  return std::max(minimum, half_ns);
}

DecodeResult decode_with_deadline(const std::shared_ptr<SessionShared>& shared, std::span<const float> samples,
                                  const LanguagePlan& options, const ProgressReceiver& progress) {
  const auto deadline =
      std::chrono::steady_clock::now() + decode_timeout(shared->config.decode_deadline, samples.size());
  // The recognition thread may outlive this wait: it holds its own copies of
  // everything it uses.
  auto buffer = std::make_shared<const std::vector<float>>(samples.begin(), samples.end());
  auto channel = make_channel<RecognizeResult>();
  Receiver<RecognizeResult> receiver = std::move(channel.second);
  try {
    std::thread thread(
        [engine = shared->engine, buffer, options, progress, sender = std::move(channel.first)]() mutable {
          set_current_thread_name(kDecodeThreadName);
          try {
            sender.send(recognize_audio(engine.get(), *buffer, options, progress));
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
      if (auto* t = std::get_if<Transcript>(&*message)) return std::move(*t);
      return DecodeError::engine(std::get<ModelError>(std::move(*message)));
    case RecvStatus::Timeout:
      return DecodeError::timed_out();
    case RecvStatus::Closed:
      break;
  }
  return DecodeError::engine(ModelError::recognition("the speech engine stopped unexpectedly"));
}

DecodeResult decode_with_language(const std::shared_ptr<SessionShared>& shared, std::span<const float> samples,
                                  const LanguagePlan& options, const ProgressReceiver& progress) {
  if (options.allowed.empty() || options.language) return decode_with_deadline(shared, samples, options, progress);
  LanguagePlan copy = options;
  std::optional<std::string> last;
  {
    std::lock_guard lock(shared->results_mu);
    last = shared->results.last_language;
  }
  // Short audio says too little for a reliable detection.
  if (seconds_of(samples.size()) < kShortAudioSeconds && last) copy.language = last;

  DecodeResult result = decode_with_deadline(shared, samples, copy, progress);
  auto* transcript = std::get_if<Transcript>(&result);
  if (!transcript) return result;
  const bool acceptable = !transcript->language || is_allowed(copy.allowed, *transcript->language);
  if (!acceptable && !copy.language) {
    copy.language = last ? *last : copy.allowed.front();
    result = decode_with_deadline(shared, samples, copy, progress);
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
                                const ProgressReceiver& progress) {
  const double audio_seconds = seconds_of(samples.size());
  if (audio_seconds <= kSinglePieceSeconds) return transcribe_once(engine, samples, options, progress);

  const auto start = std::chrono::steady_clock::now();
  LanguagePlan copy = options;
  const auto pieces = audio::split_at_pauses(samples, kPieceSeconds);
  double offset = 0.0;
  double done = 0.0;
  std::vector<std::string> texts;
  Transcript out;
  for (const auto& piece : pieces) {
    const double piece_seconds = seconds_of(piece.size());
    const double weight = piece_seconds / audio_seconds;
    ProgressReceiver piece_progress;
    if (progress) {
      piece_progress = [progress, done, weight](float x) {
        progress(static_cast<float>(done + static_cast<double>(x) * weight));
      };
    }
    RecognizeResult r = transcribe_once(engine, piece, copy, piece_progress);
    if (auto* e = std::get_if<ModelError>(&r)) return std::move(*e);
    Transcript& t = std::get<Transcript>(r);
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
  const auto elapsed = std::chrono::steady_clock::now() - start;
  out.seconds = std::max(0.0, std::chrono::duration<double>(elapsed).count());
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

void store_chunk_result(SessionShared& shared, std::string text, double chunk_seconds) {
  double decoded = 0.0;
  double duration = 0.0;
  {
    std::lock_guard lock(shared.results_mu);
    shared.results.decoded_seconds += chunk_seconds;
    if (!text.empty()) shared.results.chunk_texts.push_back(std::move(text));
    decoded = shared.results.decoded_seconds;
    duration = shared.results.duration;
  }
  shared.raise_progress_if_active(decoded / std::max(duration, 0.001));
}

void run_chunk_job(const std::shared_ptr<SessionShared>& shared, ChunkJob job) {
  if (shared->cancelled.load()) return;
  const double chunk_seconds = seconds_of(job.samples.size());
  LanguagePlan options;
  {
    std::lock_guard lock(shared->results_mu);
    options = piece_options(shared->results, shared->plan, shared->config.context_words);
  }
  if (shared->config.chunk_fallback_count) options.decode_settings.fallback_count = *shared->config.chunk_fallback_count;

  TrimOutcome trim = trim_to_speech(*shared, job.samples);
  if (trim.kind == TrimOutcome::Kind::NoSpeech) {
    store_chunk_result(*shared, {}, chunk_seconds);
    return;
  }
  std::span<const float> audio = trim.kind == TrimOutcome::Kind::Speech ? std::span<const float>(trim.samples)
                                                                         : std::span<const float>(job.samples);
  DecodeResult result = decode_with_language(shared, audio, options, {});
  auto* transcript = std::get_if<Transcript>(&result);
  if (!transcript) {
    std::lock_guard lock(shared->results_mu);
    shared->results.failed_chunks += 1;
    return;
  }
  if (shared->cancelled.load()) return;
  std::string text = postprocessing::postprocess(shared->postprocessing, transcript->text);
  {
    std::lock_guard lock(shared->results_mu);
    auto& r = shared->results;
    if (shared->config.lock_language && shared->plan.allowed.empty() && !shared->plan.language &&
        !r.locked_language) {
      r.locked_language = transcript->language;
    }
  }
  store_chunk_result(*shared, std::move(text), chunk_seconds);
}

void chunk_worker(Receiver<ChunkJob> jobs, std::shared_ptr<SessionShared> shared) {
  while (auto job = jobs.recv()) {
    if (shared->cancelled.load() || shared->worker_abandoned.load()) continue;
    try {
      run_chunk_job(shared, std::move(*job));
    } catch (...) {
      // The worker dies: what it was doing and what is still queued is lost,
      // which the final pass sees as a lost chunk.
      std::lock_guard lock(shared->results_mu);
      shared->results.failed_chunks += 1;
      return;
    }
  }
}

}  // namespace fenro
