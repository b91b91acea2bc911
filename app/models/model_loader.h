// app/models: the speech models, from catalogue and download to a loaded
// engine. Runs on "fenro-model"; the main thread only starts or supersedes
// a load, and the controller receives the engine as EngineReady.
//
// Makes the speech engine ready in the background: picks the model file for
// the graphics-card setting, downloads and verifies it when needed, loads it
// on the graphics card or the processor, warms a Vulkan engine up, publishes
// what it found and hands the engine to the controller; then fetches the
// optional voice detector and attaches it to that engine, so that a slow
// detector download never holds dictation back. A newer load supersedes an
// older one still running, but a load that hands nothing over leaves the
// engine an older load had, or was about to have, in use; and a
// graphics-card model that cannot be had leaves the processor's model (when
// present and verified) running in its place.
//
// Thread contract: start_model_loading may be called from any thread; the
// load itself runs on its own detached thread "fenro-model".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/dictation/controller_ui.h"
#include "app/models/models.h"
#include "fenro-whisper/backend.h"
#include "fenro-whisper/lib.h"

namespace fenro {

// The edges of a load. The program uses the real ones; tests may replace
// the catalogue, the download and the devices the engine lists.
struct ModelLoaderEdges {
  std::function<std::vector<whisper::Device>()> devices = [] {
    auto lib = whisper::engine_library();
    return lib ? whisper::engine_setup(**lib).devices : std::vector<whisper::Device>{};
  };
  const models::ModelEntry* full = &models::full_model();
  const models::ModelEntry* compact = &models::compact_model();
  const models::ModelEntry* detector = &models::voice_detector_model();
  std::function<bool(const models::ModelEntry&)> present = [](const models::ModelEntry& e) {
    return models::model_path(e);
  };
  std::function<Expected<std::filesystem::path, models::DownloadError>(const models::ModelEntry&, models::Progress)> download =
      [](const models::ModelEntry& e, models::Progress progress) {
        return models::download_model(e, std::make_shared<std::atomic<bool>>(false), std::move(progress));
      };
  // A file that was present and checked but does not load loses its check.
  std::function<void(const models::ModelEntry&)> unverify = [](const models::ModelEntry& e) {
    models::forget_verified_marker(e);
  };
};

// The edges the program loads with: the real ones, or, when the environment
// holds FENRO_TEST_MODELS=1 (end-to-end tests with generated models), ones
// that take the files in the models folder as they are, unchecked and never
// downloaded.
std::shared_ptr<const ModelLoaderEdges> program_edges();

// "1.6 GB" for 1 000 000 000 bytes or more, else "574 MB" (rounded down).
std::string model_size_text(std::uint64_t bytes);

// Reports download progress as a "preparing" status, only when the whole
// percent changes.
class DownloadProgress {
 public:
  DownloadProgress(std::shared_ptr<ControllerUi> ui, std::string what) : ui_(std::move(ui)), what_(std::move(what)) {}
  void report(std::uint64_t done, std::uint64_t total);

 private:
  std::shared_ptr<ControllerUi> ui_;
  std::string what_;
  std::mutex mu_;
  std::int32_t last_percent_ = -1;
};

// Counts a new load, clears the published backend and starts "fenro-model".
void start_model_loading(std::shared_ptr<AppState> state, std::shared_ptr<ControllerUi> ui,
                         std::shared_ptr<const ModelLoaderEdges> edges = nullptr);

// Whether every load started by start_model_loading (the detector's attach
// included) ends within `limit`. The program ends without tearing the
// engine library down; a test process waits here before it exits, or its
// exit would unload the library under a running load.
bool model_loads_end_within(std::chrono::milliseconds limit);

// The body of "fenro-model" for the load numbered `generation`.
void model_loader(std::shared_ptr<AppState> state, std::shared_ptr<ControllerUi> ui, std::uint64_t generation,
                  std::shared_ptr<const ModelLoaderEdges> edges);

}  // namespace fenro
