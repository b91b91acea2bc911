// The chunker and the pause splitter on real speech: fixtures spoken by
// espeak-ng and converted to 16 kHz mono by sox when the test runs (written
// under the build folder, never kept in the source tree).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fenro-core/audio/pause_splitter.h"
#include "fenro-core/vad/chunker.h"
#include "fenro-core/vad/energy.h"

namespace {

using namespace fenro;

constexpr std::size_t kRate = 16000;

std::string fixture_dir() {
  std::string dir = std::string(FENRO_BINARY_DIR) + "/test-fixtures";
  ::mkdir(dir.c_str(), 0777);
  dir += "/logic";
  ::mkdir(dir.c_str(), 0777);
  return dir;
}

// Speaks `text` (no quotes in it) and returns 16 kHz mono samples, after the
// sox effects given.
std::vector<float> speak(const std::string& name, const std::string& text, const std::string& voice_args,
                         const std::string& effects) {
  const std::string dir = fixture_dir();
  const std::string wav = dir + "/" + name + ".wav";
  const std::string raw = dir + "/" + name + ".f32";
  const std::string say = "espeak-ng -v en-us " + voice_args + " -w '" + wav + "' \"" + text + "\" 2>&1";
  EXPECT_EQ(std::system(say.c_str()), 0) << say;
  const std::string convert =
      "sox '" + wav + "' -r 16000 -c 1 -e floating-point -b 32 -t raw '" + raw + "' " + effects + " 2>&1";
  EXPECT_EQ(std::system(convert.c_str()), 0) << convert;
  std::ifstream in(raw, std::ios::binary);
  std::vector<float> s;
  float v;
  while (in.read(reinterpret_cast<char*>(&v), sizeof v)) s.push_back(v);
  return s;
}

// A quiet room: deterministic noise about 60 dB under full scale, so the
// detector works against a real floor rather than digital silence.
void add_room_noise(std::vector<float>& s) {
  std::uint32_t state = 12345;
  for (auto& v : s) {
    state = state * 1664525u + 1013904223u;
    v += (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.004f;
  }
}

// The level of the 20 ms around a position.
float level_around(const std::vector<float>& s, std::size_t pos) {
  const std::size_t from = pos >= 160 ? pos - 160 : 0;
  const std::size_t to = std::min(s.size(), pos + 160);
  return vad::frame_level(std::span<const float>(s).subspan(from, to - from));
}

// The median frame level of the loud half: what a spoken word looks like.
float speech_level(const std::vector<float>& s) {
  std::vector<float> levels;
  for (std::size_t i = 0; i + 320 <= s.size(); i += 320) levels.push_back(vad::frame_level(std::span<const float>(s).subspan(i, 320)));
  std::sort(levels.begin(), levels.end());
  return levels[levels.size() * 3 / 4];
}

const char* kMonologue =
    "the quick brown fox jumps over the lazy dog while the farmer walks along the river bank and counts the "
    "sheep that graze in the green meadow near the old stone bridge where children play every summer afternoon "
    "until the sun goes down behind the distant hills and the evening bells ring across the quiet valley as "
    "families gather for dinner and talk about the long day of work in the fields";

TEST(SpeechFixtures, LongMonologueIsCutBetweenWords) {
  // No punctuation and short word gaps: no pause long enough for a pause cut,
  // so the chunk is cut by length, in the look-back's quietest stretch.
  auto s = speak("monologue", kMonologue, "-s 150 -g 2", "trim 0 26");
  ASSERT_EQ(s.size(), 26 * kRate);
  add_room_noise(s);
  vad::Chunker chunker;
  std::vector<std::uint64_t> cuts;
  for (std::size_t i = 0; i < s.size(); i += 240) {
    auto got = chunker.push(std::span<const float>(s).subspan(i, std::min<std::size_t>(240, s.size() - i)));
    cuts.insert(cuts.end(), got.begin(), got.end());
  }
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_GE(cuts[0], 15u * kRate);
  EXPECT_LT(cuts[0], 25u * kRate);
  EXPECT_LT(level_around(s, cuts[0]), speech_level(s) - 30.0f);
}

const char* kPassage =
    "Good morning everyone. Today we look at the plan for the new library. "
    "The building will have three floors. The ground floor holds the reading room and a small cafe. "
    "The first floor is for children. There will be books, games and a place for stories. "
    "The top floor has quiet rooms for study. Each room can be booked for two hours. "
    "Work starts in the spring. We hope to open the doors before the winter. "
    "The city has paid for most of the cost. The rest comes from local firms and from gifts. "
    "Please send your questions by the end of the week. "
    "We will answer all of them at the next meeting. Thank you for coming today. "
    "Our next meeting is on the first Monday of the month. Coffee will be served at nine. "
    "Bring a friend if you like. Everyone is welcome.";

TEST(SpeechFixtures, PassageWithPausesIsSplitInPauses) {
  auto s = speak("passage", kPassage, "-s 125", "trim 0 61");
  ASSERT_EQ(s.size(), 61 * kRate);
  add_room_noise(s);
  const float speech = speech_level(s);

  auto pieces = audio::split_at_pauses(s, 28.0);
  ASSERT_EQ(pieces.size(), 3u);
  std::size_t at = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].data(), s.data() + at);
    EXPECT_LE(pieces[i].size(), 28 * kRate);
    at += pieces[i].size();
    if (i + 1 < pieces.size()) {
      EXPECT_GE(pieces[i].size(), 20 * kRate);  // within 8 s of the limit
      EXPECT_LT(level_around(s, at), speech - 30.0f) << "split " << i << " at " << at;
    }
  }
  EXPECT_EQ(at, s.size());

  // While the user speaks, the chunker cuts this passage at its pauses only.
  vad::Chunker chunker;
  auto cuts = chunker.push(s);
  ASSERT_GE(cuts.size(), 5u);
  std::uint64_t prev = 0;
  for (auto c : cuts) {
    EXPECT_LT(level_around(s, c), speech - 30.0f) << c;
    EXPECT_GE(c - prev, 3u * kRate);  // at least 3 s of speech before a pause cut
    EXPECT_LE(c - prev, 25u * kRate);
    prev = c;
  }
}

}  // namespace
