#include "app/dictation/finisher.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/dictation/overlay_notices.h"
#include "fenro-core/log.h"
#include "fenro-core/postprocessing/chars.h"
#include "fenro-core/session.h"

namespace fenro {

namespace {

constexpr std::string_view kTarget = "fenro::controller";
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point since) {
  auto now = Clock::now();
  if (now <= since) return 0.0;
  return std::chrono::duration<double>(now - since).count();
}

// Unicode White_Space at both ends: a result of only no-break or ideographic
// spaces is no speech, not a text to insert.
using text::trim;

// While a newer dictation records, the overlay is its own: these posts are
// held back and the notices kept for its note (OverlayOwner).
void post(const FinisherContext& context, const OverlayState& state) {
  context.overlay_owner->post(*context.ui, *context.overlay_generation, state);
}

void show_notice(const FinisherContext& context, const OverlayState& state, std::chrono::nanoseconds delay) {
  context.overlay_owner->show_notice(context.ui, context.overlay_generation, state, delay);
}

// The microphone stopped sending sound during the dictation: the user held
// the key (or spoke hands-free) for nothing, and must hear why.
void show_silent_microphone(const FinisherContext& context, const FinishJob& job) {
  show_notice(context, notice(silent_microphone_text(*job.silent_microphone), NoticeKind::Warning, true),
              kMicrophoneNoticeTime);
}

void report_error(const FinisherContext& context, const FinishJob& job, const DictationError& error,
                  const InsertFn& insert) {
  switch (error.kind) {
    case DictationError::Kind::Cancelled:
      post(context, OverlayState::Hidden{});
      return;
    case DictationError::Kind::TooShort:
      // Short because the microphone sent nothing, not because the key was
      // only tapped: never an ignored press.
      if (job.silent_microphone) {
        log::info(kTarget, "{:.2f} s recorded: the microphone sent no sound", error.seconds);
        show_silent_microphone(context, job);
        return;
      }
      log::info(kTarget, "press of {:.2f} s ignored", error.seconds);
      post(context, OverlayState::Hidden{});
      return;
    case DictationError::Kind::TimedOut:
    case DictationError::Kind::Failed:
    case DictationError::Kind::NotRecognized:
      break;
  }
  std::string message = error.text();
  log::error(kTarget, "dictation failed: {}", message);
  show_notice(context, notice(message, NoticeKind::Warning, true), kErrorNoticeTime);
  if (error.kind == DictationError::Kind::NotRecognized) return;
  // What was recognised before the failure is not lost.
  std::string_view partial = trim(error.partial);
  if (partial.empty()) return;
  std::string text = tidy_text(partial);
  context.ui->set_last_text(text);
  deliver_text(context, text, job.insert_method, job.target_window, insert);
}

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string tidy_text(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  std::string out(text.substr(0, end));
  if (out.empty()) return out;
  constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  char last = out.back();
  bool closing = last == '!' || last == ',' || last == '.' || last == ':' || last == ';' || last == '?' ||
                 (out.size() >= kEllipsis.size() && std::string_view(out).substr(out.size() - kEllipsis.size()) == kEllipsis);
  if (closing) out.push_back(' ');
  return out;
}

void TickerDone::set() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

bool TickerDone::is_set() const {
  std::lock_guard lock(mu_);
  return done_;
}

bool TickerDone::wait_for(std::chrono::milliseconds pause) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, pause, [&] { return done_; });
}

void finishing_ticker(std::shared_ptr<TickerDone> done, CancelFlag cancelled, std::shared_ptr<ControllerUi> ui,
                      OverlayGeneration generation, std::shared_ptr<OverlayOwner> owner,
                      std::shared_ptr<SessionShared> progress) {
  while (!done->is_set() && !cancelled->load()) {
    float value = progress ? progress->progress() : 0.0f;
    owner->post(*ui, *generation, OverlayState::Finishing{value});
    if (done->wait_for(kFinishingTick)) return;
  }
  // A cancelled job's recognition is of no use: stop it, so that the engine
  // is free for the next dictation within a second.
  if (!done->is_set() && progress) progress->cancel();
}

