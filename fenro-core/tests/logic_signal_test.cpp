// Energy detector, chunker, speech segments, trimming, tail verdicts and the
// pause splitter on synthesised signals with exactly known levels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "fenro-core/audio/pause_splitter.h"
#include "fenro-core/vad/chunker.h"
#include "fenro-core/vad/energy.h"
#include "fenro-core/vad/speech.h"
#include "fenro-core/vad/trimmer.h"

namespace {

using namespace fenro;
using namespace fenro::vad;

constexpr std::size_t kFrame = 320;
constexpr std::size_t kRate = 16000;

// Builds audio frame by frame so every frame's level is known exactly.
struct Signal {
  std::vector<float> s;
  // A 500 Hz tone: 32 samples per period, so every 320-sample frame holds the
  // same values and the same level.
  Signal& tone(std::size_t frames, float amplitude = 0.1f) {
    for (std::size_t i = 0; i < frames * kFrame; ++i) {
      s.push_back(amplitude * std::sin(2.0f * std::numbers::pi_v<float> * static_cast<float>(i % 32) / 32.0f));
    }
    return *this;
  }
  Signal& silence(std::size_t frames) {
    s.insert(s.end(), frames * kFrame, 0.0f);
    return *this;
  }
  // Frames of a constant value: level 20·log10(|value|).
  Signal& dc(std::size_t frames, float value) {
    s.insert(s.end(), frames * kFrame, value);
    return *this;
  }
  Signal& level(std::size_t frames, float db) { return dc(frames, std::pow(10.0f, db / 20.0f)); }
};

std::size_t frames_of(double seconds) { return static_cast<std::size_t>(std::lround(seconds * 50.0)); }

std::vector<std::uint64_t> run_chunker(const std::vector<float>& s, std::size_t block = 240) {
  Chunker c;
  std::vector<std::uint64_t> cuts;
  for (std::size_t i = 0; i < s.size(); i += block) {
    auto n = std::min(block, s.size() - i);
    auto got = c.push(std::span<const float>(s).subspan(i, n));
    cuts.insert(cuts.end(), got.begin(), got.end());
  }
  return cuts;
}

TEST(FrameLevel, NonFiniteSamplesCountAsZero) {
  std::vector<float> clean(kFrame, 0.25f), dirty(kFrame, 0.25f);
  clean[3] = clean[100] = clean[200] = 0.0f;
  dirty[3] = std::numeric_limits<float>::quiet_NaN();
  dirty[100] = std::numeric_limits<float>::infinity();
  dirty[200] = -std::numeric_limits<float>::infinity();
  EXPECT_EQ(frame_level(clean), frame_level(dirty));
  EXPECT_FLOAT_EQ(frame_level(std::vector<float>(kFrame, 0.0f)), -120.0f);
  EXPECT_FLOAT_EQ(frame_level(std::vector<float>(kFrame, 0.1f)), -20.0f);
  std::vector<float> all_nan(kFrame, std::numeric_limits<float>::quiet_NaN());
  EXPECT_FLOAT_EQ(frame_level(all_nan), -120.0f);
}

TEST(EnergyVad, FloorFollowsQuantileThenRisesSlowlyAndFallsAtOnce) {
  EnergyVad vad;
  // Until the window is full the floor is the 10th percentile itself.
  for (int i = 0; i < 10; ++i) vad.update(-70.0f);
  for (int i = 0; i < 90; ++i) vad.update(-40.0f);
  // 100 levels: index (99 × 0.1) = 9 is the last -70.
  EXPECT_FLOAT_EQ(*vad.floor(), -70.0f);
  vad.update(-40.0f);  // index 10 of 101 is now -40
  EXPECT_FLOAT_EQ(*vad.floor(), -40.0f);

  EnergyVad slow;
  for (int i = 0; i < 150; ++i) slow.update(-60.0f);
  ASSERT_FLOAT_EQ(*slow.floor(), -60.0f);
  // A louder background reaches the 10th percentile after 136 frames...
  for (int i = 0; i < 135; ++i) slow.update(-40.0f);
  EXPECT_FLOAT_EQ(*slow.floor(), -60.0f);
  slow.update(-40.0f);
  EXPECT_FLOAT_EQ(*slow.floor(), -60.0f + 0.06f);
  // ... and then lifts the floor by 0.06 dB per frame only.
  float expected = -60.0f + 0.06f;
  for (int i = 0; i < 100; ++i) {
    slow.update(-40.0f);
    expected += 0.06f;
  }
  EXPECT_FLOAT_EQ(*slow.floor(), expected);
  // A quieter background lowers it as soon as it is the 10th percentile.
  for (int i = 0; i < 14; ++i) {
    slow.update(-80.0f);  // not yet the 10th percentile: the rise goes on
    expected += 0.06f;
  }
  EXPECT_FLOAT_EQ(*slow.floor(), expected);
  slow.update(-80.0f);
  EXPECT_FLOAT_EQ(*slow.floor(), -80.0f);
}

TEST(EnergyVad, TwelveDecibelsToEnterEightToStay) {
  EnergyVad vad;
  for (int i = 0; i < 150; ++i) EXPECT_FALSE(vad.update(-60.0f).speech);
  struct Step {
    float level;
    bool speech;
    float threshold;
  } steps[] = {
      {-49.0f, false, -48.0f},  // floor + 11: does not start speech
      {-47.0f, true, -48.0f},   // floor + 13: starts it
      {-51.0f, true, -52.0f},   // floor + 9: continues it
      {-53.0f, false, -52.0f},  // floor + 7: ends it
      {-51.0f, false, -48.0f},  // floor + 9 no longer starts it
  };
  for (const auto& st : steps) {
    auto d = vad.update(st.level);
    EXPECT_EQ(d.speech, st.speech) << st.level;
    EXPECT_FLOAT_EQ(d.threshold, st.threshold) << st.level;
  }
}

TEST(EnergyVad, NanLevelIsMinus120AndDigitalSilenceIsNeverSpeech) {
  EnergyVad a, b;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> levels = {-30.0f, nan, -20.0f, nan, nan, -50.0f, -10.0f, nan};
  for (float l : levels) {
    auto da = a.update(l);
    auto db = b.update(std::isnan(l) ? -120.0f : l);
    EXPECT_EQ(da.speech, db.speech);
    EXPECT_EQ(da.threshold, db.threshold);
    EXPECT_EQ(a.floor(), b.floor());
  }
  EnergyVad quiet;
  for (int i = 0; i < 400; ++i) {
    auto d = quiet.update(-120.0f);
    EXPECT_FALSE(d.speech);
    EXPECT_FLOAT_EQ(d.threshold, -55.0f);
  }
}

// Lead-in of silence so the tone is judged against a real floor.
constexpr std::size_t kLead = 25;              // 0.5 s
constexpr std::uint64_t kPauseAt = (kLead + 250) * kFrame;  // after 5 s of tone

TEST(Chunker, PauseCutsExactlyAtTheRule) {
  struct Case {
    const char* name;
    std::size_t pause_frames;
    std::vector<std::uint64_t> cuts;
  } cases[] = {
      {"0.34 s pause does not cut", 17, {}},
      {"0.36 s pause cuts in its middle", 18, {kPauseAt + 2880}},
      {"a long pause cuts once, 0.18 s after it began", 100, {kPauseAt + 2880}},
  };
  for (const auto& c : cases) {
    Signal sig;
    sig.silence(kLead).tone(250).silence(c.pause_frames).tone(50);
    EXPECT_EQ(run_chunker(sig.s), c.cuts) << c.name;
    // Block sizes do not move a cut.
    EXPECT_EQ(run_chunker(sig.s, 7), c.cuts) << c.name;
    EXPECT_EQ(run_chunker(sig.s, sig.s.size()), c.cuts) << c.name;
  }
}

TEST(Chunker, NonFiniteSamplesActAsSilence) {
  Signal zeros, nans;
  zeros.silence(kLead).tone(250).silence(18).tone(50);
  nans.silence(kLead).tone(250).dc(18, std::numeric_limits<float>::quiet_NaN()).tone(50);
  for (std::size_t i = 0; i < nans.s.size(); i += 97) {
    if (nans.s[i] == 0.0f) nans.s[i] = std::numeric_limits<float>::infinity();
  }
  EXPECT_EQ(run_chunker(nans.s), run_chunker(zeros.s));
  EXPECT_EQ(run_chunker(nans.s), std::vector<std::uint64_t>{kPauseAt + 2880});
}

TEST(Chunker, LengthCutsInTheLookBack) {
  struct Case {
    const char* name;
    Signal sig;
    std::uint64_t cut;
  };
  std::vector<Case> cases;
  {
    // 2.9 s of speech never allows a pause cut: the quiet look-back of 10 s
    // is cut in its middle frame at 25 s.
    Signal s;
    s.silence(kLead).tone(145).silence(1250 - kLead - 145 + 10);
    cases.push_back({"2.9 s of speech, then silence", s, 240000 + 250 * kFrame});
  }
  {
    // No quiet frame in the last 10 s: the quietest frame's start (the
    // first of two equal ones; a quieter one lies before the look-back).
    Signal s;
    s.silence(kLead).tone(frames_of(10.0) - kLead).tone(1, 0.03f);
    s.tone(frames_of(18.0) - frames_of(10.0) - 1).tone(1, 0.05f);
    s.tone(frames_of(21.0) - frames_of(18.0) - 1).tone(1, 0.05f);
    s.tone(1250 - frames_of(21.0) - 1 + 10);
    cases.push_back({"no quiet frame", s, 18 * kRate});
  }
  {
    // Two quiet runs of ten frames (0.2 s, no pause cut): the earlier run's
    // middle frame; a longer quiet run before the look-back does not count.
    Signal s;
    s.silence(kLead).tone(frames_of(12.0) - kLead).silence(15);
    s.tone(frames_of(17.0) - frames_of(12.0) - 15).silence(10);
    s.tone(frames_of(22.0) - frames_of(17.0) - 10).silence(10);
    s.tone(1250 - frames_of(22.0) - 10 + 10);
    cases.push_back({"two equal quiet runs", s, 17 * kRate + 5 * kFrame});
  }
  {
    // A constant tone from sample 0 is the floor itself: never speech, and
    // every frame is quiet, so the cut is in the look-back's middle.
    Signal s;
    s.tone(1250 + 10);
    cases.push_back({"constant tone from sample 0", s, 240000 + 250 * kFrame});
  }
  for (auto& c : cases) {
    EXPECT_EQ(run_chunker(c.sig.s), std::vector<std::uint64_t>{c.cut}) << c.name;
  }
}

TEST(Chunker, CountersForTheSession) {
  Signal s;
  s.tone(100);
  Chunker tone_only;
  tone_only.push(s.s);
  EXPECT_EQ(tone_only.speech_frames(), 0u);  // a tone from sample 0 is the floor
  EXPECT_EQ(tone_only.last_speech_end(), 0u);

  Signal t;
  t.silence(kLead).tone(60).silence(10);
  Chunker c;
  t.s.push_back(0.5f);  // a partial frame waits
  c.push(t.s);
  EXPECT_EQ(c.total(), (kLead + 70) * kFrame);
  EXPECT_EQ(c.speech_frames(), 60u);
  EXPECT_EQ(c.last_speech_end(), (kLead + 60) * kFrame);
  EXPECT_EQ(c.pause_start(), std::optional<std::uint64_t>((kLead + 60) * kFrame));
  EXPECT_DOUBLE_EQ(static_cast<double>(c.speech_frames()) * c.frame_seconds(), 1.2);
  EXPECT_EQ(c.frame_len(), 320u);
}

TEST(SpeechSegments, WindowsBecomeSegments) {
  std::vector<float> p10run = {0.5f, 0.5f, 0.5f, 0.5f};
  p10run.insert(p10run.end(), 10, 0.0f);
  p10run.insert(p10run.end(), 4, 0.5f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> probs;
    std::vector<SpeechSegment> want;
  } cases[] = {
      {{0.5f, 0.5f, 0.5f, 0.5f}, {{0.0, 0.128}}},
      {{0.5f, 0.5f, 0.5f}, {}},
      {{0.5f, 0.05f, 0.5f, 0.5f}, {{0.0, 0.128}}},
      {p10run, {{0.0, 0.128}, {0.448, 0.576}}},
      {{nan, nan, nan, nan, nan}, {}},
      {{0.1f, 0.1f, 0.1f, 0.1f}, {{0.0, 0.128}}},
      {{0.09f, 0.09f, 0.09f, 0.09f}, {}},
  };
  for (const auto& c : cases) {
    auto got = speech_segments(c.probs);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(got[i].start, c.want[i].start, 1e-12);
      EXPECT_NEAR(got[i].end, c.want[i].end, 1e-12);
    }
  }
}

