// Conversion to 16 kHz mono: sample formats, down-mix, fade-in, chunking and
// the resampler's quality.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "fenro-audio/conversion.h"
#include "support.h"

namespace fenro::audio {
namespace {

using test::rms;
using test::sine;
using test::tone_amplitude;

struct Sink {
  ChunkReceiver rx;
  std::vector<std::vector<float>> all() {
    std::vector<std::vector<float>> out;
    std::optional<std::vector<float>> v;
    while (rx.try_recv(v) == RecvStatus::Value) out.push_back(std::move(*v));
    return out;
  }
  std::vector<float> joined() {
    std::vector<float> out;
    for (auto& v : all()) out.insert(out.end(), v.begin(), v.end());
    return out;
  }
};

std::pair<CaptureState, Sink> make_state(std::uint32_t rate, std::size_t channels) {
  auto [tx, rx] = make_channel<std::vector<float>>();
  auto s = capture_state_new(rate, channels, std::move(tx));
  EXPECT_TRUE(s.has_value());
  return {std::move(s.value()), Sink{std::move(rx)}};
}

// Passes one delivered sample of type T through the data callback of `format`
// on a 16 kHz mono capture and returns the float that came out.
template <typename T>
float through(SampleFormat format, T value) {
  auto [s, sink] = make_state(16000, 1);
  on_audio_block(s, format, &value, 1);
  auto out = sink.joined();
  EXPECT_EQ(out.size(), 1u);
  return out.empty() ? NAN : out[0];
}

TEST(SampleFormats, ExtremesAndMidScale) {
  EXPECT_EQ(through<std::int8_t>(SampleFormat::I8, -128), -1.0f);
  EXPECT_EQ(through<std::int8_t>(SampleFormat::I8, 127), 0.9921875f);
  EXPECT_EQ(through<std::int16_t>(SampleFormat::I16, -32768), -1.0f);
  EXPECT_EQ(through<std::int16_t>(SampleFormat::I16, 32767), 32767.0f / 32768.0f);
  EXPECT_EQ(through<std::int32_t>(SampleFormat::I24, -8388608), -1.0f);
  EXPECT_EQ(through<std::int32_t>(SampleFormat::I24, 8388607), 8388607.0f / 8388608.0f);
  EXPECT_EQ(through<std::int32_t>(SampleFormat::I24, 0x00800000), -1.0f);  // top byte left unset
  EXPECT_EQ(through<std::int32_t>(SampleFormat::I32, std::numeric_limits<std::int32_t>::min()), -1.0f);
  EXPECT_EQ(through<std::int32_t>(SampleFormat::I32, std::numeric_limits<std::int32_t>::max()), 1.0f);
  EXPECT_EQ(through<std::int64_t>(SampleFormat::I64, std::numeric_limits<std::int64_t>::min()), -1.0f);
  EXPECT_EQ(through<std::int64_t>(SampleFormat::I64, std::numeric_limits<std::int64_t>::max()), 1.0f);
  EXPECT_EQ(through<std::uint8_t>(SampleFormat::U8, 0), -1.0f);
  EXPECT_EQ(through<std::uint8_t>(SampleFormat::U8, 128), 0.0f);
  EXPECT_EQ(through<std::uint8_t>(SampleFormat::U8, 255), 0.9921875f);
  EXPECT_EQ(through<std::uint16_t>(SampleFormat::U16, 0), -1.0f);
  EXPECT_EQ(through<std::uint16_t>(SampleFormat::U16, 32768), 0.0f);
  EXPECT_EQ(through<std::uint16_t>(SampleFormat::U16, 65535), 32767.0f / 32768.0f);
  EXPECT_EQ(through<std::uint32_t>(SampleFormat::U24, 0), -1.0f);
  EXPECT_EQ(through<std::uint32_t>(SampleFormat::U24, 8388608), 0.0f);
  EXPECT_EQ(through<std::uint32_t>(SampleFormat::U24, 16777215), 8388607.0f / 8388608.0f);
  EXPECT_EQ(through<std::uint32_t>(SampleFormat::U32, 0), -1.0f);
  EXPECT_EQ(through<std::uint32_t>(SampleFormat::U32, 0x80000000u), 0.0f);
  EXPECT_EQ(through<std::uint32_t>(SampleFormat::U32, 0xFFFFFFFFu), 1.0f);
  EXPECT_EQ(through<std::uint64_t>(SampleFormat::U64, 0), -1.0f);
  EXPECT_EQ(through<std::uint64_t>(SampleFormat::U64, 0x8000000000000000ull), 0.0f);
  EXPECT_EQ(through<std::uint64_t>(SampleFormat::U64, ~0ull), 1.0f);
  EXPECT_EQ(through<float>(SampleFormat::F32, -0.25f), -0.25f);
  EXPECT_EQ(through<double>(SampleFormat::F64, 0.1), 0.1f);
}

TEST(SampleFormats, SilentU8DeviceGivesExactZerosAfterResampling) {
  auto [s, sink] = make_state(48000, 2);
  std::vector<std::uint8_t> block(2 * 480, 128);
  for (int i = 0; i < 50; ++i) on_audio_block(s, SampleFormat::U8, block.data(), block.size());
  auto out = sink.joined();
  ASSERT_GT(out.size(), 7000u);
  for (float v : out) ASSERT_EQ(v, 0.0f);
}

TEST(SampleFormats, NamesAsLogged) {
  const char* names[] = {"I8", "I16", "I24", "I32", "I64", "U8", "U16", "U24", "U32", "U64",
                         "F32", "F64", "DsdU8", "DsdU16", "DsdU32"};
  for (int i = 0; i <= static_cast<int>(SampleFormat::DsdU32); ++i)
    EXPECT_EQ(format_name(static_cast<SampleFormat>(i)), names[i]);
}

struct MixCase {
  const char* what;
  std::vector<float> block;  // interleaved stereo
  std::vector<float> expect;
};

TEST(MonoMix, DecidesPerBlockBetweenLoudestChannelAndMean) {
  const std::vector<MixCase> cases = {
      {"silent right channel: left alone, not halved", {0.5f, 0.0f, -0.25f, 0.0f}, {0.5f, -0.25f}},
      {"identical channels: the mean", {0.5f, 0.5f, -0.25f, -0.25f}, {0.5f, -0.25f}},
      {"antiphase: the first channel", {0.5f, -0.5f, -0.25f, 0.25f}, {0.5f, -0.25f}},
      {"louder second channel in antiphase wins", {0.1f, -0.5f, -0.1f, 0.5f}, {-0.5f, 0.5f}},
      {"all zeros: the mean", {0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f}},
      {"a partial last frame is dropped", {0.5f, 0.5f, 0.25f, 0.25f, 1.0f, 1.0f, 0.75f}, {0.5f, 0.25f, 1.0f}},
  };
  for (const auto& c : cases) {
    auto [s, sink] = make_state(16000, 2);
    on_audio_data(s, c.block.data(), c.block.size());
    EXPECT_EQ(sink.joined(), c.expect) << c.what;
  }
}

TEST(MonoMix, UncorrelatedChannelsSwitchAtAFifthOfTheEnergy) {
  const std::size_t n = 16000;
  for (auto [amp_r, expect_alone] : {std::pair{0.40, true}, std::pair{0.50, false}}) {
    auto l = sine(440, 16000, n, 1.0);
    auto r = sine(1370, 16000, n, amp_r);
    std::vector<float> block(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      block[2 * i] = l[i];
      block[2 * i + 1] = r[i];
    }
    auto [s, sink] = make_state(16000, 2);
    on_audio_data(s, block.data(), block.size());
    auto out = sink.joined();
    ASSERT_EQ(out.size(), n);
    EXPECT_EQ(out == l, expect_alone) << "right amplitude " << amp_r;
  }
}

TEST(FadeIn, RampsLinearlyOverTwentyMillisecondsAcrossBlocks) {
  // A 48 kHz state without a resampler shows the faded input as it is.
  auto [tx, rx] = make_channel<std::vector<float>>();
  CaptureState s = capture_state_with(48000, 1, std::move(tx), nullptr);
  s.fade_total = s.fade_remaining = 2 * s.chunk;
  ASSERT_EQ(s.fade_total, 960u);
  Sink sink{std::move(rx)};
  std::vector<float> ones(100, 1.0f);
  for (int i = 0; i < 12; ++i) on_audio_data(s, ones.data(), ones.size());
  auto out = sink.joined();
  ASSERT_EQ(out.size(), 1200u);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[480], 0.5f);  // the 481st
  EXPECT_FLOAT_EQ(out[959], 959.0f / 960.0f);
  for (std::size_t i = 960; i < out.size(); ++i) ASSERT_EQ(out[i], 1.0f) << i;
  for (std::size_t i = 1; i < 960; ++i) ASSERT_NEAR(out[i], i / 960.0, 1e-6) << i;
}

TEST(Chunking, SixteenKilohertzMonoPassesEveryBlockUnchanged) {
  auto [s, sink] = make_state(16000, 1);
  std::vector<float> a = {0.1f, 0.2f, 0.3f};
  on_audio_data(s, a.data(), a.size());
  on_audio_data(s, nullptr, 0);
  on_audio_data(s, a.data(), 2);
  auto all = sink.all();
  ASSERT_EQ(all.size(), 3u);  // one vector per block, the empty one too
  EXPECT_EQ(all[0], a);
  EXPECT_TRUE(all[1].empty());
  EXPECT_EQ(all[2], (std::vector<float>{0.1f, 0.2f}));
}

// An empty block from the host, on a fresh state (nothing converted yet), at
// any address the host may hand over: one empty vector, no byte read.
TEST(Chunking, EmptyBlockOfEveryFormatGivesOneEmptyVector) {
  const SampleFormat formats[] = {SampleFormat::F32, SampleFormat::F64, SampleFormat::I8,  SampleFormat::I16,
                                  SampleFormat::I24, SampleFormat::I32, SampleFormat::I64, SampleFormat::U8,
                                  SampleFormat::U16, SampleFormat::U24, SampleFormat::U32, SampleFormat::U64};
  alignas(8) unsigned char bytes[16] = {};
  const void* addresses[] = {nullptr, bytes, bytes + 1};
  for (SampleFormat format : formats) {
    for (const void* at : addresses) {
      auto [s, sink] = make_state(16000, 1);
      on_audio_block(s, format, at, 0);
      auto all = sink.all();
      ASSERT_EQ(all.size(), 1u) << format_name(format);
      EXPECT_TRUE(all[0].empty());
    }
  }
}

TEST(Chunking, FortyFourKilohertzWorksInChunksOf441) {
  auto [s, sink] = make_state(44100, 1);
  EXPECT_EQ(s.chunk, 441u);
  std::vector<float> block(1024, 0.25f);
  on_audio_data(s, block.data(), block.size());
  EXPECT_EQ(s.input.size(), 142u);
  on_audio_data(s, block.data(), 100);  // 242 waiting: no chunk completes, nothing sent
  EXPECT_EQ(s.input.size(), 242u);
  auto all = sink.all();
  EXPECT_LE(all.size(), 1u);
  EXPECT_EQ(chunk_frames(8000), 80u);
  EXPECT_EQ(chunk_frames(50), 1u);
}

TEST(Resampling, OneSecondInGivesSixteenThousandOutLessTheDelay) {
  for (std::uint32_t rate : {8000u, 11025u, 22050u, 32000u, 44100u, 48000u, 96000u}) {
    auto [s, sink] = make_state(rate, 1);
    auto in = sine(440, rate, rate, 0.5);
    const std::size_t blk = 1024;
    for (std::size_t i = 0; i < in.size(); i += blk) on_audio_data(s, in.data() + i, std::min(blk, in.size() - i));
    auto out = sink.joined();
    // What is still in `input` (under one chunk) and what the resampler holds
    // back are owed; nothing more. soxr holds ~30 ms at the common rates and
    // up to ~105 ms at the far ratios.
    const std::size_t owed = (rate == 44100 || rate == 48000 || rate == 22050) ? 600 : 1700;
    EXPECT_LE(out.size(), 16000u) << rate;
    EXPECT_GE(out.size(), 16000u - owed) << rate;
  }
}

TEST(Resampling, SineKeepsFrequencyAndLevel) {
  for (std::uint32_t rate : {44100u, 48000u, 8000u}) {
    auto [s, sink] = make_state(rate, 1);
    auto in = sine(1000, rate, rate, 0.5);
    for (std::size_t i = 0; i < in.size(); i += 480) on_audio_data(s, in.data() + i, std::min<std::size_t>(480, in.size() - i));
    auto out = sink.joined();
    ASSERT_GT(out.size(), 12000u);
    const float* steady = out.data() + 2000;
    const std::size_t n = 8000;  // whole periods of 1 kHz at 16 kHz
    EXPECT_NEAR(tone_amplitude(steady, n, 1000, 16000), 0.5, 0.005) << rate;
    EXPECT_NEAR(rms(steady, n), 0.5 / std::sqrt(2.0), 0.005) << rate;
    EXPECT_LT(tone_amplitude(steady, n, 1100, 16000), 0.005) << rate;
  }
}

TEST(Resampling, ToneAboveEightKilohertzDoesNotAlias) {
  auto [s, sink] = make_state(44100, 1);
  auto in = sine(10000, 44100, 44100, 0.5);
  for (std::size_t i = 0; i < in.size(); i += 441) on_audio_data(s, in.data() + i, 441);
  auto out = sink.joined();
  ASSERT_GT(out.size(), 12000u);
  // 10 kHz would fold to 6 kHz; the filter must leave it at least 60 dB down.
  EXPECT_LT(rms(out.data() + 2000, 8000), 0.5 * 1e-3);
}

TEST(Resampling, ZerosStayExactZeros) {
  auto [s, sink] = make_state(48000, 2);
  std::vector<float> zeros(2 * 480, 0.0f);
  for (int i = 0; i < 100; ++i) on_audio_data(s, zeros.data(), zeros.size());
  auto out = sink.joined();
  ASSERT_GT(out.size(), 15000u);
  for (float v : out) ASSERT_EQ(v, 0.0f);
}

TEST(Resampling, AbsurdRateOrChannelCountIsAFormatError) {
  auto [tx, rx] = make_channel<std::vector<float>>();
  auto r = capture_state_new(4000000000u, 1, tx);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "the microphone's format is not supported: a sample rate of 4000000000 Hz");
  auto c = capture_state_new(48000, 65535, tx);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().kind, AudioError::Kind::Format);
  EXPECT_TRUE(capture_state_new(768000, 2, tx).has_value());
}

