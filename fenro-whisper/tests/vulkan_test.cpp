// The graphics-device path of the binding on a real Vulkan device: Mesa's
// software device (lavapipe, "llvmpipe"), which ggml's Vulkan backend lists
// as a graphics device once GGML_VK_VISIBLE_DEVICES names it. The engine
// library is the real one, staged beside this program with its Vulkan
// backend in lib/Fenro; the model is a tiny one of random weights.
//
// The software device is slow: each case loads on it at most once.
#include <sched.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fenro-core/log.h"
#include "fenro-whisper/backend.h"
#include "fenro-whisper/lib.h"
#include "fenro-whisper/library.h"
#include "fenro-whisper/tools/model_writer.h"
#include "fenro-whisper/tests/stop_counter.h"
#include "fenro-whisper/tests/two_processors.h"

namespace fs = std::filesystem;
using namespace fenro;
using namespace fenro::whisper;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

struct Record {
  log::Level level;
  std::string target, message;
};
std::mutex g_mu;
std::vector<Record> g_records;

void capture(log::Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(g_mu);
  g_records.push_back({level, std::string(target), std::string(message)});
}

std::vector<Record> records_of(std::string_view target) {
  std::lock_guard lock(g_mu);
  std::vector<Record> out;
  for (const Record& r : g_records)
    if (r.target == target) out.push_back(r);
  return out;
}

bool logged(log::Level level, std::string_view target, std::string_view message) {
  for (const Record& r : records_of(target))
    if (r.level == level && r.message == message) return true;
  return false;
}

std::vector<float> warble(double seconds) {
  const std::size_t n = static_cast<std::size_t>(seconds * 16000);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    out[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (220 + 80 * std::sin(2 * M_PI * 3 * t)) * t));
  }
  return out;
}

class Vulkan : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each case runs in its own process, so the set-up below is this case's
    // own: the software device is made visible before the backends load.
    ::setenv("GGML_VK_VISIBLE_DEVICES", "0", 1);
    // With ggml's op fusion, Mesa 22.3's software device crashes in a
    // recognition that falls back to higher temperatures (the loader's
    // warm-up over silence does).
    ::setenv("GGML_VK_DISABLE_FUSION", "1", 1);
    log::set_sink(capture);
    {
      std::lock_guard lock(g_mu);
      g_records.clear();
    }
    fenro::testing::keep_to_two_processors();
    const std::optional<fs::path> backends = backend_dir();
    if (!backends || !fs::exists(*backends / "libggml-vulkan.so")) {
      GTEST_SKIP() << "the speech engine was built without its Vulkan backend (FENRO_VULKAN=0): "
                      "the graphics-device path is not tested";
    }
    Expected<const EngineLibrary*> l = engine_library();
    ASSERT_TRUE(l) << l.error();
    lib_ = *l;
    setup_ = &engine_setup(*lib_);
    gpu_ = choose_graphics_device(setup_->devices);
    if (!gpu_) {
      GTEST_SKIP() << "no Vulkan device is listed: install mesa-vulkan-drivers (its software device, "
                      "llvmpipe, stands in for a graphics card)";
    }
    char tmpl[] = "/tmp/fenro-vulkan-test-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
    std::string why;
    ASSERT_TRUE(tools::write_speech_model(model(), tools::SpeechModelShape::tiny(), {}, &why)) << why;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  fs::path model() const { return dir_ / "ggml-tiny-random.bin"; }

  const EngineLibrary* lib_ = nullptr;
  const EngineSetup* setup_ = nullptr;
  std::optional<Device> gpu_;
  fs::path dir_;
};

}  // namespace

