#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/models/model_loader.h"
#include "app/tests/commands_test_support.h"
#include "app/tests/models_test_rig.h"
#include "app/window/shell_ui.h"
#include "app/tests/test_env.h"
#include "fenro-core/tests/log_capture.h"
#include "fenro-core/tests/wait_until.h"
#include "fenro-whisper/tools/model_writer.h"

namespace fenro {
namespace {

using namespace std::chrono_literals;

using testing::LogCapture;
std::vector<std::string> lines() { return LogCapture::lines(); }
bool logged(const std::string& line) { return LogCapture::has(line); }
// The voice detector comes after the hand-over: its lines may follow the
// "ready" status.
bool logged_within(const std::string& line, std::chrono::milliseconds limit = 30s) {
  for (auto end = std::chrono::steady_clock::now() + limit; !logged(line);) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}
bool logged_prefix_within(const std::string& prefix, std::chrono::milliseconds limit = 30s) {
  for (auto end = std::chrono::steady_clock::now() + limit;;) {
    for (const auto& l : lines())
      if (l.rfind(prefix, 0) == 0) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

class RecordingUi : public ControllerUi {
 public:
  void set_status(const ModelStatus& status) override {
    std::lock_guard lock(mu_);
    statuses_.push_back(status);
    cv_.notify_all();
  }
  void show_overlay(const OverlayState&) override {}
  void set_last_text(const std::string&) override {}
  void record_speed(double) override {}

  std::vector<ModelStatus> statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  // Waits until the last status is ready or an error.
  bool wait_settled(std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return !statuses_.empty() && !std::holds_alternative<ModelStatus::Preparing>(statuses_.back().value);
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ModelStatus> statuses_;
};

models::ModelEntry entry(const std::string& file, std::uint64_t size) {
  models::ModelEntry e;
  e.file = file;
  e.size = size;
  return e;
}

class ModelLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    whisper::tools::WriteOptions o;
    ASSERT_TRUE(whisper::tools::write_speech_model(dir / "speech.bin", whisper::tools::SpeechModelShape::tiny(), o, &why))
        << why;
    ASSERT_TRUE(whisper::tools::write_detector_model(dir / "detector.bin", o, &why)) << why;
    edges->full = &full;
    edges->compact = &compact;
    edges->detector = &detector;
    edges->present = [](const models::ModelEntry&) { return true; };
    edges->download = [this](const models::ModelEntry& e, models::Progress) -> fenro::Expected<std::filesystem::path, models::DownloadError> {
      return std::filesystem::path(dir / (e.file == "ggml-silero-v5.1.2.bin" ? "detector.bin" : "speech.bin"));
    };
    fresh_state(false);
  }
  // A new shared state with the given graphics-card setting, whose
  // controller messages this fixture receives, and a new recording UI.
  void fresh_state(bool use_gpu) {
    Settings s;
    s.use_gpu = use_gpu;
    state = std::make_shared<AppState>(s, Speed{});
    auto [tx, rx] = make_channel<ControllerMsg>();
    state->controller.set(ControllerHandle(tx));
    controller = std::move(rx);
    ui = std::make_shared<RecordingUi>();
  }
  // The loads' threads hold the engine library; the process must not exit
  // under them.
  void TearDown() override { EXPECT_TRUE(model_loads_end_within(120s)) << "a model load never ended"; }
  int engines_received(std::chrono::milliseconds wait = 0ms) {
    int n = 0;
    std::optional<ControllerMsg> msg;
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (controller.recv_until(deadline, msg) == RecvStatus::Value)
      if (std::holds_alternative<ControllerMsg::EngineReady>(msg->value)) ++n;
    return n;
  }

  LogCapture capture;
  testing::TempDir dir;
  models::ModelEntry full = entry("ggml-large-v3-turbo.bin", 1624555275);
  models::ModelEntry compact = entry("ggml-large-v3-turbo-q5_0.bin", 574041195);
  models::ModelEntry detector = entry("ggml-silero-v5.1.2.bin", 885098);
  std::shared_ptr<ModelLoaderEdges> edges = std::make_shared<ModelLoaderEdges>();
  std::shared_ptr<AppState> state;
  Receiver<ControllerMsg> controller;
  std::shared_ptr<RecordingUi> ui = std::make_shared<RecordingUi>();
};

TEST(ModelSize, TextTable) {
  EXPECT_EQ(model_size_text(1624555275), "1.6 GB");
  EXPECT_EQ(model_size_text(1000000000), "1.0 GB");
  EXPECT_EQ(model_size_text(999999999), "999 MB");
  EXPECT_EQ(model_size_text(574041195), "574 MB");
  EXPECT_EQ(model_size_text(885098), "0 MB");
}

TEST(ModelDownloadProgress, ReportsOnlyWholePercentChanges) {
  auto ui = std::make_shared<RecordingUi>();
  DownloadProgress progress(ui, "Downloading the speech model (1.6 GB)");
  for (std::uint64_t done : {0ull, 5000ull, 10000ull, 19999ull, 1000000ull}) progress.report(done, 1000000);
  progress.report(5, 0);  // an unknown total counts as 0 %
  auto s = ui->statuses();
  ASSERT_EQ(s.size(), 4u);
  auto progress_of = [](const ModelStatus& st) { return std::get<ModelStatus::Preparing>(st.value).progress; };
  EXPECT_EQ(progress_of(s[0]), 0.0f);
  EXPECT_EQ(progress_of(s[1]), 0.01f);
  EXPECT_EQ(progress_of(s[2]), 1.0f);
  EXPECT_EQ(progress_of(s[3]), 0.0f);
  EXPECT_EQ(std::get<ModelStatus::Preparing>(s[0].value).what, "Downloading the speech model (1.6 GB)");
}

TEST_F(ModelLoader, APresentModelLoadsOnTheProcessorAndReachesTheController) {
  start_model_loading(state, ui, edges);
  ASSERT_TRUE(ui->wait_settled());
  auto s = ui->statuses();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], ModelStatus(ModelStatus::Preparing{"Loading the speech model", std::nullopt}));
  EXPECT_EQ(s[1], ModelStatus(ModelStatus::Ready{})) << model_status_to_json(s[1]);
  EXPECT_EQ(engines_received(2s), 1);
  EXPECT_EQ(state->model_info.get(), (ModelInfo{"Whisper large-v3-turbo, compact", "574 MB", std::nullopt}));
  EXPECT_EQ(state->backend.get().rfind("CPU", 0), 0u) << state->backend.get();
  EXPECT_TRUE(logged("INFO fenro: speech model loaded: " + state->backend.get()));
  EXPECT_TRUE(logged("INFO fenro: ready for dictation"));
  EXPECT_TRUE(logged_within("INFO fenro: speech detector loaded"));
  EXPECT_TRUE(logged("INFO fenro_whisper: voice detector loaded from " + (dir / "detector.bin")));
  for (const auto& l : lines()) EXPECT_EQ(l.find("downloading"), std::string::npos) << l;
}

// The engine reaches the controller with its backend's call measure, which
// outlives the load: a reload on the same backend goes on from what its
// calls measured before. The processor runs no call while loading, so its
// measure starts empty.
TEST_F(ModelLoader, TheEngineComesWithItsBackendsCallMeasure) {
  auto measure_sent = [this]() -> std::shared_ptr<CallMeasure> {
    std::optional<ControllerMsg> msg;
    while (controller.recv_until(std::chrono::steady_clock::now() + 10s, msg) == RecvStatus::Value)
      if (auto* ready = std::get_if<ControllerMsg::EngineReady>(&msg->value)) return ready->call_measure;
    return nullptr;
  };
  start_model_loading(state, ui, edges);
  auto first = measure_sent();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->seconds(), std::nullopt);
  EXPECT_EQ(state->call_measure_for(state->backend.get()), first);
  first->add_finished(7.0);  // a dictation's call
  start_model_loading(state, ui, edges);
  auto second = measure_sent();
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->seconds(), std::optional<double>(7.0));
}