TEST(CutAfterSpeech, KeepsPointEightSecondsAfterTheLastSpeech) {
  std::vector<float> audio(48000, 1.0f);
  auto cut = cut_after_speech(audio, {{0.5, 1.0}, {0.2, 0.4}});
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->samples.size(), 28800u);
  EXPECT_EQ(cut->samples[0], 0.0f);
  EXPECT_FLOAT_EQ(cut->samples[120], 0.5f);
  EXPECT_EQ(cut->samples[240], 1.0f);
  EXPECT_EQ(cut->samples.back(), 1.0f);  // ends unfaded at the cut
  ASSERT_EQ(cut->segments.size(), 2u);
  EXPECT_EQ(cut->segments[0].start, 0.2);  // sorted by start

  auto all = cut_after_speech(audio, {{0.1, 2.5}});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->samples.size(), 48000u);
  EXPECT_EQ(all->samples.back(), 0.0f);
  EXPECT_FLOAT_EQ(all->samples[48000 - 1 - 120], 0.5f);
  EXPECT_EQ(all->samples[48000 - 1 - 240], 1.0f);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(cut_after_speech(audio, {}));
  EXPECT_FALSE(cut_after_speech(audio, {{1.0, 1.0}, {2.0, 1.5}}));
  EXPECT_FALSE(cut_after_speech(audio, {{nan, 1.0}, {0.5, nan}, {0.0, inf}}));
  EXPECT_FALSE(cut_after_speech(audio, {{-3.0, -1.0}}));  // nothing left to keep

  // Short audio is not faded.
  std::vector<float> short_audio(480, 1.0f);
  auto s = cut_after_speech(short_audio, {{0.0, 0.01}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->samples, short_audio);
}

