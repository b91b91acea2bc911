// The binding against the scripted engine library: the graphics-device
// branches of create_engine, every check and message of the recognition
// calls, and the lifetime of contexts that calls still use.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fenro-core/log.h"
#include "fenro-whisper/lib.h"
#include "fenro-whisper/tests/engine_double.h"
#include "fenro-whisper/tools/model_writer.h"

namespace fs = std::filesystem;
using namespace fenro;
using namespace fenro::whisper;
using ::testing::ElementsAre;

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

class Double : public ::testing::Test {
 protected:
  void SetUp() override {
    double_reset();
    {
      std::lock_guard lock(g_mu);
      g_records.clear();
    }
    log::set_sink(capture);
    Expected<const EngineLibrary*> l = open_engine_library(FENRO_ENGINE_DOUBLE);
    ASSERT_TRUE(l) << l.error();
    lib = *l;
    char tmpl[] = "/tmp/fenro-whisper-double-XXXXXX";
    dir = ::mkdtemp(tmpl);
    model = dir / "model.bin";
    std::ofstream(model, std::ios::binary) << "lmgg" << std::string(5000, 'w');
    // The detector's header is checked on the program's side, whatever the
    // library: it must be of the real layout.
    detector = dir / "detector.bin";
    std::string why;
    ASSERT_TRUE(tools::write_detector_model(detector, {}, &why)) << why;
  }
  void TearDown() override {
    log::set_sink(nullptr);
    fs::remove_all(dir);
  }

  std::vector<Record> records() {
    std::lock_guard lock(g_mu);
    return g_records;
  }
  // The set-up result over the double's current device list.
  EngineSetup setup(std::optional<std::string> level = "AVX2") {
    EngineSetup s;
    s.devices = list_devices(*lib);
    s.cpu_level = std::move(level);
    return s;
  }
  std::shared_ptr<EngineContext> engine() {
    Expected<std::shared_ptr<EngineContext>, LoadError> e = detail::create_engine_on(*lib, setup(), model, true);
    EXPECT_TRUE(e);
    return e ? *e : nullptr;
  }

  const EngineLibrary* lib = nullptr;
  fs::path dir, model, detector;
};

std::vector<float> audio(std::size_t n) { return std::vector<float>(n, 0.01f); }

}  // namespace

TEST_F(Double, ALibraryWithAnotherRecordSizeIsRefused) {
  double_set_params_size(64);
  Expected<std::shared_ptr<EngineContext>, LoadError> e = create_engine(*lib, model, true);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text, "the speech engine library does not match this build");
  EXPECT_EQ(double_init_calls(), 0);
}

TEST_F(Double, LibrariesMissingFunctionsOrFilesAreRefused) {
  Expected<const EngineLibrary*> none = open_engine_library(dir / "libwhisper.so.1");
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error(), ::testing::StartsWith("the speech engine library cannot be loaded: "));
  Expected<const EngineLibrary*> other = open_engine_library("libz.so.1");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "the speech engine library does not match this build");
}

TEST_F(Double, WithoutAProcessorDeviceNothingIsOpened) {
  double_reset();
  EngineSetup s;  // no devices at all
  Expected<std::shared_ptr<EngineContext>, LoadError> e = detail::create_engine_on(*lib, s, dir / "missing.bin", false);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text, "the speech engine's libraries (ggml-cpu) are missing next to the program; reinstall the app");
}

TEST_F(Double, ProcessorOnlyNeverProbesAGraphicsDevice) {
  double_add_device(1, "Vulkan0", "Radeon", "Vulkan", 1, 8ull << 30, true);
  Expected<std::shared_ptr<EngineContext>, LoadError> e = detail::create_engine_on(*lib, setup(), model, true);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(double_probe_calls(), 0);
  EXPECT_EQ(double_last_init_use_gpu(), 0);
  EXPECT_EQ(double_last_init_flash_attn(), 1);
  EXPECT_EQ(double_last_init_bytes(), fs::file_size(model));  // streamed through the reader
  EXPECT_EQ((*e)->label(), "CPU (AVX2)");
  EXPECT_EQ((*e)->threads(), recognition_threads(available_processors()));
  EXPECT_THAT(records(), ElementsAre(Record{log::Level::Info, "fenro_whisper",
                                            "speech model loaded on CPU (AVX2), " +
                                                std::to_string((*e)->threads()) + " threads"}));
}