TEST_F(ModelLoader, DownloadStatusesAndAFailedDownload) {
  edges->present = [](const models::ModelEntry&) { return false; };
  edges->download = [](const models::ModelEntry&, models::Progress progress) -> fenro::Expected<std::filesystem::path, models::DownloadError> {
    progress(0, 1000000);
    progress(5000, 1000000);
    progress(10000, 1000000);
    return fenro::unexpected(models::DownloadError::failed("the connection ended at 10000 of 1000000 bytes"));
  };
  start_model_loading(state, ui, edges);
  ASSERT_TRUE(ui->wait_settled());
  const std::string what = "Downloading the speech model (574 MB)";
  auto s = ui->statuses();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0], ModelStatus(ModelStatus::Preparing{what, 0.0f}));
  EXPECT_EQ(s[1], ModelStatus(ModelStatus::Preparing{what, 0.0f}));
  EXPECT_EQ(s[2], ModelStatus(ModelStatus::Preparing{what, 0.01f}));
  auto text = models::DownloadError::failed("the connection ended at 10000 of 1000000 bytes").text();
  EXPECT_EQ(s[3], ModelStatus(ModelStatus::Error{text + ". Fenro will retry on the next start"}));
  EXPECT_TRUE(logged("INFO fenro: downloading the speech model ggml-large-v3-turbo-q5_0.bin (574 MB)"));
  EXPECT_TRUE(logged("ERROR fenro: model: " + text));
  EXPECT_EQ(engines_received(), 0);
}

TEST_F(ModelLoader, NoPrivateFolderPromisesNoRetry) {
  edges->present = [](const models::ModelEntry&) { return false; };
  edges->download = [](const models::ModelEntry&, models::Progress) -> fenro::Expected<std::filesystem::path, models::DownloadError> {
    return fenro::unexpected(models::DownloadError::no_folder());
  };
  start_model_loading(state, ui, edges);
  ASSERT_TRUE(ui->wait_settled());
  const std::string text =
      "no private folder could be made in the temporary folder, so the speech model cannot be stored";
  auto s = ui->statuses();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back(), ModelStatus(ModelStatus::Error{text}));
  EXPECT_TRUE(logged("ERROR fenro: model: " + text));
}

TEST_F(ModelLoader, AFileThatIsNoModelIsReportedOnce) {
  testing::write_file(dir / "speech.bin", "not a model at all");
  state->settings.with([](Settings& s) { s.use_gpu = true; });
  start_model_loading(state, ui, edges);
  ASSERT_TRUE(ui->wait_settled());
  auto s = ui->statuses();
  ASSERT_TRUE(std::holds_alternative<ModelStatus::Error>(s.back().value));
  EXPECT_EQ(std::get<ModelStatus::Error>(s.back().value).message.rfind("The speech model could not be loaded: ", 0), 0u);
  EXPECT_EQ(engines_received(), 0);
  int warns = 0;
  for (const auto& l : lines()) warns += l.rfind("WARN fenro: loading on the graphics card failed, trying the processor: ", 0) == 0;
  EXPECT_EQ(warns, 1) << "use_gpu set: one retry on the processor";
}

