// app/dictation: one dictation from key action to inserted text. Used by
// "fenro-controller", "fenro-finisher" and its ticker, the hotkey bridge and
// the overlay timers; other threads only send it ControllerMsg values.
//
// The dictation controller's messages, its handle, the finisher's jobs and
// the threads that carry them: "fenro-controller" owns every piece of
// dictation state and reads ControllerMsg values from one unbounded queue;
// "fenro-finisher" runs the final recognition of each finished recording,
// one job at a time, in the order the controller handed them over; the
// unnamed hotkey bridge turns the activation state machine's bytes into
// Action messages.
//
// What the controller does with each message (its loop) and what the
// finisher does with each job are given to start_controller as
// ControllerWorkers, so the threads, their channels and their shutdown stand
// on their own.
//
// Lifetimes: the threads are detached. The controller ends on Quit or when
// every ControllerHandle is gone; dropping its context then drops the
// finisher's only sender, so the finisher drains the queued jobs (already
// marked cancelled) and ends; the bridge ends at its next byte, when its send
// fails, or when the hotkey channel closes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/dictation/controller_ui.h"
#include "app/linux/hotkey.h"
#include "app/store/settings.h"
#include "fenro-core/channel.h"
#include "fenro-core/session/call_measure.h"

namespace fenro {

class SpeechEngine;
class RecognitionSession;

inline constexpr std::string_view kControllerThreadName = "fenro-controller";
inline constexpr std::string_view kFinisherThreadName = "fenro-finisher";

// One message to the controller.
struct ControllerMsg {
  struct Action {
    linux::HotkeyAction action;  // the byte from the hotkey channel, unchanged
  };
  struct Try {
    bool start = false;  // true: start a hands-free dictation; false: stop
  };
  struct SettingsChanged {
    Settings settings;  // the whole new record
  };
  struct EngineReady {
    std::shared_ptr<SpeechEngine> engine;
    // The compute time of one call on the engine's backend, kept across
    // loads of the same backend; none: the controller measures afresh.
    std::shared_ptr<CallMeasure> call_measure;
  };
  struct Quit {};

  std::variant<Action, Try, SettingsChanged, EngineReady, Quit> value;

  ControllerMsg(Action v) : value(std::move(v)) {}
  ControllerMsg(Try v) : value(std::move(v)) {}
  ControllerMsg(SettingsChanged v) : value(std::move(v)) {}
  ControllerMsg(EngineReady v) : value(std::move(v)) {}
  ControllerMsg(Quit v) : value(v) {}
};

// The sending end of the controller's queue. Copies send into the same queue;
// a send never waits. Thread contract: like Sender (one thread per copy).
class ControllerHandle {
 public:
  ControllerHandle() = default;
  explicit ControllerHandle(Sender<ControllerMsg> sender) : sender_(std::move(sender)) {}

  // False once the controller thread has ended (or for an empty handle); the
  // message is then dropped, which every sender accepts.
  bool send(ControllerMsg msg) const { return sender_.send(std::move(msg)); }

  explicit operator bool() const { return static_cast<bool>(sender_); }

 private:
  Sender<ControllerMsg> sender_;
};

// A job's cancel flag: false when the job is made; true means its outcome is
// dropped without a notice or a log line. Stores are sequentially consistent.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

// The cancel flags of the jobs handed to the finisher and not yet finished.
// Thread contract: any thread; the lock is held only inside each call and no
// other lock is taken under it.
class PendingJobs {
 public:
  void add(CancelFlag flag);
  // Removes every entry that is this very flag; the others keep their order.
  void remove(const CancelFlag& flag);
  // Sets every flag; the list itself stays (each job removes its own flag).
  void cancel_all();
  bool empty() const;
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::vector<CancelFlag> flags_;
};

// One finished recording on its way to the final recognition.
struct FinishJob {
  std::shared_ptr<RecognitionSession> session;  // owned by the job alone
  std::chrono::steady_clock::time_point stopped;
  CancelFlag cancelled;
  std::uint32_t target_window = 0;  // X11 window focused at the start; 0 = none
  InsertMethod insert_method = InsertMethod::Paste;
  // The microphone that stopped sending sound during this dictation (or sent
  // too little of it while the key was held), by its name: the outcome is
  // shown with the microphone notice. None when it delivered.
  std::optional<std::string> silent_microphone;
};

// Counts the overlay states the controller side posts; each post is preceded
// by an increment, and a delayed hide fires only if nothing came after it.
using OverlayGeneration = std::shared_ptr<std::atomic<std::uint64_t>>;

// Who the overlay belongs to while the finisher still works on dictations
// the user has left behind. A dictation that records owns it: a start right
// after a release (the final call takes seconds on a processor) must show
// the new recording, not the old job's progress and outcome over it. While a
// dictation records, the finisher's "finishing" and "hidden" posts are held
// back and a notice of an older dictation is kept here; the controller shows
// that notice as the recording's note from its next level update on (it is
// news about an earlier dictation, and the user is looking at the overlay),
// or, when the recording ends before that, as a notice right after its end.
// Outside a recording the finisher posts as before, except that its progress
// and its "hidden" never cover a notice (the finisher's or the controller's)
// that is still within its time: the older job's next tick would otherwise
// take it away at once.
//
// Thread contract: any thread. Every post made here happens under the
// object's own lock together with the test it depends on, so a recording's
// start and a finisher's post never interleave. Lock order: this lock, then
// the process-wide post lock of overlay_notices; nothing else is taken
// under it.
class OverlayOwner {
 public:
  using Clock = std::chrono::steady_clock;