TEST(EnergyTrim, ThresholdIsClampedBetweenMinus55AndMinus35) {
  struct Case {
    const char* name;
    Signal sig;
    std::optional<std::size_t> keep;
  };
  std::vector<Case> cases;
  {
    Signal s;  // quietest -90: the threshold is -55, the -40 frames are loud
    s.level(50, -40.0f).level(100, -90.0f);
    cases.push_back({"quiet floor", s, 50 * kFrame + 4800});
  }
  {
    Signal s;  // quietest -30: the threshold is -35, every frame is loud
    s.level(20, -30.0f).level(20, -20.0f).level(20, -30.0f);
    s.s.resize(s.s.size() + 100, 0.001f);  // partial frame
    cases.push_back({"loud floor", s, s.s.size()});
  }
  {
    Signal s;  // quietest -60: the threshold -45 leaves the -50 frames out
    s.level(10, -60.0f).level(30, -40.0f).level(40, -50.0f).level(5, -60.0f);
    cases.push_back({"between", s, 40 * kFrame + 4800});
  }
  cases.push_back({"under one frame", Signal{std::vector<float>(319, 0.5f)}, std::nullopt});
  for (auto& c : cases) EXPECT_EQ(energy_trim(c.sig.s), c.keep) << c.name;
}

TEST(EnergySpeechShare, ShareOfLoudFrames) {
  Signal s;
  s.level(50, -80.0f).level(50, -20.0f);  // 1 s quiet, 1 s loud
  EXPECT_DOUBLE_EQ(energy_speech_share(s.s, 1.0, 2.0), 1.0);
  EXPECT_DOUBLE_EQ(energy_speech_share(s.s, 0.0, 0.9), 0.0);
  EXPECT_DOUBLE_EQ(energy_speech_share(s.s, 0.5, 1.5), 26.0 / 51.0);  // frames 25..75
  EXPECT_DOUBLE_EQ(energy_speech_share(s.s, std::nan(""), 1.0), 0.0);
  EXPECT_DOUBLE_EQ(energy_speech_share(s.s, 1.5, 0.5), 0.0);
  EXPECT_DOUBLE_EQ(energy_speech_share(std::vector<float>(100, 1.0f), 0.0, 1.0), 0.0);
}

