// The binding's own logic, without any engine library: texts, the processor
// level, the device choice, the backend folder, the decode record, the model
// reader and file check, the engine's log-line assembly and progress.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fenro-core/log.h"
#include "fenro-whisper/backend.h"
#include "fenro-whisper/lib.h"
#include "fenro-whisper/logging.h"
#include "fenro-whisper/text.h"

namespace fs = std::filesystem;
using namespace fenro;
using namespace fenro::whisper;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

struct Record {
  log::Level level;
  std::string target;
  std::string message;
  bool operator==(const Record&) const = default;
};

std::mutex g_mu;
std::vector<Record> g_records;

void capture(log::Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(g_mu);
  g_records.push_back({level, std::string(target), std::string(message)});
}

class LogCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(g_mu);
    g_records.clear();
    log::set_sink(capture);
  }
  void TearDown() override { log::set_sink(nullptr); }
  std::vector<Record> records() {
    std::lock_guard lock(g_mu);
    return g_records;
  }
};

fs::path temp_dir() {
  char tmpl[] = "/tmp/fenro-whisper-unit-XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  return d ? fs::path(d) : fs::path();
}

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

TEST(Text, InvalidUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(lossy_utf8(std::string_view("abc")), "abc");
  EXPECT_EQ(lossy_utf8(std::string_view("\xD0\xBF\xD1\x80")), "\xD0\xBF\xD1\x80");
  EXPECT_EQ(lossy_utf8(std::string_view("a\xFF" "b")), "a\xEF\xBF\xBD" "b");
  // A sequence cut short is one replacement, and the next character survives.
  EXPECT_EQ(lossy_utf8(std::string_view("\xE2\x82" "x")), "\xEF\xBF\xBD" "x");
  EXPECT_EQ(lossy_utf8(std::string_view("\xED\xA0\x80")), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(lossy_utf8(static_cast<const char*>(nullptr)), "");
}

TEST(CpuLevel, FirstRowOfTheTableWins) {
  struct Case {
    const char* features;
    std::optional<std::string> level;
  } cases[] = {
      {"AVX2=1;AVX512=1", "AVX-512"},
      {"SSE42=1", "SSE4.2"},
      {"SSE3=1;SSE42=1;AVX=1", "AVX"},
      {"AVX2=0;SSE42=1", "SSE4.2"},
      {"AVX2;SSE3=1", std::nullopt},
      {"NEON=1;DOTPROD=1", "NEON"},
      {"AVX512_VNNI=1;AVX=1", "AVX"},
      {" AVX2=1", std::nullopt},  // elements are not trimmed
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cpu_feature_levels(c.features), c.level) << c.features;
}

TEST(GraphicsChoice, GpuBeforeIntegratedThenMemoryThenOrder) {
  auto dev = [](int index, DeviceType type, std::uint64_t gib) {
    Device d;
    d.index = index;
    d.device_type = type;
    d.memory_total = gib << 30;
    d.name = "d" + std::to_string(index);
    return d;
  };
  auto chosen = [](const std::vector<Device>& list) {
    std::optional<Device> d = choose_graphics_device(list);
    return d ? d->index : -1;
  };
  EXPECT_EQ(chosen({dev(0, DeviceType::Cpu, 64), dev(1, DeviceType::IntegratedGpu, 8), dev(2, DeviceType::Gpu, 4)}), 2);
  EXPECT_EQ(chosen({dev(0, DeviceType::Gpu, 8), dev(1, DeviceType::Gpu, 8)}), 0);
  EXPECT_EQ(chosen({dev(0, DeviceType::Gpu, 4), dev(1, DeviceType::Gpu, 8)}), 1);
  EXPECT_EQ(chosen({dev(0, DeviceType::IntegratedGpu, 2), dev(3, DeviceType::IntegratedGpu, 6)}), 3);
  EXPECT_EQ(chosen({dev(0, DeviceType::Cpu, 8), dev(1, DeviceType::Accelerator, 80)}), -1);
  EXPECT_EQ(chosen({}), -1);
}

TEST(Labels, ProcessorAndGraphicsDevice) {
  EXPECT_EQ(cpu_label(std::string("AVX2")), "CPU (AVX2)");
  EXPECT_EQ(cpu_label(std::nullopt), "CPU");
  Device d;
  d.backend = "Vulkan";
  d.description = "Radeon RX 7600";
  EXPECT_EQ(device_label(d), "Vulkan: Radeon RX 7600");
}

TEST(BackendDir, LibFenroBesideTheProgramFolderElseTheProgramFolder) {
  const fs::path root = temp_dir();
  fs::create_directories(root / "x/bin");
  const fs::path exe = root / "x/bin/fenro";
  EXPECT_EQ(backend_dir_for(exe), root / "x/bin");
  fs::create_directories(root / "x/lib/Fenro");
  EXPECT_EQ(backend_dir_for(exe), root / "x/bin/../lib/Fenro");
  // A file where the folder belongs does not count.
  fs::remove_all(root / "x/lib/Fenro");
  write_file(root / "x/lib/Fenro", "not a folder");
  EXPECT_EQ(backend_dir_for(exe), root / "x/bin");
  EXPECT_EQ(backend_dir_for(fs::path()), std::nullopt);
  EXPECT_EQ(backend_dir_for(fs::path("fenro")), std::nullopt);
  fs::remove_all(root);
}

TEST(Threads, AvailableProcessorsCappedAtEight) {
  EXPECT_EQ(recognition_threads(0), 4);
  EXPECT_EQ(recognition_threads(2), 2);
  EXPECT_EQ(recognition_threads(16), 8);
  EXPECT_GE(available_processors(), 1u);
}

TEST(DecodeParams, RecordLayoutAndValues) {
  static_assert(sizeof(DecodeParams) == 72);
  DecodeOptions o;  // the plan's defaults
  o.switch_1 = 1;
  o.switch_2 = 0;
  o.switch_3 = 1;
  ProgressReceiver receiver = [](float) {};
  const char* lang = "en";
  const char* prompt = "hello";
  DecodeParams p = make_decode_params(o, 6, lang, prompt, &receiver);
  unsigned char raw[72];
  std::memcpy(raw, &p, sizeof raw);
  auto i32 = [&](std::size_t off) {
    std::int32_t v;
    std::memcpy(&v, raw + off, 4);
    return v;
  };
  auto f32 = [&](std::size_t off) {
    float v;
    std::memcpy(&v, raw + off, 4);
    return v;
  };
  auto ptr = [&](std::size_t off) {
    void* v;
    std::memcpy(&v, raw + off, 8);
    return v;
  };
  EXPECT_EQ(i32(0), 6);
  EXPECT_EQ(i32(4), 0);
  EXPECT_EQ(raw[8], 1);   // switch_3
  EXPECT_EQ(raw[9], 1);   // switch_1
  EXPECT_EQ(raw[10], 0);  // switch_2
  EXPECT_EQ(raw[11], 1);
  EXPECT_EQ(raw[12], 1);
  EXPECT_EQ(raw[13], 1);
  EXPECT_FLOAT_EQ(f32(16), 0.0f);
  EXPECT_FLOAT_EQ(f32(20), 0.2f);
  EXPECT_FLOAT_EQ(f32(24), 2.4f);
  EXPECT_FLOAT_EQ(f32(28), -1.0f);
  EXPECT_FLOAT_EQ(f32(32), 0.6f);
  EXPECT_EQ(ptr(40), lang);
  EXPECT_EQ(ptr(48), prompt);
  EXPECT_EQ(ptr(56), reinterpret_cast<void*>(&engine_progress));
  EXPECT_EQ(ptr(64), &receiver);

  // Switches go to their own bytes, an absent threshold is presence 0 and
  // value 0.0, and no fallback sends no temperature step.
  o.switch_1 = 0;
  o.switch_2 = 1;
  o.switch_3 = 0;
  o.entropy_threshold.reset();
  o.no_speech_threshold.reset();
  o.temperature = 0.4f;
  o.temperature_step = 0.3f;
  o.fallback_count = 0;
  p = make_decode_params(o, 1, lang, nullptr, nullptr);
  std::memcpy(raw, &p, sizeof raw);
  EXPECT_EQ(raw[8], 0);
  EXPECT_EQ(raw[9], 0);
  EXPECT_EQ(raw[10], 1);
  EXPECT_EQ(raw[11], 0);
  EXPECT_EQ(raw[12], 1);
  EXPECT_EQ(raw[13], 0);
  EXPECT_FLOAT_EQ(f32(16), 0.4f);
  EXPECT_EQ(f32(20), 0.0f);
  EXPECT_EQ(f32(24), 0.0f);
  EXPECT_EQ(f32(32), 0.0f);
  EXPECT_EQ(ptr(48), nullptr);
  EXPECT_EQ(ptr(56), nullptr);
  EXPECT_EQ(ptr(64), nullptr);
}

TEST(Progress, PercentClampedAndNullReceiversIgnored) {
  std::vector<float> got;
  ProgressReceiver receiver = [&got](float f) { got.push_back(f); };
  for (int percent : {-5, 0, 42, 100, 130}) engine_progress(nullptr, nullptr, percent, &receiver);
  EXPECT_THAT(got, ElementsAre(0.0f, 0.0f, 0.42f, 1.0f, 1.0f));
  engine_progress(nullptr, nullptr, 50, nullptr);
  ProgressReceiver empty;
  engine_progress(nullptr, nullptr, 50, &empty);
}

class ModelFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir = temp_dir(); }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(ModelFiles, MagicCheck) {
  write_file(dir / "ok.bin", std::string("lmgg") + std::string(100, 'x'));
  EXPECT_TRUE(check_model_file(dir / "ok.bin"));
  write_file(dir / "short.bin", "lmg");
  write_file(dir / "other.bin", "GGUF....");
  for (const char* name : {"short.bin", "other.bin"}) {
    Expected<Ok> r = check_model_file(dir / name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (dir / name).string() + " is not a whisper.cpp GGML model");
  }
  Expected<Ok> missing = check_model_file(dir / "missing.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot open the model " + (dir / "missing.bin").string() + ": No such file or directory");
  // A folder opens but cannot be read.
  EXPECT_FALSE(check_model_file(dir));
}

