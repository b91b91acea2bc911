// The state shared by the commands, the tray, the model loader and the
// controller's user-interface operations. Every field sits behind its own
// lock; no user ever holds two of them at once. The dictation itself is not
// here: it belongs to the controller thread, reached through its handle.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/dictation/controller.h"
#include "app/dictation/controller_ui.h"
#include "app/store/settings.h"
#include "app/store/speed.h"
#include "fenro-core/session/call_measure.h"

namespace fenro {

// A value behind its own mutex. Thread contract: any thread.
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  // Runs f with the value under the lock; keep f short and never take
  // another field's lock inside it.
  template <typename F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

struct AppState {
  // Shared with the controller, which reads it when a dictation is asked for
  // before the engine is loaded.
  std::shared_ptr<SharedModelStatus> model_status =
      std::make_shared<SharedModelStatus>(ModelStatus::Preparing{"Starting", std::nullopt});
  Guarded<ModelInfo> model_info;
  Guarded<Speed> speed;
  Guarded<std::optional<GraphicsCard>> graphics_card;
  Guarded<Settings> settings;
  Guarded<std::string> backend;
  Guarded<std::optional<std::string>> last_text;
  Guarded<std::optional<ControllerHandle>> controller;
  // The compute time of one engine call per compute backend (the engine's
  // label), in memory for the process's life: a reload on a backend goes on
  // from what its calls measured before. Not the speed record, which holds
  // whole dictations' recognition times for the settings page.
  Guarded<std::map<std::string, std::shared_ptr<CallMeasure>>> call_measures;
  // Counts model loads; a load whose number is no longer current stops
  // publishing.
  std::atomic<std::uint64_t> load_generation{0};
  // The engine the controller was last handed, as its load published it. A
  // later load that hands nothing over leaves that engine in use: it puts
  // these back, and the older load still gives that engine its detector.
  struct EngineInUse {
    std::uint64_t generation = 0;
    std::string backend;
    ModelInfo model_info;
  };
  Guarded<std::optional<EngineInUse>> engine_in_use;
  // What each model load of this run has come to, by its number. A load
  // superseded by a newer one gives way only to a newer load that has an
  // engine: a failed reload leaves the engine an older load had, or was
  // about to have, in use. Its lock comes before the fields' locks
  // (app/models/model_loader.cpp holds it across a hand-over); `changed`
  // wakes the loads that wait for newer ones.
  struct ModelLoads {
    enum class Fate {
      Running,     // no engine yet
      Loaded,      // an engine, not handed over yet
      HandedOver,  // its engine went to the controller
      Failed,      // it handed nothing over and brings nothing
      Dropped,     // it gave its engine up for a newer load's
    };
    struct Load {
      Fate fate = Fate::Running;
      // A failed load's word for the engine used in its place: why the
      // processor's model runs (a graphics-card load); none otherwise.
      std::optional<std::string> fallback;
      // The last status the load sent and the model details it last
      // published: put back by a load that ends without a word of its own,
      // for the load that speaks in its place. Statuses go out under `mu`.
      std::optional<ModelStatus> status;
      std::optional<ModelInfo> info;
    };
    std::mutex mu;
    std::condition_variable changed;
    std::map<std::uint64_t, Load> loads;  // guarded by mu
  };
  ModelLoads model_loads;
  // Start-up found a settings.json it could not read: `settings` hold the
  // defaults standing in for it until the first save, which keeps that file
  // under another name before it writes. Until then the autostart entry is
  // left as it is.
  Guarded<bool> settings_stand_in{false};
  // A message for the settings window, said once: the first snapshot built
  // after it was set takes it.
  Guarded<std::optional<std::string>> notice;

  AppState(Settings initial_settings, Speed initial_speed)
      : speed(std::move(initial_speed)), settings(std::move(initial_settings)) {}

  // The measure of the backend, made empty on first use.
  std::shared_ptr<CallMeasure> call_measure_for(const std::string& backend) {
    return call_measures.with([&](std::map<std::string, std::shared_ptr<CallMeasure>>& all) {
      auto& slot = all[backend];
      if (!slot) slot = std::make_shared<CallMeasure>();
      return slot;
    });
  }

  // Sends a message to the controller when its handle is set; a failed send
  // (the controller has ended) and a missing handle are ignored.
  void send_to_controller(ControllerMsg msg) {
    controller.with([&](std::optional<ControllerHandle>& handle) {
      if (handle) handle->send(std::move(msg));
    });
  }
};

}  // namespace fenro