TEST_F(ModelLoader, ABadDetectorFileLeavesTheEngineWithoutIt) {
  testing::write_file(dir / "detector.bin", "XXXXdefinitely not ggml");
  start_model_loading(state, ui, edges);
  ASSERT_TRUE(ui->wait_settled());
  EXPECT_EQ(ui->statuses().back(), ModelStatus(ModelStatus::Ready{}));
  EXPECT_EQ(engines_received(2s), 1);
  EXPECT_TRUE(logged_prefix_within("WARN fenro: speech detector unavailable, using the energy rules: "));
}

// A detector file under its marker, damaged in its first tensor record so
// that an unchecked engine writes past its array of four dimensions: the
// load refuses it, logs the warning, drops its marker (so that the next
// start hashes it and downloads it again) and dictation goes on with the
// energy rules. An unchecked engine crashes here, so the load runs in a
// child process, which must end normally.
TEST_F(ModelLoader, ADamagedDetectorUnderItsMarkerLosesItAndDictationGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string bytes = testing::read_file(dir / "detector.bin");
  const std::size_t first_record = 4 + 4 + 10 + 4 * (3 + 19);
  const std::int32_t dims = 100;
  std::memcpy(bytes.data() + first_record, &dims, sizeof dims);
  auto load = [&] {
    testing::ScopedEnv env;
    env.set("XDG_DATA_HOME", dir / "data");
    detector.size = bytes.size();
    detector.sha256 = std::string(64, 'd');
    testing::write_file(models::model_file_path(detector).string(), bytes);
    testing::write_file(models::verified_marker_path(detector).string(), detector.sha256);
    std::string failures;
    if (!models::model_path(detector)) failures += "the file is not marked to begin with\n";
    edges->download = [this](const models::ModelEntry& e,
                             models::Progress) -> fenro::Expected<std::filesystem::path, models::DownloadError> {
      if (e.file == detector.file) return models::model_file_path(e);
      return std::filesystem::path(dir / "speech.bin");
    };
    model_loader(state, ui, state->load_generation.fetch_add(1) + 1, edges);
    const std::string warning = "WARN fenro: speech detector unavailable, using the energy rules: the speech model "
                                "could not be loaded: " + models::model_file_path(detector).string() +
                                " is damaged: its header gives a tensor of 100 dimensions";
    if (!logged(warning)) failures += "no warning: " + warning + "\n";
    if (std::filesystem::exists(models::verified_marker_path(detector))) failures += "the marker stayed\n";
    if (ui->statuses().back() != ModelStatus(ModelStatus::Ready{})) failures += "the status is not ready\n";
    if (engines_received() != 1) failures += "no engine reached the controller\n";
    std::fputs(failures.c_str(), stderr);
    std::_Exit(failures.empty() ? 0 : 1);
  };
  EXPECT_EXIT(load(), ::testing::ExitedWithCode(0), "");
}

// Set by the case that runs a copy of this program from a staged tree
// without the processor's backend libraries.
constexpr const char* kWithoutProcessorMark = "FENRO_LOADER_TEST_WITHOUT_CPU_BACKEND";

// Runs inside that copy (started by the case below): the file is not to
// blame, so its marker stays and the status says what is wrong, nothing
// about a damaged file.
TEST_F(ModelLoader, DISABLED_WithoutTheProcessorBackendInsideTheCopy) {
  ASSERT_TRUE(std::getenv(kWithoutProcessorMark));
  testing::ScopedEnv env;
  env.set("XDG_DATA_HOME", dir / "data");
  const std::string bytes = testing::read_file(dir / "speech.bin");
  compact.size = bytes.size();
  compact.sha256 = std::string(64, 'c');
  testing::write_file(models::model_file_path(compact).string(), bytes);
  testing::write_file(models::verified_marker_path(compact).string(), compact.sha256);
  ASSERT_TRUE(models::model_path(compact));
  edges->present = ModelLoaderEdges{}.present;
  edges->download = [](const models::ModelEntry& e,
                       models::Progress) -> fenro::Expected<std::filesystem::path, models::DownloadError> {
    return models::model_file_path(e);
  };
  model_loader(state, ui, state->load_generation.fetch_add(1) + 1, edges);
  EXPECT_EQ(ui->statuses().back(),
            ModelStatus(ModelStatus::Error{"The speech model could not be loaded: the speech engine's libraries "
                                           "(ggml-cpu) are missing next to the program; reinstall the app"}));
  EXPECT_TRUE(models::model_path(compact)) << "the marker of a sound file was dropped";
  EXPECT_EQ(engines_received(), 0);
}