TEST_F(Double, TheBestGraphicsDeviceIsProbedAndLoadedOnItsOwnIndex) {
  double_add_device(7, "odd", "unknown kind", "Other", 0, 0, true);
  double_add_device(2, "Vulkan0", "Intel Graphics", "Vulkan", 1, 16ull << 30, true);
  double_add_device(1, "Vulkan1", "Radeon RX 7600", "Vulkan", 1, 8ull << 30, true);
  Expected<std::shared_ptr<EngineContext>, LoadError> e = detail::create_engine_on(*lib, setup(), model, false);
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(double_last_probe_index(), 3);
  EXPECT_EQ(double_last_init_use_gpu(), 1);
  EXPECT_EQ(double_last_init_device(), 3);
  EXPECT_EQ((*e)->label(), "Vulkan: Radeon RX 7600");
  EXPECT_EQ(records().back().message,
            "speech model loaded on Vulkan: Radeon RX 7600, " + std::to_string((*e)->threads()) + " threads");
}

TEST_F(Double, GraphicsFailuresFallBackToTheProcessorInTheSameCall) {
  struct Case {
    bool probe_ok, gpu_load_ok;
    const char* init_error;
    std::string warning;
  } cases[] = {
      {false, true, nullptr, "Vulkan: Radeon could not be initialized; using the CPU"},
      {true, false, "out of device memory",
       "the model did not load on Vulkan: Radeon (whisper.cpp could not load " + model.string() +
           " out of device memory); using the CPU"},
      {true, false, nullptr,
       "the model did not load on Vulkan: Radeon (whisper.cpp could not load " + model.string() + "); using the CPU"},
  };
  for (const Case& c : cases) {
    double_reset();
    {
      std::lock_guard lock(g_mu);
      g_records.clear();
    }
    double_add_device(1, "Vulkan0", "Radeon", "Vulkan", 1, 8ull << 30, c.probe_ok);
    double_set_init(c.gpu_load_ok, true, c.init_error);
    Expected<std::shared_ptr<EngineContext>, LoadError> e = detail::create_engine_on(*lib, setup(std::nullopt), model, false);
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ((*e)->label(), "CPU");
    EXPECT_EQ(double_last_init_use_gpu(), 0);
    const auto got = records();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Record{log::Level::Warn, "fenro_whisper", c.warning}));
    EXPECT_EQ(got[1].message, "speech model loaded on CPU, " + std::to_string((*e)->threads()) + " threads");
  }
}

TEST_F(Double, NoGraphicsDeviceIsSaidOnce) {
  double_add_device(3, "BLAS", "accelerator", "BLAS", 0, 0, true);
  Expected<std::shared_ptr<EngineContext>, LoadError> e = detail::create_engine_on(*lib, setup(), model, false);
  ASSERT_TRUE(e);
  EXPECT_EQ(double_probe_calls(), 0);
  EXPECT_EQ(records().front(), (Record{log::Level::Info, "fenro_whisper", "no GPU device is available; using the CPU"}));
}

TEST_F(Double, ProcessorLoadErrorsAreReturnedAsTheyAre) {
  double_set_init(true, false, nullptr);
  Expected<std::shared_ptr<EngineContext>, LoadError> e = detail::create_engine_on(*lib, setup(), model, true);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text, "whisper.cpp could not load " + model.string());  // no trailing blank
  double_set_init(true, false, " tensor 'x' has wrong size ");
  e = detail::create_engine_on(*lib, setup(), model, true);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text, "whisper.cpp could not load " + model.string() + "  tensor 'x' has wrong size");
  std::ofstream(dir / "bad.bin") << "GGUF";
  e = detail::create_engine_on(*lib, setup(), dir / "bad.bin", true);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text, (dir / "bad.bin").string() + " is not a whisper.cpp GGML model");
}