TEST_F(ModelFiles, ReaderDeliversTheFileThenZeros) {
  std::string content;
  for (int i = 0; i < 10000; ++i) content.push_back(static_cast<char>(i * 7));
  write_file(dir / "m.bin", content);
  const int fd = ::open((dir / "m.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  {
    ModelReader reader(fd, 1024);  // a small buffer, to cross its edges
    fenro_model_reader* r = reader.record();
    std::string got(10000, '\0');
    EXPECT_EQ(r->read(r->context, got.data(), 0), 0u);
    std::size_t pos = 0;
    for (std::size_t step : {3u, 1021u, 1u, 2048u, 1024u, 900u}) {  // 2048 bypasses the empty buffer
      ASSERT_EQ(r->read(r->context, got.data() + pos, step), step);
      pos += step;
      EXPECT_FALSE(r->eof(r->context));
    }
    ASSERT_EQ(r->read(r->context, got.data() + pos, 10000 - pos), 10000 - pos);
    EXPECT_EQ(got, content);
    EXPECT_FALSE(r->eof(r->context));  // the end is known only when a read finds it
    char tail[8];
    std::memset(tail, 'z', sizeof tail);
    EXPECT_EQ(r->read(r->context, tail, sizeof tail), 0u);
    EXPECT_TRUE(r->eof(r->context));
    EXPECT_EQ(std::string(tail, 8), std::string(8, '\0'));
    r->close(r->context);  // leaves the descriptor alone
  }
  EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  {
    ModelReader reader(fd, 1024);
    fenro_model_reader* r = reader.record();
    std::string got(10005, 'z');
    EXPECT_EQ(r->read(r->context, got.data(), got.size()), 10000u);
    EXPECT_TRUE(r->eof(r->context));
    EXPECT_EQ(got.substr(0, 10000), content);
    EXPECT_EQ(got.substr(10000), std::string(5, '\0'));
  }
  ::close(fd);
}

TEST_F(ModelFiles, ReaderStopsAtAFailingRead) {
  write_file(dir / "m.bin", "abc");
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);  // reads fail with EISDIR
  ASSERT_GE(fd, 0);
  ModelReader reader(fd, 16);
  char buf[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(reader.read(buf, 4), 0u);
  EXPECT_TRUE(reader.at_end());
  EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));
  ::close(fd);
}

