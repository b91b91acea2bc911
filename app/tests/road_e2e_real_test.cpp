// The road of a dictation with the real speech engine library (lib/ beside
// the program, as the program loads it) and a tiny model of random weights:
// whatever it recognises, the dictation must come to its end without an
// error or a hang: random text pasted, or rejected with its notice.
#include <sched.h>

#include <gtest/gtest.h>

#include "app/tests/road_e2e_rig.h"
#include "fenro-whisper/lib.h"
#include "fenro-whisper/tools/model_writer.h"
#include "fenro-whisper/tests/two_processors.h"

namespace fenro {
namespace {

using namespace std::chrono_literals;
using road::RoadRig;

TEST(RoadWithTheRealEngine, ADictationComesToItsEnd) {
  fenro::testing::keep_to_two_processors();
  char tmpl[] = "/tmp/fenro-road-model-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::filesystem::path model = std::filesystem::path(tmpl) / "ggml-tiny-random.bin";
  std::string why;
  ASSERT_TRUE(whisper::tools::write_speech_model(model, whisper::tools::SpeechModelShape::tiny(), {}, &why)) << why;
  auto engine = whisper::create_engine(model, true);
  ASSERT_TRUE(engine) << engine.error();

  road::LogCapture logs;
  // Left to the process's end with the key reader; held by a static so that
  // the leak checker counts it as reachable.
  static RoadRig* const rig = new RoadRig;
  rig->engine = *engine;
  ASSERT_TRUE(rig->start(FENRO_X11_TEST_CLIENT)) << rig->error;

  rig->hold_with_xdotool(rig->wav_hold());
  // The outcome: a paste, or a notice after the finishing state.
  bool ended = RoadRig::wait_until(
      [&] {
        if (!rig->pasted().empty()) return true;
        bool finishing = false;
        for (auto& s : rig->ui->states()) {
          if (road::as_finishing(s)) finishing = true;
          else if (finishing && road::as_message(s)) return true;
        }
        return false;
      },
      60s, 10ms);
  std::string outcome = rig->pasted().empty() ? "notice" : "pasted " + std::to_string(rig->pasted()[0].size()) + " bytes";
  for (auto& s : rig->ui->states())
    if (auto* m = road::as_message(s)) outcome += " [" + m->text + "]";
  std::fprintf(stderr, "outcome: %s\n", outcome.c_str());
  EXPECT_TRUE(ended) << "the dictation did not end";
  EXPECT_FALSE(logs.has("dictation failed: Recognition failed")) << outcome;
  EXPECT_FALSE(logs.has("dictation failed: Recognition took too long")) << outcome;
  rig->stop_children();
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace fenro