Segment seg(double t0, double t1, float nsp, float lp, std::string text = "Hello there.") {
  return {std::move(text), t0, t1, nsp, lp};
}

TEST(TailVerdict, Table) {
  std::string loop;
  for (int i = 0; i < 30; ++i) loop += "la ";
  ASSERT_EQ(loop.size(), 90u);
  const std::string sentence = "We moved the meeting to Thursday because the room was booked.";
  ASSERT_EQ(sentence.size(), 61u);
  std::string short_loop;
  for (int i = 0; i < 13; ++i) short_loop += "la ";
  ASSERT_EQ(short_loop.size(), 39u);

  Signal quiet_loud;
  quiet_loud.level(50, -80.0f).level(50, -20.0f);
  const std::vector<SpeechSegment> speech = {{0.0, 2.0}};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using D = std::optional<std::vector<SpeechSegment>>;
  struct Case {
    const char* name;
    std::optional<Segment> segment;
    D detector;
    TailVerdict want;
  } cases[] = {
      {"no segment", std::nullopt, D{}, TailVerdict::Ok},
      {"repetition loop under speech", seg(0.5, 1.5, 0.1f, -0.2f, loop), speech, TailVerdict::Repetitive},
      {"ordinary sentence", seg(0.5, 1.5, 0.1f, -0.2f, sentence), speech, TailVerdict::Ok},
      {"39 bytes never repetitive", seg(0.5, 1.5, 0.1f, -0.2f, short_loop), speech, TailVerdict::Ok},
      {"both silence signs", seg(0.5, 1.5, 0.7f, -1.5f), speech, TailVerdict::DecoderSilence},
      {"strict log-probability", seg(0.5, 1.5, 0.7f, -1.0f), speech, TailVerdict::Ok},
      {"strict no-speech probability", seg(0.5, 1.5, 0.6f, -3.0f), speech, TailVerdict::Ok},
      {"little detector overlap", seg(0.0, 1.0, 0.1f, -0.2f), D{{{0.0, 0.1}, {0.5, 0.6}}}, TailVerdict::NoSpeech},
      {"enough detector overlap", seg(0.0, 1.0, 0.1f, -0.2f), D{{{0.0, 0.2}, {0.5, 0.7}}}, TailVerdict::Ok},
      {"detector heard nothing", seg(0.0, 1.0, 0.1f, -0.2f), D{std::vector<SpeechSegment>{}}, TailVerdict::NoSpeech},
      {"empty segment", seg(1.0, 1.0, 0.1f, -0.2f), speech, TailVerdict::NoSpeech},
      {"NaN time", seg(nan, 1.0, 0.1f, -0.2f), speech, TailVerdict::NoSpeech},
      {"energy: loud part", seg(1.0, 2.0, 0.1f, -0.2f), D{}, TailVerdict::Ok},
      {"energy: quiet part", seg(0.0, 0.9, 0.1f, -0.2f), D{}, TailVerdict::NoSpeech},
  };
  for (const auto& c : cases) EXPECT_EQ(tail_verdict(c.segment, c.detector, quiet_loud.s), c.want) << c.name;
  EXPECT_EQ(tail_verdict_text(TailVerdict::Repetitive), "repetitive");
  EXPECT_EQ(tail_verdict_text(TailVerdict::DecoderSilence), "decoder silence");
  EXPECT_EQ(tail_verdict_text(TailVerdict::NoSpeech), "no speech");
}