void deliver_text(const FinisherContext& context, const std::string& text, InsertMethod method,
                  std::uint32_t target_window, const InsertFn& insert) {
  linux::InsertOutcome outcome = insert(text, method == InsertMethod::Type, target_window);
  switch (outcome.kind) {
    case linux::InsertOutcome::Kind::Inserted:
      return;
    case linux::InsertOutcome::Kind::MayRepeat:
      log::warn(kTarget, "text inserted; {}", outcome.error);
      show_notice(context, notice(std::string(kMayRepeatText), NoticeKind::Warning, true), kMayRepeatNoticeTime);
      return;
    case linux::InsertOutcome::Kind::Copied:
      show_notice(context, notice(copied_text(linux::paste_keys_name(outcome.keys)), NoticeKind::Copied, false),
                  kCopiedNoticeTime);
      return;
    case linux::InsertOutcome::Kind::Error:
      log::error(kTarget, "insertion failed: {}", outcome.error);
      show_notice(context,
                  notice(std::string(context.ui->tray_shown() ? kInsertFailedTrayText : kInsertFailedNoTrayText),
                         NoticeKind::Warning, true),
                  kInsertFailedNoticeTime);
      return;
  }
}

void report_outcome(const FinisherContext& context, const FinishJob& job, DictationOutcome outcome,
                    std::chrono::steady_clock::time_point taken, const InsertFn& insert) {
  if (auto* error = std::get_if<DictationError>(&outcome)) {
    report_error(context, job, *error, insert);
    return;
  }
  const DictationResult& result = std::get<DictationResult>(outcome);
  if (result.empty || trim(result.text).empty()) {
    log::info(kTarget, "no speech heard ({:.2f} s); {}", seconds_since(taken), timing_summary(result.timing));
    if (job.silent_microphone) {
      show_silent_microphone(context, job);
      return;
    }
    show_notice(context, notice(std::string(kNoSpeechText), NoticeKind::NoSpeech, false), kNoSpeechNoticeTime);
    return;
  }

  std::string text = tidy_text(result.text);
  log::info(kTarget, "recognized {} chars in {:.2f} s after the stop ({:.2f} s after the key's release); {}",
            char_count(text), seconds_since(taken), seconds_since(job.stopped), timing_summary(result.timing));
  context.ui->set_last_text(text);
  // The recognition time ends here, but the speed record goes out after the
  // text: it sends the settings window a whole state snapshot, which the
  // text must never wait for.
  const double recognition_seconds = seconds_since(taken);
  // What was said before the microphone stopped is put in; the notice says
  // why the rest is missing (a notice of the insertion replaces it).
  if (job.silent_microphone) {
    show_silent_microphone(context, job);
  } else {
    post(context, OverlayState::Hidden{});
  }
  deliver_text(context, text, job.insert_method, job.target_window, insert);
  context.ui->record_speed(recognition_seconds);
}

void finish_dictation(FinishJob job, const FinisherContext& context, const InsertFn& insert) {
  if (!job.cancelled) job.cancelled = make_cancel_flag();
  if (!job.session) {
    context.pending_jobs->remove(job.cancelled);
    return;
  }
  const Clock::time_point taken = Clock::now();

  auto done = std::make_shared<TickerDone>();
  std::thread ticker;
  try {
    ticker = std::thread(finishing_ticker, done, job.cancelled, context.ui, context.overlay_generation,
                         context.overlay_owner, job.session->shared());
  } catch (const std::system_error& e) {
    // The recognition goes on without its progress display.
    log::error(kTarget, "could not start the progress ticker: {}", e.what());
  }

  DictationOutcome outcome = job.session->finish();

  done->set();
  if (ticker.joinable()) ticker.join();

  context.pending_jobs->remove(job.cancelled);
  if (job.cancelled->load()) return;
  report_outcome(context, job, std::move(outcome), taken, insert);
}

}  // namespace fenro
