// The binding against the real engine library (libwhisper with Fenro's
// extension functions), staged beside this test program as lib/ and
// lib/Fenro, with tiny models of random weights written at run time.
#include <malloc.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fenro-core/log.h"
#include "fenro-core/session/call_measure.h"
#include "fenro-core/session/decode.h"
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
std::vector<Record> g_records;  // the whole process's log, from the first line

void capture(log::Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(g_mu);
  g_records.push_back({level, std::string(target), std::string(message)});
}

bool logged(log::Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(g_mu);
  for (const Record& r : g_records) {
    if (r.level == level && r.target == target && r.message == message) return true;
  }
  return false;
}

// Options that keep the tiny model's calls short: no fallback temperatures.
DecodeOptions quick(std::optional<std::string> language = "en") {
  DecodeOptions o;
  o.language = std::move(language);
  o.fallback_count = 0;
  return o;
}

std::vector<float> speechy_audio(double seconds) {
  // A warbling tone with some noise: enough to give the encoder something.
  const std::size_t n = static_cast<std::size_t>(seconds * 16000);
  std::vector<float> out(n);
  unsigned seed = 7;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    seed = seed * 1103515245u + 12345u;
    const double noise = ((seed >> 16) & 0x7fff) / 32768.0 - 0.5;
    out[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (220 + 80 * std::sin(2 * M_PI * 3 * t)) * t) + 0.05 * noise);
  }
  return out;
}

class Engine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    log::set_sink(capture);
    fenro::testing::keep_to_two_processors();
    char tmpl[] = "/tmp/fenro-engine-test-XXXXXX";
    dir_ = new fs::path(::mkdtemp(tmpl));
    std::string why;
    tools::WriteOptions o;
    ASSERT_TRUE(tools::write_speech_model(model(), tools::SpeechModelShape::tiny(), o, &why)) << why;
    ASSERT_TRUE(tools::write_detector_model(detector(), o, &why)) << why;
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static fs::path model() { return *dir_ / "ggml-tiny-random.bin"; }
  static fs::path detector() { return *dir_ / "ggml-silero-random.bin"; }
  static fs::path file(const char* name) { return *dir_ / name; }

  // The library, set up as the program sets it up (backends loaded).
  static const EngineLibrary& lib() {
    Expected<const EngineLibrary*> l = engine_library();
    EXPECT_TRUE(l) << (l ? "" : l.error());
    engine_setup(**l);
    return **l;
  }

  static std::shared_ptr<EngineContext> engine() {
    Expected<std::shared_ptr<EngineContext>, LoadError> e = create_engine(model(), true);
    EXPECT_TRUE(e) << (e ? "" : e.error().text);
    return e ? *e : nullptr;
  }

  static fs::path* dir_;
};
fs::path* Engine::dir_ = nullptr;

}  // namespace

TEST_F(Engine, SetUpFindsTheProcessorAndLogsEachDevice) {
  const EngineSetup& setup = engine_setup(lib());
  ASSERT_FALSE(setup.devices.empty());
  const Device& cpu = setup.devices.front();
  EXPECT_EQ(cpu.device_type, DeviceType::Cpu);
  EXPECT_EQ(cpu.backend, "CPU");
  EXPECT_GT(cpu.memory_total, 0u);
#if defined(__x86_64__)
  ASSERT_TRUE(setup.cpu_level.has_value());  // every x86-64 processor has SSE4.2 or better
#endif
  for (const Device& d : setup.devices) {
    const std::string line = "whisper.cpp 1.9.1: device " + d.name + " (" + d.backend + ", " +
                             std::string(device_type_name(d.device_type)) + "): " + d.description + ", " +
                             std::to_string(d.memory_total / 1048576) + " MiB";
    EXPECT_TRUE(logged(log::Level::Info, "fenro_whisper::backend", line)) << line;
  }
  // The feature text comes from the processor: on x86-64 SSE3 is always there.
#if defined(__x86_64__)
  EXPECT_THAT(std::string(lib().cpu_features()), HasSubstr("SSE3=1"));
#endif
  EXPECT_EQ(lib().decode_params_size(), 72);
}

TEST_F(Engine, LoadsOnTheProcessorWhenNoGraphicsDeviceIsListed) {
  const EngineSetup& setup = engine_setup(lib());
  Expected<std::shared_ptr<EngineContext>, LoadError> e = create_engine(model(), false);
  ASSERT_TRUE(e) << e.error();
  EXPECT_THAT((*e)->label(), StartsWith("CPU"));
  EXPECT_EQ((*e)->label(), cpu_label(setup.cpu_level));
  if (!choose_graphics_device(setup.devices)) {
    EXPECT_TRUE(logged(log::Level::Info, "fenro_whisper", "no GPU device is available; using the CPU"));
  }
  EXPECT_TRUE(logged(log::Level::Info, "fenro_whisper",
                     "speech model loaded on " + (*e)->label() + ", " + std::to_string((*e)->threads()) + " threads"));
}