TEST_F(Vulkan, TheSoftwareDeviceIsListedChosenAndRecognisesSpeech) {
  // Listed with its name and kind, after the processor, and logged.
  EXPECT_EQ(gpu_->backend, "Vulkan");
  EXPECT_EQ(gpu_->name, "Vulkan0");
  EXPECT_THAT(gpu_->description, StartsWith("llvmpipe"));
  EXPECT_EQ(gpu_->device_type, DeviceType::Gpu);
  EXPECT_GT(gpu_->memory_total, 0u);
  EXPECT_TRUE(logged(log::Level::Info, "fenro_whisper::backend",
                     "whisper.cpp 1.9.1: device Vulkan0 (Vulkan, Gpu): " + gpu_->description + ", " +
                         std::to_string(gpu_->memory_total / 1048576) + " MiB"));

  Expected<std::shared_ptr<EngineContext>, LoadError> e = create_engine(model(), false);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ((*e)->label(), "Vulkan: " + gpu_->description);
  EXPECT_TRUE(logged(log::Level::Info, "fenro_whisper",
                     "speech model loaded on Vulkan: " + gpu_->description + ", " +
                         std::to_string((*e)->threads()) + " threads"));
  for (const Record& r : records_of("fenro_whisper")) EXPECT_NE(r.level, log::Level::Warn) << r.message;

  DecodeOptions options;
  options.language = "en";
  options.fallback_count = 0;
  float last_progress = -1.0f;
  TranscribeResult r = (*e)->transcribe(warble(2.0), options, [&](float f) { last_progress = f; }, {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r.value().text.empty());
  ASSERT_FALSE(r.value().segments.empty());
  EXPECT_EQ(r.value().language, "en");
  EXPECT_EQ(last_progress, 1.0f);
}

TEST_F(Vulkan, AGoneDeviceFallsBackToTheProcessor) {
  // The device list outlived the device: its index answers nothing now.
  EngineSetup gone = *setup_;
  for (Device& d : gone.devices)
    if (d.index == gpu_->index) d.index = lib_->device_count() + 3;
  EXPECT_FALSE(lib_->device_probe(lib_->device_count() + 3));
  EXPECT_EQ(last_error(*lib_), "no device " + std::to_string(lib_->device_count() + 3));

  Expected<std::shared_ptr<EngineContext>, LoadError> e = detail::create_engine_on(*lib_, gone, model(), false);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ((*e)->label(), cpu_label(setup_->cpu_level));
  const std::vector<Record> lines = records_of("fenro_whisper");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].message, "Vulkan: " + gpu_->description + " could not be initialized; using the CPU");
  EXPECT_EQ(lines[1].message, "speech model loaded on " + (*e)->label() + ", " + std::to_string((*e)->threads()) +
                                  " threads");

  // Loading on that index directly fails with the library's reason.
  Expected<whisper_context*> direct = load_model(*lib_, model(), true, lib_->device_count() + 3);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), "whisper.cpp could not load " + model().string() + " no device " +
                                std::to_string(lib_->device_count() + 3));
  // And the processor's index is no graphics device.
  const Device* processor = nullptr;
  for (const Device& d : setup_->devices)
    if (d.device_type == DeviceType::Cpu) processor = &d;
  ASSERT_TRUE(processor);
  Expected<whisper_context*> cpu = load_model(*lib_, model(), true, processor->index);
  ASSERT_FALSE(cpu);
  EXPECT_THAT(cpu.error(), HasSubstr("is not a graphics device"));
}

TEST_F(Vulkan, AModelTheDeviceRefusesIsTriedOnTheProcessorToo) {
  // A tensor of the wrong shape: the header is one the engine accepts, the
  // engine itself refuses the file.
  std::string why;
  tools::WriteOptions wrong;
  wrong.wrong_shape = true;
  ASSERT_TRUE(tools::write_speech_model(dir_ / "shape.bin", tools::SpeechModelShape::tiny(), wrong, &why)) << why;
  Expected<std::shared_ptr<EngineContext>, LoadError> e = create_engine(dir_ / "shape.bin", false);
  ASSERT_FALSE(e);
  EXPECT_THAT(e.error().text, StartsWith("whisper.cpp could not load " + (dir_ / "shape.bin").string() + " "));
  bool warned = false;
  for (const Record& r : records_of("fenro_whisper")) {
    if (r.level != log::Level::Warn) continue;
    EXPECT_THAT(r.message, StartsWith("the model did not load on Vulkan: " + gpu_->description +
                                      " (whisper.cpp could not load " + (dir_ / "shape.bin").string() + " "));
    EXPECT_THAT(r.message, HasSubstr("); using the CPU"));
    warned = true;
  }
  EXPECT_TRUE(warned);
}



using fenro::testing::StopCounter;

TEST_F(Vulkan, AStopEndsInsideTheEncoder) {
  // ggml's Vulkan backend cannot be told to stop inside a graph: the engine
  // asked its stop function only after each whole graph, so a stop during
  // the encoder waited for the whole encoder pass.
  // The encoder's graphs are now computed in pieces, with a question after
  // each; decoding keeps its question per token.
  Expected<whisper_context*> ctx = load_model(*lib_, model(), true, gpu_->index);
  ASSERT_TRUE(ctx) << ctx.error();
  DecodeOptions options;
  options.fallback_count = 0;
  const std::vector<float> audio = warble(2.0);
  const int n = static_cast<int>(audio.size());
  struct Case {
    const char* what;
    const char* language;
  } cases[] = {{"a fixed language", "en"}, {"the language detected", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DecodeParams params = make_decode_params(options, 2, c.language, nullptr, nullptr);
    StopCounter never;
    ASSERT_EQ(lib_->full_stoppable(*ctx, &params, audio.data(), n, StopCounter::ask, &never), 0) << last_error(*lib_);
    const int per_call = never.asked.load();
    EXPECT_GT(per_call, 15);  // 4 when each graph was computed whole

    // Told to stop at its third question, inside the first of the
    // encoder's graphs (other audio, so that no kept encoding serves it).
    const std::vector<float> other = warble(2.5);
    StopCounter early;
    early.stop_at = 3;
    EXPECT_EQ(lib_->full_stoppable(*ctx, &params, other.data(), static_cast<int>(other.size()), StopCounter::ask,
                                   &early),
              FENRO_FULL_STOPPED);
    EXPECT_EQ(last_error(*lib_), "the recognition was stopped");
    EXPECT_LE(early.asked.load(), 8);

    // The device's context serves the next call as before.
    StopCounter again;
    ASSERT_EQ(lib_->full_stoppable(*ctx, &params, audio.data(), n, StopCounter::ask, &again), 0) << last_error(*lib_);
    EXPECT_EQ(again.asked.load(), per_call);
  }
  lib_->free(*ctx);
}
