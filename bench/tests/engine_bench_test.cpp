// The engine benchmark on a tiny generated model: its fresh rows must hand
// the engine other audio at every call (the engine reuses the encoding of
// the audio it was given last, so a row that repeats audio times the reuse,
// not a call), and its reuse row must repeat it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "fenro-whisper/tests/two_processors.h"
#include "fenro-whisper/tools/model_writer.h"

namespace fs = std::filesystem;
using namespace fenro::whisper;

namespace {

// 16 kHz mono 16-bit WAV of a tone with a little noise.
void write_wav(const fs::path& path, double seconds) {
  const auto n = static_cast<std::uint32_t>(seconds * 16000);
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&out](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&out](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + 2 * n);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(2 * n);
  unsigned seed = 3;
  for (std::uint32_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    const double noise = ((seed >> 16) & 0x7fff) / 32768.0 - 0.5;
    const double v = 0.3 * std::sin(2 * M_PI * 220 * i / 16000.0) + 0.05 * noise;
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(v * 32767)));
  }
}

struct BenchRun {
  int status = -1;
  nlohmann::json report;
};

BenchRun run_bench(const fs::path& model, const fs::path& wav, int iterations) {
  const std::string command = "FENRO_BENCH_MODEL='" + model.string() + "' FENRO_BENCH_WAVS='" + wav.string() +
                              "' FENRO_BENCH_ITERATIONS=" + std::to_string(iterations) + " '" + FENRO_ENGINE_BENCH +
                              "' --benchmark_format=json 2>/dev/null";
  BenchRun run;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return run;
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = pclose(p);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.report = nlohmann::json::parse(out, nullptr, false);
  return run;
}

TEST(EngineBench, FreshRowsNeverRepeatAudioAndTheReuseRowAlwaysDoes) {
  fenro::testing::keep_to_two_processors();
  char tmpl[] = "/tmp/fenro-engine-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  std::string why;
  ASSERT_TRUE(tools::write_speech_model(dir / "model.bin", tools::SpeechModelShape::tiny(), {}, &why)) << why;
  write_wav(dir / "a.wav", 2.0);

  const int iterations = 3;
  const BenchRun run = run_bench(dir / "model.bin", dir / "a.wav", iterations);
  fs::remove_all(dir);
  ASSERT_EQ(run.status, 0);
  ASSERT_TRUE(run.report.is_object()) << "no JSON report";
  bool fresh = false, again = false;
  for (const auto& row : run.report.at("benchmarks")) {
    const std::string name = row.at("name");
    SCOPED_TRACE(name);
    EXPECT_FALSE(row.value("error_occurred", false)) << row.value("error_message", "");
    EXPECT_EQ(row.at("iterations").get<int>(), iterations);
    if (name.rfind("transcribe/a.wav/", 0) == 0) {
      fresh = true;
      EXPECT_EQ(row.at("same_audio").get<double>(), 0.0);
    } else if (name.rfind("transcribe_again/a.wav/", 0) == 0) {
      again = true;
      EXPECT_EQ(row.at("same_audio").get<double>(), iterations);
    }
  }
  EXPECT_TRUE(fresh) << "no row of fresh calls";
  EXPECT_TRUE(again) << "no row of the reuse";
}

}  // namespace