TEST_F(Engine, TranscribesIntoSegmentsWithTimesProbabilitiesAndLanguage) {
  auto e = engine();
  ASSERT_TRUE(e);
  std::mutex mu;
  std::vector<float> progress;
  DecodeOptions options;
  options.language = "en";
  const std::vector<float> audio = speechy_audio(3.0);
  TranscribeResult r = e->transcribe(audio, options, [&](float f) {
    std::lock_guard lock(mu);
    progress.push_back(f);
  }, {});
  ASSERT_TRUE(r) << r.error();
  const Transcript& t = r.value();
  EXPECT_EQ(t.language, "en");
  EXPECT_GT(t.seconds, 0.0);
  ASSERT_FALSE(t.segments.empty());
  for (const Segment& s : t.segments) {
    EXPECT_GE(s.start, 0.0);
    EXPECT_GE(s.end, s.start);
    EXPECT_LE(s.end, 30.0);
    EXPECT_GE(s.no_speech_prob, 0.0f);
    EXPECT_LE(s.no_speech_prob, 1.0f);
    EXPECT_LE(s.logprob, 0.0f);
  }
  EXPECT_FALSE(t.text.empty());
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0f);
  for (float f : progress) {
    EXPECT_GE(f, 0.0f);
    EXPECT_LE(f, 1.0f);
  }
}

TEST_F(Engine, DetectsALanguageWhenNoneIsGiven) {
  auto e = engine();
  ASSERT_TRUE(e);
  TranscribeResult r = e->transcribe(speechy_audio(2.0), quick(std::nullopt), {}, {});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r.value().language.has_value());
  EXPECT_GE(lib().lang_id(r.value().language->c_str()), 0);
}

TEST_F(Engine, RefusesWhatTheEngineCannotTake) {
  auto e = engine();
  ASSERT_TRUE(e);
  DecodeOptions options = quick("xx");
  TranscribeResult r = e->transcribe(speechy_audio(1.0), options, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the language \"xx\" is not supported by the speech model");
  options.language = " DE ";
  EXPECT_TRUE(e->transcribe(speechy_audio(1.0), options, {}, {}));
}

TEST_F(Engine, ModelFileErrors) {
  // Cut off: the header and some tensors, not all. Refused before the
  // engine reads it.
  fs::copy_file(model(), file("cut.bin"), fs::copy_options::overwrite_existing);
  fs::resize_file(file("cut.bin"), fs::file_size(model()) / 2);
  Expected<std::shared_ptr<EngineContext>, LoadError> cut = create_engine(file("cut.bin"), true);
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut.error().text, StartsWith(file("cut.bin").string() + " is damaged: its header gives "));
  EXPECT_TRUE(cut.error().file_at_fault);

  std::string why;
  tools::WriteOptions wrong;
  wrong.wrong_shape = true;
  ASSERT_TRUE(tools::write_speech_model(file("shape.bin"), tools::SpeechModelShape::tiny(), wrong, &why)) << why;
  Expected<std::shared_ptr<EngineContext>, LoadError> shape = create_engine(file("shape.bin"), true);
  ASSERT_FALSE(shape);
  EXPECT_THAT(shape.error().text, StartsWith("whisper.cpp could not load " + file("shape.bin").string() + " "));
  EXPECT_THAT(shape.error().text, HasSubstr("encoder.positional_embedding"));
  EXPECT_TRUE(shape.error().file_at_fault) << "the engine's own refusal of the file's content";

  fs::copy_file(model(), file("magic.bin"), fs::copy_options::overwrite_existing);
  {
    std::fstream f(file("magic.bin"), std::ios::in | std::ios::out | std::ios::binary);
    f.write("GGUF", 4);
  }
  Expected<std::shared_ptr<EngineContext>, LoadError> magic = create_engine(file("magic.bin"), true);
  ASSERT_FALSE(magic);
  EXPECT_EQ(magic.error().text, file("magic.bin").string() + " is not a whisper.cpp GGML model");
  EXPECT_TRUE(magic.error().file_at_fault);

  Expected<std::shared_ptr<EngineContext>, LoadError> missing = create_engine(file("missing.bin"), true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "cannot open the model " + file("missing.bin").string() + ": No such file or directory");
  EXPECT_FALSE(missing.error().file_at_fault);
}

