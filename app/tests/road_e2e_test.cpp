// The road of one dictation from the held key to the text in the focused
// window, with real parts (see road_e2e_rig.h). One rig for the whole
// program: ctest runs each case in a process of its own, so each case also
// gets its own X server.
#include <gtest/gtest.h>

#include "app/tests/road_e2e_rig.h"

namespace fenro {
namespace {

using namespace std::chrono_literals;
using road::RoadRig;

class RoadEndToEnd : public ::testing::Test {
 protected:
  static RoadRig* rig;
  static void SetUpTestSuite() {
    rig = new RoadRig;  // left to the process's end: the key reader outlives every case
    if (!rig->start(FENRO_X11_TEST_CLIENT)) std::fprintf(stderr, "rig: %s\n", rig->error.c_str());
  }
  static void TearDownTestSuite() { rig->stop_children(); }
  void SetUp() override {
    ASSERT_TRUE(rig->error.empty()) << rig->error;
    rig->set_engine_failing(false);
    rig->set_insert_method(InsertMethod::Paste);
    // Whatever an earlier case left (a notice, the microphone's idle time)
    // must not decide this one. ctest runs each case in a process of its
    // own, so this only matters when the cases share one run.
    std::this_thread::sleep_for(100ms);
    rig->ui->clear();
  }
  // Waits until the overlay reached an outcome after the last "finishing".
  bool wait_outcome(std::chrono::milliseconds limit = 30s) {
    return RoadRig::wait_until(
        [&] {
          auto states = rig->ui->states();
          bool finishing = false;
          for (auto& s : states) {
            if (road::as_finishing(s)) finishing = true;
            else if (finishing && !road::as_recording(s)) return true;
          }
          return false;
        },
        limit);
  }
};

RoadRig* RoadEndToEnd::rig = nullptr;

TEST_F(RoadEndToEnd, HeldKeyPastesTheRecognisedText) {
  road::LogCapture logs;
  std::size_t before = rig->pasted().size();
  rig->hold_with_xdotool(rig->wav_hold());
  ASSERT_TRUE(RoadRig::wait_until([&] { return rig->pasted().size() > before; }, 30s)) << "nothing was pasted";
  auto pasted = rig->pasted();
  EXPECT_EQ(pasted.back(), "Hello world. ");
  EXPECT_EQ(rig->ui->last_texts().back(), "Hello world. ");
  // The overlay went through recording with levels, finishing and hidden.
  auto states = rig->ui->states();
  bool levels = false;
  for (auto& s : states)
    if (auto* r = road::as_recording(s); r && !r->steps.empty()) {
      levels = true;
      EXPECT_EQ(r->key, "F9");
      EXPECT_TRUE(r->escape);
    }
  EXPECT_TRUE(levels);
#ifdef FENRO_ENGINE_DOUBLE
  EXPECT_GE(double_full_calls(), 1) << "the engine library was not used";
#endif
  EXPECT_TRUE(logs.has("INFO fenro::controller: recognized 13 chars in "));
  for (auto& line : logs.get()) EXPECT_EQ(line.find("Hello"), std::string::npos) << line;
}

TEST_F(RoadEndToEnd, TheTypeMethodTypesTheText) {
  rig->set_insert_method(InsertMethod::Type);
  std::size_t pastes = rig->pasted().size();
  std::string before = rig->typed();
  rig->hold_with_xdotool(rig->wav_hold());
  ASSERT_TRUE(RoadRig::wait_until([&] { return rig->typed().size() >= before.size() + 13; }, 30s))
      << "typed: " << rig->typed();
  std::this_thread::sleep_for(200ms);  // a stray key a slow machine types later only goes unseen
  EXPECT_EQ(rig->typed().substr(before.size()), "Hello world. ");
  EXPECT_EQ(rig->pasted().size(), pastes);
}

TEST_F(RoadEndToEnd, EscDuringADictationInsertsNothing) {
  std::size_t pastes = rig->pasted().size();
  rig->key(RoadRig::kF9, true);
  ASSERT_TRUE(rig->ui->wait_for([](const OverlayState& s) { return road::as_recording(s) != nullptr; }, 30s))
      << "the held key started no dictation";
  std::this_thread::sleep_for(300ms);  // a moment of speech
  rig->key(RoadRig::kEsc, true);
  rig->key(RoadRig::kEsc, false);
  // The key is let go once the dictation is cancelled.
  ASSERT_TRUE(rig->ui->wait_for(
      [](const OverlayState& s) {
        auto* m = road::as_message(s);
        return m && m->text == "Cancelled";
      },
      30s));
  rig->key(RoadRig::kF9, false);
  // Nothing is to come: a paste that a slow machine would make later only
  // goes unseen.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(rig->pasted().size(), pastes);
  EXPECT_TRUE(rig->ui->last_texts().empty() || rig->ui->last_texts().back() == "Hello world. ");
}

TEST_F(RoadEndToEnd, APressShorterThanTheMinimumInsertsNothing) {
  std::size_t pastes = rig->pasted().size();
  std::size_t texts = rig->ui->last_texts().size();
  rig->key(RoadRig::kF9, true);
  // The dictation starts once the key was held for 0.18 s; the key is let go
  // as soon as it records (a fixed time could end before a slow machine
  // started it, and the press would count as no dictation at all).
  ASSERT_TRUE(rig->ui->wait_for([](const OverlayState& s) { return road::as_recording(s) != nullptr; }, 30s))
      << "the held key started no dictation";
  rig->key(RoadRig::kF9, false);
  ASSERT_TRUE(wait_outcome());
  EXPECT_TRUE(road::is_hidden(*rig->ui->last()));
  std::this_thread::sleep_for(500ms);  // a paste a slow machine would make later only goes unseen
  EXPECT_EQ(rig->pasted().size(), pastes);
  EXPECT_EQ(rig->ui->last_texts().size(), texts);
}

TEST_F(RoadEndToEnd, AFailingEngineShowsItsNoticeAndInsertsNothing) {
  rig->set_engine_failing(true);
  std::size_t pastes = rig->pasted().size();
  rig->hold_with_xdotool(rig->wav_hold());
  ASSERT_TRUE(rig->ui->wait_for(
      [](const OverlayState& s) {
        auto* m = road::as_message(s);
        return m && m->text.rfind("Recognition failed: ", 0) == 0 && m->problem;
      },
      30s));
  std::this_thread::sleep_for(500ms);  // a paste a slow machine would make later only goes unseen
  EXPECT_EQ(rig->pasted().size(), pastes);
}

}  // namespace
}  // namespace fenro
