// The recognition session over a scripted engine: intake and the tail rule,
// chunk recognition under deadlines, language control, the final pass and
// its texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <limits>

#include "fenro-core/session.h"
#include "fenro-core/tests/session_test_support.h"

namespace fenro {
namespace {

using namespace fenro::testing;

std::shared_ptr<ScriptedEngine> engine_with(ScriptedEngine::Script script = {},
                                            ScriptedEngine::Detector detector = {}) {
  return std::make_shared<ScriptedEngine>(std::move(script), std::move(detector));
}

// Feeds the audio as the controller does, but waits after its first
// `seconds` until the engine was called: a worker that is behind takes the
// chunks waiting for it together, so the chunk cut there would otherwise
// share its call with the next.
void feed_first_chunk_alone(RecognitionSession& s, ScriptedEngine& engine, std::span<const float> audio,
                            double seconds) {
  const auto first = std::min(audio.size(), static_cast<std::size_t>(seconds * 16000));
  const std::size_t before = engine.calls().size();
  feed(s, audio.first(first));
  ASSERT_TRUE(engine.wait_for_calls(before + 1));
  feed(s, audio.subspan(first));
}

// Config for short synthetic dictations: chunks after 1 s of speech.
RecognitionConfig quick_config(std::vector<std::string> languages = {"en"}) {
  auto c = RecognitionConfig::from_languages(languages);
  c.chunk_min_speech = 1.0;
  // The scripted engine answers at once: a measured time that keeps the
  // configured deadline the one that counts.
  c.call_measure = std::make_shared<CallMeasure>(0.05);
  return c;
}

// ---------------------------------------------------------------------------
// Configuration

TEST(SessionConfig, ConstructorsAndPlans) {
  auto d = RecognitionConfig::defaults();
  EXPECT_FALSE(d.languages.has_value());
  EXPECT_EQ(d.decode_deadline, std::chrono::seconds(20));
  EXPECT_EQ(d.max_samples(), 9'600'000u);
  EXPECT_FALSE(d.phrase_sets.exact.empty());
  auto engine = engine_with();
  auto built_in = RecognitionSession::start(engine, d);
  EXPECT_EQ(built_in.shared()->plan.allowed, (std::vector<std::string>{"ru", "en"}));
  EXPECT_TRUE(built_in.shared()->plan.prompt.has_value());

  auto automatic = RecognitionConfig::from_languages({});
  ASSERT_TRUE(automatic.languages.has_value());
  auto s = RecognitionSession::start(engine, automatic);
  EXPECT_TRUE(s.shared()->plan.allowed.empty());
  EXPECT_FALSE(s.shared()->plan.language.has_value());
  EXPECT_TRUE(s.has_worker());
}

TEST(SessionConfig, MaxSamples) {
  struct Case {
    double seconds;
    std::size_t samples;
  } cases[] = {{600.0, 9'600'000},
               {0.00001, 0},  // 0.16 samples
               {-1.0, 0},
               {std::nan(""), 0},
               {std::numeric_limits<double>::infinity(), std::numeric_limits<std::size_t>::max()},
               {1e300, std::numeric_limits<std::size_t>::max()}};
  for (const auto& c : cases) {
    RecognitionConfig config;
    config.max_recording = c.seconds;
    EXPECT_EQ(config.max_samples(), c.samples) << c.seconds;
  }
}

// ---------------------------------------------------------------------------
// Intake and the tail rule

class TailRule : public ::testing::Test {
 protected:
  RecognitionSession start(ScriptedEngine::Detector detector) {
    // Default chunking: these short recordings cut no chunk, so only the
    // tail rule asks the detector.
    engine_ = engine_with({}, std::move(detector));
    return RecognitionSession::start(engine_, RecognitionConfig::from_languages({"en"}), {clock_.clock()});
  }
  ManualClock clock_;
  std::shared_ptr<ScriptedEngine> engine_;
};

TEST_F(TailRule, AudioLimitAndWallTimeLimit) {
  // Speech goes on after the release: only the limits end the tail.
  auto s = start(loudness_detector);
  auto speech = AudioBuilder().quiet(0.5).voice(4.0).build();
  feed(s, std::span(speech).first(8000 + 16000));
  s.mark_release();
  auto after = std::span(speech).subspan(24000);
  feed(s, after.first(31999));
  EXPECT_FALSE(s.is_finished());
  s.push_samples(after.subspan(31999, 1));
  EXPECT_TRUE(s.is_finished());  // 2.0 s of audio after the release
  const auto length = s.recording_length();
  s.push_samples(after.subspan(32000, 160));
  EXPECT_EQ(s.recording_length(), length);

  // 2.0 s of wall time with no audio at all.
  auto w = start(loudness_detector);
  feed(w, std::span(speech).first(16000));
  w.mark_release();
  clock_.advance(1999ms);
  EXPECT_FALSE(w.is_finished());
  clock_.advance(1ms);
  EXPECT_TRUE(w.is_finished());
}

TEST_F(TailRule, EnergySilenceNeedsTheDetectorAtTheCurrentLength) {
  // The detector hears speech up to the end of the window: energy silence
  // alone does not end the tail.
  std::atomic<bool> hears_all{true};  // the worker asks the detector too
  auto s = start([&hears_all](std::span<const float> w) -> std::optional<std::vector<SpeechSegment>> {
    if (hears_all) return std::vector<SpeechSegment>{{0.0, w.size() / 16000.0}};
    return loudness_detector(w);
  });
  auto audio = AudioBuilder().quiet(0.5).voice(1.0).quiet(2.0).build();
  const std::size_t release = 8000 + 16000;  // at the end of the voice
  feed(s, std::span(audio).first(release));
  s.mark_release();
  feed(s, std::span(audio).subspan(release, 9600));  // 0.6 s of silence
  EXPECT_FALSE(s.is_finished());
  EXPECT_FALSE(engine_->detector_calls().empty());
  for (auto n : engine_->detector_calls()) EXPECT_LE(n, 32000u);

  // Now the detector hears silence; its next check (after 0.1 s more audio)
  // confirms the end on that very length.
  hears_all = false;
  std::size_t pos = release + 9600;
  while (!s.is_finished() && pos < audio.size()) {
    s.push_samples(std::span(audio).subspan(pos, 160));
    pos += 160;
  }
  EXPECT_TRUE(s.is_finished());
  EXPECT_LT(pos - release, 32000u);
}

TEST_F(TailRule, DetectorConfirmsOnlyHalfASecondOfSilence) {
  auto s = start(loudness_detector);
  auto audio = AudioBuilder().quiet(0.5).voice(1.0).quiet(2.0).build();
  const std::size_t release = 24000;
  feed(s, std::span(audio).first(release));
  s.mark_release();
  // Push in one block so that the first check happens at 0.6 s of silence
  // (detector silence 0.6 s): complete at exactly that length.
  s.push_samples(std::span(audio).subspan(release, 9600));
  ASSERT_EQ(engine_->detector_calls().size(), 1u);
  EXPECT_TRUE(s.is_finished());

  // The detector hears speech until 0.2 s before the end: no early end.
  auto t = start([](std::span<const float> w) -> std::optional<std::vector<SpeechSegment>> {
    return std::vector<SpeechSegment>{{0.0, w.size() / 16000.0 - 0.2}};
  });
  feed(t, std::span(audio).first(release));
  t.mark_release();
  t.push_samples(std::span(audio).subspan(release, 9600));
  EXPECT_FALSE(t.is_finished());
}

TEST_F(TailRule, WithoutDetectorEnergySilenceAloneEndsTheTail) {
  auto s = start({});
  auto audio = AudioBuilder().quiet(0.5).voice(1.0).quiet(1.0).build();
  const std::size_t release = 24000;
  feed(s, std::span(audio).first(release));
  s.mark_release();
  std::size_t pos = release;
  while (!s.is_finished()) {
    s.push_samples(std::span(audio).subspan(pos, 160));
    pos += 160;
  }
  const double after = (pos - release) / 16000.0;
  EXPECT_GE(after, 0.35);
  EXPECT_LE(after, 0.40);
  EXPECT_EQ(engine_->detector_calls().size(), 1u);  // asked once, then never again
}

TEST_F(TailRule, MaximumLengthSanitisingAndRelease) {
  engine_ = engine_with();
  auto c = quick_config();
  c.max_recording = 1.0;
  auto s = RecognitionSession::start(engine_, c, {clock_.clock()});
  std::vector<float> block(160, 0.001f);
  block[7] = std::numeric_limits<float>::quiet_NaN();
  block[8] = -std::numeric_limits<float>::infinity();
  s.push_samples(block);
  ASSERT_EQ(s.recording_length(), 160u);
  auto long_block = AudioBuilder().quiet(1.5).build();
  s.push_samples(long_block);
  EXPECT_EQ(s.recording_length(), 16000u);  // cut at the maximum
  EXPECT_TRUE(s.is_finished());              // before any release
  s.push_samples(block);
  EXPECT_EQ(s.recording_length(), 16000u);

  auto r = RecognitionSession::start(engine_, quick_config(), {clock_.clock()});
  r.push_samples(block);
  r.mark_release();
  clock_.advance(500ms);
  r.push_samples(block);
  r.mark_release();  // keeps the first release
  clock_.advance(1500ms);
  EXPECT_TRUE(r.is_finished());
}

// ---------------------------------------------------------------------------
// The final pass

TEST(SessionFinish, TooShortCancelAndSpentSession) {
  auto engine = engine_with();
  auto s = RecognitionSession::start(engine, quick_config());
  auto audio = AudioBuilder().voice(2.0).build();
  feed(s, std::span(audio).first(4000));
  s.mark_release();
  feed(s, std::span(audio).subspan(4000, 16000));
  auto out = s.finish();
  ASSERT_TRUE(std::holds_alternative<DictationError>(out));
  EXPECT_EQ(as_error(out).kind, DictationError::Kind::TooShort);
  EXPECT_DOUBLE_EQ(as_error(out).seconds, 0.25);
  EXPECT_EQ(as_error(out).text(), "The recording was too short (0.25 s) and was ignored.");
  EXPECT_TRUE(s.shared()->cancelled.load());
  EXPECT_EQ(as_error(s.finish()).kind, DictationError::Kind::Cancelled);
  EXPECT_TRUE(engine->calls().empty());

  auto c = RecognitionSession::start(engine, quick_config());
  feed(c, audio);
  c.cancel();
  EXPECT_EQ(as_error(c.finish()).kind, DictationError::Kind::Cancelled);
}

TEST(SessionFinish, CancelDuringTheTail) {
  auto engine = engine_with([](std::size_t, auto, const auto&) { return Reply{"hello there", "en", {}, {}, {}, true}; });
  auto s = RecognitionSession::start(engine, quick_config());
  auto audio = AudioBuilder().quiet(0.3).voice(0.8).quiet(0.2).build();
  feed(s, audio);
  s.mark_release();
  auto shared = s.shared();
  std::thread canceller([&] {
    ASSERT_TRUE(engine->wait_for_blocked(1));
    shared->cancelled.store(true);
    engine->release_blocked();
  });
  auto out = s.finish();
  canceller.join();
  ASSERT_TRUE(std::holds_alternative<DictationError>(out));
  EXPECT_EQ(as_error(out).kind, DictationError::Kind::Cancelled);
  EXPECT_EQ(as_error(out).text(), "The dictation was cancelled.");
  engine->wait_idle();
}

TEST(SessionFinish, ChunksWhileSpeakingAndTheTail) {
  // Three phrases: the first two become chunks while the key is held; only
  // the third is left for the final pass.
  const char* texts[] = {"First phrase.", "second phrase", "And the third."};
  auto engine = engine_with([&](std::size_t i, auto, const auto&) { return Reply{texts[std::min<std::size_t>(i, 2)], "en"}; },
                            loudness_detector);
  auto config = quick_config();
  config.chunk_fallback_count = 0;
  auto s = RecognitionSession::start(engine, config);
  // The last phrase holds less speech than a chunk needs: it stays open.
  auto audio = AudioBuilder().quiet(0.5).voice(1.5).quiet(0.6).voice(1.5).quiet(0.6).voice(0.7).build();
  const std::size_t release = audio.size() + 1600;
  audio = AudioBuilder().quiet(0.5).voice(1.5).quiet(0.6).voice(1.5).quiet(0.6).voice(0.7).quiet(2.0).build();
  feed_first_chunk_alone(s, *engine, std::span(audio).first(release), 2.6);
  ASSERT_TRUE(eventually([&] { return with_results(*s.shared(), [](auto& r) { return r.chunk_texts.size(); }) == 2; }));
  const auto covered = s.covered();
  EXPECT_EQ(s.shared()->progress(), 0.0f);  // nothing is written before finish
  s.mark_release();
  std::size_t pos = release;
  while (!s.is_finished()) {
    s.push_samples(std::span(audio).subspan(pos, 160));
    pos += 160;
  }
  auto shared = s.shared();
  auto out = s.finish();
  ASSERT_TRUE(std::holds_alternative<DictationResult>(out)) << as_error(out).text();
  EXPECT_EQ(as_result(out).text, "First phrase. second phrase And the third.");
  EXPECT_FALSE(as_result(out).empty);
  auto calls = engine->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_LE(calls[2].samples, pos - covered);  // the tail only
  EXPECT_TRUE(calls[2].had_progress);
  EXPECT_FALSE(calls[0].had_progress);
  // Each piece is told the text before it.
  EXPECT_EQ(calls[1].options.prompt, std::optional<std::string>("First phrase."));
  EXPECT_EQ(calls[2].options.prompt, std::optional<std::string>("First phrase. second phrase"));
  EXPECT_FLOAT_EQ(shared->progress(), 1.0f);
  // Every recognition on its own "fenro-decode" thread; the chunks' trimming
  // on the "fenro-phrases" worker.
  for (const auto& call : calls) EXPECT_EQ(call.thread, "fenro-decode");
  const auto detector_threads = engine->detector_threads();
  EXPECT_EQ(std::count(detector_threads.begin(), detector_threads.end(), "fenro-phrases"), 2);
  // The chunks' own fallback count; the tail keeps the plan's.
  EXPECT_EQ(calls[0].options.fallback_count, 0);
  EXPECT_EQ(calls[1].options.fallback_count, 0);
  EXPECT_EQ(calls[2].options.fallback_count, 3);
}

TEST(SessionFinish, ChunkWithoutSpeechCountsItsSecondsOnly) {
  auto engine = engine_with([](std::size_t, auto, const auto&) { return Reply{"never", "en"}; },
                            [](std::span<const float>) { return std::optional(std::vector<SpeechSegment>{}); });
  auto s = RecognitionSession::start(engine, quick_config());
  auto audio = AudioBuilder().quiet(0.4).voice(1.2).quiet(0.5).build();
  feed(s, audio);
  ASSERT_GT(s.covered(), 0u);
  const double chunk = s.covered() / 16000.0;
  ASSERT_TRUE(eventually([&] { return with_results(*s.shared(), [](auto& r) { return r.decoded_seconds; }) > 0; }));
  with_results(*s.shared(), [&](auto& r) {
    EXPECT_DOUBLE_EQ(r.decoded_seconds, chunk);
    EXPECT_TRUE(r.chunk_texts.empty());
    EXPECT_TRUE(r.detector_used);
    EXPECT_FALSE(r.detector_heard_speech);
    return 0;
  });
  s.mark_release();
  auto out = s.finish();
  // The detector heard nothing anywhere: an empty result, not an error.
  ASSERT_TRUE(std::holds_alternative<DictationResult>(out));
  EXPECT_TRUE(as_result(out).empty);
  EXPECT_TRUE(engine->calls().empty());
  EXPECT_EQ(as_result(out).timing.tail_rejection, TailRejection::NoSpeech);
}

TEST(SessionFinish, DroppedSessionCancelsItsWorker) {
  auto engine = engine_with([](std::size_t, auto, const auto&) { return Reply{"x", "en", {}, {}, {}, true}; });
  std::shared_ptr<SessionShared> shared;
  {
    auto s = RecognitionSession::start(engine, quick_config());
    shared = s.shared();
    auto audio = AudioBuilder().quiet(0.4).voice(1.2).quiet(0.5).voice(1.2).quiet(0.5).build();
    feed(s, audio);
    ASSERT_TRUE(engine->wait_for_blocked(1));
  }
  EXPECT_TRUE(shared->cancelled.load());
  engine->release_blocked();
  ASSERT_TRUE(engine->wait_idle());
  // The queued chunk is skipped and the running one stores nothing; a call
  // or a text that a slow machine makes later only goes unseen.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(engine->calls().size(), 1u);
  with_results(*shared, [](auto& r) {
    EXPECT_TRUE(r.chunk_texts.empty());
    return 0;
  });
}

TEST(SessionFinish, AbandonedCallStopsAndTheNextIsNotDelayed) {
  // The first call hangs past its deadline. It is stopped, so the engine is
  // free again at once: the next call, under the same short deadline, gets
  // its answer instead of timing out behind the hung one.
  auto engine = engine_with([](std::size_t i, auto, const auto&) {
    if (i == 0) return Reply{"never", "en", {}, {}, {}, true};
    return Reply{"Next.", "en"};
  });
  auto c = quick_config();
  c.decode_deadline = 300ms;
  auto session = RecognitionSession::start(engine, c);
  auto shared = session.shared();
  std::vector<float> audio(16000, 0.0f);
  auto first = decode_with_deadline(shared, audio, shared->plan, {});
  ASSERT_TRUE(std::holds_alternative<DecodeError>(first));
  EXPECT_EQ(std::get<DecodeError>(first).kind, DecodeError::Kind::TimedOut);
  EXPECT_TRUE(engine->wait_for_stopped(1, 1s));
  auto next = decode_with_deadline(shared, audio, shared->plan, {});
  ASSERT_TRUE(std::holds_alternative<Transcript>(next));
  EXPECT_EQ(std::get<Transcript>(next).text, "Next.");
}

TEST(SessionFinish, CancelStopsTheRunningCall) {
  auto engine = engine_with([](std::size_t, auto, const auto&) { return Reply{"x", "en", {}, {}, {}, true}; });
  auto s = RecognitionSession::start(engine, quick_config());
  auto audio = AudioBuilder().quiet(0.3).voice(1.2).quiet(0.5).voice(1.2).quiet(0.5).build();
  feed(s, audio);
  ASSERT_TRUE(engine->wait_for_blocked(1));
  s.cancel();  // Esc, a new dictation, quit
  EXPECT_TRUE(engine->wait_for_stopped(1, 1s));
  EXPECT_TRUE(engine->wait_idle(1s));
  EXPECT_EQ(engine->calls().size(), 1u);  // the queued chunk is skipped
}

TEST(SessionFinish, ChunkPastItsDeadlineKeepsTheTextsBeforeIt) {
  // The second chunk's call hangs past its deadline and is stopped; the first
  // chunk's text stays, and the final pass recognises only the audio from
  // the end of the first chunk on.
  auto engine = engine_with([](std::size_t i, auto, const auto&) {
    if (i == 0) return Reply{"First part.", "en"};
    if (i == 1) return Reply{"never", "en", {}, {}, {}, true};
    return Reply{"The rest.", "en"};
  });
  auto c = quick_config();
  c.decode_deadline = 300ms;
  auto s = RecognitionSession::start(engine, c);
  auto first = AudioBuilder().quiet(0.3).voice(1.2).quiet(0.5).build();
  feed(s, first);
  ASSERT_TRUE(eventually([&] { return with_results(*s.shared(), [](auto& r) { return r.chunk_texts.size(); }) == 1; }));
  const auto chunk_end = s.covered();
  auto rest = AudioBuilder().voice(1.2).quiet(0.5).voice(0.6).quiet(0.1).build();
  feed(s, rest);
  ASSERT_TRUE(eventually([&] { return with_results(*s.shared(), [](auto& r) { return r.failed_chunks; }) == 1; }));
  EXPECT_TRUE(engine->wait_for_stopped(1, 1s));
  s.mark_release();
  const auto total = s.recording_length();
  auto out = s.finish();
  ASSERT_TRUE(std::holds_alternative<DictationResult>(out)) << as_error(out).text();
  EXPECT_EQ(as_result(out).text, "First part. The rest.");
  auto calls = engine->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_LE(calls[2].samples, total - chunk_end);
  EXPECT_GT(calls[2].samples, total - chunk_end - 4800);  // trimmed by energy only
  EXPECT_EQ(calls[2].options.prompt, std::optional<std::string>("First part."));
  EXPECT_DOUBLE_EQ(as_result(out).timing.tail_start, chunk_end / 16000.0);
}

TEST(SessionFinish, SlowButHealthyWorkerKeepsEveryChunkText) {
  // The first chunk's call lasts until five short chunks wait behind it: the
  // worker takes those together in one call, which still runs at the release
  // and goes on after finish took over; finish waits for it however long the
  // queue once was. The calls end on these events, not after a time, so a
  // slow machine changes nothing; the deadline is the default, far above.
  std::atomic<bool> rest_fed{false};
  std::shared_ptr<SessionShared> shared;
  auto engine = engine_with([&](std::size_t i, auto, const auto&) {
    Reply r{"part" + std::to_string(i) + ".", "en"};
    r.reported = 0.05;  // the waits below are no compute time: the worker's plans stay as at full speed
    if (i == 0) eventually([&] { return rest_fed.load(); });
    if (i == 1) {
      eventually([&] { return with_results(*shared, [](auto& res) { return res.finishing; }); });
      r.delay = 200ms;  // time for finish to stop the call, which it must not
    }
    return r;
  });
  auto c = quick_config();
  c.chunk_min_speech = 0.3;
  auto s = RecognitionSession::start(engine, c);
  shared = s.shared();
  AudioBuilder b;
  b.quiet(0.3);
  for (int i = 0; i < 6; ++i) b.voice(0.4).quiet(0.4);
  auto audio = b.build();
  feed_first_chunk_alone(s, *engine, audio, 1.1);  // the other five wait behind the first
  rest_fed = true;
  ASSERT_TRUE(eventually([&] { return with_results(*s.shared(), [](auto& r) { return r.chunk_texts.size(); }) == 1; }));
  ASSERT_TRUE(engine->wait_for_calls(2));
  s.mark_release();
  const auto covered = s.covered();
  auto out = s.finish();
  ASSERT_TRUE(std::holds_alternative<DictationResult>(out)) << as_error(out).text();
  EXPECT_EQ(as_result(out).text, "part0. part1.");
  auto calls = engine->calls();
  ASSERT_EQ(calls.size(), 2u);  // no call after the release: the chunks cover the speech
  with_results(*s.shared(), [&](auto& r) {
    EXPECT_EQ(r.recognised_end, covered);
    EXPECT_EQ(r.failed_chunks, 0u);
    return 0;
  });
  EXPECT_EQ(as_result(out).timing.tail_rejection, TailRejection::SilentTail);
}

TEST(SessionFinish, SlowEngineGathersAboutACallsWorthOfAudio) {
  // A call costs 3 s on this machine: the worker does not spend a whole call
  // on a chunk of under 2 s but gathers about as much audio as the call
  // costs; what it is still gathering at the release joins the tail in the
  // one pass after it.
  auto engine = engine_with([](std::size_t i, auto, const auto&) {
    Reply r{"part" + std::to_string(i) + ".", "en"};
    r.reported = 3.0;
    return r;
  });
  auto c = quick_config();
  c.call_measure = std::make_shared<CallMeasure>(3.0);
  auto s = RecognitionSession::start(engine, c);
  AudioBuilder b;
  b.quiet(0.3);
  for (int i = 0; i < 5; ++i) b.voice(1.2).quiet(0.5);  // five chunks of about 1.7 s
  auto audio = b.build();
  std::size_t pos = 0;
  auto feed_to = [&](double seconds) {
    const auto end = std::min(audio.size(), static_cast<std::size_t>(seconds * 16000));
    feed(s, std::span(audio).subspan(pos, end - pos));
    pos = end;
  };
  feed_to(2.0);
  ASSERT_GT(s.covered(), 0u);
  std::this_thread::sleep_for(150ms);  // a call a slow machine makes later only goes unseen
  EXPECT_TRUE(engine->calls().empty()) << "a call for one short chunk";
  feed_to(3.7);
  const auto two_chunks = s.covered();
  ASSERT_TRUE(engine->wait_for_calls(1));
  EXPECT_EQ(engine->calls()[0].samples, two_chunks);
  EXPECT_GE(two_chunks, 3u * 16000);
  feed_to(7.1);
  ASSERT_TRUE(eventually([&] { return with_results(*s.shared(), [](auto& r) { return r.chunk_texts.size(); }) == 2; }));
  const auto recognised = with_results(*s.shared(), [](auto& r) { return r.recognised_end; });
  EXPECT_GE(recognised - two_chunks, 3u * 16000);  // chunks three and four
  feed_to(100.0);
  EXPECT_LT(recognised, s.covered());  // the fifth is cut, and gathered
  s.mark_release();
  auto out = s.finish();
  ASSERT_TRUE(std::holds_alternative<DictationResult>(out)) << as_error(out).text();
  EXPECT_EQ(as_result(out).text, "part0. part1. part2.");
  auto calls = engine->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_LE(calls[2].samples, audio.size() - recognised);  // the fifth chunk and the tail, trimmed by energy
  EXPECT_GT(calls[2].samples, audio.size() - recognised - 8000);
  EXPECT_EQ(engine->stopped(), 0u);
}

TEST(SessionFinish, LongChunksAreNotHeldBackForAWindowTheyCannotShare) {
  // Speech without pauses makes chunks of more than half a window: two never
  // share one call, so the first is recognised at once even on an engine
  // whose call costs more audio than it holds.
  auto engine = engine_with([](std::size_t, auto, const auto&) { return Reply{"Long.", "en"}; });
  auto c = quick_config();
  c.call_measure = std::make_shared<CallMeasure>(20.0);
  auto s = RecognitionSession::start(engine, c);
  auto audio = AudioBuilder().quiet(0.3).voice(16.0).quiet(0.5).build();
  feed(s, audio);
  ASSERT_GT(s.covered() / 16000.0, 15.0);
  ASSERT_TRUE(engine->wait_for_calls(1, 2s));
  EXPECT_EQ(engine->calls()[0].samples, s.covered());
}

TEST(SessionFinish, ReleaseTakesTheCheaperRoute) {
  // Engine calls after the release, by what is running and left then.
  struct Case {
    const char* what;
    bool first_chunk_hangs;   // the first chunk's call is still running at the release
    bool speech_in_tail;      // the open tail holds speech worth hearing
    std::size_t calls_after;  // engine calls started after the release
    bool stopped;             // the running call was stopped
    std::string text;
  } cases[] = {
      {"running, tail with speech: stop it, recognise all in one pass", true, true, 1, true, "All."},
      {"running, nothing after it: wait for it", false, false, 0, false, "Chunk."},
      {"chunks done, tail with speech: the tail alone", false, true, 1, false, "Chunk. Tail."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto engine = engine_with([&](std::size_t i, std::span<const float> samples, const auto&) {
      if (i == 0 && c.first_chunk_hangs) return Reply{"never", "en", {}, {}, {}, true};
      if (i == 0) return Reply{"Chunk.", "en", {}, {}, 200ms};
      return Reply{samples.size() > 32000 ? "All." : "Tail.", "en"};
    });
    auto config = quick_config();
    config.decode_deadline = 20s;  // nothing times out here
    auto s = RecognitionSession::start(engine, config);
    AudioBuilder b;
    b.quiet(0.3).voice(1.2).quiet(0.5);
    if (c.speech_in_tail) b.voice(0.6);
    auto audio = b.build();
    feed(s, audio);
    ASSERT_TRUE(engine->wait_for_calls(1));
    if (!c.first_chunk_hangs && c.speech_in_tail) {
      ASSERT_TRUE(eventually([&] { return with_results(*s.shared(), [](auto& r) { return r.chunk_texts.size(); }) == 1; }));
    }
    s.mark_release();
    const std::size_t before = engine->calls().size();
    auto out = s.finish();
    ASSERT_TRUE(std::holds_alternative<DictationResult>(out)) << as_error(out).text();
    EXPECT_EQ(as_result(out).text, c.text);
    EXPECT_EQ(engine->calls().size() - before, c.calls_after);
    EXPECT_EQ(engine->stopped(), c.stopped ? 1u : 0u);
  }
}

TEST(SessionFinish, HungEngineTimesOut) {
  auto engine = engine_with([](std::size_t, auto, const auto&) { return Reply{"x", "en", {}, {}, {}, true}; });
  auto c = quick_config();
  c.decode_deadline = 300ms;
  auto s = RecognitionSession::start(engine, c);
  auto audio = AudioBuilder().quiet(0.3).voice(0.5).quiet(0.1).build();
  feed(s, audio);
  s.mark_release();
  auto out = s.finish();
  ASSERT_TRUE(std::holds_alternative<DictationError>(out));
  EXPECT_EQ(as_error(out).kind, DictationError::Kind::TimedOut);
  EXPECT_EQ(as_error(out).partial, "");
  EXPECT_EQ(as_error(out).text(), "Recognition took too long. Try again.");
  // The hung call was stopped at its deadline: the engine is free again.
  EXPECT_TRUE(engine->wait_for_stopped(1, 1s));
  EXPECT_TRUE(engine->wait_idle(1s));
}

TEST(SessionFinish, TailErrorsCarryTheChunksText) {
  struct Case {
    Reply tail;
    DictationError::Kind kind;
    std::string text;
  } cases[] = {
      {Reply{"", {}, {}, std::string("boom")}, DictationError::Kind::Failed,
       "Recognition failed: recognition failed: boom. Try again."},
      {Reply{"late", "en", {}, {}, 1500ms}, DictationError::Kind::TimedOut, "Recognition took too long. Try again."},
  };
  for (const auto& c : cases) {
    auto engine = engine_with([&](std::size_t i, auto, const auto&) { return i == 0 ? Reply{"Hello world.", "en"} : c.tail; });
    auto config = quick_config();
    config.decode_deadline = 300ms;
    auto s = RecognitionSession::start(engine, config);
    auto audio = AudioBuilder().quiet(0.3).voice(1.2).quiet(0.5).voice(0.8).quiet(0.1).build();
    feed(s, audio);
    ASSERT_TRUE(eventually([&] { return with_results(*s.shared(), [](auto& r) { return r.decoded_seconds; }) > 0; }));
    s.mark_release();
    auto out = s.finish();
    ASSERT_TRUE(std::holds_alternative<DictationError>(out));
    EXPECT_EQ(as_error(out).kind, c.kind);
    EXPECT_EQ(as_error(out).text(), c.text);
    EXPECT_EQ(as_error(out).partial, "Hello world.");
    engine->wait_idle();
  }
}

TEST(SessionFinish, WithoutWorkerTheWholeRecordingIsTheTail) {
  auto engine = engine_with([](std::size_t, auto, const auto&) { return Reply{"All of it.", "en"}; });
  auto s = RecognitionSession::start(engine, quick_config(), {{}, true});
  EXPECT_FALSE(s.has_worker());
  auto audio = AudioBuilder().quiet(0.3).voice(1.2).quiet(0.5).voice(1.2).quiet(0.5).voice(0.5).build();
  feed(s, audio);
  {
    std::lock_guard lock(s.shared()->results_mu);
    EXPECT_EQ(s.shared()->results.failed_chunks, 2u);
  }
  s.mark_release();
  auto out = s.finish();
  ASSERT_TRUE(std::holds_alternative<DictationResult>(out));
  EXPECT_EQ(as_result(out).text, "All of it.");
  ASSERT_EQ(engine->calls().size(), 1u);
  EXPECT_EQ(as_result(out).timing.tail_start, 0.0);
}

TEST(SessionFinish, SilentTailAndShortTailWithoutDetector) {
  // Speech only inside the recognised chunk; then silence as the tail.
  struct Case {
    double tail_seconds;
    std::optional<TailRejection> rejection;
  } cases[] = {{2.5, TailRejection::SilentTail}, {3.5, TailRejection::TooShort}};
  for (const auto& c : cases) {
    auto engine = engine_with([](std::size_t, auto, const auto&) { return Reply{"Chunk.", "en"}; });
    auto s = RecognitionSession::start(engine, quick_config());
    auto audio = AudioBuilder().quiet(0.3).voice(1.2).quiet(0.4).build();
    feed(s, audio);
    ASSERT_TRUE(eventually([&] { return with_results(*s.shared(), [](auto& r) { return r.chunk_texts.size(); }) == 1; }));
    const std::size_t covered = s.covered();
    auto tail = AudioBuilder().quiet(c.tail_seconds - (audio.size() - covered) / 16000.0).build();
    feed(s, tail);
    auto out = s.finish();
    ASSERT_TRUE(std::holds_alternative<DictationResult>(out));
    EXPECT_EQ(as_result(out).text, "Chunk.");
    EXPECT_EQ(as_result(out).timing.tail_rejection, c.rejection) << c.tail_seconds;
    EXPECT_EQ(engine->calls().size(), 1u);
  }
}

TEST(SessionFinish, PunctuationOnly) {
  // "..." with no chunk and 0.2 s of energy speech: an empty result.
  auto engine = engine_with([](std::size_t, auto, const auto&) { return Reply{"...", "en"}; });
  auto s = RecognitionSession::start(engine, quick_config());
  auto audio = AudioBuilder().quiet(0.4).voice(0.2).quiet(0.3).build();
  feed(s, audio);
  s.mark_release();
  auto out = s.finish();
  ASSERT_TRUE(std::holds_alternative<DictationResult>(out));
  EXPECT_TRUE(as_result(out).empty);
  EXPECT_EQ(as_result(out).text, "");

  // After a chunk was cut and the detector heard speech: not recognised.
  auto engine2 = engine_with([](std::size_t, auto, const auto&) { return Reply{"...", "en"}; }, loudness_detector);
  auto t = RecognitionSession::start(engine2, quick_config());
  auto audio2 = AudioBuilder().quiet(0.4).voice(1.2).quiet(0.5).voice(0.6).quiet(0.1).build();
  feed(t, audio2);
  t.mark_release();
  auto out2 = t.finish();
  ASSERT_TRUE(std::holds_alternative<DictationError>(out2));
  EXPECT_EQ(as_error(out2).kind, DictationError::Kind::NotRecognized);
  EXPECT_EQ(as_error(out2).text(), "Speech was heard but not recognized. Try again.");
}

TEST(SessionFinish, EchoedLastSentenceCheckedWithoutContext) {
  // The tail ends with a sentence the first chunk already said. The same
  // audio is recognised again without any prompt; what that second answer
  // holds decides whether the sentence stays.
  const std::string echo = "The quarterly report is ready for review.";
  const std::string kept = echo + " Please send it today. " + echo;
  const std::string dropped = echo + " Please send it today.";
  struct Case {
    const char* name;
    Reply second;
    std::string text;
    std::optional<std::pair<TailRejection, std::size_t>> drop;
  } cases[] = {
      {"not in the speech alone", Reply{"Please send it today.", "en", {Segment{"Please send it today.", 0.3, 1.0}}},
       dropped, std::make_pair(TailRejection::NotInSpeechAlone, 41)},
      {"heard over speech", Reply{"Please send it today. " + echo, "en", {Segment{echo, 0.3, 1.0}}}, kept, {}},
      {"decoder silence",
       Reply{"Please send it today. " + echo, "en", {Segment{echo, 0.3, 1.0, 0.9f, -2.0f}}}, dropped,
       std::make_pair(TailRejection::DecoderSilence, 41)},
      {"over the quiet start", Reply{"Please send it today. " + echo, "en", {Segment{echo, 0.0, 0.2}}}, dropped,
       std::make_pair(TailRejection::NoSpeech, 41)},
      {"second call fails", Reply{"", {}, {}, std::string("boom")}, kept, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = engine_with([&](std::size_t i, auto, const auto&) {
      if (i == 0) return Reply{echo, "en"};
      if (i == 1) return Reply{"Please send it today. " + echo, "en"};
      return c.second;
    });
    auto s = RecognitionSession::start(engine, quick_config());
    auto audio = AudioBuilder().quiet(0.4).voice(1.2).quiet(0.5).voice(0.9).quiet(0.1).build();
    feed(s, audio);
    ASSERT_TRUE(eventually([&] { return with_results(*s.shared(), [](auto& r) { return r.decoded_seconds; }) > 0; }));
    s.mark_release();
    auto out = s.finish();
    ASSERT_TRUE(std::holds_alternative<DictationResult>(out));
    EXPECT_EQ(as_result(out).text, c.text);
    EXPECT_EQ(as_result(out).timing.dropped, c.drop);
    auto calls = engine->calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].options.prompt, std::optional<std::string>(echo));
    EXPECT_EQ(calls[2].options.prompt, std::nullopt);
    EXPECT_EQ(calls[2].options.switch_2, 1);
    EXPECT_EQ(calls[2].options.switch_3, 0);
    EXPECT_EQ(calls[2].options.language, std::optional<std::string>("en"));
    EXPECT_FALSE(calls[2].had_progress);
    if (c.drop && c.drop->first == TailRejection::NotInSpeechAlone) {
      EXPECT_NE(timing_summary(as_result(out).timing)
                    .find(", dropped a last sentence of 41 characters (not in the speech alone)"),
                std::string::npos);
    }
  }
}

// ---------------------------------------------------------------------------
// Language control

TEST(SessionLanguage, OutsideTheAllowedListRetriedOnce) {
  auto engine = engine_with([](std::size_t i, auto, const auto&) {
    if (i == 0) return Reply{"Guten Tag.", "de"};
    return Reply{"Bonjour.", "FR "};
  });
  auto c = quick_config({"de", "en"});
  auto s = RecognitionSession::start(engine, c);
  auto audio = AudioBuilder().quiet(0.4).voice(2.5).quiet(0.5).voice(2.5).quiet(0.5).build();
  feed_first_chunk_alone(s, *engine, audio, 3.4);
  ASSERT_TRUE(eventually([&] { return with_results(*s.shared(), [](auto& r) { return r.chunk_texts.size(); }) == 2; }));
  auto calls = engine->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].options.language, std::nullopt);
  EXPECT_EQ(calls[1].options.language, std::nullopt);
  EXPECT_EQ(calls[2].options.language, std::optional<std::string>("de"));  // forced to the last good one
  std::lock_guard lock(s.shared()->results_mu);
  EXPECT_EQ(s.shared()->results.chunk_texts, (std::vector<std::string>{"Guten Tag.", "Bonjour."}));
  EXPECT_EQ(s.shared()->results.last_language, std::optional<std::string>("de"));
}