// Only a file to blame is worth hashing again or downloading anew: the
// engine's refusal of its content, or a failed check. The program's
// libraries, the memory and a missing file are not the file's fault.
TEST_F(Double, AFailedLoadSaysWhetherTheFileIsToBlame) {
  const struct {
    const char* engine_error;
    bool file_at_fault;
  } engine_cases[] = {
      {"whisper_model_load: tensor 'encoder.conv1.weight' has wrong shape in model file: got [3, 80, 384]", true},
      {"whisper_model_load: unknown tensor 'x' in model file", true},
      {"whisper_model_load: ERROR not all tensors loaded from model file - expected 167, got 3", true},
      {"whisper_model_load: invalid model data (bad magic)", true},
      {"out of memory while loading the model", false},
      {"whisper_model_load: failed to allocate the model's CPU buffer", false},
      {"no processor backend (libggml-cpu) is loaded", false},
      {nullptr, false},
  };
  for (const auto& c : engine_cases) {
    SCOPED_TRACE(c.engine_error ? c.engine_error : "(no text)");
    double_set_init(true, false, c.engine_error);
    auto e = detail::create_engine_on(*lib, setup(), model, true);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().file_at_fault, c.file_at_fault);
  }
  double_set_init(true, true, nullptr);

  double_set_params_size(64);
  auto mismatch = create_engine(*lib, model, true);
  ASSERT_FALSE(mismatch);
  EXPECT_FALSE(mismatch.error().file_at_fault);
  double_set_params_size(72);
  auto no_cpu = detail::create_engine_on(*lib, EngineSetup{}, model, true);
  ASSERT_FALSE(no_cpu);
  EXPECT_FALSE(no_cpu.error().file_at_fault);
  auto missing = create_engine(*lib, dir / "none.bin", true);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().file_at_fault);
  std::ofstream(dir / "bad.bin") << "GGUF";
  auto bad = detail::create_engine_on(*lib, setup(), dir / "bad.bin", true);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().file_at_fault);
  auto cut = create_engine(*lib, model, true);  // the magic and then nothing a model holds
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().file_at_fault) << cut.error();

  const struct {
    const char* engine_error;
    bool file_at_fault;
  } detector_cases[] = {
      {"the file is not a voice detector of the silero v5 layout", true},
      {"whisper_vad_init_with_params: unknown tensor 'x' in model file", true},
      {"out of memory while loading the voice detector", false},
      {"whisper_vad_init_with_params: failed to allocate the model's CPU buffer", false},
      {"no processor backend (libggml-cpu) is loaded", false},
  };
  for (const auto& c : detector_cases) {
    SCOPED_TRACE(c.engine_error);
    double_set_vad_init(false, c.engine_error);
    auto vad = load_detector(*lib, detector);
    ASSERT_FALSE(vad);
    EXPECT_EQ(vad.error().file_at_fault, c.file_at_fault);
  }
  auto gone = load_detector(*lib, dir / "none.bin");
  ASSERT_FALSE(gone);
  EXPECT_FALSE(gone.error().file_at_fault);
  auto speech = load_detector(*lib, model);
  ASSERT_FALSE(speech);
  EXPECT_TRUE(speech.error().file_at_fault);
  EXPECT_EQ(double_vad_init_calls(), 5) << "a file that fails its check never reaches the library";
}

TEST_F(Double, TranscribeWithoutSamplesNeverCallsTheEngine) {
  auto e = engine();
  DecodeOptions o;
  o.language = "de";
  std::vector<float> progress;
  TranscribeResult r = e->transcribe({}, o, [&](float f) { progress.push_back(f); }, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value().text, "");
  EXPECT_EQ(r.value().language, "de");
  EXPECT_EQ(r.value().seconds, 0.0);
  EXPECT_EQ(double_full_calls(), 0);
  EXPECT_TRUE(progress.empty());
}