  // The controller: a recording starts; its first state is posted in the
  // same step, so that no older post lands after it.
  void begin_recording(ControllerUi& ui, std::atomic<std::uint64_t>& generation, const OverlayState& first);
  // The controller, after whatever it posts at the recording's end (a
  // stop's "finishing", a drop's "hidden", "Cancelled"): from here on the
  // finisher posts again, and a notice still kept is shown now.
  void end_recording(const std::shared_ptr<ControllerUi>& ui, const OverlayGeneration& generation);
  // The controller, at a level update: the text of a notice kept since the
  // last update (it becomes the recording's note), none when nothing came.
  std::optional<std::string> take_note();

  // The finisher and its ticker: posts "finishing" or "hidden" unless a
  // dictation records or a finisher notice still stands; false when held
  // back.
  bool post(ControllerUi& ui, std::atomic<std::uint64_t>& generation, const OverlayState& state);
  // The finisher: shows a notice for `delay` (show_then_hide), or keeps it
  // for the recording's note while a dictation records.
  void show_notice(const std::shared_ptr<ControllerUi>& ui, const OverlayGeneration& generation,
                   const OverlayState& notice, std::chrono::nanoseconds delay);
  // The controller: a notice of its own (a start that cannot start,
  // "Cancelled"), shown at once. Like the finisher's, it stands for its
  // whole time: an older job's progress and "hidden" wait until it is over.
  void show_controller_notice(const std::shared_ptr<ControllerUi>& ui, const OverlayGeneration& generation,
                              const OverlayState& notice, std::chrono::nanoseconds delay);

 private:
  struct Kept {
    OverlayState notice;
    std::chrono::nanoseconds delay;
  };
  void show_locked(const std::shared_ptr<ControllerUi>& ui, const OverlayGeneration& generation,
                   const OverlayState& notice, std::chrono::nanoseconds delay);

  std::mutex mu_;
  bool recording_ = false;         // guarded by mu_
  std::optional<Kept> kept_;       // guarded by mu_; only while recording_
  std::uint64_t notice_stamp_ = 0;  // guarded by mu_: the generation right after the last notice
  Clock::time_point notice_until_;  // guarded by mu_: when that notice's time ends
};

// What the finisher's work is given besides the job.
struct FinisherContext {
  std::shared_ptr<ControllerUi> ui;
  OverlayGeneration overlay_generation;
  std::shared_ptr<PendingJobs> pending_jobs;
  std::shared_ptr<OverlayOwner> overlay_owner = std::make_shared<OverlayOwner>();  // shared with the controller
};

// What "fenro-controller" owns and hands to its loop. Dropped when the loop
// returns, which drops the finisher's sender.
struct ControllerContext {
  Sender<FinishJob> finisher;
  Settings settings;
  std::shared_ptr<ControllerUi> ui;
  OverlayGeneration overlay_generation;
  std::shared_ptr<PendingJobs> pending_jobs;
  std::shared_ptr<SharedModelStatus> status;  // read only
  std::shared_ptr<OverlayOwner> overlay_owner = std::make_shared<OverlayOwner>();  // shared with the finisher
};

// The controller's loop: handles messages until Quit or the queue's close,
// cancelling what is pending on either, then returns.
using ControllerLoop = std::function<void(ControllerContext& context, Receiver<ControllerMsg>& messages)>;
// The finisher's work for one job. It removes the job's flag from
// pending_jobs when it is done with the recognition.
using FinishWork = std::function<void(FinishJob job, const FinisherContext& context)>;

struct ControllerWorkers {
  ControllerLoop loop;  // empty: wait_for_quit
  FinishWork finish;    // empty: the job is dropped
};

// Creates both channels, pending_jobs, overlay_generation and the overlay's
// owner, starts "fenro-finisher" and then "fenro-controller" (both
// detached), and returns the controller's handle. A thread that cannot be started is logged as an
// ERROR; without the controller every send on the handle fails, without the
// finisher every hand-over fails.
ControllerHandle start_controller(std::shared_ptr<ControllerUi> ui, Settings settings,
                                  std::shared_ptr<SharedModelStatus> status, ControllerWorkers workers = {});

// Body of "fenro-controller": names the thread, runs the loop, drops the
// context.
void controller_thread(ControllerContext context, Receiver<ControllerMsg> messages, ControllerLoop loop);

// Body of "fenro-finisher": runs the work on each job in order until the
// queue closes (the controller ended and no job is left).
void finisher_thread(Receiver<FinishJob> jobs, FinisherContext context, FinishWork work);

// The loop used when none is given: ignores every message until Quit or the
// queue's close, then cancels the pending jobs.
void wait_for_quit(ControllerContext& context, Receiver<ControllerMsg>& messages);

// Hands a finished recording to the finisher: gives it a fresh cancel flag,
// records that flag in pending_jobs, sends the job. When the finisher is gone
// it logs ERROR "finisher thread is gone", takes the flag back out of
// pending_jobs and drops the job (false).
bool hand_over_job(ControllerContext& context, FinishJob job);

// Body of the hotkey bridge: forwards each byte of the hotkey channel as an
// Action message, unchanged, until the hotkey channel closes or a send fails
// (the controller has ended). Logs nothing.
void hotkey_bridge(Receiver<std::uint8_t> hotkey_receiver, ControllerHandle controller);

// Starts hotkey_bridge on an unnamed detached thread; false (and an ERROR
// line) when the thread cannot be started.
bool start_hotkey_bridge(Receiver<std::uint8_t> hotkey_receiver, ControllerHandle controller);

}  // namespace fenro