TEST(SessionLanguage, ForcedToTheFirstAllowedAndShortAudioReusesTheLast) {
  auto engine = engine_with([](std::size_t i, auto, const auto&) {
    if (i == 0) return Reply{"Bonjour.", "fr"};
    return Reply{"Hallo.", {}};
  });
  auto shared = RecognitionSession::start(engine, quick_config({"de", "en"})).shared();
  std::vector<float> audio(16000 * 3, 0.0f);
  auto r = decode_with_language(shared, audio, shared->plan, {});
  ASSERT_TRUE(std::holds_alternative<Transcript>(r));
  EXPECT_EQ(std::get<Transcript>(r).language, std::optional<std::string>("de"));  // the forced code
  EXPECT_EQ(engine->calls()[1].options.language, std::optional<std::string>("de"));
  // 1.5 s of audio after that: "de" is forced from the start, one call.
  std::vector<float> short_audio(24000, 0.0f);
  decode_with_language(shared, short_audio, shared->plan, {});
  ASSERT_EQ(engine->calls().size(), 3u);
  EXPECT_EQ(engine->calls()[2].options.language, std::optional<std::string>("de"));
}

TEST(SessionLanguage, LockedAfterTheFirstChunk) {
  auto engine = engine_with([](std::size_t i, auto, const auto&) {
    if (i == 0) return Reply{"Dzień dobry.", "pl"};
    return Reply{"Dalej.", "en"};
  });
  auto s = RecognitionSession::start(engine, quick_config({}));
  auto audio = AudioBuilder().quiet(0.4).voice(1.2).quiet(0.5).voice(1.2).quiet(0.5).voice(0.6).build();
  feed_first_chunk_alone(s, *engine, audio, 2.1);
  ASSERT_TRUE(eventually([&] { return with_results(*s.shared(), [](auto& r) { return r.chunk_texts.size(); }) == 2; }));
  s.mark_release();
  auto out = s.finish();
  ASSERT_TRUE(std::holds_alternative<DictationResult>(out));
  auto calls = engine->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].options.language, std::nullopt);
  EXPECT_EQ(calls[1].options.language, std::optional<std::string>("pl"));
  EXPECT_EQ(calls[2].options.language, std::optional<std::string>("pl"));
}