// A damaged model must not leave its buffers behind: with a full-size model
// each attempt would keep hundreds of MB.
TEST_F(Engine, AFailedLoadGivesBackWhatItTook) {
  fs::copy_file(model(), file("cut-again.bin"), fs::copy_options::overwrite_existing);
  fs::resize_file(file("cut-again.bin"), fs::file_size(model()) / 2);
  auto in_use = [] {
    struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  ASSERT_FALSE(create_engine(file("cut-again.bin"), true));  // the first also sets up what stays for good
  const std::size_t before = in_use();
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(create_engine(file("cut-again.bin"), true));
  const std::size_t after = in_use();
  EXPECT_LT(after > before ? after - before : 0, std::size_t{1} << 20) << "bytes kept by four failed loads";
}

TEST_F(Engine, AnExceptionInsideTheEngineBecomesAnErrorText) {
  // whisper.cpp looks up " " by text with a throwing lookup while decoding.
  std::string why;
  tools::WriteOptions o;
  o.incomplete_vocabulary = true;
  ASSERT_TRUE(tools::write_speech_model(file("vocab.bin"), tools::SpeechModelShape::tiny(), o, &why)) << why;
  Expected<std::shared_ptr<EngineContext>, LoadError> e = create_engine(file("vocab.bin"), true);
  ASSERT_TRUE(e) << e.error();
  DecodeOptions options = quick();
  TranscribeResult r = (*e)->transcribe(speechy_audio(1.0), options, {}, {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("whisper.cpp returned status "));
  EXPECT_THAT(r.error(), HasSubstr("recognition failed"));
  // The engine stays usable.
  options.switch_3 = 0;
  (void)(*e)->transcribe(speechy_audio(1.0), options, {}, {});
}

TEST_F(Engine, DetectorGivesOneProbabilityPer512Samples) {
  Expected<whisper_vad_context*, LoadError> vad = load_detector(lib(), detector());
  ASSERT_TRUE(vad) << vad.error();
  const std::vector<float> audio = speechy_audio(1.0);
  std::vector<float> probs(40, -1.0f);
  EXPECT_EQ(lib().vad_probs(*vad, audio.data(), 1000, probs.data(), 40), 2);
  EXPECT_EQ(lib().vad_probs(*vad, audio.data(), 16000, probs.data(), 40), 32);  // 31.25 windows
  for (int i = 0; i < 32; ++i) {
    EXPECT_GE(probs[i], 0.0f);
    EXPECT_LE(probs[i], 1.0f);
  }
  EXPECT_EQ(probs[32], -1.0f);
  EXPECT_EQ(lib().vad_probs(*vad, audio.data(), 16000, probs.data(), 5), 5);  // never more than fits

  auto e = engine();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->speech_probabilities(audio), std::nullopt);  // no detector yet
  e->attach_detector(*vad);
  std::optional<std::vector<SpeechSegment>> segments = e->speech_probabilities(audio);
  ASSERT_TRUE(segments.has_value());
  for (const SpeechSegment& s : *segments) {
    EXPECT_LT(s.start, s.end);
    EXPECT_LE(s.end, 1.03);
  }

  Expected<whisper_vad_context*, LoadError> bad = load_detector(lib(), model());  // a speech model is no detector
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, model().string() + " is not a voice detector of the silero v5 layout");
  EXPECT_TRUE(bad.error().file_at_fault);
}

namespace {

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}
std::int32_t i32_at(const std::string& b, std::size_t at) {
  std::int32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
std::string with_i32(std::string b, std::size_t at, std::int32_t v) {
  std::memcpy(b.data() + at, &v, 4);
  return b;
}

// Where the tensor records of a detector file lie.
struct DetectorRecord {
  std::size_t at;  // n_dims, then the name's length, the type, the dimensions, the name, the data
  std::int32_t n_dims;
  std::size_t name_at, data_at, end;
};
std::vector<DetectorRecord> detector_records(const std::string& b) {
  std::vector<DetectorRecord> out;
  std::size_t at = 4 + 4 + static_cast<std::size_t>(i32_at(b, 4)) + 4 * (3 + 19);
  while (at + 12 <= b.size()) {
    DetectorRecord r;
    r.at = at;
    r.n_dims = i32_at(b, at);
    std::size_t values = 1;
    for (std::int32_t d = 0; d < r.n_dims; ++d) values *= static_cast<std::size_t>(i32_at(b, at + 12 + 4 * d));
    r.name_at = at + 12 + 4 * static_cast<std::size_t>(r.n_dims);
    r.data_at = r.name_at + static_cast<std::size_t>(i32_at(b, at + 4));
    r.end = r.data_at + values * (i32_at(b, at + 8) == 0 ? 4 : 2);
    out.push_back(r);
    at = r.end;
  }
  return out;
}

}  // namespace

