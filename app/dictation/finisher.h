// app/dictation: one dictation from key action to inserted text. Used by
// "fenro-controller", "fenro-finisher" and its ticker, the hotkey bridge and
// the overlay timers; other threads only send it ControllerMsg values.
//
// The finisher's work for one FinishJob, run on "fenro-finisher": the final
// recognition of the dictation with a progress ticker in the overlay, then
// the outcome: a log line, a notice or the hidden overlay, the text
// remembered as the last dictation and handed to text insertion, and then
// the recognition time (measured before the insertion) recorded, so that the
// text never waits for the settings window's snapshot. A job marked
// cancelled ends silently. The
// dictated text itself is never written to the log. Every overlay post goes
// through the OverlayOwner: while a newer dictation records, nothing of an
// older job covers it.
//
// Thread contract: finish_dictation runs on the finisher thread, one job at a
// time; the ticker runs on its own short thread and is always joined before
// the outcome is posted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/dictation/controller.h"
#include "app/linux/insertion/insert.h"
#include "fenro-core/session/result.h"

namespace fenro {

class SessionShared;

inline constexpr std::chrono::milliseconds kFinishingTick{40};

// Inserts a text (text, typed, target window), as linux::insert_text does.
using InsertFn = std::function<linux::InsertOutcome(std::string_view text, bool typed, std::uint32_t target_window)>;

// The ticker's `done` flag: set once the recognition returned. Setting it
// wakes the ticker from its pause, so the outcome never waits for a tick.
class TickerDone {
 public:
  void set();
  bool is_set() const;
  // Waits up to `pause`; true when the flag is set.
  bool wait_for(std::chrono::milliseconds pause) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
};

void finish_dictation(FinishJob job, const FinisherContext& context, const InsertFn& insert);

// The report of a job that was not cancelled: log line, overlay, last text,
// speed record and insertion. `taken` is when its recognition began.
void report_outcome(const FinisherContext& context, const FinishJob& job, DictationOutcome outcome,
                    std::chrono::steady_clock::time_point taken, const InsertFn& insert);

// Body of the ticker: posts "finishing" with the session's progress every
// 40 ms until `done` or `cancelled` is set (tested in that order before every
// post), except while a newer dictation records or a notice stands (the
// owner holds those posts back). Ended by `cancelled`, it cancels the
// session's recognition, which stops the engine's running call.
void finishing_ticker(std::shared_ptr<TickerDone> done, CancelFlag cancelled, std::shared_ptr<ControllerUi> ui,
                      OverlayGeneration generation, std::shared_ptr<OverlayOwner> owner,
                      std::shared_ptr<SessionShared> progress);

// Trailing spaces and tabs removed; one space appended after closing
// punctuation (! , . : ; ? …) so that the next dictation does not stick to it.
std::string tidy_text(std::string_view text);

// Inserts the text and shows the notice for a text left on the clipboard, a
// text the window may hold more than once, or an insertion that failed.
void deliver_text(const FinisherContext& context, const std::string& text, InsertMethod method,
                  std::uint32_t target_window, const InsertFn& insert);

// Number of Unicode scalar values of UTF-8 text.
std::size_t char_count(std::string_view text);

}  // namespace fenro
