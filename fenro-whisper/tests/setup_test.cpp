// The once-per-process engine set-up against the scripted engine library. It
// has a process of its own: the set-up can only run once.
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fenro-core/log.h"
#include "fenro-whisper/backend.h"
#include "fenro-whisper/library.h"
#include "fenro-whisper/tests/engine_double.h"

using namespace fenro;
using namespace fenro::whisper;

namespace {
struct Record {
  log::Level level;
  std::string target, message;
  bool operator==(const Record&) const = default;
};
std::mutex g_mu;
std::vector<Record> g_records;
void capture(log::Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(g_mu);
  g_records.push_back({level, std::string(target), std::string(message)});
}
}  // namespace

TEST(EngineSetup, RunsOnceAndRelaysTheEngineLog) {
  log::set_sink(capture);
  double_reset();
  double_add_device(7, "odd", "an unknown kind", "Other", 0, 0, false);
  double_add_device(2, "Vulkan0", "  Intel Graphics \n", "Vulkan", 1ull << 30, 3ull << 30, true);
  double_set_load_backends(false, nullptr);
  double_set_cpu_features("SSE3=1;SSE42=1;AVX=1");
  Expected<const EngineLibrary*> lib = open_engine_library(FENRO_ENGINE_DOUBLE);
  ASSERT_TRUE(lib) << lib.error();

  // Concurrent first callers: one set-up, one result.
  std::vector<const EngineSetup*> seen(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = &engine_setup(**lib); });
  for (auto& t : threads) t.join();
  for (const EngineSetup* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(double_load_backends_calls(), 1);
  EXPECT_EQ(&engine_setup(**lib), seen[0]);
  EXPECT_EQ(double_load_backends_calls(), 1);

  const EngineSetup& setup = *seen[0];
  ASSERT_EQ(setup.devices.size(), 2u);  // the kind numbered 7 is left out
  EXPECT_EQ(setup.devices[0].index, 0);
  EXPECT_EQ(setup.devices[0].device_type, DeviceType::Cpu);
  EXPECT_EQ(setup.devices[1].index, 2);  // keeps its own library index
  EXPECT_EQ(setup.devices[1].description, "Intel Graphics");
  EXPECT_EQ(setup.devices[1].memory_free, 1ull << 30);
  EXPECT_EQ(setup.devices[1].memory_total, 3ull << 30);
  EXPECT_EQ(setup.cpu_level, "AVX");

  // The test program sits in a folder without ../lib/Fenro: its own folder.
  const std::filesystem::path exe_dir = executable_path().parent_path();
  EXPECT_EQ(std::string(double_backend_folder()), exe_dir.string());

  EXPECT_TRUE(double_has_log_callback());
  double_emit_log(3, "engine says\n");
  double_fire_abort("out of memory\n");

  std::lock_guard lock(g_mu);
  EXPECT_THAT(g_records,
              ::testing::ElementsAre(
                  Record{log::Level::Error, "fenro_whisper::backend",
                         "no ggml backend could be loaded from " + exe_dir.string() + " "},
                  Record{log::Level::Info, "fenro_whisper::backend",
                         "whisper.cpp 9.9.9-double: device CPU (CPU, Cpu): Test processor, 16384 MiB"},
                  Record{log::Level::Info, "fenro_whisper::backend",
                         "whisper.cpp 9.9.9-double: device Vulkan0 (Vulkan, IntegratedGpu): Intel Graphics, 3072 MiB"},
                  Record{log::Level::Warn, "whisper_cpp", "engine says"},
                  Record{log::Level::Error, "whisper_cpp", "fatal: out of memory"}));
}