// A detector file others can change, damaged in one of its tensor records.
// The engine's loader writes each dimension a record names into an array of
// four, indexes its type table with the record's type, allocates a name of
// the length given and reads on while the file goes; each case must be
// refused by the program's check before the engine reads anything. Each
// load runs in a child process (some of these files crash an unchecked
// engine), with a time limit (one costs gigabytes and minutes).
TEST_F(Engine, ADamagedDetectorRecordIsRefusedBeforeTheEngineReadsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string good = read_bytes(detector());
  const std::vector<DetectorRecord> records = detector_records(good);
  ASSERT_EQ(records.size(), 15u);
  ASSERT_EQ(records.back().end, good.size());
  const DetectorRecord& first = records.front();
  const DetectorRecord& last = records.back();
  std::string appended = good + with_i32(good.substr(last.at, 12), 0, 100) + std::string(400, '\x01');
  std::string high_byte = good;
  high_byte[first.at + 3] = 0x01;  // one byte: 3 dimensions become 16 777 219
  std::string renamed = good;
  renamed[first.name_at + 1] = 'X';
  std::string twice = good.substr(0, records[2].at) + good.substr(records[1].at, records[2].at - records[1].at) +
                      good.substr(records[3].at);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a record of 100 dimensions", with_i32(good, first.at, 100)},
      {"a record of 5 dimensions", with_i32(good, first.at, 5)},
      {"a record of -1 dimensions", with_i32(good, first.at, -1)},
      {"one byte of a dimension count set", high_byte},
      {"the type 0x7fffffff", with_i32(good, first.at + 8, 0x7fffffff)},
      {"a negative type", with_i32(good, first.at + 8, -1)},
      {"a type past the engine's table", with_i32(good, first.at + 8, 200)},
      {"a type of another size", with_i32(good, first.at + 8, 0)},
      {"a name of 0x7fffffff bytes", with_i32(good, first.at + 4, 0x7fffffff)},
      {"a name of negative length", with_i32(good, first.at + 4, -1)},
      {"a name of no bytes", with_i32(good, first.at + 4, 0)},
      {"a dimension of 0", with_i32(good, first.at + 12, 0)},
      {"a negative dimension", with_i32(good, first.at + 12, -256)},
      {"a record under an unknown name", renamed},
      {"one record twice, another missing", twice},
      {"a record appended after the last", appended},
      {"the last record's data cut short", good.substr(0, good.size() - 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = file("damaged-detector.bin");
    write_bytes(path, c.bytes);
    auto load = [&path] {
      ::alarm(60);
      Expected<whisper_vad_context*, LoadError> vad = load_detector(lib(), path);
      const bool refused = !vad && vad.error().file_at_fault &&
                           vad.error().text.rfind(path.string() + " is damaged: its header gives ", 0) == 0;
      std::fprintf(stderr, "%s\n", vad ? "loaded" : vad.error().text.c_str());
      std::_Exit(refused ? 0 : 1);
    };
    EXPECT_EXIT(load(), ::testing::ExitedWithCode(0), "");
  }
}

// The published detector file squeezes its last two tensors: the final
// convolution's weight has one dimension, its bias none. That layout, at the
// catalogue's size, passes the check and loads.
TEST_F(Engine, TheDetectorInThePublishedLayoutLoads) {
  const std::string good = read_bytes(detector());
  const std::vector<DetectorRecord> records = detector_records(good);
  ASSERT_EQ(records.size(), 15u);
  const DetectorRecord& weight = records[13];
  const DetectorRecord& bias = records[14];
  ASSERT_EQ(weight.n_dims, 2);
  ASSERT_EQ(bias.n_dims, 1);
  std::string published = good.substr(0, weight.at);
  published += with_i32(good.substr(weight.at, 16), 0, 1);            // n_dims 1: the 128 alone
  published += good.substr(weight.name_at, bias.at - weight.name_at);  // name and data
  published += with_i32(good.substr(bias.at, 12), 0, 0);              // n_dims 0
  published += good.substr(bias.name_at);
  EXPECT_EQ(published.size(), 885098u);
  write_bytes(file("published-detector.bin"), published);
  EXPECT_TRUE(check_detector_file(file("published-detector.bin")));
  Expected<whisper_vad_context*, LoadError> vad = load_detector(lib(), file("published-detector.bin"));
  ASSERT_TRUE(vad) << vad.error();
  lib().vad_free(*vad);
}

// The check against the engine itself: seeded changes to the tensor records
// (dimension counts, types, name lengths, dimensions, single bytes) never
// crash a load, and a file the check accepts is one the engine loads.
TEST_F(Engine, DetectorMutantsNeverCrashALoad) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string good = read_bytes(detector());
  const std::vector<DetectorRecord> records = detector_records(good);
  ASSERT_EQ(records.size(), 15u);
  auto mutate = [&] {
    const std::int32_t values[] = {-2147483647 - 1, -1, 0, 1, 2, 3, 4, 5, 31, 39, 100, 65536, 0x7fffffff};
    std::uint64_t seed = 0x5eed;
    auto next = [&seed] {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      return static_cast<std::uint32_t>(seed >> 33);
    };
    int accepted_but_refused = 0, accepted = 0;
    for (int i = 0; i < 400; ++i) {
      std::string b = good;
      const DetectorRecord& r = records[next() % records.size()];
      const std::size_t header = r.name_at - r.at;  // the fields before the name
      if (next() % 2 == 0) {
        b = with_i32(b, r.at + 4 * (next() % (header / 4)), values[next() % std::size(values)]);
      } else {
        b[r.at + next() % (r.data_at - r.at)] = static_cast<char>(next());
      }
      const fs::path path = file("mutant.bin");
      write_bytes(path, b);
      std::fprintf(stderr, "mutant %d\n", i);
      const bool checked = static_cast<bool>(check_detector_file(path));
      Expected<whisper_vad_context*, LoadError> vad = load_detector(lib(), path);
      if (vad) lib().vad_free(*vad);
      accepted += checked;
      if (checked && !vad) ++accepted_but_refused;
    }
    std::fprintf(stderr, "%d of 400 accepted, %d of them refused by the engine\n", accepted, accepted_but_refused);
    std::_Exit(accepted_but_refused == 0 ? 0 : 1);
  };
  EXPECT_EXIT(mutate(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Engine, CallsFromSeveralThreadsTakeTurns) {
  auto e = engine();
  ASSERT_TRUE(e);
  const DecodeOptions options = quick();
  const std::vector<float> audio = speechy_audio(1.0);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (e->transcribe(audio, options, {}, {})) ++ok;
      (void)e->speech_probabilities(audio);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 3);
}

TEST_F(Engine, ExitWithACallStillRunningInsideTheLibrary) {
  // A recognition abandoned at its deadline may still run when the program
  // quits; the process must end cleanly all the same. It ends the way the
  // program does (std::_Exit after its quit path, no static destructors
  // under the running call), once the call has reported progress from
  // inside the library.
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(
      {
        ::alarm(120);
        auto e = engine();
        if (!e) std::_Exit(3);
        auto inside = std::make_shared<std::atomic<bool>>(false);
        std::thread([e, inside] {
          const DecodeOptions options = quick();
          (void)e->transcribe(speechy_audio(20.0), options, [inside](float) { *inside = true; }, {});
        }).detach();
        while (!*inside) std::this_thread::yield();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

using fenro::testing::StopCounter;

TEST_F(Engine, NoSecondEncoderPassForTheSameAudio) {
  // The encoder's result depends on neither the language nor the decoding
  // options. The language detection's encoding serves the recognition of
  // its call, and a call given exactly the audio of the call before (the
  // check of a suspect last sentence, the retry in an allowed language)
  // reuses the encoding still held; on a processor each encoder pass costs
  // as much as the rest of the call. (The generated model's text does not
  // depend on the audio, so the calls are told apart by their work: every
  // node of the encoder's and the recognition's graphs asks the stop
  // callback once, the detection's own short decoding does not ask.)
  const EngineLibrary& l = lib();
  Expected<whisper_context*> ctx = load_model(l, model(), false, 0);
  ASSERT_TRUE(ctx) << ctx.error();
  const std::vector<float> a = speechy_audio(2.0);
  const std::vector<float> silence(a.size(), 0.0f);
  const std::vector<float> a_but_last(a.begin(), a.end() - 1);
  auto asked = [&](const std::vector<float>& audio, const char* language, bool single_segment = false) {
    DecodeOptions o = quick();
    o.switch_2 = single_segment ? 1 : 0;
    const DecodeParams params = make_decode_params(o, 2, language, nullptr, nullptr);
    StopCounter counter;
    EXPECT_EQ(l.full_stoppable(*ctx, &params, audio.data(), static_cast<int>(audio.size()), StopCounter::ask, &counter),
              0)
        << last_error(l);
    return counter.asked.load();
  };
  const int encoded = asked(a, "en");
  const int reused = asked(a, "en");
  EXPECT_GT(encoded - reused, 50) << "the same audio again was encoded again";
  // The generated decoder ends its text at once in any language, so these
  // calls decode alike; each row says whether it ran the encoder once more.
  struct Step {
    const char* what;
    const std::vector<float>* audio;
    const char* language;
    bool single_segment;
    bool encodes;
  } steps[] = {
      {"other audio", &silence, "en", false, true},
      {"back to the first: encoded", &a, "en", false, true},
      {"the same audio, other decoding options: reused", &a, "en", true, false},
      {"language detected: one pass serves detection and recognition", &silence, nullptr, false, true},
      {"detected again: the detection encodes, the recognition reuses", &silence, nullptr, false, true},
      {"the same audio, a fixed language: reused", &silence, "en", false, false},
      {"one sample less: encoded", &a_but_last, "en", false, true},
      {"the same audio as the call before: reused", &a_but_last, "en", false, false},
      {"back to the first: encoded again", &a, "en", false, true},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(asked(*step.audio, step.language, step.single_segment), step.encodes ? encoded : reused) << step.what;
  }
  l.free(*ctx);
}

TEST_F(Engine, OnlyACallThatEncodesItsAudioSetsTheCallMeasure) {
  // What one call costs is one encoder pass over a window and its decoding.
  // A call that reuses the encoding kept from the call before on the same
  // audio (a retry in another language, the check of a suspect last
  // sentence) or whose audio is too short to encode (the last few
  // milliseconds of a split) costs a fraction of that: it says so, and it
  // never lowers the measure the deadlines of later calls rest on.
  std::shared_ptr<EngineContext> e = engine();
  ASSERT_TRUE(e);
  const std::vector<float> a = speechy_audio(2.0);
  const std::vector<float> longer = speechy_audio(3.0);
  const std::vector<float> b(longer.begin() + 16000, longer.end());
  const std::vector<float> crumb(800, 0.1f);  // 0.05 s
  CallMeasure measure;
  std::stop_source never;
  struct Step {
    const char* what;
    const std::vector<float>* audio;
    std::optional<std::string> language;
    bool suspect_check;  // no prompt, one segment, as the check of a suspect sentence asks
    bool encodes;
  } steps[] = {
      {"a fresh call", &a, "en", false, true},
      {"the same audio in another language", &a, "de", false, false},
      {"the same audio checked for a suspect sentence", &a, "en", true, false},
      {"a piece too short to encode", &crumb, "en", false, false},
      {"other audio", &b, "en", false, true},
      {"its language detected: the detection encodes", &b, std::nullopt, false, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    LanguagePlan plan;
    plan.language = step.language;
    plan.context = step.suspect_check ? std::nullopt : std::optional<std::string>("Earlier words.");
    plan.decode_settings.fallback_count = 0;
    if (step.suspect_check) {
      plan.decode_settings.switch_2 = 1;
      plan.decode_settings.switch_3 = 0;
    }
    const std::optional<double> before = measure.seconds();
    RecognizeResult r = recognize_audio(e.get(), *step.audio, plan, {}, never.get_token(), &measure);
    ASSERT_TRUE(std::holds_alternative<Transcript>(r));
    const Transcript& t = std::get<Transcript>(r);
    EXPECT_EQ(t.encoded, step.encodes);
    ASSERT_TRUE(measure.seconds().has_value()) << "the first call set no measure";
    if (!step.encodes) {
      EXPECT_GE(*measure.seconds(), *before) << "a call of " << t.seconds << " s lowered the measure";
    }
  }
}

TEST_F(Engine, AStoppedCallEndsInsideTheEncoderAndTheNextSucceeds) {
  const EngineLibrary& l = lib();
  Expected<whisper_context*> ctx = load_model(l, model(), false, 0);
  ASSERT_TRUE(ctx) << ctx.error();
  const std::vector<float> audio = speechy_audio(2.0);
  const DecodeParams params = make_decode_params(quick(), 2, "en", nullptr, nullptr);
  const int n = static_cast<int>(audio.size());

  // The engine asks between the nodes of its graphs, not only once a whole
  // encoder or decoder pass is done (a handful of times for this model).
  StopCounter never;
  ASSERT_EQ(l.full_stoppable(*ctx, &params, audio.data(), n, StopCounter::ask, &never), 0);
  const int per_call = never.asked.load();
  EXPECT_GT(per_call, 100);

  // Told to stop at its third question, inside the first graph of the
  // encoder (other audio, so that nothing encoded before serves it): it
  // returns at once with its own status and text.
  const std::vector<float> other = speechy_audio(2.5);
  StopCounter early;
  early.stop_at = 3;
  EXPECT_EQ(l.full_stoppable(*ctx, &params, other.data(), static_cast<int>(other.size()), StopCounter::ask, &early),
            FENRO_FULL_STOPPED);
  EXPECT_EQ(last_error(l), "the recognition was stopped");
  EXPECT_LE(early.asked.load(), 6);

  // The context serves the next call as if nothing happened.
  StopCounter again;
  EXPECT_EQ(l.full_stoppable(*ctx, &params, audio.data(), n, StopCounter::ask, &again), 0);
  EXPECT_EQ(again.asked.load(), per_call);
  l.free(*ctx);

  // Through the binding: a stop requested while the call runs (here from its
  // first progress report) ends it, and the engine is free for the next one.
  auto e = engine();
  ASSERT_TRUE(e);
  std::stop_source stop;
  TranscribeResult stopped = e->transcribe(audio, quick(), [&](float) { stop.request_stop(); }, stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "the recognition was stopped");
  TranscribeResult next = e->transcribe(audio, quick(), {}, {});
  EXPECT_TRUE(next) << next.error();
}

TEST_F(Engine, TheNoSpeechProbabilityIsReadAtTheStartOfTheTranscript) {
  // The probability belongs to the start-of-transcript position of the
  // prompt's decoding. Reading any other row (one no decoding of this call
  // wrote) made it depend on what the context decoded before: 1/n_vocab on a
  // fresh context, the last token's row after another call. A decoder of
  // random weights gives every position and every audio its own value; the
  // start-of-transcript position sees neither the language nor the task
  // tokens after it, only the audio and a prompt before it.
  std::string why;
  tools::WriteOptions o;
  o.short_decoding = false;
  o.seed = 11;
  ASSERT_TRUE(tools::write_speech_model(file("random-decoder.bin"), tools::SpeechModelShape::tiny(), o, &why)) << why;
  const EngineLibrary& l = lib();
  const std::vector<float> a = speechy_audio(2.0);
  std::vector<float> b = speechy_audio(3.0);
  for (float& s : b) s *= 0.2f;
  const std::string prompt = "hello there";

  auto no_speech = [&](whisper_context* ctx, const std::vector<float>& audio, const char* language,
                       const char* prompt_text) {
    DecodeOptions d = quick();
    d.entropy_threshold.reset();
    d.logprob_threshold.reset();
    d.no_speech_threshold.reset();
    const DecodeParams params = make_decode_params(d, 2, language, prompt_text, nullptr);
    EXPECT_EQ(l.full(ctx, &params, audio.data(), static_cast<int>(audio.size())), 0) << last_error(l);
    EXPECT_GT(l.full_n_segments(ctx), 0);
    return l.full_n_segments(ctx) > 0 ? l.full_get_segment_no_speech_prob(ctx, 0) : -1.0f;
  };
  auto fresh = [&] {
    Expected<whisper_context*> ctx = load_model(l, file("random-decoder.bin"), false, 0);
    EXPECT_TRUE(ctx) << ctx.error();
    return ctx ? *ctx : nullptr;
  };

  whisper_context* first = fresh();
  whisper_context* second = fresh();
  ASSERT_TRUE(first && second);
  const float of_a = no_speech(first, a, "en", nullptr);
  EXPECT_GT(of_a, 0.0f);
  EXPECT_GT(std::fabs(of_a * 51866.0f - 1.0f), 0.01f) << "the uniform 1/n_vocab of a row never written";
  const float of_b = no_speech(second, b, "de", nullptr);
  EXPECT_GT(std::fabs(of_b - of_a), 1e-3f * of_a) << "other audio, the same value";
  const float with_prompt = no_speech(second, a, "en", prompt.c_str());
  EXPECT_GT(std::fabs(with_prompt - of_a), 1e-3f * of_a) << "a prompt before it, the same value";

  // The same call after any history gives the value of a fresh context.
  struct Case {
    const char* what;
    const std::vector<float>* audio;
    const char* language;
    const char* prompt;
    float want;
  } cases[] = {
      {"a again after a", &a, "en", nullptr, of_a},
      {"a in another language", &a, "de", nullptr, of_a},
      {"a with its language detected", &a, nullptr, nullptr, of_a},
      {"b after a", &b, "de", nullptr, of_b},
      {"b after b with its language detected", &b, nullptr, nullptr, of_b},
      {"a after another language", &a, "en", nullptr, of_a},
      {"a with a prompt after other calls", &a, "en", prompt.c_str(), with_prompt},
      {"a without the prompt again", &a, "fr", nullptr, of_a},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(no_speech(first, *c.audio, c.language, c.prompt), c.want, 1e-4f * c.want) << c.what;
  }
  l.free(first);
  l.free(second);
}

namespace {
// Says stop from its `from`-th question on, to the end of the call, or (a
// one-off abort the program did not ask for) only at that question.
struct StopAt {
  std::atomic<int> asked{0};
  int from = 0;
  bool sticky = true;
  std::atomic<bool> stopped{false};
  static bool ask(void* user_data) {
    auto* s = static_cast<StopAt*>(user_data);
    if (s->sticky && s->stopped) return true;
    const int n = ++s->asked;
    if (n != s->from) return false;
    s->stopped = true;
    return true;
  }
};

std::vector<Record> records_since(std::size_t first, std::string_view target) {
  std::lock_guard lock(g_mu);
  std::vector<Record> out;
  for (std::size_t i = first; i < g_records.size(); ++i)
    if (g_records[i].target == target) out.push_back(g_records[i]);
  return out;
}

std::size_t records_now() {
  std::lock_guard lock(g_mu);
  return g_records.size();
}
}  // namespace

TEST_F(Engine, AStopOnRequestLogsNoEngineError) {
  // Stopping a call is a normal path (the key released, Esc, a new
  // dictation, the deadline): the engine's failure lines for that call are
  // no errors. A failure the program did not ask for (here the engine
  // aborted once, its stop then answering no) still logs them at ERROR.
  const EngineLibrary& l = lib();
  Expected<whisper_context*> ctx = load_model(l, model(), false, 0);
  ASSERT_TRUE(ctx) << ctx.error();
  // Questions of a whole call with a fixed language, to stop in its last
  // decoding steps.
  int per_call = 0;
  {
    const std::vector<float> audio = speechy_audio(1.0);
    const DecodeParams params = make_decode_params(quick(), 2, "en", nullptr, nullptr);
    StopCounter never;
    ASSERT_EQ(l.full_stoppable(*ctx, &params, audio.data(), static_cast<int>(audio.size()), StopCounter::ask, &never),
              0);
    per_call = never.asked.load();
  }
  struct Case {
    const char* what;
    const char* language;
    int from;
    std::vector<std::string> lines;  // the engine's failure lines, in order
  } cases[] = {
      {"in the encoder", "en", 3, {"whisper_full_with_state: failed to encode"}},
      {"in the language detection", nullptr, 3,
       {"whisper_lang_auto_detect_with_state: failed to encode", "whisper_full_with_state: failed to auto-detect language"}},
      {"in the decoding", "en", per_call - 1, {"whisper_full_with_state: failed to decode"}},
  };
  double seconds = 1.1;
  for (const Case& c : cases) {
    for (bool on_request : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (on_request ? ", stopped on request" : ", aborted once"));
      // Other audio each time, so that no encoding kept from before serves it.
      seconds += 0.1;
      const std::vector<float> audio = speechy_audio(seconds);
      const DecodeParams params = make_decode_params(quick(), 2, c.language, nullptr, nullptr);
      StopAt stop;
      stop.from = c.from;
      stop.sticky = on_request;
      const std::size_t before = records_now();
      const int status =
          l.full_stoppable(*ctx, &params, audio.data(), static_cast<int>(audio.size()), StopAt::ask, &stop);
      ASSERT_TRUE(stop.stopped);
      std::vector<std::string> errors;
      for (const Record& r : records_since(before, "whisper_cpp"))
        if (r.level == log::Level::Error) errors.push_back(r.message);
      if (on_request) {
        EXPECT_EQ(status, FENRO_FULL_STOPPED);
        EXPECT_EQ(last_error(l), "the recognition was stopped");
        EXPECT_THAT(errors, ::testing::IsEmpty());
      } else {
        EXPECT_NE(status, 0);
        EXPECT_NE(status, FENRO_FULL_STOPPED);
        EXPECT_EQ(last_error(l), c.lines.front());
        EXPECT_EQ(errors, c.lines);
      }
    }
  }
  // Through the binding: a stop requested while the call runs.
  l.free(*ctx);
  auto e = engine();
  ASSERT_TRUE(e);
  std::stop_source stop;
  const std::size_t before = records_now();
  TranscribeResult stopped =
      e->transcribe(speechy_audio(2.2), quick(), [&](float) { stop.request_stop(); }, stop.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "the recognition was stopped");
  for (const Record& r : records_since(before, "whisper_cpp")) EXPECT_NE(r.level, log::Level::Error) << r.message;
}

namespace {
int thread_count() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}
}  // namespace

TEST_F(Engine, ACallLeavesNoEngineThreadsOnItsCaller) {
  // The processor backend computes with an OpenMP team that stays attached
  // to the thread that started it while that thread lives. A caller that
  // lives on (a worker, the main thread) must not keep one, or the next call
  // from another thread runs with two teams' threads, more than there are
  // processors, and libgomp then sleeps in the kernel at every barrier.
  auto e = engine();
  ASSERT_TRUE(e);
  ASSERT_EQ(e->threads(), 2);  // a team of two: one thread beside its caller
  const int before = thread_count();
  std::mutex mu;
  std::condition_variable cv;
  bool called = false, done = false;
  std::thread worker([&] {
    TranscribeResult r = e->transcribe(speechy_audio(1.5), quick(), {}, {});
    EXPECT_TRUE(r) << r.error();
    std::unique_lock lock(mu);
    called = true;
    cv.notify_all();
    cv.wait(lock, [&] { return done; });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return called; });
  }
  // The worker itself, and nothing more once the call's team has ended (its
  // threads leave within moments of the call's end).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (thread_count() > before + 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(thread_count(), before + 1);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  worker.join();
}