// ---------------------------------------------------------------------------
// One recognition, the deadline and long audio

TEST(SessionDecode, ThirtySecondsIsOneCallLongerIsSplit) {
  auto engine = engine_with([](std::size_t i, std::span<const float> s, const auto&) {
    const double len = s.size() / 16000.0;
    return Reply{"piece " + std::to_string(i), i == 0 ? std::optional<std::string>(" PT") : std::nullopt,
                 {Segment{"a", 0.5, 1.0}, Segment{"b", len - 1.0, len}}};
  });
  LanguagePlan plan;
  std::vector<float> exactly(480000, 0.0f);
  auto one = recognize_audio(engine.get(), exactly, plan, {});
  ASSERT_TRUE(std::holds_alternative<Transcript>(one));
  EXPECT_EQ(engine->calls().size(), 1u);
  EXPECT_EQ(std::get<Transcript>(one).language, std::optional<std::string>("pt"));

  auto longer = AudioBuilder().voice(10).quiet(0.5).voice(10).quiet(0.5).voice(9.1).build();
  ASSERT_EQ(longer.size(), 481600u);
  std::vector<float> fractions;
  std::mutex fm;
  auto split = recognize_audio(engine.get(), longer, plan, [&](float x) {
    std::lock_guard lock(fm);
    fractions.push_back(x);
  });
  ASSERT_TRUE(std::holds_alternative<Transcript>(split));
  const auto& t = std::get<Transcript>(split);
  auto calls = engine->calls();
  ASSERT_EQ(calls.size(), 3u);  // 30.1 s: two pieces
  EXPECT_LE(calls[1].samples, 28u * 16000);
  EXPECT_LE(calls[2].samples, 28u * 16000);
  EXPECT_EQ(calls[1].samples + calls[2].samples, longer.size());
  const double first = calls[1].samples / 16000.0;
  ASSERT_EQ(t.segments.size(), 4u);
  EXPECT_DOUBLE_EQ(t.segments[2].start, first + 0.5);
  EXPECT_NEAR(t.segments[3].end, longer.size() / 16000.0, 1e-9);
  EXPECT_EQ(t.text, "piece 1 piece 2");
  // The second piece is told the first piece's text, and no language came
  // from it (the first piece of this call reported none).
  EXPECT_EQ(calls[2].options.prompt, std::optional<std::string>("piece 1"));
  ASSERT_FALSE(fractions.empty());
  EXPECT_FLOAT_EQ(fractions.back(), 1.0f);
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
}