// A resampler that fails on the calls the test asks for and writes one frame
// per chunk otherwise.
class ScriptedResampler : public Resampler {
 public:
  explicit ScriptedResampler(std::size_t chunk) : chunk_(chunk) {}
  std::size_t chunk() const override { return chunk_; }
  std::size_t max_output() const override { return 1; }
  Expected<std::size_t> process(const float* in, float* out) override {
    ++calls;
    if (failing || calls == fail_call) return unexpected(std::string("scripted failure"));
    out[0] = in[0];
    return std::size_t{1};
  }
  std::size_t chunk_;
  int calls = 0;
  int fail_call = -1;
  bool failing = false;
};

TEST(ResamplingFailure, ChunksBeforeTheFailureAreSentTheRestRetried) {
  test::capture_logs();
  auto [tx, rx] = make_channel<std::vector<float>>();
  auto r = std::make_unique<ScriptedResampler>(480);
  auto* rs = r.get();
  rs->fail_call = 3;
  CaptureState s = capture_state_with(48000, 1, std::move(tx), std::move(r));
  Sink sink{std::move(rx)};
  std::vector<float> block(5 * 480);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i / 480);  // chunk index
  on_audio_data(s, block.data(), block.size());
  EXPECT_EQ(sink.joined(), (std::vector<float>{0.0f, 1.0f}));
  EXPECT_EQ(s.input.size(), 3u * 480u);
  EXPECT_EQ(test::count_logs(fenro::log::Level::Warn, "resampling failed: scripted failure"), 1);
  on_audio_data(s, nullptr, 0);  // retried with the next block
  EXPECT_EQ(sink.joined(), (std::vector<float>{2.0f, 3.0f, 4.0f}));
  EXPECT_TRUE(s.input.empty());
}

