// The controller's threads with recording doubles for the loop and the
// finisher's work: ordering of finish jobs, Quit and dropped handles, the
// hotkey bridge, thread names and thread start failures.
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/dictation/controller.h"
#include "fenro-core/log.h"

namespace fenro {
namespace {

using namespace std::chrono_literals;
using linux::HotkeyAction;

// ---- log capture ---------------------------------------------------------

std::mutex g_log_mu;
std::vector<std::string> g_log;

void capture(log::Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(g_log_mu);
  g_log.push_back(std::string(log::level_name(level)) + " " + std::string(target) + ": " + std::string(message));
}

std::vector<std::string> logged() {
  std::lock_guard lock(g_log_mu);
  return g_log;
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// ---- doubles -------------------------------------------------------------

class NullUi : public ControllerUi {
 public:
  void set_status(const ModelStatus&) override {}
  void show_overlay(const OverlayState&) override {}
  void set_last_text(const std::string&) override {}
  void record_speed(double) override {}
};

// The finisher's work: records each job, holds job 1 until the gate opens,
// removes its flag the way the real work does, and notes whether it was
// cancelled by then.
struct FinishRecorder {
  std::mutex mu;
  std::condition_variable cv;
  bool gate_open = false;
  int running = 0;
  int max_running = 0;
  std::vector<std::string> events;
  std::vector<bool> cancelled;  // per finished job, in finishing order
  std::string thread;

  std::vector<std::string> events_copy() {
    std::lock_guard lock(mu);
    return events;
  }
  void open_gate() {
    std::lock_guard lock(mu);
    gate_open = true;
    cv.notify_all();
  }
};

FinishWork finish_double(std::shared_ptr<FinishRecorder> r) {
  return [r](FinishJob job, const FinisherContext& context) {
    std::unique_lock lock(r->mu);
    r->thread = thread_name();
    const int id = static_cast<int>(job.target_window);
    r->events.push_back("start " + std::to_string(id));
    r->max_running = std::max(r->max_running, ++r->running);
    if (id == 1) r->cv.wait(lock, [&] { return r->gate_open; });
    context.pending_jobs->remove(job.cancelled);
    r->cancelled.push_back(job.cancelled->load());
    --r->running;
    r->events.push_back("end " + std::to_string(id));
  };
}

// The loop: every Stop hands over a job (numbered 1, 2, ... in target_window);
// Quit or the queue's close cancels what is pending and returns.
struct LoopRecorder {
  std::mutex mu;
  std::vector<int> actions;
  std::string thread;
  std::shared_ptr<PendingJobs> pending;

  std::vector<int> actions_copy() {
    std::lock_guard lock(mu);
    return actions;
  }
};

ControllerLoop loop_double(std::shared_ptr<LoopRecorder> r) {
  return [r](ControllerContext& context, Receiver<ControllerMsg>& messages) {
    {
      std::lock_guard lock(r->mu);
      r->thread = thread_name();
      r->pending = context.pending_jobs;
    }
    std::uint32_t next = 1;
    while (auto msg = messages.recv()) {
      if (auto* a = std::get_if<ControllerMsg::Action>(&msg->value)) {
        {
          std::lock_guard lock(r->mu);
          r->actions.push_back(static_cast<int>(a->action));
        }
        if (a->action == HotkeyAction::Stop) {
          hand_over_job(context, FinishJob{nullptr, std::chrono::steady_clock::now(), nullptr, next++,
                                           context.settings.insert_method});
        }
      } else if (std::holds_alternative<ControllerMsg::Quit>(msg->value)) {
        break;
      }
    }
    context.pending_jobs->cancel_all();
  };
}

struct Rig {
  std::shared_ptr<ControllerUi> ui = std::make_shared<NullUi>();
  std::shared_ptr<LoopRecorder> loop = std::make_shared<LoopRecorder>();
  std::shared_ptr<FinishRecorder> finish = std::make_shared<FinishRecorder>();
  ControllerHandle handle;

  Rig() {
    handle = start_controller(ui, Settings{}, std::make_shared<SharedModelStatus>(),
                              ControllerWorkers{loop_double(loop), finish_double(finish)});
  }
  // Both threads hold the ui; once they have ended, only the rig does.
  bool threads_ended() {
    return wait_for([&] { return ui.use_count() == 1; });
  }
};

// ---- tests ---------------------------------------------------------------

TEST(ControllerThreads, TwoJobsFinishInOrderOneAtATime) {
  Rig rig;
  ASSERT_TRUE(rig.handle.send(ControllerMsg::Action{HotkeyAction::Stop}));
  ASSERT_TRUE(rig.handle.send(ControllerMsg::Action{HotkeyAction::Stop}));
  ASSERT_TRUE(wait_for([&] { return rig.finish->events_copy().size() == 1; }));
  // Job 2 must not start while job 1 runs; a start that a slow machine makes
  // later only goes unseen here.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rig.finish->events_copy(), (std::vector<std::string>{"start 1"}));
  rig.finish->open_gate();
  ASSERT_TRUE(wait_for([&] { return rig.finish->events_copy().size() == 4; }));
  EXPECT_EQ(rig.finish->events_copy(), (std::vector<std::string>{"start 1", "end 1", "start 2", "end 2"}));
  EXPECT_EQ(rig.finish->max_running, 1);
  EXPECT_EQ(rig.finish->cancelled, (std::vector<bool>{false, false}));
  EXPECT_TRUE(rig.loop->pending->empty());
  rig.handle.send(ControllerMsg::Quit{});
  EXPECT_TRUE(rig.threads_ended());
}

// Quit and dropping every handle end the controller the same way: the job
// being finished and the one queued are both marked cancelled, the finisher
// drains its queue and ends, later sends fail.
TEST(ControllerThreads, QuitOrLastHandleGoneCancelsPendingJobs) {
  for (bool by_quit : {true, false}) {
    SCOPED_TRACE(by_quit ? "Quit" : "handles dropped");
    Rig rig;
    ControllerHandle second = rig.handle;  // the bridge's or the application state's copy
    ASSERT_TRUE(rig.handle.send(ControllerMsg::Action{HotkeyAction::Stop}));
    ASSERT_TRUE(second.send(ControllerMsg::Action{HotkeyAction::Stop}));
    ASSERT_TRUE(wait_for([&] { return rig.finish->events_copy().size() == 1; }));
    ASSERT_TRUE(wait_for([&] { return rig.loop->pending && rig.loop->pending->size() == 2; }));
    auto pending = rig.loop->pending;
    if (by_quit) {
      ASSERT_TRUE(second.send(ControllerMsg::Quit{}));
      EXPECT_TRUE(wait_for([&] { return !rig.handle.send(ControllerMsg::Try{true}); }));
    } else {
      rig.handle = ControllerHandle();
      second = ControllerHandle();
    }
    // The controller has cancelled both before the first job may finish.
    ASSERT_TRUE(wait_for([&] { return rig.ui.use_count() == 2; }));  // only the finisher is left
    rig.finish->open_gate();
    EXPECT_TRUE(rig.threads_ended());
    EXPECT_EQ(rig.finish->events_copy(), (std::vector<std::string>{"start 1", "end 1", "start 2", "end 2"}));
    EXPECT_EQ(rig.finish->cancelled, (std::vector<bool>{true, true}));
    EXPECT_TRUE(pending->empty());
    EXPECT_FALSE(second.send(ControllerMsg::Quit{}));
  }
}

TEST(ControllerThreads, ThreadsCarryTheirNamesCutToFifteenBytes) {
  Rig rig;
  ASSERT_TRUE(rig.handle.send(ControllerMsg::Action{HotkeyAction::Stop}));
  rig.finish->open_gate();
  ASSERT_TRUE(wait_for([&] { return rig.finish->events_copy().size() == 2; }));
  EXPECT_EQ(rig.loop->thread, "fenro-controlle");
  EXPECT_EQ(rig.finish->thread, "fenro-finisher");
  rig.handle.send(ControllerMsg::Quit{});
  EXPECT_TRUE(rig.threads_ended());
}

TEST(ControllerThreads, WithoutWorkersTheControllerStillQuits) {
  auto ui = std::make_shared<NullUi>();
  ControllerHandle handle = start_controller(ui, Settings{}, std::make_shared<SharedModelStatus>());
  EXPECT_TRUE(handle.send(ControllerMsg::Try{true}));
  EXPECT_TRUE(handle.send(ControllerMsg::SettingsChanged{Settings{}}));
  EXPECT_TRUE(handle.send(ControllerMsg::EngineReady{nullptr}));
  EXPECT_TRUE(handle.send(ControllerMsg::Quit{}));
  EXPECT_TRUE(wait_for([&] { return ui.use_count() == 1; }));
  // The thread drops its queue a moment after its context (and the ui with
  // it): sends keep succeeding until then, and fail for good after.
  EXPECT_TRUE(wait_for([&] { return !handle.send(ControllerMsg::Try{true}); }));
  EXPECT_FALSE(handle.send(ControllerMsg::Quit{}));
}

TEST(ControllerThreads, HandOverToAGoneFinisherIsAnError) {
  log::set_sink(capture);
  auto [finisher_tx, finisher_rx] = make_channel<FinishJob>();
  finisher_rx = Receiver<FinishJob>();
  ControllerContext context{std::move(finisher_tx), Settings{}, std::make_shared<NullUi>(),
                            std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<PendingJobs>(),
                            std::make_shared<SharedModelStatus>()};
  EXPECT_FALSE(hand_over_job(context, FinishJob{}));
  EXPECT_TRUE(context.pending_jobs->empty());
  log::set_sink(nullptr);
  const auto lines = logged();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ERROR fenro::controller: finisher thread is gone"), lines.end());
}

TEST(ControllerThreads, PendingJobsRemoveByIdentityAndCancelAll) {
  PendingJobs jobs;
  CancelFlag a = make_cancel_flag(), b = make_cancel_flag(), c = make_cancel_flag();
  jobs.add(a);
  jobs.add(b);
  jobs.add(a);
  jobs.add(c);
  jobs.remove(a);  // every entry of this very flag, whatever its value
  EXPECT_EQ(jobs.size(), 2u);
  jobs.cancel_all();
  EXPECT_FALSE(a->load());
  EXPECT_TRUE(b->load());
  EXPECT_TRUE(c->load());
  EXPECT_EQ(jobs.size(), 2u);  // marking does not empty the list
  jobs.remove(b);
  jobs.remove(c);
  EXPECT_TRUE(jobs.empty());
}

TEST(HotkeyBridge, ForwardsEveryByteUnchangedAndEndsWhenTheControllerIsGone) {
  Rig rig;
  auto [hot_tx, hot_rx] = make_channel<std::uint8_t>();
  ASSERT_TRUE(start_hotkey_bridge(std::move(hot_rx), rig.handle));
  std::vector<int> sent;
  for (int b = 0; b < 256; ++b) {
    if (b == static_cast<int>(HotkeyAction::Stop)) continue;  // Stop would hand over a job
    sent.push_back(b);
    ASSERT_TRUE(hot_tx.send(static_cast<std::uint8_t>(b)));
  }
  ASSERT_TRUE(wait_for([&] { return rig.loop->actions_copy().size() == sent.size(); }));
  EXPECT_EQ(rig.loop->actions_copy(), sent);

  rig.handle.send(ControllerMsg::Quit{});
  ASSERT_TRUE(rig.threads_ended());
  EXPECT_TRUE(hot_tx.receiver_alive());  // the bridge waits for its next byte
  // The controller's queue closes a moment after its thread is seen ending; a
  // byte forwarded just before that is dropped there, so keep offering bytes
  // until the bridge's send fails and it ends, dropping its end.
  EXPECT_TRUE(wait_for([&] {
    (void)hot_tx.send(static_cast<std::uint8_t>(HotkeyAction::Cancel));
    return !hot_tx.receiver_alive();
  }));
}

TEST(HotkeyBridge, EndsWhenTheHotkeyChannelCloses) {
  auto [controller_tx, controller_rx] = make_channel<ControllerMsg>();
  auto [hot_tx, hot_rx] = make_channel<std::uint8_t>();
  std::thread bridge(hotkey_bridge, std::move(hot_rx), ControllerHandle(std::move(controller_tx)));
  ASSERT_TRUE(hot_tx.send(4));
  hot_tx = Sender<std::uint8_t>();
  auto first = controller_rx.recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<ControllerMsg::Action>(first->value).action, HotkeyAction::Drop);
  EXPECT_FALSE(controller_rx.recv().has_value());  // the bridge's handle went with it
  bridge.join();
}

TEST(ControllerThreads, ThreadsThatCannotStartAreLoggedAsErrors) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer owns the address space limits";
#endif
  // No new thread can get its stack: a default far beyond what the address
  // space limit leaves (and beyond any cached stack).
  std::size_t vm_kib = 0;
  {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoul(line.substr(7));
    }
  }
  ASSERT_GT(vm_kib, 0u);
  pthread_attr_t old_attr, big;
  ASSERT_EQ(pthread_getattr_default_np(&old_attr), 0);
  ASSERT_EQ(pthread_getattr_default_np(&big), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&big, std::size_t{1} << 40), 0);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &old_limit), 0);
  rlimit limit = old_limit;
  limit.rlim_cur = vm_kib * 1024 + (std::size_t{256} << 20);

  log::set_sink(capture);
  auto ui = std::make_shared<NullUi>();
  ASSERT_EQ(pthread_setattr_default_np(&big), 0);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
  ControllerHandle handle = start_controller(ui, Settings{}, std::make_shared<SharedModelStatus>());
  auto [hot_tx, hot_rx] = make_channel<std::uint8_t>();
  const bool bridge_started = start_hotkey_bridge(std::move(hot_rx), handle);
  setrlimit(RLIMIT_AS, &old_limit);
  pthread_setattr_default_np(&old_attr);
  log::set_sink(nullptr);
  pthread_attr_destroy(&old_attr);
  pthread_attr_destroy(&big);

  EXPECT_FALSE(bridge_started);
  EXPECT_FALSE(handle.send(ControllerMsg::Quit{}));  // no controller: its receiving end is gone
  EXPECT_FALSE(hot_tx.receiver_alive());
  EXPECT_EQ(ui.use_count(), 1);
  int errors = 0;
  for (const auto& line : logged()) {
    if (line.rfind("ERROR fenro::controller: could not start the thread fenro-finisher: ", 0) == 0) errors |= 1;
    if (line.rfind("ERROR fenro::controller: could not start the thread fenro-controller: ", 0) == 0) errors |= 2;
    if (line.rfind("ERROR fenro::controller: could not start the thread hotkey bridge: ", 0) == 0) errors |= 4;
  }
  EXPECT_EQ(errors, 7);
}

}  // namespace
}  // namespace fenro
