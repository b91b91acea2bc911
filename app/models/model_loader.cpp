#include "app/models/model_loader.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <string_view>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fenro-core/log.h"
#include "fenro-core/thread_name.h"

namespace fenro {

namespace {

constexpr const char* kTarget = "fenro";

// The loads started and not ended yet.
std::mutex loads_mu;
std::condition_variable loads_cv;
int loads_running = 0;

void count_load(int change) {
  std::lock_guard lock(loads_mu);
  loads_running += change;
  if (loads_running == 0) loads_cv.notify_all();
}

bool superseded(const AppState& state, std::uint64_t generation) {
  return state.load_generation.load() != generation;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Whether the engine this load handed over is still the controller's: no
// newer load has handed one over since.
bool still_in_use(const AppState& state, std::uint64_t generation) {
  auto in_use = state.engine_in_use.get();
  return in_use && in_use->generation == generation;
}

using Loads = AppState::ModelLoads;
using Fate = Loads::Fate;

// What the loads newer than one have come to (the record's lock held).
struct NewerLoads {
  bool any = false;
  bool engine = false;   // one has an engine, or handed it over
  bool pending = false;  // one may still bring an engine
  // When every newer load failed: what the newest of them left for the
  // engine used in its place.
  std::optional<std::string> fallback;
};

NewerLoads newer_loads(const Loads& loads, std::uint64_t generation) {
  NewerLoads n;
  bool all_failed = true;
  for (auto it = loads.loads.upper_bound(generation); it != loads.loads.end(); ++it) {
    n.any = true;
    const Fate f = it->second.fate;
    n.engine = n.engine || f == Fate::Loaded || f == Fate::HandedOver;
    n.pending = n.pending || f == Fate::Running;
    all_failed = all_failed && f == Fate::Failed;
    if (f == Fate::Failed) n.fallback = it->second.fallback;  // the newest comes last
  }
  if (!n.any || !all_failed) n.fallback.reset();
  return n;
}

// Whether a load older than this one may still hand an engine over.
bool older_coming(const Loads& loads, std::uint64_t generation) {
  for (auto it = loads.loads.begin(); it != loads.loads.end() && it->first < generation; ++it)
    if (it->second.fate == Fate::Running || it->second.fate == Fate::Loaded) return true;
  return false;
}

void set_fate(AppState& state, std::uint64_t generation, Fate fate) {
  {
    std::lock_guard lock(state.model_loads.mu);
    state.model_loads.loads[generation].fate = fate;
  }
  state.model_loads.changed.notify_all();
}

// The user interface as one load speaks to it. Each status the load sends is
// kept in the loads' record as its last word and goes out under the record's
// lock, so that statuses leave in the order they are kept: a load that ends
// without a word of its own puts back the last word of the load that speaks
// in its place, and no later word of that load can be overtaken by it.
class LoadUi final : public ControllerUi {
 public:
  LoadUi(std::shared_ptr<AppState> state, std::shared_ptr<ControllerUi> ui, std::uint64_t generation)
      : state_(std::move(state)), ui_(std::move(ui)), generation_(generation) {}
  void set_status(const ModelStatus& status) override {
    std::lock_guard lock(state_->model_loads.mu);
    state_->model_loads.loads[generation_].status = status;
    ui_->set_status(status);
  }
  // Sends another load's word; the caller holds the record's lock.
  void put_back(const ModelStatus& status) { ui_->set_status(status); }
  void show_overlay(const OverlayState& overlay) override { ui_->show_overlay(overlay); }
  void set_last_text(const std::string& text) override { ui_->set_last_text(text); }
  void record_speed(double seconds) override { ui_->record_speed(seconds); }

 private:
  std::shared_ptr<AppState> state_;
  std::shared_ptr<ControllerUi> ui_;
  std::uint64_t generation_;
};

// Publishes a load's model details and keeps them as its own in the record.
void publish_info(AppState& state, std::uint64_t generation, const ModelInfo& info) {
  std::lock_guard lock(state.model_loads.mu);
  state.model_loads.loads[generation].info = info;
  state.model_info.set(info);
}

bool live(Fate fate) { return fate == Fate::Running || fate == Fate::Loaded || fate == Fate::HandedOver; }

// The load that speaks for one that ends without a word of its own (the
// record's lock held): the newest newer load that runs, holds or handed over
// an engine, or, when `older`, the newest older load that may still hand one
// over. None when there is no such load.
const Loads::Load* speaker(const Loads& loads, std::uint64_t generation, bool older) {
  const Loads::Load* found = nullptr;
  if (older) {
    for (auto it = loads.loads.begin(); it != loads.loads.end() && it->first < generation; ++it)
      if (it->second.fate == Fate::Running || it->second.fate == Fate::Loaded) found = &it->second;
  } else {
    for (auto it = loads.loads.upper_bound(generation); it != loads.loads.end(); ++it)
      if (live(it->second.fate)) found = &it->second;
  }
  return found;
}

// Puts back what the speaking load last published and said (the record's
// lock held): the page then shows that load's status, its model and where it
// runs, never the ending load's. `fallback`, from a failed graphics-card
// load, goes with details that name no card, as that load's hand-over will
// publish it. A speaker that has said nothing yet says it soon itself.
void speak_for(AppState& state, LoadUi& ui, const Loads::Load* speaker,
               const std::optional<std::string>& fallback = std::nullopt) {
  if (!speaker) return;
  if (speaker->info) {
    ModelInfo shown = *speaker->info;
    if (fallback && !shown.gpu && !shown.fallback) shown.fallback = fallback;
    state.model_info.set(shown);
  }
  if (speaker->status) ui.put_back(*speaker->status);
}

// Marks how a load's thread ended when it said nothing itself: with no
// engine it failed, with one it gave it up. Loads that wait for it go on.
class LoadEnd {
 public:
  LoadEnd(AppState& state, std::uint64_t generation) : state_(state), generation_(generation) {
    std::lock_guard lock(state_.model_loads.mu);
    state_.model_loads.loads.try_emplace(generation_);  // a load started without start_model_loading
  }
  LoadEnd(const LoadEnd&) = delete;
  LoadEnd& operator=(const LoadEnd&) = delete;
  ~LoadEnd() {
    {
      std::lock_guard lock(state_.model_loads.mu);
      Fate& fate = state_.model_loads.loads[generation_].fate;
      if (fate == Fate::Running) fate = Fate::Failed;
      else if (fate == Fate::Loaded) fate = Fate::Dropped;
    }
    state_.model_loads.changed.notify_all();
  }

 private:
  AppState& state_;
  std::uint64_t generation_;
};

// A load holding a loaded engine that newer loads superseded: gives way
// (true) only to a newer load that has an engine too. While a newer one may
// still bring one, it waits, holding its engine: when they all fail, it goes
// on as the current load, so that nothing is left without an engine.
bool gives_way(AppState& state, LoadUi& ui, std::uint64_t generation, bool& told_going_on) {
  Loads& loads = state.model_loads;
  std::unique_lock lock(loads.mu);
  NewerLoads newer = newer_loads(loads, generation);
  if (!newer.any) return false;
  loads.changed.wait(lock, [&] {
    newer = newer_loads(loads, generation);
    return newer.engine || !newer.pending;
  });
  if (!newer.engine) {
    if (!told_going_on) log::info(kTarget, "the newer model load failed; this one goes on");
    told_going_on = true;
    return false;
  }
  loads.loads[generation].fate = Fate::Dropped;
  speak_for(state, ui, speaker(loads, generation, /*older=*/false));
  lock.unlock();
  loads.changed.notify_all();
  log::info(kTarget, "model load replaced by a newer one");
  return true;
}

// Who speaks for a load that hands nothing over.
enum class Failure {
  NewerLoad,  // a newer load runs or has its engine: it reports
  OlderLoad,  // an older load brings its engine: it reports, with this load's fallback word
  KeptInUse,  // the engine in use stays, with what its load published
  ThisLoad,   // nothing else will dictate: this load reports (or falls back)
};

// Decides under the record's lock, so that an older load's hand-over and
// this failure never cross: either that load handed over first and its
// details are put back here, or it sees this failure when it hands over.
// A load that reports itself stays running (it may fall back); the others
// are marked failed. The model details of this load no longer say a card.
// Whatever the verdict, the page is sent a status that holds: the one kept
// in use says ready, and a load that leaves the word to another puts back
// that load's last status and details in place of its own.
Failure on_failure(AppState& state, LoadUi& ui, std::uint64_t generation, const ModelInfo& info,
                   const std::optional<std::string>& fallback) {
  Loads& loads = state.model_loads;
  Failure verdict;
  {
    std::lock_guard lock(loads.mu);
    const NewerLoads newer = newer_loads(loads, generation);
    auto in_use = state.engine_in_use.get();
    if (newer.engine || newer.pending) verdict = Failure::NewerLoad;
    else if (older_coming(loads, generation)) verdict = Failure::OlderLoad;
    else if (in_use) verdict = Failure::KeptInUse;
    else verdict = Failure::ThisLoad;
    if (verdict == Failure::KeptInUse) {
      ModelInfo kept = in_use->model_info;
      if (fallback) kept.fallback = fallback;
      state.backend.set(in_use->backend);
      state.model_info.set(kept);
      loads.loads[in_use->generation].info = kept;  // what that engine's load now shows
    } else {
      // Only this load's own details: a newer load may have written its own.
      state.model_info.with([&](ModelInfo& m) {
        if (m == info) m.gpu.reset();
      });
    }
    if (verdict != Failure::ThisLoad) {
      Loads::Load& load = loads.loads[generation];
      load.fate = Fate::Failed;
      load.fallback = fallback;
    }
    if (verdict == Failure::NewerLoad) speak_for(state, ui, speaker(loads, generation, /*older=*/false));
    if (verdict == Failure::OlderLoad) speak_for(state, ui, speaker(loads, generation, /*older=*/true), fallback);
  }
  loads.changed.notify_all();
  if (verdict == Failure::KeptInUse) ui.set_status(ModelStatus::Ready{});
  return verdict;
}

struct Obtained {
  std::shared_ptr<whisper::EngineContext> context;
  ModelInfo info;
};

ModelInfo info_for(const models::ModelEntry& entry) {
  ModelInfo info;
  info.name = entry.file == "ggml-large-v3-turbo.bin" ? "Whisper large-v3-turbo" : "Whisper large-v3-turbo, compact";
  info.size = model_size_text(entry.size);
  return info;
}

// The processor's model, when it is present and verified, in place of the
// graphics-card model that cannot be had: dictation goes on, and the page
// says why the card is not used. None when it is missing or does not load.
std::optional<Obtained> processor_model(AppState& state, LoadUi& ui, std::uint64_t generation,
                                        const ModelLoaderEdges& edges, const ModelInfo& failed,
                                        const std::string& fallback) {
  const models::ModelEntry& entry = *edges.compact;
  if (!edges.present(entry)) return std::nullopt;
  auto path = edges.download(entry, [](std::uint64_t, std::uint64_t) {});
  if (!path) return std::nullopt;
  log::info(kTarget, "the processor's speech model {} is used in place of the graphics-card model", entry.file);
  ModelInfo info = info_for(entry);
  ModelInfo failed_there = failed;
  failed_there.gpu.reset();
  {
    std::lock_guard lock(state.model_loads.mu);
    state.model_loads.loads[generation].info = info;
    state.model_info.with([&](ModelInfo& m) {
      if (m == failed_there) m = info;  // unless a newer load wrote its own
    });
  }
  ui.set_status(ModelStatus::Preparing{"Loading the speech model", std::nullopt});
  auto engine = whisper::create_engine(path.value(), /*cpu_only=*/true);
  if (!engine) {
    log::error(kTarget, "model load: {}", fmt::format("the speech model could not be loaded: {}", engine.error().text));
    if (engine.error().file_at_fault) edges.unverify(entry);
    return std::nullopt;
  }
  info.fallback = fallback;
  return Obtained{std::move(engine).value(), std::move(info)};
}

void attach_voice_detector(const AppState& state, std::uint64_t generation,
                           const std::weak_ptr<whisper::EngineContext>& engine, const ModelLoaderEdges& edges) {
  auto detector_file = edges.download(*edges.detector, [](std::uint64_t, std::uint64_t) {});
  // An engine replaced meanwhile needs no detector; the newer load brings
  // its own. A newer load that handed nothing over leaves this engine in use.
  if (engine.expired() || (superseded(state, generation) && !still_in_use(state, generation))) return;
  std::string failure;
  auto lib = whisper::engine_library();
  if (!detector_file) {
    failure = detector_file.error().text();
  } else if (!lib) {
    failure = lib.error();
  } else {
    auto detector = whisper::load_detector(**lib, detector_file.value());
    if (detector) {
      log::info("fenro_whisper", "voice detector loaded from {}", detector_file.value().string());
      if (auto context = engine.lock()) {
        context->attach_detector(detector.value());
        log::info(kTarget, "speech detector loaded");
      } else {
        (*lib)->vad_free(detector.value());
      }
    } else {
      failure = fmt::format("the speech model could not be loaded: {}", detector.error().text);
      // A damaged file under its marker would fail the same way at every
      // start: without the marker the next start hashes it and downloads
      // it again when it differs.
      if (detector.error().file_at_fault) edges.unverify(*edges.detector);
    }
  }
  if (!failure.empty()) log::warn(kTarget, "speech detector unavailable, using the energy rules: {}", failure);
}

}  // namespace

std::string model_size_text(std::uint64_t bytes) {
  if (bytes >= 1000000000ull) return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
  return fmt::format("{} MB", bytes / 1000000ull);
}

void DownloadProgress::report(std::uint64_t done, std::uint64_t total) {
  float fraction = total == 0 ? 0.0f : static_cast<float>(static_cast<double>(done) / static_cast<double>(total));
  float scaled = fraction * 100.0f;
  std::int32_t percent;
  if (!(scaled == scaled)) percent = 0;
  else if (scaled >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) percent = std::numeric_limits<std::int32_t>::max();
  else if (scaled <= static_cast<float>(std::numeric_limits<std::int32_t>::min())) percent = std::numeric_limits<std::int32_t>::min();
  else percent = static_cast<std::int32_t>(scaled);
  std::lock_guard lock(mu_);
  if (percent == last_percent_) return;
  last_percent_ = percent;
  ui_->set_status(ModelStatus::Preparing{what_, fraction});
}

std::shared_ptr<const ModelLoaderEdges> program_edges() {
  auto edges = std::make_shared<ModelLoaderEdges>();
  const char* test_models = std::getenv("FENRO_TEST_MODELS");
  if (!test_models || std::string_view(test_models) != "1") return edges;
  // The end-to-end tests run the program with small generated models, which
  // no catalogue size or digest fits: take the files in the folder as they are.
  log::warn(kTarget, "test mode: the model files in {} are used unchecked (FENRO_TEST_MODELS)",
            models::models_dir().string());
  edges->present = [](const models::ModelEntry& e) {
    std::error_code ec;
    return std::filesystem::is_regular_file(models::model_file_path(e), ec);
  };
  edges->download = [](const models::ModelEntry& e, models::Progress) -> Expected<std::filesystem::path, models::DownloadError> {
    std::filesystem::path path = models::model_file_path(e);
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec)) return path;
    return unexpected(models::DownloadError::failed("no model file " + path.string()));
  };
  return edges;
}