using EngineLog = LogCapture;

TEST_F(EngineLog, LinesAreAssembledPerThreadWithTheLevelOfTheirFirstPart) {
  engine_log(3, "first part ", nullptr);
  engine_log(5, "continued\n", nullptr);
  engine_log(4, "one\ntwo\n", nullptr);
  engine_log(3, "   \n", nullptr);
  engine_log(1, "trace line\n", nullptr);
  engine_log(2, "debug line\n", nullptr);
  engine_log(3, nullptr, nullptr);
  engine_log(3, "bad \xFF byte\n", nullptr);
  engine_log(9, "pending", nullptr);
  EXPECT_THAT(records(), ElementsAre(Record{log::Level::Warn, "whisper_cpp", "first part continued"},
                                     Record{log::Level::Error, "whisper_cpp", "one"},
                                     Record{log::Level::Error, "whisper_cpp", "two"},
                                     Record{log::Level::Warn, "whisper_cpp", "bad \xEF\xBF\xBD byte"}));
  // The pending message is written when the next one starts; as DEBUG under
  // a target that is not the program's own, it is filtered out.
  engine_log(4, "x\n", nullptr);
  EXPECT_EQ(records().size(), 5u);
}

TEST_F(EngineLog, ContinuationFirstOnAThreadIsDebug) {
  std::thread([] {
    engine_log(5, "orphan\n", nullptr);
    engine_log(3, "warn from a worker\n", nullptr);
  }).join();
  EXPECT_THAT(records(), ElementsAre(Record{log::Level::Warn, "whisper_cpp", "warn from a worker"}));
}

