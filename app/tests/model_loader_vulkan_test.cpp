// The model loader on a real Vulkan device: Mesa's software device
// (llvmpipe), listed by ggml's Vulkan backend once GGML_VK_VISIBLE_DEVICES
// names it. The real engine library runs from a staged tree like the
// program's, the model is a tiny one of random weights, and the statuses go
// through the real ShellUi into the state snapshot the settings page gets.
//
// Each case runs in its own process (one engine set-up each) and loads on the
// slow software device at most once.
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/model_loader.h"
#include "app/tests/commands_test_support.h"
#include "app/window/shell_ui.h"
#include "app/window/snapshot.h"
#include "fenro-core/tests/log_capture.h"
#include "fenro-whisper/tools/model_writer.h"
#include "fenro-whisper/tests/two_processors.h"

namespace fenro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::fenro::testing::LogCapture;

// Set by the case that runs a copy of this program from a staged tree
// without the Vulkan backend.
constexpr const char* kCopyMark = "FENRO_LOADER_TEST_WITHOUT_VULKAN";

bool logged(const std::string& line) { return LogCapture::has(line); }

std::vector<std::string> lines_starting(const std::string& head) {
  std::vector<std::string> out;
  for (const auto& l : LogCapture::lines())
    if (l.rfind(head, 0) == 0) out.push_back(l);
  return out;
}

models::ModelEntry entry(const std::string& file, std::uint64_t size) {
  models::ModelEntry e;
  e.file = file;
  e.size = size;
  return e;
}

std::vector<float> warble(double seconds) {
  std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    out[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (220 + 80 * std::sin(2 * M_PI * 3 * t)) * t));
  }
  return out;
}

class VulkanLoader : public testing::UiFixture {
 protected:
  void SetUp() override {
    testing::UiFixture::SetUp();
    ::setenv("GGML_VK_VISIBLE_DEVICES", "0", 1);
    // With ggml's op fusion, Mesa 22.3's software device crashes in a
    // recognition that falls back to higher temperatures, as the warm-up
    // over silence does.
    ::setenv("GGML_VK_DISABLE_FUSION", "1", 1);
    fenro::testing::keep_to_two_processors();
    std::string why;
    ASSERT_TRUE(whisper::tools::write_speech_model(models_dir / "speech.bin",
                                                   whisper::tools::SpeechModelShape::tiny(), {}, &why))
        << why;
    ASSERT_TRUE(whisper::tools::write_detector_model(models_dir / "detector.bin", {}, &why)) << why;
    edges->full = &full;
    edges->compact = &compact;
    edges->detector = &detector;
    edges->present = [](const models::ModelEntry&) { return true; };
    const fs::path d = models_dir;
    edges->download = [d](const models::ModelEntry& e, models::Progress) -> fenro::Expected<fs::path, models::DownloadError> {
      return d / (e.file == "ggml-silero-v5.1.2.bin" ? "detector.bin" : "speech.bin");
    };
    connect_controller();
    ui = std::make_shared<ShellUi>(ctx, std::nullopt);
  }

  // The load's thread holds the engine library (and the device); the
  // process must not exit under it.
  void TearDown() override {
    EXPECT_TRUE(model_loads_end_within(std::chrono::minutes(4))) << "a model load never ended";
    testing::UiFixture::TearDown();
  }

  // The graphics device the engine lists, or none (the caller skips).
  std::optional<whisper::Device> software_device() {
    auto backends = whisper::backend_dir();
    if (!backends || !fs::exists(*backends / "libggml-vulkan.so")) {
      skip_reason = "the speech engine was built without its Vulkan backend (FENRO_VULKAN=0): "
                    "the graphics-card path is not tested";
      return std::nullopt;
    }
    auto lib = whisper::engine_library();
    if (!lib) {
      skip_reason = lib.error();
      return std::nullopt;
    }
    auto gpu = whisper::choose_graphics_device(whisper::engine_setup(**lib).devices);
    if (!gpu) skip_reason = "no Vulkan device is listed: install mesa-vulkan-drivers (its software device, "
                            "llvmpipe, stands in for a graphics card)";
    return gpu;
  }

  void use_gpu(bool on) {
    state->settings.with([on](Settings& s) { s.use_gpu = on; });
  }

  // Runs one load to its end; the statuses the page was sent, in order.
  std::vector<std::string> load() {
    start_model_loading(state, ui, edges);
    EXPECT_TRUE(shell->wait_for(
        [](const std::vector<testing::Emitted>& events) {
          for (const auto& e : events)
            if (e.event == "state" && (e.json.find("\"status\":{\"kind\":\"ready\"}") != std::string::npos ||
                                       e.json.find("\"status\":{\"kind\":\"error\"") != std::string::npos))
              return true;
          return false;
        },
        240s))
        << "the load did not end";
    std::vector<std::string> statuses;
    for (const auto& e : shell->events_named("state")) {
      auto json = nlohmann::json::parse(e.json);
      std::string s = json["status"].dump();
      if (statuses.empty() || statuses.back() != s) statuses.push_back(s);
    }
    return statuses;
  }