TEST(SessionDecode, TimeoutRule) {
  // measured time per call (s) x audio (s) -> deadline (s)
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double measured, audio, deadline;
  } cases[] = {
      {0.0, 0.0, 90.0},    {0.0, 25.0, 90.0},  {0.0, 60.0, 270.0}, // no measure yet: a hung engine's bound
      {5.0, 10.0, 20.0},                                            // a fast machine: the floor
      {9.5, 3.0, 28.5},    {9.5, 25.0, 28.5},  {9.5, 30.0, 28.5},  // 3 x a call of this machine
      {9.5, 60.0, 85.5},                                            // 60 s: three pieces of at most 28 s
      {13.0, 10.0, 39.0},                                           // a processor a third slower still fits
      {40.0, 10.0, 90.0},  {1e9, 10.0, 90.0},  {1e9, 60.0, 270.0}, // a hung engine is given up: 90 s per window
      {nan, 10.0, 90.0},   {-3.0, 10.0, 90.0}, {inf, 10.0, 90.0},  // no usable measure
  };
  for (const auto& c : cases) {
    const auto samples = static_cast<std::size_t>(c.audio * 16000);
    const double got =
        std::chrono::duration<double>(decode_timeout(std::chrono::seconds(20), samples, c.measured)).count();
    EXPECT_NEAR(got, c.deadline, 1e-6) << c.measured << " s per call, " << c.audio << " s of audio";
  }
}