TEST_F(Double, InvalidAudioAndLanguagesAreRefusedBeforeTheEngine) {
  auto e = engine();
  std::vector<float> bad = audio(100);
  bad[50] = std::nanf("");
  EXPECT_EQ(e->transcribe(bad, DecodeOptions{}, {}, {}).error(), "the audio contains invalid samples");
  bad[50] = INFINITY;
  EXPECT_EQ(e->transcribe(bad, DecodeOptions{}, {}, {}).error(), "the audio contains invalid samples");

  struct Case {
    std::optional<std::string> given;
    std::string sent_or_error;
    bool ok;
  } cases[] = {
      {std::nullopt, "auto", true},
      {"", "auto", true},
      {"  \t", "auto", true},
      {" EN ", "en", true},
      {"Pt", "pt", true},
      {"english", "the language \"english\" is not supported by the speech model", false},
      {"e1", "the language \"e1\" is not supported by the speech model", false},
      {"XX", "the language \"xx\" is not supported by the speech model", false},
      {std::string("e\0n", 3), std::string("the language \"e\0n\" is not supported by the speech model", 55), false},
  };
  for (const Case& c : cases) {
    DecodeOptions o;
    o.language = c.given;
    TranscribeResult r = e->transcribe(audio(100), o, {}, {});
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(double_last_language(), c.sent_or_error);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.sent_or_error);
    }
  }

  DecodeOptions o;
  o.prompt = "";
  ASSERT_TRUE(e->transcribe(audio(100), o, {}, {}));
  EXPECT_TRUE(double_last_prompt_null());
  o.prompt = "Glossary: k8s.";
  ASSERT_TRUE(e->transcribe(audio(100), o, {}, {}));
  EXPECT_EQ(std::string(double_last_prompt()), "Glossary: k8s.");
  o.prompt = std::string("a\0b", 3);
  EXPECT_EQ(e->transcribe(audio(100), o, {}, {}).error(), "the prompt contains a NUL character");
}

TEST_F(Double, TheRecordCarriesTheOptions) {
  auto e = engine();
  DecodeOptions o;
  o.entropy_threshold.reset();
  o.temperature_step = 0.7f;
  o.fallback_count = 0;
  o.switch_1 = 0;
  o.switch_2 = 1;
  o.switch_3 = 0;
  ASSERT_TRUE(e->transcribe(audio(1600), o, {}, {}));
  const fenro_decode_params p = double_last_params();
  EXPECT_EQ(p.threads, e->threads());
  EXPECT_EQ(p.reserved, 0);
  EXPECT_EQ(p.no_context, 0);
  EXPECT_EQ(p.single_segment, 1);
  EXPECT_EQ(p.suppress_blank, 0);
  EXPECT_EQ(p.has_entropy_threshold, 0);
  EXPECT_EQ(p.entropy_threshold, 0.0f);
  EXPECT_EQ(p.has_logprob_threshold, 1);
  EXPECT_EQ(p.logprob_threshold, -1.0f);
  EXPECT_EQ(p.temperature_step, 0.0f);
  EXPECT_EQ(p.progress, nullptr);
  EXPECT_EQ(p.progress_user_data, nullptr);
  EXPECT_EQ(double_last_sample_count(), 1600);
}

TEST_F(Double, EngineFailuresCarryTheStatusAndTheEnginesText) {
  auto e = engine();
  double_set_full(-6, "failed to encode ");
  EXPECT_EQ(e->transcribe(audio(100), DecodeOptions{}, {}, {}).error(), "whisper.cpp returned status -6 failed to encode");
  double_set_full(7, nullptr);
  EXPECT_EQ(e->transcribe(audio(100), DecodeOptions{}, {}, {}).error(), "whisper.cpp returned status 7");
}

TEST_F(Double, SegmentsTextTimesAndLanguage) {
  auto e = engine();
  // "é" (C3 A9) split over two segments: the whole text keeps it.
  double_add_segment(" Caf\xC3", 0, 150, 0.1f, -0.2f);
  double_add_segment("\xA9 ok. ", 150, 312, 0.7f, -1.5f);
  double_set_language(2);  // "de"
  DecodeOptions o;
  o.language = "en";
  TranscribeResult r = e->transcribe(audio(16000), o, {}, {});
  ASSERT_TRUE(r) << r.error();
  const Transcript& t = r.value();
  EXPECT_EQ(t.text, "Caf\xC3\xA9 ok.");
  ASSERT_EQ(t.segments.size(), 2u);
  EXPECT_EQ(t.segments[0].text, "Caf\xEF\xBF\xBD");
  EXPECT_EQ(t.segments[1].text, "\xEF\xBF\xBD ok.");
  EXPECT_DOUBLE_EQ(t.segments[0].start, 0.0);
  EXPECT_DOUBLE_EQ(t.segments[0].end, 1.5);
  EXPECT_DOUBLE_EQ(t.segments[1].end, 3.12);
  EXPECT_FLOAT_EQ(t.segments[1].no_speech_prob, 0.7f);
  EXPECT_FLOAT_EQ(t.segments[1].logprob, -1.5f);
  EXPECT_EQ(t.language, "de");
  EXPECT_GE(t.seconds, 0.0);

  double_set_language(-1);
  EXPECT_EQ(e->transcribe(audio(100), o, {}, {}).value().language, "en");
  EXPECT_EQ(e->transcribe(audio(100), DecodeOptions{}, {}, {}).value().language, std::nullopt);
  double_set_language(99);  // an id without a code
  EXPECT_EQ(e->transcribe(audio(100), DecodeOptions{}, {}, {}).value().language, std::nullopt);
}