  std::optional<ControllerMsg::EngineReady> received_ready() {
    for (auto& m : controller_messages())
      if (auto* ready = std::get_if<ControllerMsg::EngineReady>(&m.value)) return *ready;
    return std::nullopt;
  }
  std::shared_ptr<SpeechEngine> received_engine() {
    auto ready = received_ready();
    return ready ? ready->engine : nullptr;
  }

  nlohmann::json snapshot() { return nlohmann::json::parse(snapshot_to_json(build_snapshot(*ctx))); }

  LogCapture capture;
  fs::path models_dir = fs::path(dir.path()) / "models";
  models::ModelEntry full = entry("ggml-large-v3-turbo.bin", 1624555275);
  models::ModelEntry compact = entry("ggml-large-v3-turbo-q5_0.bin", 574041195);
  models::ModelEntry detector = entry("ggml-silero-v5.1.2.bin", 885098);
  std::shared_ptr<ModelLoaderEdges> edges = std::make_shared<ModelLoaderEdges>();
  std::shared_ptr<ShellUi> ui;
  std::string skip_reason;

 public:
  VulkanLoader() { fs::create_directories(fs::path(dir.path()) / "models"); }
};

const std::string kLoading = R"({"kind":"preparing","progress":null,"what":"Loading the speech model"})";
const std::string kReady = R"({"kind":"ready"})";

TEST_F(VulkanLoader, OnTheGraphicsCardTheFullModelRunsThereAfterAWarmUp) {
  if (std::getenv(kCopyMark)) GTEST_SKIP() << "runs in the program's own staged tree only";
  auto gpu = software_device();
  if (!gpu) GTEST_SKIP() << skip_reason;
  use_gpu(true);
  EXPECT_EQ(load(), (std::vector<std::string>{kLoading, kReady}));

  const std::string card = gpu->description;
  const std::string label = "Vulkan: " + card;
  EXPECT_EQ(state->graphics_card.get(), (GraphicsCard{card, false}));
  EXPECT_EQ(state->model_info.get(), (ModelInfo{"Whisper large-v3-turbo", "1.6 GB", card}));
  EXPECT_EQ(state->backend.get(), label);
  EXPECT_TRUE(logged("INFO fenro_whisper: speech model loaded on " + label + ", 2 threads"));
  EXPECT_TRUE(logged("INFO fenro: speech model loaded: " + label));
  // The detector follows the hand-over.
  bool detector = logged("INFO fenro: speech detector loaded");
  for (int i = 0; i < 3000 && !detector; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    detector = logged("INFO fenro: speech detector loaded");
  }
  EXPECT_TRUE(detector);
  auto ready = lines_starting("INFO fenro: ready for dictation");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_TRUE(std::regex_match(ready[0], std::regex(R"(INFO fenro: ready for dictation \(warm-up \d+\.\d\d s\))")))
      << ready[0];
  for (const auto& l : lines_starting("WARN fenro")) ADD_FAILURE() << l;

  // What the settings page is given.
  auto snap = snapshot();
  EXPECT_EQ(snap["backend"], label);
  EXPECT_EQ(snap["model"], (nlohmann::json{{"name", "Whisper large-v3-turbo"}, {"size", "1.6 GB"}, {"gpu", card}, {"fallback", nullptr}}));
  EXPECT_EQ(snap["graphics_card"], (nlohmann::json{{"name", card}, {"integrated", false}}));
  EXPECT_EQ(snap["gpu_active"], true);

  // The controller's engine recognises on the device; the warm-up call's
  // compute time is its first measure of a call there.
  auto ready_msg = received_ready();
  ASSERT_TRUE(ready_msg);
  ASSERT_TRUE(ready_msg->call_measure);
  EXPECT_GT(ready_msg->call_measure->seconds().value_or(0.0), 0.0);
  auto engine = ready_msg->engine;
  ASSERT_TRUE(engine);
  DecodeOptions options;
  options.language = "en";
  options.fallback_count = 0;
  auto r = engine->transcribe(warble(1.0), options, {}, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r.value().segments.empty());
}

TEST_F(VulkanLoader, WithTheCardSwitchedOffTheCompactModelRunsOnTheProcessor) {
  if (std::getenv(kCopyMark)) GTEST_SKIP() << "runs in the program's own staged tree only";
  auto gpu = software_device();
  if (!gpu) GTEST_SKIP() << skip_reason;
  use_gpu(false);
  EXPECT_EQ(load(), (std::vector<std::string>{kLoading, kReady}));
  EXPECT_EQ(state->graphics_card.get(), (GraphicsCard{gpu->description, false}));
  EXPECT_EQ(state->model_info.get(), (ModelInfo{"Whisper large-v3-turbo, compact", "574 MB", std::nullopt}));
  EXPECT_EQ(state->backend.get().rfind("CPU", 0), 0u) << state->backend.get();
  EXPECT_TRUE(logged("INFO fenro: ready for dictation"));
  for (const auto& l : LogCapture::lines()) {
    EXPECT_EQ(l.find("Vulkan:"), std::string::npos) << "the device is never tried: " << l;
    EXPECT_EQ(l.find("warm-up"), std::string::npos) << l;
  }
  auto snap = snapshot();
  EXPECT_EQ(snap["graphics_card"], (nlohmann::json{{"name", gpu->description}, {"integrated", false}}));
  EXPECT_EQ(snap["gpu_active"], false);
  EXPECT_TRUE(snap["model"]["gpu"].is_null());
}