TEST(CallMeasure, FinishedCallsFoldInOthersOnlyRaise) {
  // Each step: what a call reports -> the measure after it (none: nothing).
  const double nan = std::nan("");
  struct Step {
    bool finished;
    double seconds;
    std::optional<double> after;
  } steps[] = {
      {false, 5.0, std::nullopt},  // an unfinished call makes no first measure
      {true, 0.0, std::nullopt},   // nothing computed
      {true, 4.0, 4.0},            // the first finished call, as it is
      {true, 2.0, 3.0},            // half-and-half
      {false, 2.0, 3.0},           // stopped early: never lowers
      {false, 7.0, 7.0},           // stopped after longer than the measure: raises
      {true, nan, 7.0},
      {true, -1.0, 7.0},
      {false, std::numeric_limits<double>::infinity(), 7.0},
      {true, 1.0, 4.0},
  };
  CallMeasure measure;
  for (const Step& step : steps) {
    step.finished ? measure.add_finished(step.seconds) : measure.add_unfinished(step.seconds);
    EXPECT_EQ(measure.seconds(), step.after) << (step.finished ? "finished " : "unfinished ") << step.seconds;
  }
  EXPECT_EQ(CallMeasure(0.0).seconds(), std::nullopt);
  EXPECT_EQ(CallMeasure(2.5).seconds(), std::optional<double>(2.5));
}