TEST_F(EngineLog, ThreadsNeverMixTheirLines) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        engine_log(3, ("thread " + std::to_string(t)).c_str(), nullptr);
        engine_log(5, " line\n", nullptr);
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto got = records();
  ASSERT_EQ(got.size(), 200u);
  for (const Record& r : got) EXPECT_THAT(r.message, ::testing::MatchesRegex("thread [0-3] line"));
}

namespace {
void reentering_sink(log::Level level, std::string_view target, std::string_view message) {
  capture(level, target, message);
  engine_log(4, "from inside the sink\n", nullptr);  // dropped, not a deadlock
}
}  // namespace

TEST_F(EngineLog, ReentryFromTheSameThreadIsDropped) {
  log::set_sink(reentering_sink);
  engine_log(4, "outer\n", nullptr);
  EXPECT_THAT(records(), ElementsAre(Record{log::Level::Error, "whisper_cpp", "outer"}));
}

TEST_F(EngineLog, AbortWritesTheFatalLine) {
  engine_abort("GGML_ASSERT(x) failed\n");
  engine_abort(nullptr);
  EXPECT_THAT(records(), ElementsAre(Record{log::Level::Error, "whisper_cpp", "fatal: GGML_ASSERT(x) failed"},
                                     Record{log::Level::Error, "whisper_cpp", "fatal: "}));
}