TEST_F(VulkanLoader, WhenTheDeviceCannotHoldTheModelTheProcessorRunsIt) {
  if (std::getenv(kCopyMark)) GTEST_SKIP() << "runs in the program's own staged tree only";
  // The device's largest buffer made smaller than the model's weights:
  // loading on it fails inside the engine, as on a card that is too small.
  ::setenv("GGML_VK_FORCE_MAX_BUFFER_SIZE", "4096", 1);
  auto gpu = software_device();
  if (!gpu) GTEST_SKIP() << skip_reason;
  use_gpu(true);
  EXPECT_EQ(load(), (std::vector<std::string>{kLoading, kReady}));
  const std::string label = "Vulkan: " + gpu->description;
  auto warns = lines_starting("WARN fenro_whisper: the model did not load on " + label + " (whisper.cpp could not load ");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].find("); using the CPU"), std::string::npos) << warns[0];
  EXPECT_EQ(state->backend.get().rfind("CPU", 0), 0u) << state->backend.get();
  // The full model stays chosen; it runs on no card, and the page learns
  // that the card is not in use.
  EXPECT_EQ(state->model_info.get(), (ModelInfo{"Whisper large-v3-turbo", "1.6 GB", std::nullopt}));
  EXPECT_TRUE(logged("INFO fenro: ready for dictation"));
  auto snap = snapshot();
  EXPECT_EQ(snap["gpu_active"], false);
  EXPECT_TRUE(snap["model"]["gpu"].is_null()) << snap["model"];
  EXPECT_EQ(snap["graphics_card"]["name"], gpu->description);
  auto engine = received_engine();
  ASSERT_TRUE(engine);
  DecodeOptions options;
  options.fallback_count = 0;
  EXPECT_TRUE(engine->transcribe(warble(1.0), options, {}, {}));
}

// Runs in a copy of the staged tree whose lib/Fenro lacks the Vulkan
// backend (started by the case below).
TEST_F(VulkanLoader, DISABLED_WithoutTheBackendFileInsideTheCopy) {
  ASSERT_TRUE(std::getenv(kCopyMark));
  use_gpu(true);
  EXPECT_EQ(load(), (std::vector<std::string>{kLoading, kReady}));
  EXPECT_EQ(state->graphics_card.get(), std::nullopt);
  EXPECT_EQ(state->model_info.get(), (ModelInfo{"Whisper large-v3-turbo, compact", "574 MB", std::nullopt}));
  EXPECT_TRUE(logged("INFO fenro_whisper: no GPU device is available; using the CPU"));
  EXPECT_EQ(state->backend.get().rfind("CPU", 0), 0u) << state->backend.get();
  auto snap = snapshot();
  EXPECT_TRUE(snap["graphics_card"].is_null());
  EXPECT_EQ(snap["gpu_active"], false);
  EXPECT_TRUE(received_engine());
}

TEST_F(VulkanLoader, WithoutTheBackendFileTheProcessorRunsTheCompactModel) {
  if (std::getenv(kCopyMark)) GTEST_SKIP() << "runs in the program's own staged tree only";
  auto backends = whisper::backend_dir();
  if (!backends || !fs::exists(*backends / "libggml-vulkan.so"))
    GTEST_SKIP() << "the speech engine was built without its Vulkan backend (FENRO_VULKAN=0)";
  // A copy of the staged tree (bin/, lib/, lib/Fenro/) without the backend.
  const fs::path stage = backends->parent_path().parent_path();
  const fs::path copy = fs::path(dir.path()) / "stage";
  fs::create_directories(copy / "bin");
  fs::copy(stage / "lib", copy / "lib", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove(copy / "lib" / "Fenro" / "libggml-vulkan.so");
  const fs::path self = whisper::executable_path();
  fs::copy_file(self, copy / "bin" / self.filename());
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(kCopyMark, "1", 1);
    ::setenv("GGML_VK_VISIBLE_DEVICES", "0", 1);
    const std::string bin = (copy / "bin" / self.filename()).string();
    ::execl(bin.c_str(), bin.c_str(), "--gtest_also_run_disabled_tests",
            "--gtest_filter=VulkanLoader.DISABLED_WithoutTheBackendFileInsideTheCopy", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the case inside the copy failed (its output is above)";
}

}  // namespace
}  // namespace fenro