TEST(CallMeasure, ACallCountsItsComputeTimeNotItsWaitForTheEngine) {
  // Two dictations share the engine and the measure: the second's call waits
  // 0.4 s behind the first's and then computes almost nothing.
  auto engine = engine_with([](std::size_t i, auto, const auto&) {
    return Reply{i == 0 ? "First." : "Second.", "en", {}, {}, i == 0 ? 400ms : 0ms};
  });
  auto measure = std::make_shared<CallMeasure>();
  auto c = quick_config();
  c.call_measure = measure;
  auto first_session = RecognitionSession::start(engine, c);
  auto second_session = RecognitionSession::start(engine, c);
  auto first = first_session.shared();
  auto second = second_session.shared();
  std::vector<float> audio(16000, 0.0f);
  std::thread running([&] { EXPECT_TRUE(std::holds_alternative<Transcript>(decode_with_deadline(first, audio, first->plan, {}))); });
  ASSERT_TRUE(engine->wait_for_calls(1));
  auto r = decode_with_deadline(second, audio, second->plan, {});
  running.join();
  ASSERT_TRUE(std::holds_alternative<Transcript>(r));
  EXPECT_LT(std::get<Transcript>(r).seconds, 0.2);
  EXPECT_GE(with_results(*first, [](auto& res) { return res.call_seconds; }), 0.4);
  EXPECT_LT(with_results(*second, [](auto& res) { return res.call_seconds; }), 0.2)
      << "the wait behind the other dictation's call counted as this call's cost";
  ASSERT_TRUE(measure->seconds());
  EXPECT_NEAR(*measure->seconds(), 0.2, 0.1);  // 0.4 s and about nothing, half-and-half
}