bool model_loads_end_within(std::chrono::milliseconds limit) {
  std::unique_lock lock(loads_mu);
  return loads_cv.wait_for(lock, limit, [] { return loads_running == 0; });
}

void start_model_loading(std::shared_ptr<AppState> state, std::shared_ptr<ControllerUi> ui,
                         std::shared_ptr<const ModelLoaderEdges> edges) {
  std::uint64_t generation;
  {
    // Counted and recorded at once: an older load that finds no newer one
    // in the record goes on as the current load.
    std::lock_guard lock(state->model_loads.mu);
    generation = state->load_generation.fetch_add(1) + 1;
    state->model_loads.loads[generation].fate = AppState::ModelLoads::Fate::Running;
  }
  state->backend.set(std::string());
  if (!edges) edges = program_edges();
  count_load(1);
  try {
    std::thread([state, ui, generation, edges]() mutable {
      set_current_thread_name("fenro-model");
      // Moved in, so that nothing of the load outlives its count.
      model_loader(std::move(state), std::move(ui), generation, std::move(edges));
      count_load(-1);
    }).detach();
  } catch (const std::system_error&) {
    set_fate(*state, generation, AppState::ModelLoads::Fate::Failed);
    count_load(-1);
    // A load that cannot start leaves the status as it is; the next start
    // of the program (or a change of the graphics-card setting) tries again.
  }
}