TEST(ResamplingFailure, APersistentFailureKeepsMemoryAndLogBounded) {
  test::capture_logs();
  auto [tx, rx] = make_channel<std::vector<float>>();
  auto r = std::make_unique<ScriptedResampler>(480);
  auto* rs = r.get();
  rs->failing = true;
  CaptureState s = capture_state_with(48000, 2, std::move(tx), std::move(r));
  Sink sink{std::move(rx)};
  std::vector<float> block(2 * 480, 0.1f);
  for (int i = 0; i < 6000; ++i) {  // a minute of 10 ms blocks
    on_audio_data(s, block.data(), block.size());
    ASSERT_LE(s.input.size(), max_backlog_frames(s));
  }
  EXPECT_TRUE(sink.all().empty());
  // Warned at failures 1, 2, 4, ... 4096: 13 lines for 6000 failures.
  EXPECT_EQ(test::count_logs(fenro::log::Level::Warn, "resampling failed: scripted failure"), 13);
  // Recovery sends the kept second, on the chunk grid, and re-arms the warning.
  rs->failing = false;
  on_audio_data(s, block.data(), block.size());
  EXPECT_EQ(sink.joined().size(), max_backlog_frames(s) / 480 + 1);
  rs->failing = true;
  on_audio_data(s, block.data(), block.size());
  EXPECT_EQ(test::count_logs(fenro::log::Level::Warn, "resampling failed: scripted failure"), 14);
}

TEST(Chunking, AGoneReceiverDropsTheSamplesQuietly) {
  auto [s, sink] = make_state(48000, 1);
  sink.rx.close();
  std::vector<float> block(4800, 0.5f);
  on_audio_data(s, block.data(), block.size());
  EXPECT_LT(s.input.size(), s.chunk);
}

}  // namespace
}  // namespace fenro::audio
