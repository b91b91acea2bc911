#include "app/dictation/controller.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "fenro-core/log.h"
#include "fenro-core/thread_name.h"

namespace fenro {

namespace {

constexpr std::string_view kTarget = "fenro::controller";

// Starts `body` on a detached thread. A thread that cannot be created is
// logged; the body (and whatever channel ends it owns) is then destroyed
// here, which closes those channels for their peers.
template <typename F>
bool spawn_detached(std::string_view name, F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
    return true;
  } catch (const std::system_error& e) {
    log::error(kTarget, "could not start the thread {}: {}", name, e.what());
    return false;
  }
}

}  // namespace

void PendingJobs::add(CancelFlag flag) {
  std::lock_guard lock(mu_);
  flags_.push_back(std::move(flag));
}

void PendingJobs::remove(const CancelFlag& flag) {
  std::lock_guard lock(mu_);
  flags_.erase(std::remove(flags_.begin(), flags_.end(), flag), flags_.end());
}

void PendingJobs::cancel_all() {
  std::lock_guard lock(mu_);
  for (const auto& flag : flags_) flag->store(true);
}

bool PendingJobs::empty() const {
  std::lock_guard lock(mu_);
  return flags_.empty();
}

std::size_t PendingJobs::size() const {
  std::lock_guard lock(mu_);
  return flags_.size();
}

ControllerHandle start_controller(std::shared_ptr<ControllerUi> ui, Settings settings,
                                  std::shared_ptr<SharedModelStatus> status, ControllerWorkers workers) {
  auto [controller_tx, controller_rx] = make_channel<ControllerMsg>();
  auto [finisher_tx, finisher_rx] = make_channel<FinishJob>();
  auto pending_jobs = std::make_shared<PendingJobs>();
  auto overlay_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto overlay_owner = std::make_shared<OverlayOwner>();

  FinisherContext finisher_context{ui, overlay_generation, pending_jobs, overlay_owner};
  spawn_detached(kFinisherThreadName, [rx = std::move(finisher_rx), context = std::move(finisher_context),
                                       work = std::move(workers.finish)]() mutable {
    finisher_thread(std::move(rx), std::move(context), std::move(work));
  });

  ControllerContext context{std::move(finisher_tx), std::move(settings), std::move(ui),
                            std::move(overlay_generation), std::move(pending_jobs), std::move(status),
                            std::move(overlay_owner)};
  spawn_detached(kControllerThreadName, [rx = std::move(controller_rx), context = std::move(context),
                                         loop = std::move(workers.loop)]() mutable {
    controller_thread(std::move(context), std::move(rx), std::move(loop));
  });

  return ControllerHandle(std::move(controller_tx));
}

void controller_thread(ControllerContext context, Receiver<ControllerMsg> messages, ControllerLoop loop) {
  set_current_thread_name(kControllerThreadName);
  try {
    if (loop) {
      loop(context, messages);
    } else {
      wait_for_quit(context, messages);
    }
  } catch (const std::exception& e) {
    // Nothing may leave a thread by exception; a controller that fails ends
    // like one that quits, so the finisher still drains and ends.
    log::error(kTarget, "{} stopped: {}", kControllerThreadName, e.what());
    context.pending_jobs->cancel_all();
  }
  // `context` goes when this returns: its finisher sender with it.
}

void finisher_thread(Receiver<FinishJob> jobs, FinisherContext context, FinishWork work) {
  set_current_thread_name(kFinisherThreadName);
  while (auto job = jobs.recv()) {
    CancelFlag flag = job->cancelled;
    try {
      if (work) work(std::move(*job), context);
    } catch (const std::exception& e) {
      log::error(kTarget, "dictation could not be finished: {}", e.what());
    }
    // The work removes its flag itself; this only makes sure no finished job
    // is left behind in the list, whatever happened to it.
    if (flag) context.pending_jobs->remove(flag);
  }
}

void wait_for_quit(ControllerContext& context, Receiver<ControllerMsg>& messages) {
  while (auto msg = messages.recv()) {
    if (std::holds_alternative<ControllerMsg::Quit>(msg->value)) break;
  }
  context.pending_jobs->cancel_all();
}

bool hand_over_job(ControllerContext& context, FinishJob job) {
  CancelFlag flag = make_cancel_flag();
  job.cancelled = flag;
  context.pending_jobs->add(flag);
  if (!context.finisher.send(std::move(job))) {
    log::error(kTarget, "finisher thread is gone");
    // Left in the list, the flag would make every later Esc look like the
    // cancel of a job that no longer exists.
    context.pending_jobs->remove(flag);
    return false;
  }
  return true;
}

void hotkey_bridge(Receiver<std::uint8_t> hotkey_receiver, ControllerHandle controller) {
  while (auto byte = hotkey_receiver.recv()) {
    if (!controller.send(ControllerMsg::Action{static_cast<linux::HotkeyAction>(*byte)})) return;
  }
}

bool start_hotkey_bridge(Receiver<std::uint8_t> hotkey_receiver, ControllerHandle controller) {
  return spawn_detached("hotkey bridge", [rx = std::move(hotkey_receiver), controller = std::move(controller)]() mutable {
    hotkey_bridge(std::move(rx), std::move(controller));
  });
}

}  // namespace fenro