TEST_F(Double, ProgressIsClampedAndEndsAtOne) {
  auto e = engine();
  const int percents[] = {-5, 50, 130};
  double_set_progress(percents, 3);
  std::mutex mu;
  std::vector<float> got;
  ASSERT_TRUE(e->transcribe(audio(100), DecodeOptions{}, [&](float f) {
    std::lock_guard lock(mu);
    got.push_back(f);
  }, {}));
  EXPECT_THAT(got, ElementsAre(0.0f, 0.5f, 1.0f, 1.0f));
  EXPECT_NE(double_last_params().progress, nullptr);
}

TEST_F(Double, SpeechProbabilities) {
  auto e = engine();
  EXPECT_EQ(e->speech_probabilities(audio(16000)), std::nullopt);  // no detector
  Expected<whisper_vad_context*, LoadError> vad = load_detector(*lib, detector);
  ASSERT_TRUE(vad) << vad.error();
  e->attach_detector(*vad);

  EXPECT_EQ(e->speech_probabilities(audio(511)), std::vector<SpeechSegment>{});
  EXPECT_EQ(double_vad_calls(), 0);
  double_set_vad(1, 0.5f, nullptr);
  (void)e->speech_probabilities(audio(512));
  EXPECT_EQ(double_last_vad_out_len(), 1);
  (void)e->speech_probabilities(audio(1000));
  EXPECT_EQ(double_last_vad_out_len(), 2);
  EXPECT_EQ(double_last_vad_count(), 1000);

  // The library may claim more than fits; only the array counts.
  double_set_vad(99, 0.5f, nullptr);
  std::optional<std::vector<SpeechSegment>> s = e->speech_probabilities(audio(16 * 512));
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->size(), 1u);
  EXPECT_DOUBLE_EQ(s->front().start, 0.0);
  EXPECT_NEAR(s->front().end, 0.512, 1e-9);

  std::vector<float> bad = audio(1024);
  bad[3] = std::nanf("");
  const int calls = double_vad_calls();
  EXPECT_EQ(e->speech_probabilities(bad), std::nullopt);
  EXPECT_EQ(double_vad_calls(), calls);

  double_set_vad(-1, 0.0f, "graph failed");
  {
    std::lock_guard lock(g_mu);
    g_records.clear();
  }
  EXPECT_EQ(e->speech_probabilities(audio(1024)), std::nullopt);
  EXPECT_THAT(records(), ElementsAre(Record{log::Level::Warn, "fenro_whisper", "the voice detector failed graph failed"}));
  double_set_vad(-1, 0.0f, nullptr);
  EXPECT_EQ(e->speech_probabilities(audio(1024)), std::nullopt);
  EXPECT_EQ(records().back().message, "the voice detector failed ");

  // A second detector replaces the first, which is released.
  Expected<whisper_vad_context*, LoadError> vad2 = load_detector(*lib, detector);
  ASSERT_TRUE(vad2);
  e->attach_detector(*vad2);
  EXPECT_EQ(double_vad_frees(), 1);
  e.reset();
  EXPECT_EQ(double_frees(), 1);
  EXPECT_EQ(double_vad_frees(), 2);
}

