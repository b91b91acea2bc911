// The finisher's work on one job: outcomes, notices, the last text, the
// speed record, insertion and the progress ticker, with real recognition
// sessions over a scripted engine.
#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/dictation/finisher.h"
#include "app/dictation/overlay_notices.h"
#include "app/tests/road_engine_support.h"
#include "app/tests/road_test_support.h"
#include "fenro-core/session.h"

namespace fenro {
namespace {

using namespace std::chrono_literals;
using road::as_finishing;
using road::as_message;
using road::is_hidden;

TEST(TidyText, TrailingBlanksGoAndClosingPunctuationGetsOneSpace) {
  struct Row {
    const char* in;
    const char* out;
  };
  const Row rows[] = {
      {"Hello world.", "Hello world. "},
      {"Hello world.  \t", "Hello world. "},
      {"Hello world", "Hello world"},
      {"Wait\xE2\x80\xA6", "Wait\xE2\x80\xA6 "},
      {"line\n", "line\n"},
      {"   ", ""},
      {"", ""},
      {"  leading stays?", "  leading stays? "},
      {"a,", "a, "},
      {"a:", "a: "},
      {"a;", "a; "},
      {"a!", "a! "},
      {"Привет\t", "Привет"},
  };
  for (const Row& row : rows) EXPECT_EQ(tidy_text(row.in), row.out) << row.in;
  EXPECT_EQ(char_count("Привет. "), 8u);
}

struct Inserted {
  std::string text;
  bool typed;
  std::uint32_t window;
};

struct Finisher : ::testing::Test {
  OverlayGeneration generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<road::RecordingUi> ui = std::make_shared<road::RecordingUi>(generation);
  std::shared_ptr<PendingJobs> pending = std::make_shared<PendingJobs>();
  FinisherContext context{ui, generation, pending};
  std::vector<Inserted> inserted;
  linux::InsertOutcome insert_outcome = linux::InsertOutcome::inserted();
  road::LogCapture logs;

  InsertFn insert() {
    return [this](std::string_view text, bool typed, std::uint32_t window) {
      inserted.push_back({std::string(text), typed, window});
      return insert_outcome;
    };
  }

  // A session that heard `audio`, was released at its end and got a second
  // of silence after it.
  static std::shared_ptr<RecognitionSession> session(std::shared_ptr<SpeechEngine> engine, std::vector<float> audio,
                                                     RecognitionConfig config = RecognitionConfig::from_languages({"en"})) {
    auto s = std::make_shared<RecognitionSession>(RecognitionSession::start(std::move(engine), std::move(config)));
    s->push_samples(audio);
    s->mark_release();
    s->push_samples(road::quiet(1.0));
    return s;
  }

  FinishJob job(std::shared_ptr<RecognitionSession> s, InsertMethod method = InsertMethod::Paste) {
    FinishJob j;
    j.session = std::move(s);
    j.stopped = std::chrono::steady_clock::now();
    j.cancelled = make_cancel_flag();
    j.target_window = 0x400001;
    j.insert_method = method;
    pending->add(j.cancelled);
    return j;
  }

  // The states after the last "finishing" one.
  std::vector<OverlayState> outcome_states() const {
    auto states = ui->states();
    std::vector<OverlayState> out;
    for (auto& s : states) {
      if (as_finishing(s)) {
        out.clear();
      } else {
        out.push_back(s);
      }
    }
    return out;
  }