TEST(CallMeasure, ASecondDictationKeepsItsDeadlineAfterACallOnTheSameAudio) {
  // A slow machine: its calls compute about 1 s, so a call's deadline is 3 s.
  // Its first dictation also recognised the same audio once more, reusing
  // the encoding (a retry in an allowed language, the check of a suspect
  // last sentence), in next to no time. The next dictation's call computes
  // 2 s, as healthy a call as that machine makes: it keeps its deadline.
  const std::string echo = "The quarterly report is ready for review.";
  struct Case {
    const char* what;
    RecognitionConfig config;
    std::vector<float> audio;
    double chunk_seconds;  // 0: no phrase is recognised before the release
    ScriptedEngine::Script first;
  } cases[] = {
      {"a retry in an allowed language", RecognitionConfig::from_languages({"de", "en"}),
       AudioBuilder().quiet(0.4).voice(1.5).quiet(0.5).build(), 0.0,
       [](std::size_t i, auto, const auto&) {
         if (i == 0) return Reply{"Bonjour.", "fr", {}, {}, {}, false, 1.0};
         return Reply{"Hallo.", "de", {}, {}, {}, false, 0.02, true};
       }},
      {"the check of a suspect last sentence", quick_config(),
       AudioBuilder().quiet(0.4).voice(1.2).quiet(0.5).voice(0.9).quiet(0.1).build(), 1.0,
       [&](std::size_t i, auto, const auto&) {
         if (i == 0) return Reply{echo, "en", {}, {}, {}, false, 1.0};
         if (i == 1) return Reply{"Please send it today. " + echo, "en", {}, {}, {}, false, 1.0};
         return Reply{"Please send it today.", "en", {Segment{"Please send it today.", 0.3, 1.0}}, {}, {}, false,
                      0.02, true};
       }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<std::size_t> first_calls{0};  // set once the first dictation is done
    auto engine = engine_with([&](std::size_t i, auto samples, const auto& options) {
      if (first_calls.load() == 0) return c.first(i, samples, options);
      return Reply{"Zwei.", "de", {}, {}, 2000ms};
    });
    auto measure = std::make_shared<CallMeasure>();
    c.config.call_measure = measure;
    c.config.decode_deadline = 300ms;

    auto first = RecognitionSession::start(engine, c.config);
    if (c.chunk_seconds > 0.0) {
      feed(first, c.audio);
      ASSERT_TRUE(eventually([&] { return with_results(*first.shared(), [](auto& r) { return r.decoded_seconds; }) > 0; }));
    } else {
      feed(first, c.audio);
    }
    first.mark_release();
    auto out = first.finish();
    ASSERT_TRUE(std::holds_alternative<DictationResult>(out));
    const auto calls = engine->calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.back().samples, calls[calls.size() - 2].samples) << "not the same audio";
    first_calls.store(calls.size());
    ASSERT_TRUE(measure->seconds());
    EXPECT_NEAR(*measure->seconds(), 1.0, 1e-9);

    auto second = RecognitionSession::start(engine, c.config);
    feed(second, AudioBuilder().quiet(0.4).voice(0.9).quiet(0.5).build());
    second.mark_release();
    auto next = second.finish();
    ASSERT_TRUE(std::holds_alternative<DictationResult>(next))
        << std::get<DictationError>(next).text() << " (measure " << measure->seconds().value_or(-1.0) << " s)";
    EXPECT_EQ(as_result(next).text, "Zwei.");
  }
}

