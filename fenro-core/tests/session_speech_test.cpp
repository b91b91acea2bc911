// A dictation of several phrases spoken by espeak-ng (converted to 16 kHz
// mono by sox when the test runs): the phrases become chunks recognised while
// the key is held, and only the tail after the release is left for the final
// pass. The scripted engine answers with the text of the phrases whose
// middle lies in the audio it is given.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fenro-core/session.h"
#include "fenro-core/tests/session_test_support.h"

namespace fenro {
namespace {

using namespace fenro::testing;

std::vector<float> speak(const std::string& name, const std::string& text) {
  std::string dir = std::string(FENRO_BINARY_DIR) + "/test-fixtures";
  ::mkdir(dir.c_str(), 0777);
  dir += "/session";
  ::mkdir(dir.c_str(), 0777);
  const std::string wav = dir + "/" + name + ".wav";
  const std::string raw = dir + "/" + name + ".f32";
  const std::string say = "espeak-ng -v en-us -s 160 -w '" + wav + "' \"" + text + "\" 2>&1";
  EXPECT_EQ(std::system(say.c_str()), 0) << say;
  const std::string convert = "sox '" + wav + "' -r 16000 -c 1 -e floating-point -b 32 -t raw '" + raw + "' 2>&1";
  EXPECT_EQ(std::system(convert.c_str()), 0) << convert;
  std::ifstream in(raw, std::ios::binary);
  std::vector<float> s;
  float v;
  while (in.read(reinterpret_cast<char*>(&v), sizeof v)) s.push_back(v);
  return s;
}

struct Phrase {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
};

TEST(SessionSpeech, PhrasesRecognisedWhileSpeakingThenOnlyTheTail) {
  const std::vector<std::string> texts = {
      "the weather report says that rain will arrive tomorrow morning before nine",
      "please remember to bring the blue folder to the meeting on thursday",
      "thank you all",
  };
  std::vector<Phrase> phrases;
  std::vector<float> recording;
  auto room = [&recording](double seconds) {
    auto q = AudioBuilder().quiet(seconds).build();
    recording.insert(recording.end(), q.begin(), q.end());
  };
  room(0.6);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto s = speak("phrase" + std::to_string(i), texts[i]);
    ASSERT_GT(s.size(), 16000u);
    Phrase p{texts[i], recording.size(), 0};
    recording.insert(recording.end(), s.begin(), s.end());
    p.end = recording.size();
    phrases.push_back(p);
    if (i + 1 < texts.size()) room(0.9);
  }
  const std::size_t release = recording.size();  // the key goes up as the last word ends
  room(2.5);
  // Room noise under the speech too, so the energy detector has a floor.
  AudioBuilder noise;
  noise.quiet(recording.size() / 16000.0 + 1);
  auto n = noise.build();
  for (std::size_t i = 0; i < recording.size(); ++i) recording[i] += n[i] * 0.5f;

  // Where a piece of audio lies in the recording: its samples are copies, so
  // a run of 32 after the detector's fade-in finds it exactly.
  auto locate = [&recording](std::span<const float> piece) -> std::size_t {
    const std::size_t probe = piece.size() > 600 ? 300 : 0;
    for (std::size_t at = 0; at + piece.size() <= recording.size(); ++at) {
      if (recording[at + probe] != piece[probe]) continue;
      if (std::equal(piece.begin() + probe, piece.begin() + probe + 32, recording.begin() + at + probe)) return at;
    }
    return recording.size();
  };
  auto engine = std::make_shared<ScriptedEngine>(
      [&](std::size_t, std::span<const float> piece, const DecodeOptions&) {
        const std::size_t at = locate(piece);
        std::vector<std::string> heard;
        for (const auto& p : phrases) {
          const std::size_t mid = (p.start + p.end) / 2;
          if (mid >= at && mid < at + piece.size()) heard.push_back(p.text);
        }
        Reply r;
        r.language = "en";
        for (const auto& h : heard) r.text += (r.text.empty() ? "" : " ") + h;
        return r;
      },
      loudness_detector);

  auto config = RecognitionConfig::from_languages({"en"});
  config.chunk_min_speech = 2.0;
  auto session = RecognitionSession::start(engine, config);
  // The first phrase reaches the worker before the second is cut (a worker
  // that is behind takes the chunks waiting for it in one call).
  feed(session, std::span(recording).first(phrases[1].start));
  ASSERT_TRUE(engine->wait_for_calls(1));
  feed(session, std::span(recording).subspan(phrases[1].start, release - phrases[1].start));
  // While the key is held, the first two phrases were cut and recognised.
  ASSERT_TRUE(eventually([&] {
    return with_results(*session.shared(), [](auto& r) { return r.chunk_texts.size(); }) == 2;
  }));
  EXPECT_EQ(engine->calls().size(), 2u);
  {
    std::lock_guard lock(session.shared()->results_mu);
    EXPECT_EQ(session.shared()->results.chunk_texts, (std::vector<std::string>{texts[0], texts[1]}));
  }
  const std::size_t covered = session.covered();
  EXPECT_GT(covered, phrases[1].start);
  EXPECT_LT(covered, phrases[2].start);

  session.mark_release();
  std::size_t pos = release;
  while (!session.is_finished() && pos < recording.size()) {
    session.push_samples(std::span(recording).subspan(pos, 160));
    pos += 160;
  }
  EXPECT_TRUE(session.is_finished());
  // The detector confirmed the end well before the 2 s limit.
  EXPECT_LT(pos - release, 16000u);

  auto out = session.finish();
  ASSERT_TRUE(std::holds_alternative<DictationResult>(out)) << as_error(out).text();
  EXPECT_EQ(as_result(out).text, texts[0] + " " + texts[1] + " " + texts[2]);
  const auto calls = engine->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_LE(calls[2].samples, pos - covered);
  EXPECT_GE(calls[2].samples, phrases[2].end - phrases[2].start);
  const auto& timing = as_result(out).timing;
  EXPECT_NEAR(timing.tail_start, covered / 16000.0, 1e-9);
  ASSERT_TRUE(timing.released_at.has_value());
  EXPECT_NEAR(*timing.released_at, release / 16000.0, 1e-9);
}

}  // namespace
}  // namespace fenro