  bool text_in_log(std::string_view text) const {
    for (auto& line : logs.get())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(Finisher, ARecognisedTextIsRememberedRecordedAndInserted) {
  auto engine = std::make_shared<road::ScriptEngine>("Hello world.");
  finish_dictation(job(session(engine, road::tone(1.0)), InsertMethod::Type), context, insert());
  EXPECT_EQ(ui->last_texts(), std::vector<std::string>{"Hello world. "});
  EXPECT_EQ(ui->speeds().size(), 1u);
  EXPECT_EQ(outcome_states(), std::vector<OverlayState>{OverlayState::Hidden{}});
  ASSERT_EQ(inserted.size(), 1u);
  EXPECT_EQ(inserted[0].text, "Hello world. ");
  EXPECT_TRUE(inserted[0].typed);
  EXPECT_EQ(inserted[0].window, 0x400001u);
  EXPECT_TRUE(pending->empty());
  EXPECT_TRUE(logs.has("INFO fenro::controller: recognized 13 chars in "));
  EXPECT_FALSE(text_in_log("Hello")) << "the dictated text must never reach the log";
}

TEST_F(Finisher, OnlyWhiteSpaceMeansNoSpeech) {
  auto engine = std::make_shared<road::ScriptEngine>(" \t ");
  finish_dictation(job(session(engine, road::tone(1.0))), context, insert());
  EXPECT_EQ(outcome_states(), std::vector<OverlayState>{notice("No speech detected", NoticeKind::NoSpeech, false)});
  EXPECT_TRUE(ui->last_texts().empty());
  EXPECT_TRUE(ui->speeds().empty());
  EXPECT_TRUE(inserted.empty());
  EXPECT_TRUE(logs.has("INFO fenro::controller: no speech heard ("));
  EXPECT_TRUE(ui->wait_for(is_hidden, 2s));

  // White space beyond ASCII is no speech either, in a result and in the
  // partial text of an error; a text between such spaces keeps its inside.
  const char* const blanks[] = {"\u00a0", "\u3000", "\u00a0 \u3000\u2028\n", "\u0085\u2003\u202f"};
  for (const char* blank : blanks) {
    SCOPED_TRACE(::testing::PrintToString(std::string(blank)));
    ui->clear();
    report_outcome(context, job(nullptr), DictationResult{blank, false, {}}, std::chrono::steady_clock::now(),
                   insert());
    EXPECT_EQ(ui->states(), std::vector<OverlayState>{notice("No speech detected", NoticeKind::NoSpeech, false)});
    report_outcome(context, job(nullptr), DictationError::timed_out(blank), std::chrono::steady_clock::now(),
                   insert());
    EXPECT_TRUE(ui->last_texts().empty());
    EXPECT_TRUE(inserted.empty());
  }
  report_outcome(context, job(nullptr), DictationError::timed_out("\u3000Words\u00a0here.\u00a0"),
                 std::chrono::steady_clock::now(), insert());
  ASSERT_EQ(inserted.size(), 1u);
  EXPECT_EQ(inserted[0].text, "Words\u00a0here. ");
}

TEST_F(Finisher, ATooShortPressIsOnlyLogged) {
  auto engine = std::make_shared<road::ScriptEngine>("Hello.");
  auto s = std::make_shared<RecognitionSession>(
      RecognitionSession::start(engine, RecognitionConfig::from_languages({"en"})));
  s->push_samples(road::tone(0.1));
  s->mark_release();
  finish_dictation(job(s), context, insert());
  EXPECT_EQ(outcome_states(), std::vector<OverlayState>{OverlayState::Hidden{}});
  EXPECT_TRUE(logs.has("INFO fenro::controller: press of 0.10 s ignored"));
  EXPECT_TRUE(inserted.empty());
  EXPECT_TRUE(ui->last_texts().empty());
}

// A dictation whose microphone stopped sending sound ends with the notice
// naming the device, whatever little it recognised: nothing (too short, or
// no speech), or the words said before the microphone stopped, which are
// still put in.
TEST_F(Finisher, AMicrophoneThatStoppedSendingSoundIsNamedInItsNotice) {
  const OverlayState silent =
      notice("No sound from Jabra EVOLVE 20. Check Settings → Sound → Input", NoticeKind::Warning, true);
  struct Row {
    const char* what;
    std::string heard;                // the engine's text
    std::vector<float> audio;         // recorded before the release
    std::vector<std::string> put_in;  // what is inserted
  };
  const Row rows[] = {{"too short", "Hello.", road::tone(0.1), {}},
                      {"no speech", "", road::tone(1.0), {}},
                      {"words before it stopped", "Hello.", road::tone(1.0), {"Hello. "}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ui->clear();
    inserted.clear();
    auto engine = std::make_shared<road::ScriptEngine>(row.heard);
    auto s = std::make_shared<RecognitionSession>(
        RecognitionSession::start(engine, RecognitionConfig::from_languages({"en"})));
    s->push_samples(row.audio);
    s->mark_release();
    FinishJob j = job(s);
    j.silent_microphone = "Headset Microphone (Jabra EVOLVE 20)";
    finish_dictation(std::move(j), context, insert());
    EXPECT_EQ(outcome_states(), std::vector<OverlayState>{silent});
    std::vector<std::string> texts;
    for (const auto& i : inserted) texts.push_back(i.text);
    EXPECT_EQ(texts, row.put_in);
  }
  EXPECT_FALSE(logs.has("ignored"));
}

TEST_F(Finisher, AFailingEngineShowsItsErrorForThreeSeconds) {
  auto engine = std::make_shared<road::ScriptEngine>(
      [](std::size_t, std::span<const float>) { return road::ScriptEngine::Reply{"", "out of memory"}; });
  finish_dictation(job(session(engine, road::tone(1.0))), context, insert());
  auto states = outcome_states();
  ASSERT_EQ(states.size(), 1u);
  auto* message = as_message(states[0]);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->icon, NoticeKind::Warning);
  EXPECT_TRUE(message->problem);
  EXPECT_NE(message->text.find("Recognition failed: "), std::string::npos) << message->text;
  EXPECT_TRUE(logs.has("ERROR fenro::controller: dictation failed: Recognition failed: "));
  EXPECT_TRUE(inserted.empty());
  EXPECT_TRUE(ui->speeds().empty());
}

// Errors that carry what was recognised before them: the notice first, then
// the partial text is remembered and inserted, without a speed record.
TEST_F(Finisher, WhatWasRecognisedBeforeAFailureIsNotLost) {
  struct Row {
    DictationError error;
    std::string notice_text;
    std::optional<std::string> kept;
  };
  const Row rows[] = {
      {DictationError::timed_out("  First part. "), "Recognition took too long. Try again.", "First part. "},
      {DictationError::failed(ModelError::recognition("the device was lost"), "First part"),
       "Recognition failed: recognition failed: the device was lost. Try again.", "First part"},
      {DictationError::failed(ModelError::recognition("x"), " \t "),
       "Recognition failed: recognition failed: x. Try again.", std::nullopt},
      {DictationError::not_recognized(), "Speech was heard but not recognized. Try again.", std::nullopt},
  };
  for (const Row& row : rows) {
    ui->clear();
    inserted.clear();
    FinishJob j = job(nullptr, InsertMethod::Paste);
    report_outcome(context, j, row.error, std::chrono::steady_clock::now(), insert());
    auto states = ui->states();
    ASSERT_GE(states.size(), 1u);
    EXPECT_EQ(states[0], notice(row.notice_text, NoticeKind::Warning, true));
    EXPECT_TRUE(logs.has("ERROR fenro::controller: dictation failed: " + row.notice_text));
    if (row.kept) {
      ASSERT_EQ(inserted.size(), 1u) << row.notice_text;
      EXPECT_EQ(inserted[0].text, *row.kept);
      EXPECT_EQ(ui->last_texts().back(), *row.kept);
    } else {
      EXPECT_TRUE(inserted.empty()) << row.notice_text;
    }
  }
  EXPECT_EQ(ui->last_texts().size(), 2u);
  EXPECT_TRUE(ui->speeds().empty());
  EXPECT_FALSE(text_in_log("First part"));
}

// A notice from the insertion replaces the error's notice.
TEST_F(Finisher, APartialTextLeftOnTheClipboardSaysSo) {
  insert_outcome = linux::InsertOutcome::copied();
  report_outcome(context, job(nullptr), DictationError::timed_out("Some words."), std::chrono::steady_clock::now(),
                 insert());
  auto states = ui->states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1], notice("Copied: press Ctrl+V", NoticeKind::Copied, false));
}

TEST_F(Finisher, TheTickerShowsProgressUntilTheOutcome) {
  // The recognition ends only once the overlay has ticked a few times, so
  // the count of ticks says nothing about the machine's speed: ticks go on
  // while the recognition runs and stop at its outcome.
  constexpr std::size_t kTicks = 3;
  auto ticks = [this] {
    std::size_t n = 0;
    for (const OverlayState& s : ui->states()) n += as_finishing(s) ? 1 : 0;
    return n;
  };
  std::atomic<bool> ticked{false};
  auto engine = std::make_shared<road::ScriptEngine>([&](std::size_t, std::span<const float>) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (ticks() < kTicks && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    ticked = ticks() >= kTicks;
    return road::ScriptEngine::Reply{"Slow."};
  });
  finish_dictation(job(session(engine, road::tone(1.0))), context, insert());
  EXPECT_TRUE(ticked) << "the overlay did not tick while the recognition ran";
  auto states = ui->states();
  std::size_t last_tick = 0;
  for (std::size_t i = 0; i < states.size(); ++i)
    if (as_finishing(states[i])) last_tick = i;
  ASSERT_LT(last_tick + 1, states.size());
  EXPECT_TRUE(is_hidden(states[last_tick + 1])) << "no tick may follow the outcome";
  EXPECT_EQ(inserted.size(), 1u);
}

TEST_F(Finisher, ACancelledJobEndsSilently) {
  auto engine = std::make_shared<road::ScriptEngine>(
      [](std::size_t, std::span<const float>) { return road::ScriptEngine::Reply{"Never.", std::nullopt, 300ms}; });
  FinishJob j = job(session(engine, road::tone(1.0)));
  CancelFlag flag = j.cancelled;
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread esc([&] {
    std::this_thread::sleep_for(100ms);
    flag->store(true);
    cancelled_at = std::chrono::steady_clock::now();
  });
  finish_dictation(std::move(j), context, insert());
  const auto finished_at = std::chrono::steady_clock::now();
  esc.join();
  auto states = ui->states();
  for (auto& st : states) EXPECT_TRUE(as_finishing(st));
  // After the cancel at most the one tick that had already looked at the
  // flag, however slow the machine; nothing once the job has ended.
  auto posts = ui->posts();
  EXPECT_LE(std::count_if(posts.begin(), posts.end(), [&](const auto& p) { return p.at > cancelled_at; }), 1);
  for (const auto& p : posts) EXPECT_LE(p.at, finished_at);
  EXPECT_TRUE(inserted.empty());
  EXPECT_TRUE(ui->last_texts().empty());
  EXPECT_TRUE(pending->empty());
  EXPECT_TRUE(logs.get().empty());
}

// Esc during a long recognition stops the engine's call: the finisher (and
// the engine) are free for the next dictation at once.
TEST_F(Finisher, ACancelledJobStopsItsRecognition) {
  auto engine = std::make_shared<road::ScriptEngine>(
      [](std::size_t, std::span<const float>) { return road::ScriptEngine::Reply{"Never.", std::nullopt, 60s}; });
  FinishJob j = job(session(engine, road::tone(1.0)));
  CancelFlag flag = j.cancelled;
  auto finished = std::async(std::launch::async, [&] { finish_dictation(std::move(j), context, insert()); });
  for (int i = 0; i < 6000 && engine->calls() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GT(engine->calls(), 0u);
  flag->store(true);
  ASSERT_EQ(finished.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(inserted.empty());
  EXPECT_TRUE(pending->empty());
}

TEST_F(Finisher, DeliveryNoticesForCopiedRepeatedAndFailedInsertions) {
  // The copied notice names the key that pastes in the focused window.
  struct Row {
    linux::PasteKeys keys;
    std::string text;
  } rows[] = {
      {linux::PasteKeys::CtrlV, "Copied: press Ctrl+V"},
      {linux::PasteKeys::CtrlShiftV, "Copied: press Ctrl+Shift+V"},
      {linux::PasteKeys::ShiftInsert, "Copied: press Shift+Insert"},
  };
  for (const Row& row : rows) {
    ui->clear();
    insert_outcome = linux::InsertOutcome::copied(row.keys);
    deliver_text(context, "Hi. ", InsertMethod::Paste, 0, insert());
    EXPECT_EQ(ui->states(), std::vector<OverlayState>{notice(row.text, NoticeKind::Copied, false)});
  }

  // A failed insertion points to where the text can be copied on this
  // desktop: the tray's menu only where the tray icon shows. A text that
  // went in but that the window may hold more than once is told as such,
  // never as not put in, wherever the tray is. The cause is logged; the
  // notice stays short enough for the capsule.
  const std::string repeat_logged =
      "WARN fenro::controller: text inserted; a key reached the window late, so it may hold the text more than once";
  struct Told {
    linux::InsertOutcome outcome;
    bool tray;
    std::string text;
    std::string logged;
  } told[] = {
      {linux::InsertOutcome::failed("the clipboard is not available"), true,
       "Could not put the text in. It is kept: tray icon → Copy last dictation",
       "ERROR fenro::controller: insertion failed: the clipboard is not available"},
      {linux::InsertOutcome::failed("the clipboard is not available"), false,
       "Could not put the text in. It is kept: open Fenro → Diagnostics → Copy",
       "ERROR fenro::controller: insertion failed: the clipboard is not available"},
      {linux::InsertOutcome::may_repeat(std::string(linux::kTextMayRepeatText)), true,
       "The text went in but may be there more than once. Check it", repeat_logged},
      {linux::InsertOutcome::may_repeat(std::string(linux::kTextMayRepeatText)), false,
       "The text went in but may be there more than once. Check it", repeat_logged},
  };
  for (const Told& t : told) {
    SCOPED_TRACE(t.text);
    ui->clear();
    ui->tray = t.tray;
    insert_outcome = t.outcome;
    const std::size_t seen = logs.get().size();
    deliver_text(context, "Hi. ", InsertMethod::Paste, 0, insert());
    EXPECT_EQ(ui->states(), std::vector<OverlayState>{notice(t.text, NoticeKind::Warning, true)});
    const std::vector<std::string> lines = logs.get();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + std::ptrdiff_t(seen), lines.end()),
              std::vector<std::string>{t.logged});
    EXPECT_FALSE(text_in_log("Hi."));
  }

  ui->clear();
  insert_outcome = linux::InsertOutcome::inserted();
  deliver_text(context, "Hi. ", InsertMethod::Paste, 0, insert());
  EXPECT_TRUE(ui->states().empty());
}

}  // namespace
}  // namespace fenro