TEST(CallMeasure, FailedStoppedAndTimedOutCallsNeverLowerIt) {
  // measure before, how the call ends -> measure after (none: nothing)
  enum class End { Answer, Failure, Stop, Deadline };
  struct Case {
    const char* what;
    std::optional<double> before;
    End end;
    std::optional<double> after;
    double tolerance;
  } cases[] = {
      {"an answer in about no time folds in", 5.0, End::Answer, 2.5, 0.1},
      {"a failure after 0.1 s leaves it", 5.0, End::Failure, 5.0, 0.0},
      {"a stop after 0.1 s leaves it", 5.0, End::Stop, 5.0, 0.0},
      {"a call stopped at its deadline (half its 1 s of audio) raises 0.05", 0.05, End::Deadline, 0.5, 0.15},
      {"a stopped call makes no first measure", std::nullopt, End::Stop, std::nullopt, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto engine = engine_with([&](std::size_t, auto, const auto&) {
      switch (c.end) {
        case End::Answer: return Reply{"Yes.", "en"};
        case End::Failure: return Reply{"", "en", {}, std::string("broken"), 100ms};
        case End::Stop:
        case End::Deadline: return Reply{"never", "en", {}, {}, {}, true};
      }
      return Reply{};
    });
    auto config = quick_config();
    config.call_measure = c.before ? std::make_shared<CallMeasure>(*c.before) : std::make_shared<CallMeasure>();
    if (c.end == End::Deadline) config.decode_deadline = 300ms;
    auto session = RecognitionSession::start(engine, config);
    auto shared = session.shared();
    std::vector<float> audio(16000, 0.0f);
    std::stop_source stop;
    std::thread stopper;
    if (c.end == End::Stop) {
      stopper = std::thread([&] {
        engine->wait_for_blocked(1);
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
      });
    }
    auto r = decode_with_deadline(shared, audio, shared->plan, {}, stop.get_token());
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(std::holds_alternative<Transcript>(r), c.end == End::Answer);
    ASSERT_TRUE(engine->wait_idle());
    // The call reports on its own thread, which may still be ending.
    EXPECT_TRUE(eventually([&] {
      auto now = config.call_measure->seconds();
      if (!c.after) return !now.has_value();
      return now && std::fabs(*now - *c.after) <= c.tolerance + 1e-9;
    }, 2s)) << config.call_measure->seconds().value_or(-1.0);
  }
}

TEST(SessionDecode, ReleaseRouteByCost) {
  // running, elapsed, call cost, unrecognised s, after the running call s -> stop it, passes after the release
  struct Case {
    ReleaseFacts facts;
    bool stop;
    int passes;
  } cases[] = {
      {{false, 0.0, 9.0, 2.3, 0.0}, false, 1},   // chunks cover all but the tail: the tail alone
      {{false, 0.0, 9.0, 0.0, 0.0}, false, 0},   // nothing left
      {{false, 0.0, 9.0, 25.0, 0.0}, false, 1},  // nothing recognised yet: one pass
      {{true, 3.2, 9.0, 25.0, 3.2}, true, 1},    // 25 s without pauses: stop the chunk, one pass for all
      {{true, 3.2, 0.0, 25.0, 3.2}, true, 1},    // the same with the cost unknown
      {{true, 1.0, 9.0, 25.0, 15.0}, true, 1},   // queued chunks behind it: one pass for all
      {{true, 3.2, 9.0, 21.8, 0.0}, false, 0},   // nothing after the running call: wait for it
      {{true, 9.5, 9.0, 25.0, 3.2}, true, 1},    // overdue: the one pass after it covers its audio too
      {{true, 30.0, 9.0, 25.0, 3.2}, true, 1},   // far overdue (a loaded machine): the same
      {{true, 9.5, 9.0, 45.0, 20.0}, false, 1},  // overdue, two windows left without it: wait
      {{true, 5.0, 9.0, 35.0, 10.0}, false, 1},  // 60 s: stopping would cost two passes
      {{true, 1.0, 9.0, 45.0, 31.0}, true, 2},   // two passes either way: stop
  };
  for (const auto& c : cases) {
    const auto plan = plan_release(c.facts);
    EXPECT_EQ(plan.stop_running, c.stop) << c.facts.unrecognised << " s left, " << c.facts.after_running << " s after";
    EXPECT_EQ(plan.passes, c.passes) << c.facts.unrecognised << " s left, " << c.facts.after_running << " s after";
  }
}

TEST(SessionDecode, EngineErrorsAndContext) {
  auto engine = engine_with([](std::size_t, auto, const auto&) { return Reply{"", {}, {}, std::string("no model")}; });
  auto shared = RecognitionSession::start(engine, quick_config()).shared();
  std::vector<float> audio(1600, 0.0f);
  auto r = decode_with_deadline(shared, audio, shared->plan, {});
  ASSERT_TRUE(std::holds_alternative<DecodeError>(r));
  EXPECT_EQ(std::get<DecodeError>(r).model->text(), "recognition failed: no model");

  // An engine that throws: the recognition thread ends without a result.
  auto thrower = engine_with([](std::size_t, auto, const auto&) -> Reply { throw std::runtime_error("bug"); },
                             [](std::span<const float>) -> std::optional<std::vector<SpeechSegment>> {
                               throw std::runtime_error("bug");
                             });
  auto shared2 = RecognitionSession::start(thrower, quick_config()).shared();
  auto r2 = decode_with_deadline(shared2, audio, shared2->plan, {});
  ASSERT_TRUE(std::holds_alternative<DecodeError>(r2));
  EXPECT_EQ(std::get<DecodeError>(r2).model->text(), "recognition failed: the speech engine stopped unexpectedly");
  EXPECT_EQ(trim_to_speech(*shared2, audio).kind, TrimOutcome::Kind::NoDetector);

  SessionResults results;
  results.chunk_texts = {"one two", "three"};
  LanguagePlan plan;
  EXPECT_EQ(piece_options(results, plan, std::size_t{2}).context, std::optional<std::string>("two three"));
  EXPECT_EQ(piece_options(results, plan, std::size_t{0}).context, std::nullopt);
  EXPECT_EQ(piece_options(results, plan, std::nullopt).context, std::optional<std::string>("one two three"));
  EXPECT_EQ(piece_options(SessionResults{}, plan, std::nullopt).context, std::nullopt);
}

// ---------------------------------------------------------------------------
// Texts

TEST(SessionTexts, ErrorsAndModelErrors) {
  EXPECT_EQ(DictationError::too_short(0.254).text(), "The recording was too short (0.25 s) and was ignored.");
  EXPECT_EQ(DictationError::failed(ModelError::recognition("x"), "").text(),
            "Recognition failed: recognition failed: x. Try again.");
  EXPECT_EQ(ModelError::not_loaded().text(), "the speech model is not loaded");
  EXPECT_EQ(ModelError::load_failed("bad file").text(), "the speech model could not be loaded: bad file");
}

TEST(SessionTexts, TimingSummary) {
  DictationTiming t;
  t.duration = 4.2;
  t.released_at = 3.9;
  t.tail_start = 3.1;
  t.energy_speech = 0.0;
  t.detector_spans = std::vector<SpeechSegment>{{3.1 + 0.1, 3.1 + 0.6}};
  t.decoded_end = 4.2;
  EXPECT_EQ(timing_summary(t),
            "recorded 4.20 s, released at 3.90 s, tail from 3.10 s (0.00 s energy speech), detector 1 spans "
            "[3.20-3.70], last speech -0.20 s from the release, decoded 3.10-4.20 s");

  DictationTiming u;
  u.duration = 2.0;
  u.tail_start = 1.0;
  u.energy_speech = 0.46;
  u.detector_spans = std::vector<SpeechSegment>{{0, 0.1}, {0.2, 0.3}, {0.4, 0.5}, {0.6, 0.7}};
  u.tail_rejection = TailRejection::TooShort;
  u.dropped = std::make_pair(TailRejection::NotInSpeechAlone, std::size_t{23});
  EXPECT_EQ(timing_summary(u),
            "recorded 2.00 s, tail from 1.00 s (0.46 s energy speech), detector 4 spans [0.20-0.30 0.40-0.50 "
            "0.60-0.70], tail not decoded (too short), dropped a last sentence of 23 characters (not in the speech "
            "alone)");

  DictationTiming v;
  v.duration = 1.0;
  v.released_at = 0.5;
  v.detector_spans = std::vector<SpeechSegment>{};
  EXPECT_EQ(timing_summary(v),
            "recorded 1.00 s, released at 0.50 s, tail from 0.00 s (0.00 s energy speech), detector 0 spans [], "
            "tail not decoded");
  v.detector_spans.reset();
  v.tail_rejection = TailRejection::SilentTail;
  EXPECT_EQ(timing_summary(v),
            "recorded 1.00 s, released at 0.50 s, tail from 0.00 s (0.00 s energy speech), no detector, tail not "
            "decoded (silent tail)");
}

}  // namespace
}  // namespace fenro