TEST_F(Double, DetectorLoadErrors) {
  double_set_vad_init(false, "bad layout");
  Expected<whisper_vad_context*, LoadError> vad = load_detector(*lib, detector);
  ASSERT_FALSE(vad);
  EXPECT_EQ(vad.error().text, "whisper.cpp could not load the voice detector " + detector.string() + " bad layout");
  Expected<whisper_vad_context*, LoadError> missing = load_detector(*lib, dir / "none.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "cannot open the model " + (dir / "none.bin").string() + ": No such file or directory");
}

TEST_F(Double, ContextsOutliveTheLastHandleWhileACallRuns) {
  auto e = engine();
  double_hold_full(true);
  std::thread abandoned([keep = e] { (void)keep->transcribe(audio(100), DecodeOptions{}, {}, {}); });
  while (double_full_running() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  e.reset();  // the caller gave up on the call and let go of the engine
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(double_frees(), 0);
  double_hold_full(false);
  abandoned.join();
  EXPECT_EQ(double_frees(), 1);
}

TEST_F(Double, RecognitionsTakeTurnsButTheDetectorDoesNotWait) {
  auto e = engine();
  Expected<whisper_vad_context*, LoadError> vad = load_detector(*lib, detector);
  ASSERT_TRUE(vad);
  e->attach_detector(*vad);
  double_set_vad(2, 0.0f, nullptr);
  double_hold_full(true);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([e] { EXPECT_TRUE(e->transcribe(audio(100), DecodeOptions{}, {}, {})); });
  }
  while (double_full_running() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A recognition is inside the library: the detector still answers.
  EXPECT_TRUE(e->speech_probabilities(audio(1024)).has_value());
  double_hold_full(false);
  for (auto& t : threads) t.join();
  EXPECT_EQ(double_full_calls(), 3);
  EXPECT_EQ(double_max_concurrent_full(), 1);
}

// A call's cost is what it computed once it had the engine: the wait for
// another call is not counted, and a stopped call still tells how long it ran.
TEST_F(Double, ACallReportsItsComputeTimeWithoutItsWait) {
  using namespace std::chrono_literals;
  auto e = engine();
  double_hold_full(true);
  std::stop_source stop;
  auto running = std::async(std::launch::async, [&] { return e->transcribe(audio(100), DecodeOptions{}, {}, stop.get_token()); });
  while (double_full_running() == 0) std::this_thread::sleep_for(1ms);
  const auto queued_at = std::chrono::steady_clock::now();
  auto queued = std::async(std::launch::async, [&] { return e->transcribe(audio(100), DecodeOptions{}, {}, {}); });
  std::this_thread::sleep_for(300ms);
  stop.request_stop();
  TranscribeResult stopped = running.get();
  ASSERT_FALSE(stopped);
  EXPECT_GE(stopped.computed_seconds(), 0.3);
  double_hold_full(false);
  TranscribeResult answered = queued.get();
  ASSERT_TRUE(answered) << answered.error();
  const double since_queued = std::chrono::duration<double>(std::chrono::steady_clock::now() - queued_at).count();
  EXPECT_GE(since_queued, 0.3);
  // The queued call had the engine only after the stop, 0.3 s after it was
  // queued: its own time leaves those 0.3 s out, however slow the machine.
  EXPECT_LE(answered.value().seconds, since_queued - 0.3) << "the wait for the engine counted as the call's time";
}

TEST_F(Double, StoppedCallsEndAndFreeTheEngine) {
  auto e = engine();
  double_hold_full(true);  // the engine hangs inside the library
  std::stop_source hung_stop, waiting_stop;
  auto hung = std::async(std::launch::async, [&] { return e->transcribe(audio(100), DecodeOptions{}, {}, hung_stop.get_token()); });
  while (double_full_running() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A second call waits for the engine; stopped, it leaves the wait without
  // reaching the library.
  auto waiting =
      std::async(std::launch::async, [&] { return e->transcribe(audio(100), DecodeOptions{}, {}, waiting_stop.get_token()); });
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  waiting_stop.request_stop();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(waiting.get().error(), "the recognition was stopped");
  EXPECT_EQ(double_full_calls(), 1);

  hung_stop.request_stop();
  ASSERT_EQ(hung.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  EXPECT_EQ(hung.get().error(), "the recognition was stopped");
  EXPECT_EQ(double_stopped_calls(), 1);

  // The engine is free: the next call goes through at once (the library
  // still hangs for anyone who is not stopped, so release it first).
  double_hold_full(false);
  TranscribeResult next = e->transcribe(audio(100), DecodeOptions{}, {}, {});
  EXPECT_TRUE(next) << next.error();
  EXPECT_EQ(double_full_calls(), 2);
}