namespace {

// Steps from the chosen file to a loaded engine: download, load (on the
// processor when the card fails), and for a graphics-card model that cannot
// be had, the processor's model in its place. None when the load ends here
// (reported, or left to another load).
std::optional<Obtained> obtain_engine(AppState& state, const std::shared_ptr<LoadUi>& shared_ui,
                                      std::uint64_t generation,
                                      const ModelLoaderEdges& edges, const models::ModelEntry& entry,
                                      const ModelInfo& info, bool use_gpu, bool card_model) {
  LoadUi& ui = *shared_ui;
  const std::string what = fmt::format("Downloading the speech model ({})", info.size);
  const auto start = std::chrono::steady_clock::now();
  const bool present = edges.present(entry);
  if (!present) {
    log::info(kTarget, "downloading the speech model {} ({})", entry.file, info.size);
    ui.set_status(ModelStatus::Preparing{what, 0.0f});
  }
  auto progress = std::make_shared<DownloadProgress>(shared_ui, what);
  auto downloaded = edges.download(entry, [progress](std::uint64_t done, std::uint64_t total) {
    progress->report(done, total);
  });
  if (!downloaded) {
    const models::DownloadError& error = downloaded.error();
    std::string text = error.text();
    log::error(kTarget, "model: {}", text);
    std::optional<std::string> fallback;
    if (card_model)
      fallback = fmt::format("The graphics-card model could not be downloaded: {}; the processor model is in use",
                             error.kind == models::DownloadError::Kind::Failed ? error.reason : text);
    if (on_failure(state, ui, generation, info, fallback) != Failure::ThisLoad) return std::nullopt;
    if (card_model)
      if (auto instead = processor_model(state, ui, generation, edges, info, *fallback)) return instead;
    set_fate(state, generation, Fate::Failed);
    // Without a private folder no later start can do better: no promise of one.
    if (error.kind == models::DownloadError::Kind::NoFolder) ui.set_status(ModelStatus::Error{text});
    else ui.set_status(ModelStatus::Error{fmt::format("{}. Fenro will retry on the next start", text)});
    return std::nullopt;
  }
  if (!present) {
    double secs = seconds_since(start);
    log::info(kTarget, "speech model downloaded in {:.0f} s ({:.1f} MB/s)", secs,
              (static_cast<double>(entry.size) / 1e6) / std::max(secs, 0.001));
  }
  const std::filesystem::path path = downloaded.value();

  ui.set_status(ModelStatus::Preparing{"Loading the speech model", std::nullopt});
  auto engine = whisper::create_engine(path, /*cpu_only=*/!use_gpu);
  if (!engine && use_gpu) {
    log::warn(kTarget, "loading on the graphics card failed, trying the processor: {}",
              fmt::format("the speech model could not be loaded: {}", engine.error().text));
    engine = whisper::create_engine(path, /*cpu_only=*/true);
  }
  if (!engine) {
    const whisper::LoadError failure = engine.error();
    log::error(kTarget, "model load: {}", fmt::format("the speech model could not be loaded: {}", failure.text));
    // The file is damaged since it was checked (or never checked). Without
    // its marker the next start hashes it and downloads it again when it
    // differs, instead of failing the same way at every start. Otherwise
    // (the program's libraries, the memory, a device) the file is as good as
    // its marker says, and hashing it again would change nothing.
    if (failure.file_at_fault) edges.unverify(entry);
    std::optional<std::string> fallback;
    if (card_model)
      fallback = fmt::format("The graphics-card model could not be loaded: {}; the processor model is in use",
                             failure.text);
    if (on_failure(state, ui, generation, info, fallback) != Failure::ThisLoad) return std::nullopt;
    if (card_model)
      if (auto instead = processor_model(state, ui, generation, edges, info, *fallback)) return instead;
    set_fate(state, generation, Fate::Failed);
    if (!failure.file_at_fault) {
      ui.set_status(ModelStatus::Error{fmt::format("The speech model could not be loaded: {}", failure.text)});
      return std::nullopt;
    }
    ui.set_status(ModelStatus::Error{fmt::format(
        "The speech model could not be loaded: {}. The model file may be damaged: Fenro will check it on the next "
        "start and download it again if it is",
        failure.text)});
    return std::nullopt;
  }
  return Obtained{std::move(engine).value(), info};
}

}  // namespace