TEST(SplitAtPauses, OnePieceCases) {
  std::vector<float> audio(16000 * 5, 0.1f);
  for (double max : {0.0399, -1.0, std::nan(""), 5.0, 6.0}) {
    auto pieces = audio::split_at_pauses(audio, max);
    ASSERT_EQ(pieces.size(), 1u) << max;
    EXPECT_EQ(pieces[0].size(), audio.size());
  }
}

TEST(SplitAtPauses, SplitsInTheQuietestStretchBeforeTheLimit) {
  // 70 s of tone with 0.6 s gaps at frames 600, 650 (more than 8 s before
  // the first limit, so out of reach), 1250 and 2530.
  Signal s;
  s.tone(600).silence(30).tone(20).silence(30).tone(570).silence(30).tone(1250).silence(30).tone(940);
  ASSERT_EQ(s.s.size(), 3500u * kFrame);
  auto pieces = audio::split_at_pauses(s.s, 28.0);
  std::vector<std::size_t> sizes;
  std::size_t sum = 0;
  for (auto p : pieces) {
    sizes.push_back(p.size());
    EXPECT_EQ(p.data(), s.s.data() + sum);
    sum += p.size();
  }
  EXPECT_EQ(sum, s.s.size());
  // Within a gap every 15-frame window is silent (k = 1257..1272); the later
  // frame wins, and the split is at its end.
  const std::vector<std::size_t> want = {1273 * kFrame, (2553 - 1273) * kFrame, (3500 - 2553) * kFrame};
  EXPECT_EQ(sizes, want);
}

}  // namespace