TEST_F(ModelLoader, WithoutTheProcessorBackendTheFileKeepsItsMarker) {
  if (std::getenv(kWithoutProcessorMark)) GTEST_SKIP() << "runs in the program's own staged tree only";
  auto backends = whisper::backend_dir();
  ASSERT_TRUE(backends);
  // A copy of the staged tree (bin/, lib/, lib/Fenro/) without the
  // processor's backends.
  const std::filesystem::path stage = backends->parent_path().parent_path();
  const std::filesystem::path copy = std::filesystem::path(dir / "stage");
  std::filesystem::create_directories(copy / "bin");
  std::filesystem::copy(stage / "lib", copy / "lib",
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  int removed = 0;
  for (const auto& f : std::filesystem::directory_iterator(copy / "lib" / "Fenro"))
    if (f.path().filename().string().rfind("libggml-cpu", 0) == 0) removed += std::filesystem::remove(f.path());
  ASSERT_GT(removed, 0) << "no processor backend in " << (stage / "lib" / "Fenro");
  const std::filesystem::path self = whisper::executable_path();
  std::filesystem::copy_file(self, copy / "bin" / self.filename());
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(kWithoutProcessorMark, "1", 1);
    const std::string bin = (copy / "bin" / self.filename()).string();
    ::execl(bin.c_str(), bin.c_str(), "--gtest_also_run_disabled_tests",
            "--gtest_filter=ModelLoader.DISABLED_WithoutTheProcessorBackendInsideTheCopy", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the case inside the copy failed (its output is above)";
}

// The voice detector's host holds its answer back (as one trickling a byte
// now and then, or never answering, would): the loaded engine reaches the
// controller all the same, dictation can start on the energy rules, and the
// detector, once its file arrives, is attached to that very engine and
// answers its queries.
TEST_F(ModelLoader, TheDetectorsDownloadNeverHoldsTheEngineBack) {
  auto& server = models_test::Server::get();
  models_test::ScratchDir scratch;
  const auto models_folder = scratch.path / "models";
  const std::string gate = (scratch.path / "let-it-through").string();
  detector = models_test::test_entry("ggml-silero-v5.1.2.bin", models_test::read_file(dir / "detector.bin"), false,
                                     scratch.path);
  server.script({{"mode", "status"}, {"code", 404}},
                {{"mode", "serve"}, {"hold_until", gate}, {"hold_after", 1000}});
  auto config = server.config(models_folder);
  config.read_timeout = 60s;  // the program's: a host that sends a byte now and then is never given up on
  auto base = edges->download;
  edges->download = [base, config](const models::ModelEntry& e, models::Progress p)
      -> fenro::Expected<std::filesystem::path, models::DownloadError> {
    if (e.file != "ggml-silero-v5.1.2.bin") return base(e, std::move(p));
    return models::download_model(e, std::make_shared<std::atomic<bool>>(false), p, config);
  };
  start_model_loading(state, ui, edges);

  std::shared_ptr<SpeechEngine> engine;
  std::optional<ControllerMsg> msg;
  while (!engine && controller.recv_until(std::chrono::steady_clock::now() + 15s, msg) == RecvStatus::Value)
    if (auto* ready = std::get_if<ControllerMsg::EngineReady>(&msg->value)) engine = ready->engine;
  const bool ready_before_detector = engine != nullptr;
  const bool status_ready = ui->wait_settled(1s) && ui->statuses().back() == ModelStatus(ModelStatus::Ready{});
  const bool detector_before_gate = logged("INFO fenro: speech detector loaded");
  testing::write_file(gate, "");  // the host sends the rest now
  EXPECT_TRUE(ready_before_detector) << "the engine waited for the detector's download";
  EXPECT_TRUE(status_ready);
  EXPECT_FALSE(detector_before_gate);

  ASSERT_TRUE(logged_within("INFO fenro: speech detector loaded"));
  if (!engine) return;
  auto* context = dynamic_cast<whisper::EngineContext*>(engine.get());
  ASSERT_NE(context, nullptr);
  EXPECT_TRUE(context->has_detector());
  std::vector<float> half_second(8000, 0.0f);
  EXPECT_TRUE(engine->speech_probabilities(half_second).has_value()) << "the engine asks the detector now";
  EXPECT_TRUE(std::filesystem::exists(models_folder / "ggml-silero-v5.1.2.bin"));
}

// The first load hands its engine over and waits for its detector's
// download; a second load (the graphics-card setting changed) fails its
// download and hands nothing over. The first engine stays in use: it gets
// its detector when the file arrives, and the published backend, model
// details and status stay those of that engine.
TEST_F(ModelLoader, AFailedReloadLeavesTheEngineInUseWithItsDetectorAndBackend) {
  auto release_detector = std::make_shared<std::promise<void>>();
  auto detector_gate = release_detector->get_future().share();
  auto speech_calls = std::make_shared<std::atomic<int>>(0);
  auto base = edges->download;
  edges->download = [=](const models::ModelEntry& e,
                        models::Progress p) -> fenro::Expected<std::filesystem::path, models::DownloadError> {
    if (e.file == "ggml-silero-v5.1.2.bin") detector_gate.wait();
    else if (speech_calls->fetch_add(1) > 0) return fenro::unexpected(models::DownloadError::failed("host unreachable"));
    return base(e, std::move(p));
  };
  start_model_loading(state, ui, edges);
  std::shared_ptr<SpeechEngine> engine;
  std::optional<ControllerMsg> msg;
  while (!engine && controller.recv_until(std::chrono::steady_clock::now() + 30s, msg) == RecvStatus::Value)
    if (auto* ready = std::get_if<ControllerMsg::EngineReady>(&msg->value)) engine = ready->engine;
  ASSERT_TRUE(engine);
  const std::string backend = state->backend.get();
  const ModelInfo info = state->model_info.get();
  ASSERT_EQ(backend.rfind("CPU", 0), 0u) << backend;

  start_model_loading(state, ui, edges);
  const std::string failure = models::DownloadError::failed("host unreachable").text();
  EXPECT_TRUE(logged_within("ERROR fenro: model: " + failure));
  release_detector->set_value();
  ASSERT_TRUE(model_loads_end_within(60s));

  auto* context = dynamic_cast<whisper::EngineContext*>(engine.get());
  ASSERT_NE(context, nullptr);
  EXPECT_TRUE(context->has_detector()) << "the engine in use was left without its detector";
  EXPECT_TRUE(logged("INFO fenro: speech detector loaded"));
  EXPECT_EQ(state->backend.get(), backend);
  EXPECT_EQ(state->model_info.get(), info);
  EXPECT_EQ(ui->statuses().back(), ModelStatus(ModelStatus::Ready{})) << model_status_to_json(ui->statuses().back());
  EXPECT_EQ(engines_received(), 0);
}

// A graphics device for the loads that should choose the full model; none
// of these cases loads anything on it.
std::vector<whisper::Device> a_graphics_card() {
  whisper::Device d;
  d.backend = "Vulkan";
  d.name = "Vulkan0";
  d.description = "Test Card";
  d.device_type = whisper::DeviceType::Gpu;
  d.memory_total = d.memory_free = 8ull << 30;
  return {d};
}

// A reload for the graphics card starts while the first load (the
// processor's model) is still loading, and the reload's download fails:
// before the first load reaches its test, or while it waits there with its
// engine. Either way the first load's engine is handed over and stays in
// use, its details published with the reason the card's model is missing,
// and the status ends ready.
TEST_F(ModelLoader, AReloadThatFailsKeepsTheEngineTheFirstLoadBrings) {
  const std::string fallback =
      "The graphics-card model could not be downloaded: host unreachable; the processor model is in use";
  for (const bool first_loaded_before_failure : {false, true}) {
    SCOPED_TRACE(first_loaded_before_failure ? "the reload fails after the first load has its engine"
                                             : "the reload fails while the first load downloads");
    fresh_state(false);
    LogCapture::clear();
    edges->devices = a_graphics_card;
    auto release_first = std::make_shared<std::promise<void>>();
    auto release_reload = std::make_shared<std::promise<void>>();
    auto first_gate = release_first->get_future().share();
    auto reload_gate = release_reload->get_future().share();
    auto first_waiting = std::make_shared<std::atomic<bool>>(false);
    auto reload_waiting = std::make_shared<std::atomic<bool>>(false);
    const std::filesystem::path folder = dir.path();
    edges->download = [=](const models::ModelEntry& e,
                          models::Progress) -> fenro::Expected<std::filesystem::path, models::DownloadError> {
      if (e.file == "ggml-large-v3-turbo.bin") {
        reload_waiting->store(true);
        reload_gate.wait();
        return fenro::unexpected(models::DownloadError::failed("host unreachable"));
      }
      if (e.file == "ggml-large-v3-turbo-q5_0.bin" && !first_waiting->exchange(true)) first_gate.wait();
      return folder / (e.file == "ggml-silero-v5.1.2.bin" ? "detector.bin" : "speech.bin");
    };
    auto wait_for = [](const std::shared_ptr<std::atomic<bool>>& flag) {
      return testing::wait_until([&] { return flag->load(); }, 30s);
    };
    start_model_loading(state, ui, edges);
    ASSERT_TRUE(wait_for(first_waiting));
    state->settings.with([](Settings& st) { st.use_gpu = true; });
    start_model_loading(state, ui, edges);
    ASSERT_TRUE(wait_for(reload_waiting));
    if (first_loaded_before_failure) {
      release_first->set_value();
      ASSERT_TRUE(logged_prefix_within("INFO fenro: speech model loaded: CPU"));
      release_reload->set_value();
    } else {
      release_reload->set_value();
      ASSERT_TRUE(logged_within("ERROR fenro: model: the model could not be downloaded: host unreachable"));
      release_first->set_value();
    }
    ASSERT_TRUE(model_loads_end_within(60s));
    EXPECT_EQ(engines_received(), 1) << "the first load's engine never reached the controller";
    EXPECT_EQ(ui->statuses().back(), ModelStatus(ModelStatus::Ready{})) << model_status_to_json(ui->statuses().back());
    EXPECT_EQ(state->backend.get().rfind("CPU", 0), 0u) << state->backend.get();
    ModelInfo want{"Whisper large-v3-turbo, compact", "574 MB", std::nullopt, fallback};
    EXPECT_EQ(state->model_info.get(), want) << model_info_to_json(state->model_info.get());
    EXPECT_FALSE(logged("INFO fenro: model load replaced by a newer one"));
  }
}

// The card on and listed, and the full model that cannot be had. With the
// processor's model present and verified, that model runs on the processor
// at every start (the setting stays on, so a later start tries the card's
// model again) and the details say why, never naming the card; without it,
// the error stands and the details name no card either.
TEST_F(ModelLoader, AGraphicsCardModelThatCannotBeHadLeavesTheProcessorModelDictating) {
  testing::write_file(dir / "bad.bin", "not a model at all");
  struct Case {
    std::string name;
    bool full_downloads;  // else its download fails
    bool compact_present;
    std::string fallback_prefix;  // empty: an error status
  };
  const std::vector<Case> cases = {
      {"the download fails", false, true,
       "The graphics-card model could not be downloaded: host unreachable; the processor model is in use"},
      {"the file does not load", true, true, "The graphics-card model could not be loaded: "},
      {"the download fails, no processor model", false, false, ""},
      {"the file does not load, no processor model", true, false, ""},
  };
  for (const auto& c : cases) {
    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE(c.name + ", start " + std::to_string(start));
      fresh_state(true);
      edges->devices = a_graphics_card;
      edges->unverify = [](const models::ModelEntry&) {};
      const std::filesystem::path folder = dir.path();
      edges->present = [c](const models::ModelEntry& e) {
        if (e.file == "ggml-large-v3-turbo.bin") return c.full_downloads;
        if (e.file == "ggml-large-v3-turbo-q5_0.bin") return c.compact_present;
        return true;
      };
      edges->download = [c, folder](const models::ModelEntry& e,
                                    models::Progress) -> fenro::Expected<std::filesystem::path, models::DownloadError> {
        if (e.file == "ggml-large-v3-turbo.bin") {
          if (!c.full_downloads) return fenro::unexpected(models::DownloadError::failed("host unreachable"));
          return folder / "bad.bin";
        }
        if (e.file == "ggml-large-v3-turbo-q5_0.bin" && !c.compact_present)
          return fenro::unexpected(models::DownloadError::failed("the processor model is not here"));
        return folder / (e.file == "ggml-silero-v5.1.2.bin" ? "detector.bin" : "speech.bin");
      };
      start_model_loading(state, ui, edges);
      ASSERT_TRUE(model_loads_end_within(60s));
      const ModelStatus last = ui->statuses().back();
      const ModelInfo info = state->model_info.get();
      EXPECT_EQ(info.gpu, std::nullopt) << "the details name the card: " << model_info_to_json(info);
      EXPECT_TRUE(state->settings.get().use_gpu);
      if (c.fallback_prefix.empty()) {
        EXPECT_TRUE(std::holds_alternative<ModelStatus::Error>(last.value)) << model_status_to_json(last);
        EXPECT_EQ(engines_received(), 0);
        EXPECT_EQ(info.fallback, std::nullopt);
        continue;
      }
      EXPECT_EQ(last, ModelStatus(ModelStatus::Ready{})) << model_status_to_json(last);
      EXPECT_EQ(engines_received(), 1);
      EXPECT_EQ(state->backend.get().rfind("CPU", 0), 0u) << state->backend.get();
      EXPECT_EQ(info.name, "Whisper large-v3-turbo, compact");
      EXPECT_EQ(info.size, "574 MB");
      ASSERT_TRUE(info.fallback) << model_info_to_json(info);
      EXPECT_EQ(info.fallback->rfind(c.fallback_prefix, 0), 0u) << *info.fallback;
      EXPECT_TRUE(info.fallback->ends_with("; the processor model is in use")) << *info.fallback;
    }
  }
}

// The processor's model in use, the card switched on, and the card's model
// cannot be downloaded: that engine stays in use, and its details say why,
// in place of a card that was never tried.
TEST_F(ModelLoader, SwitchingTheCardOnKeepsTheProcessorModelAndSaysWhy) {
  edges->devices = a_graphics_card;
  auto base = edges->download;
  edges->download = [base](const models::ModelEntry& e,
                           models::Progress p) -> fenro::Expected<std::filesystem::path, models::DownloadError> {
    if (e.file == "ggml-large-v3-turbo.bin") return fenro::unexpected(models::DownloadError::disk("no space left on device"));
    return base(e, std::move(p));
  };
  start_model_loading(state, ui, edges);
  ASSERT_TRUE(model_loads_end_within(60s));
  ASSERT_EQ(engines_received(), 1);
  const std::string backend = state->backend.get();
  state->settings.with([](Settings& s) { s.use_gpu = true; });
  start_model_loading(state, ui, edges);
  ASSERT_TRUE(model_loads_end_within(60s));
  EXPECT_EQ(engines_received(), 0);
  EXPECT_EQ(ui->statuses().back(), ModelStatus(ModelStatus::Ready{}));
  EXPECT_EQ(state->backend.get(), backend);
  EXPECT_EQ(state->model_info.get(),
            (ModelInfo{"Whisper large-v3-turbo, compact", "574 MB", std::nullopt,
                       "The graphics-card model could not be downloaded: not enough disk space or the models folder "
                       "is not writable: no space left on device; the processor model is in use"}));
}

TEST_F(ModelLoader, ANewerLoadSupersedesAnOlderOne) {
  // The first load waits in its download until the second has finished.
  auto release_first = std::make_shared<std::promise<void>>();
  auto first_gate = release_first->get_future().share();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto base = edges->download;
  edges->download = [=](const models::ModelEntry& e, models::Progress p) {
    if (e.file != "ggml-silero-v5.1.2.bin" && calls->fetch_add(1) == 0) first_gate.wait();
    return base(e, std::move(p));
  };
  start_model_loading(state, ui, edges);
  while (calls->load() == 0) std::this_thread::sleep_for(5ms);
  start_model_loading(state, ui, edges);
  ASSERT_TRUE(ui->wait_settled());
  EXPECT_EQ(engines_received(1s), 1);
  release_first->set_value();
  for (int i = 0; i < 3000 && !logged("INFO fenro: model load replaced by a newer one"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logged("INFO fenro: model load replaced by a newer one"));
  EXPECT_EQ(engines_received(200ms), 0) << "only the newer load reaches the controller";
  EXPECT_EQ(state->load_generation.load(), 2u);
}

// A model file that passed its check once (its marker holds the digest) and
// was damaged on disk since. Each damage must end in the load's error status
// (saying the file is damaged), the marker gone (so that the next start
// hashes the file and downloads it again), and no abort. The engine aborts
// the whole process on some of these files, so the loads run in a child
// process, which must end normally.
TEST_F(ModelLoader, ADamagedModelUnderItsMarkerFailsCleanlyAndLosesTheMarker) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string good = testing::read_file(dir / "speech.bin");
  std::string wrong_shape;
  {
    std::string why;
    whisper::tools::WriteOptions o;
    o.wrong_shape = true;
    ASSERT_TRUE(whisper::tools::write_speech_model(dir / "shape.bin", whisper::tools::SpeechModelShape::tiny(), o, &why))
        << why;
    wrong_shape = testing::read_file(dir / "shape.bin");
  }
  // Offsets in the file: 11 header values after the magic, the mel filters
  // (128 bands of 201 bins), the vocabulary, then the tensors, the first of
  // them the encoder's positional embedding (two dimensions).
  const std::size_t vocab_at = 4 + 11 * 4 + 8 + 128 * 201 * 4;
  const std::size_t name_at = good.find("encoder.positional_embedding");
  ASSERT_NE(name_at, std::string::npos);
  const std::size_t tensor_at = name_at - 20;
  auto with = [&](std::size_t at, std::int32_t v) {
    std::string b = good;
    std::memcpy(b.data() + at, &v, sizeof v);
    return b;
  };
  std::string noise = good;
  std::uint32_t x = 12345;
  for (std::size_t i = 4; i < 4096; ++i) {
    x = x * 1103515245u + 12345u;
    noise[i] = static_cast<char>(x >> 24);
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a weight type the engine does not know", with(44, 77)},
      {"a negative weight type", with(44, -3)},
      {"random bytes after the magic", noise},
      {"a negative vocabulary", with(4, -5)},
      {"an audio state of zero", with(12, 0)},
      {"no attention heads", with(16, 0)},
      {"a text state unlike the audio state", with(28, 96)},
      {"a billion audio layers", with(20, 1000000000)},
      {"negative mel bands", with(40, -128)},
      {"mel filters larger than the file", with(52, 1 << 30)},
      {"a vocabulary longer than the file", with(vocab_at, 0x7fffffff)},
      {"a token longer than the file", with(vocab_at + 4, -16)},
      {"a tensor of seven dimensions", with(tensor_at, 7)},
      {"a tensor name of negative length", with(tensor_at + 4, -1)},
      {"a tensor of an unknown type", with(tensor_at + 8, 99)},
      {"a tensor of a type the engine removed", with(tensor_at + 8, 4)},
      {"a negative tensor dimension", with(tensor_at + 12, -64)},
      {"a file cut inside a tensor's data", good.substr(0, good.size() - 1000)},
      {"a tensor of the wrong shape (the engine refuses it)", wrong_shape},
  };

  auto load_each = [&] {
    testing::ScopedEnv env;
    env.set("XDG_DATA_HOME", dir / "data");
    std::filesystem::create_directories(models::models_dir());
    edges->present = ModelLoaderEdges{}.present;
    edges->download = [](const models::ModelEntry& e,
                         models::Progress) -> fenro::Expected<std::filesystem::path, models::DownloadError> {
      return models::model_file_path(e);
    };
    std::string failures;
    for (const auto& [name, bytes] : cases) {
      compact.size = bytes.size();
      compact.sha256 = std::string(64, 'c');
      testing::write_file(models::model_file_path(compact).string(), bytes);
      testing::write_file(models::verified_marker_path(compact).string(), compact.sha256);
      if (!models::model_path(compact)) failures += name + ": the file is not marked to begin with\n";
      // Names the case that an abort ends (the child's output is shown then).
      std::fprintf(stderr, "loading %s\n", name.c_str());
      std::fflush(stderr);
      const std::size_t before = ui->statuses().size();
      model_loader(state, ui, state->load_generation.fetch_add(1) + 1, edges);
      auto s = ui->statuses();
      const auto* error = s.size() > before ? std::get_if<ModelStatus::Error>(&s.back().value) : nullptr;
      if (!error) {
        failures += name + ": the load did not end in an error\n";
      } else if (error->message.rfind("The speech model could not be loaded: ", 0) != 0 ||
                 error->message.find("The model file may be damaged") == std::string::npos) {
        failures += name + ": " + error->message + "\n";
      }
      if (std::filesystem::exists(models::verified_marker_path(compact)))
        failures += name + ": the marker stayed\n";
    }
    std::fputs(failures.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(failures.empty() ? 0 : 1);
  };
  EXPECT_EXIT(load_each(), ::testing::ExitedWithCode(0), "");
}

// The loader as the settings page follows it: statuses through the real
// ShellUi into the "state" events, the speech models fetched by the real
// download from the loopback server, a graphics device listed, and the
// card's model that cannot be had. Whenever a load ends, the last state the
// page has says what the loads are doing then: no download that stopped,
// no card for a model the processor gets.
class LoaderPage : public testing::UiFixture {
 protected:
  void SetUp() override {
    testing::UiFixture::SetUp();
    std::string why;
    ASSERT_TRUE(whisper::tools::write_speech_model(scratch.path / "speech.bin",
                                                   whisper::tools::SpeechModelShape::tiny(), {}, &why))
        << why;
    ASSERT_TRUE(whisper::tools::write_detector_model(scratch.path / "detector.bin", {}, &why)) << why;
    config = models_test::Server::get().config(scratch.path / "models");
    config.read_timeout = 60s;  // the program's: a host holding its data back is waited for
    // The processor's model is mirrored: the own server sends it, the hub the card's.
    compact = models_test::test_entry("ggml-large-v3-turbo-q5_0.bin", models_test::read_file(scratch.path / "speech.bin"),
                                      /*mirrored=*/true, scratch.path);
    edges->compact = &compact;
    edges->full = &full;
    edges->detector = &detector;
    edges->devices = a_graphics_card;
    edges->unverify = [](const models::ModelEntry&) {};
    const models::DownloadConfig c = config;
    edges->present = [c](const models::ModelEntry& e) { return models::model_path(c.dir, e); };
    const std::filesystem::path local_detector = scratch.path / "detector.bin";
    edges->download = [c, local_detector](const models::ModelEntry& e, models::Progress p)
        -> fenro::Expected<std::filesystem::path, models::DownloadError> {
      if (e.file == "ggml-silero-v5.1.2.bin") return local_detector;
      return models::download_model(e, std::make_shared<std::atomic<bool>>(false), p, c);
    };
    connect_controller();
    ui = std::make_shared<ShellUi>(ctx, std::nullopt);
  }
  void TearDown() override {
    EXPECT_TRUE(model_loads_end_within(120s)) << "a model load never ended";
    testing::UiFixture::TearDown();
  }

  void load(bool use_gpu) {
    state->settings.with([use_gpu](Settings& s) { s.use_gpu = use_gpu; });
    start_model_loading(state, ui, edges);
  }
  // Waits until the last "state" the page was sent satisfies `ok`.
  bool page_shows(const std::function<bool(const nlohmann::json&)>& ok, std::chrono::milliseconds limit = 20s) {
    return shell->wait_for(
        [&](const std::vector<testing::Emitted>& events) {
          for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->event == "state") return ok(nlohmann::json::parse(it->json));
          return false;
        },
        limit);
  }
  std::string last_state() {
    auto states = shell->events_named("state");
    return states.empty() ? std::string("none") : states.back().json;
  }
  // A download of the model of that size that has received some of it.
  static bool downloading(const nlohmann::json& s, const std::string& size) {
    const auto& status = s["status"];
    return status["kind"] == "preparing" && status["what"] == "Downloading the speech model (" + size + ")" &&
           status["progress"].is_number() && status["progress"].get<double>() > 0;
  }
  static bool processor_model(const nlohmann::json& s) {
    const auto& m = s["model"];
    return m["name"] == "Whisper large-v3-turbo, compact" && m["gpu"].is_null() && m["fallback"].is_string() &&
           m["fallback"].get<std::string>().rfind("The graphics-card model could not be downloaded: ", 0) == 0;
  }

  LogCapture capture;
  models_test::ScratchDir scratch;
  models::DownloadConfig config;
  models::ModelEntry compact;
  models::ModelEntry full = entry("ggml-large-v3-turbo.bin", 1624555275);
  models::ModelEntry detector = entry("ggml-silero-v5.1.2.bin", 885098);
  std::shared_ptr<ModelLoaderEdges> edges = std::make_shared<ModelLoaderEdges>();
  std::shared_ptr<ShellUi> ui;
};

// The processor's model downloads (its host sends the first half slowly and
// holds the second back); the card switched on meanwhile, and its model
// fails at once (the hub has none). The older load goes on and will
// dictate: the page shows its download again, and details that name no
// card and say why, in place of the failed load's download and card.
TEST_F(LoaderPage, TheCardSwitchedOnWhileTheProcessorsModelDownloads) {
  const std::string gate = (scratch.path / "let-it-through").string();
  models_test::Server::get().script({{"mode", "serve"}, {"hold_until", gate}, {"hold_after", compact.size / 2},
                                     {"chunk", 262144}, {"delay_ms", 100}},
                                    {{"mode", "status"}, {"code", 404}});
  const std::string size = model_size_text(compact.size);
  load(false);
  ASSERT_TRUE(page_shows([&](const nlohmann::json& s) { return downloading(s, size); }))
      << "the download never began: " << last_state();

  load(true);
  ASSERT_TRUE(logged_prefix_within("ERROR fenro: model: "));
  EXPECT_TRUE(page_shows([&](const nlohmann::json& s) {
    return downloading(s, size) && processor_model(s) && s["backend"] == "";
  })) << "the page was left with: " << last_state();

  testing::write_file(gate, "");
  EXPECT_TRUE(page_shows([](const nlohmann::json& s) {
    return s["status"]["kind"] == "ready" && processor_model(s) && s["backend"].get<std::string>().rfind("CPU", 0) == 0;
  })) << "the page was left with: " << last_state();
}

// The card switched on and off again within a second, the processor's model
// present: the card's model download goes on until its host breaks off,
// reporting progress after the newer load handed its engine over. Once it
// failed, the page says ready again, with that engine's details.
TEST_F(LoaderPage, TheCardSwitchedOnAndOffAgainWhileItsModelCannotBeHad) {
  const std::string gate = (scratch.path / "let-it-through").string();
  full = models_test::test_entry("ggml-large-v3-turbo.bin", models_test::payload(200000, 7), /*mirrored=*/false,
                                 scratch.path);
  // The hub sends a quarter, waits, sends a little more, slowly, and breaks off.
  models_test::Server::get().script({{"mode", "serve"}},
                                    {{"mode", "serve"}, {"hold_until", gate}, {"hold_after", 50000},
                                     {"close_after", 100000}, {"chunk", 10000}, {"delay_ms", 300}});
  load(false);
  ASSERT_TRUE(page_shows([](const nlohmann::json& s) { return s["status"]["kind"] == "ready"; }))
      << last_state();
  const std::string size = model_size_text(full.size);

  load(true);
  ASSERT_TRUE(page_shows([&](const nlohmann::json& s) { return downloading(s, size); }))
      << "the download never began: " << last_state();
  load(false);
  ASSERT_TRUE(testing::wait_until([] {
    int loaded = 0;
    for (const auto& l : lines()) loaded += l.rfind("INFO fenro: speech model loaded: CPU", 0) == 0;
    return loaded == 2;
  }, 30s)) << "the newer load never handed its engine over";
  ASSERT_TRUE(page_shows([](const nlohmann::json& s) { return s["status"]["kind"] == "ready"; })) << last_state();

  testing::write_file(gate, "");
  ASSERT_TRUE(logged_prefix_within("ERROR fenro: model: "));
  EXPECT_TRUE(page_shows([](const nlohmann::json& s) {
    return s["status"]["kind"] == "ready" && s["model"]["name"] == "Whisper large-v3-turbo, compact" &&
           s["model"]["gpu"].is_null() && s["backend"].get<std::string>().rfind("CPU", 0) == 0;
  })) << "the page was left with: " << last_state();
}

}  // namespace
}  // namespace fenro