void model_loader(std::shared_ptr<AppState> state, std::shared_ptr<ControllerUi> shell_ui, std::uint64_t generation,
                  std::shared_ptr<const ModelLoaderEdges> edges) {
  LoadEnd load_end(*state, generation);
  auto ui = std::make_shared<LoadUi>(state, std::move(shell_ui), generation);
  const bool use_gpu = state->settings.get().use_gpu;

  // The engine's devices decide the model: the full one when a graphics
  // device can run it.
  const std::vector<whisper::Device> devices = edges->devices();
  std::optional<whisper::Device> chosen;
  if (use_gpu) chosen = whisper::choose_graphics_device(devices);
  const models::ModelEntry& entry = chosen ? *edges->full : *edges->compact;

  std::optional<GraphicsCard> card;
  for (const auto& d : devices)
    if (d.device_type == whisper::DeviceType::Gpu || d.device_type == whisper::DeviceType::IntegratedGpu) {
      card = GraphicsCard{d.description, d.device_type == whisper::DeviceType::IntegratedGpu};
      break;
    }
  state->graphics_card.set(card);
  ModelInfo info = info_for(entry);
  if (chosen && card) info.gpu = card->name;
  publish_info(*state, generation, info);

  // The graphics-card model: the full one, meant for the card.
  const bool card_model = chosen.has_value() && edges->full != edges->compact;
  auto obtained = obtain_engine(*state, ui, generation, *edges, entry, info, use_gpu, card_model);
  if (!obtained) return;
  std::shared_ptr<whisper::EngineContext> context = std::move(obtained->context);
  info = obtained->info;
  set_fate(*state, generation, Fate::Loaded);
  log::info(kTarget, "speech model loaded: {}", context->label());

  bool told_going_on = false;
  if (gives_way(*state, *ui, generation, told_going_on)) return;  // dropping the last handle releases the contexts

  std::shared_ptr<CallMeasure> measure = state->call_measure_for(context->label());
  // A Vulkan engine pays its start-up cost on the first call: pay it now.
  if (context->label().rfind("Vulkan", 0) == 0) {
    auto warm_start = std::chrono::steady_clock::now();
    std::vector<float> silence(16000, 0.0f);
    TranscribeResult warm = context->transcribe(silence, DecodeOptions{}, ProgressReceiver{}, {});
    // A whole window's call: the first dictation's deadlines and gathering
    // start from it. Start-up included, it errs on the slow side, which the
    // next calls fold away; a backend measured before keeps its measure.
    if (warm && !measure->seconds()) measure->add_finished(warm.computed_seconds());
    log::info(kTarget, "ready for dictation (warm-up {:.2f} s)", seconds_since(warm_start));
  } else {
    log::info(kTarget, "ready for dictation");
  }

  if (gives_way(*state, *ui, generation, told_going_on)) return;

  // The model details say where the model runs: a model meant for the
  // graphics card that the processor took over runs on no card.
  ModelInfo running = info;
  if (context->on_processor()) running.gpu.reset();
  std::shared_ptr<SpeechEngine> shared = context;
  {
    // Under the record's lock: a newer load that fails meanwhile either
    // sees this hand-over (and keeps this engine in use) or has left its
    // word for it here.
    std::unique_lock lock(state->model_loads.mu);
    const NewerLoads newer = newer_loads(state->model_loads, generation);
    if (newer.engine) {
      state->model_loads.loads[generation].fate = Fate::Dropped;
      speak_for(*state, *ui, speaker(state->model_loads, generation, /*older=*/false));
      lock.unlock();
      state->model_loads.changed.notify_all();
      log::info(kTarget, "model load replaced by a newer one");
      return;
    }
    if (!running.fallback) running.fallback = newer.fallback;
    state->model_loads.loads[generation].info = running;
    state->model_info.set(running);
    state->backend.set(context->label());
    // The engine is marked in use before it is handed over: a newer load
    // started as soon as it arrives (the graphics-card setting changed) and
    // failing at once must find it, or it would leave the published backend
    // empty for the engine that goes on dictating.
    state->controller.with([&](std::optional<ControllerHandle>& handle) {
      if (!handle) return;
      auto previous = state->engine_in_use.get();
      state->engine_in_use.set(AppState::EngineInUse{generation, context->label(), running});
      if (!handle->send(ControllerMsg(ControllerMsg::EngineReady{shared, measure})))
        state->engine_in_use.set(std::move(previous));
    });
    state->model_loads.loads[generation].fate = Fate::HandedOver;
  }
  state->model_loads.changed.notify_all();
  ui->set_status(ModelStatus::Ready{});

  // The voice detector comes after the hand-over: it is optional (without
  // it a dictation uses the energy rules), and its download, however slow,
  // must never keep a loaded engine from dictating. Once loaded it sits in
  // the engine's slot, where every later detector query finds it. Only a
  // weak hold on the engine meanwhile: a newer load may replace it.
  std::weak_ptr<whisper::EngineContext> handed_over = context;
  shared.reset();
  context.reset();
  attach_voice_detector(*state, generation, handed_over, *edges);
}

}  // namespace fenro
