#include "fenro-core/session.h"
#include "fenro-core/session/worker.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "fenro-core/thread_name.h"

namespace fenro {

namespace {

constexpr std::size_t kDetectorWindow = 32000;  // 2 s
constexpr std::size_t kDetectorStep = 1600;     // 0.1 s of new audio between checks

double seconds_of(std::size_t samples) { return static_cast<double>(samples) / kSessionRate; }

}  // namespace

RecognitionSession::RecognitionSession(std::shared_ptr<SessionShared> shared, Clock clock)
    : shared_(std::move(shared)),
      clock_(std::move(clock)),
      chunker_(shared_->config.chunker_config()),
      max_samples_(shared_->config.max_samples()) {}

RecognitionSession RecognitionSession::start(std::shared_ptr<SpeechEngine> engine, RecognitionConfig config,
                                             Options options) {
  LanguagePlan plan = config.languages ? language_plan(*config.languages, config.terms)
                                       : default_language_plan(config.prompt_mode, config.terms);
  postprocessing::PostprocessContext context{config.phrase_sets, postprocessing::vocabulary_rules(config.vocabulary),
                                             initial_prompt(plan)};
  auto shared =
      std::make_shared<SessionShared>(std::move(config), std::move(plan), std::move(context), std::move(engine));
  Clock clock = options.clock ? std::move(options.clock) : Clock([] { return std::chrono::steady_clock::now(); });
  RecognitionSession session(shared, std::move(clock));

  if (!options.without_worker) {
    auto jobs = make_channel<ChunkJob>();
    auto ended = make_channel<char>();
    auto worker = std::make_unique<Worker>();
    worker->jobs = std::move(jobs.first);
    worker->ended = std::move(ended.second);
    try {
      worker->thread = std::thread([receiver = std::move(jobs.second), shared,
                                    alive = std::move(ended.first)]() mutable {
        set_current_thread_name(kPhrasesThreadName);
        chunk_worker(std::move(receiver), std::move(shared));
        Sender<char> last = std::move(alive);  // gone at the end of this scope: the body has returned
      });
      session.worker_ = std::move(worker);
    } catch (const std::system_error&) {
      // Without a worker every chunk counts as lost and the final pass
      // recognises the whole recording.
    }
  }
  return session;
}

RecognitionSession::RecognitionSession(RecognitionSession&&) noexcept = default;

RecognitionSession& RecognitionSession::operator=(RecognitionSession&& other) noexcept {
  if (this != &other) {
    drop_worker();
    shared_ = std::move(other.shared_);
    clock_ = std::move(other.clock_);
    chunker_ = std::move(other.chunker_);
    recording_ = std::move(other.recording_);
    max_samples_ = other.max_samples_;
    covered_ = other.covered_;
    release_ = other.release_;
    detector_check_ = other.detector_check_;
    detector_unavailable_ = other.detector_unavailable_;
    finished_ = other.finished_;
    spent_ = other.spent_;
    worker_ = std::move(other.worker_);
  }
  return *this;
}

RecognitionSession::~RecognitionSession() { drop_worker(); }

void RecognitionSession::drop_worker() {
  if (!worker_) return;
  shared_->cancel();
  worker_->jobs = Sender<ChunkJob>();
  if (worker_->thread.joinable()) worker_->thread.detach();
  worker_.reset();
}

double RecognitionSession::after_release() const {
  if (!release_) return 0.0;
  return seconds_of(recording_.size() - release_->samples);
}

double RecognitionSession::energy_silence() const {
  return seconds_of(static_cast<std::size_t>(chunker_.total() - chunker_.last_speech_end()));
}

bool RecognitionSession::tail_complete() const {
  if (finished_) return true;
  if (recording_.size() >= max_samples_) return true;
  if (!release_) return false;
  const auto& c = shared_->config;
  const double after = after_release();
  if (after >= c.tail_limit) return true;
  const auto now = clock_();
  const double wall = now > release_->at ? std::chrono::duration<double>(now - release_->at).count() : 0.0;
  if (wall >= c.tail_limit) return true;
  const bool quiet = after >= c.min_tail + c.min_tail_extra && energy_silence() >= c.tail_silence;
  const bool confirmed = detector_unavailable_ || (detector_check_ && detector_check_->samples == recording_.size() &&
                                                   detector_check_->silence >= c.detector_silence);
  return quiet && confirmed;
}

bool RecognitionSession::is_finished() const { return tail_complete(); }

void RecognitionSession::push_samples(std::span<const float> samples) {
  if (finished_ || shared_->cancelled.load() || tail_complete()) {
    finished_ = true;
    return;
  }
  std::vector<float> clean;
  if (std::any_of(samples.begin(), samples.end(), [](float v) { return !std::isfinite(v); })) {
    clean.assign(samples.begin(), samples.end());
    for (auto& v : clean) {
      if (!std::isfinite(v)) v = 0.0f;
    }
    samples = clean;
  }
  const std::size_t room = max_samples_ > recording_.size() ? max_samples_ - recording_.size() : 0;
  const std::size_t n = std::min(samples.size(), room);
  const auto taken = samples.first(n);
  recording_.insert(recording_.end(), taken.begin(), taken.end());

  for (std::uint64_t p : chunker_.push(taken)) {
    const std::uint64_t end = std::min<std::uint64_t>(p, recording_.size());
    if (end <= covered_) continue;
    ChunkJob job{covered_, std::vector<float>(recording_.begin() + static_cast<std::ptrdiff_t>(covered_),
                                              recording_.begin() + static_cast<std::ptrdiff_t>(end))};
    covered_ = end;
    if (!worker_ || !worker_->jobs.send(std::move(job))) {
      std::lock_guard lock(shared_->results_mu);
      shared_->results.failed_chunks += 1;
    }
  }

  detector_check();
  if (tail_complete()) finished_ = true;
}

void RecognitionSession::detector_check() {
  const auto& c = shared_->config;
  if (!release_ || detector_unavailable_) return;
  if (after_release() < c.min_tail + c.min_tail_extra) return;
  if (detector_check_ && recording_.size() < detector_check_->samples + kDetectorStep) return;
  if (energy_silence() < c.tail_silence) return;

  const std::size_t m = std::min(recording_.size(), kDetectorWindow);
  std::span<const float> window(recording_.data() + (recording_.size() - m), m);
  auto segments = ask_detector(shared_->engine.get(), window);
  if (!segments) {
    detector_unavailable_ = true;
    return;
  }
  double last = 0.0;
  for (const auto& s : *segments) last = std::max(last, s.end);  // NaN ends are skipped by max
  const double silence = std::max(0.0, seconds_of(m) - last);
  detector_check_ = DetectorCheck{recording_.size(), silence};
}

void RecognitionSession::mark_release() {
  if (!release_) release_ = Release{recording_.size(), clock_()};
  if (tail_complete()) finished_ = true;
}

}  // namespace fenro
