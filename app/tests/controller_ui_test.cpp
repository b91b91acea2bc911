// The JSON the page receives for the overlay and the model status.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dictation/controller_ui.h"

namespace fenro {
namespace {

TEST(ControllerUiJson, OverlayStates) {
  OverlayState::Recording rec;
  rec.steps = {0.1f, 0.0f, 1.0f, std::numeric_limits<float>::quiet_NaN(), 0.333333343f};
  rec.key = "Right Ctrl";
  rec.key_name = "right Ctrl";
  rec.key_verb = "Tap";
  rec.latched = true;
  rec.note = "No microphone found \xc2\xb7 listening to \"Line\"";
  rec.escape = true;
  OverlayState::Recording bare;
  bare.key_verb = "Press";

  const std::vector<std::pair<OverlayState, std::string>> cases = {
      {OverlayState::Hidden{}, R"({"mode":"hidden"})"},
      {rec,
       R"({"mode":"recording","steps":[0.1,0,1,null,0.33333334],"key":"Right Ctrl","key_name":"right Ctrl",)"
       R"("key_verb":"Tap","latched":true,"note":"No microphone found · listening to \"Line\"","escape":true})"},
      {bare,
       R"({"mode":"recording","steps":[],"key":"","key_name":"","key_verb":"Press","latched":false,)"
       R"("note":null,"escape":false})"},
      {OverlayState::Finishing{0.0f}, R"({"mode":"finishing","progress":0})"},
      {OverlayState::Finishing{0.7f}, R"({"mode":"finishing","progress":0.7})"},
      {OverlayState::Finishing{std::numeric_limits<float>::infinity()}, R"({"mode":"finishing","progress":null})"},
      {OverlayState::Message{"Cancelled", NoticeKind::Cancelled, false},
       R"({"mode":"message","text":"Cancelled","icon":"cancelled","problem":false})"},
      {OverlayState::Message{"No speech detected", NoticeKind::NoSpeech, false},
       R"({"mode":"message","text":"No speech detected","icon":"no-speech","problem":false})"},
      {OverlayState::Message{"Copied: press Ctrl+V", NoticeKind::Copied, false},
       R"({"mode":"message","text":"Copied: press Ctrl+V","icon":"copied","problem":false})"},
      {OverlayState::Message{"Starting…", NoticeKind::Download, false},
       R"({"mode":"message","text":"Starting…","icon":"download","problem":false})"},
      {OverlayState::Message{"line\nbreak", NoticeKind::Warning, true},
       R"({"mode":"message","text":"line\nbreak","icon":"warning","problem":true})"},
      {OverlayState::Message{"plain", std::nullopt, false},
       R"({"mode":"message","text":"plain","icon":null,"problem":false})"},
  };
  for (const auto& [state, json] : cases) {
    EXPECT_EQ(overlay_state_to_json(state), json);
    EXPECT_TRUE(nlohmann::json::accept(json));
  }
}

TEST(ControllerUiJson, ModelInfoAndGraphicsCard) {
  EXPECT_EQ(model_info_to_json(ModelInfo{"large-v3-turbo", "547 MB", "Intel Arc"}),
            R"({"name":"large-v3-turbo","size":"547 MB","gpu":"Intel Arc","fallback":null})");
  EXPECT_EQ(model_info_to_json(ModelInfo{"small", "190 MB", std::nullopt, "The \"card\" model could not be had"}),
            R"({"name":"small","size":"190 MB","gpu":null,"fallback":"The \"card\" model could not be had"})");
  EXPECT_EQ(graphics_card_to_json(GraphicsCard{"Radeon 780M", true}), R"({"name":"Radeon 780M","integrated":true})");
}

TEST(ControllerUiJson, FloatsAreShortestAndRoundTrip) {
  for (float f : {0.1f, 0.2f, 1e-7f, 0.123456789f, 3.4028235e38f, -0.5f, 1.17549435e-38f}) {
    const std::string text = float_to_json(f);
    EXPECT_EQ(std::stof(text), f) << text;
    EXPECT_LE(text.size(), 15u) << text;  // never the widened double's digits
  }
  EXPECT_EQ(float_to_json(0.1f), "0.1");
  EXPECT_EQ(float_to_json(-std::numeric_limits<float>::infinity()), "null");
}

TEST(ControllerUiJson, InvalidUtf8IsReplacedNotThrown) {
  const std::string bad = "Mic \xff\xfe";
  std::string json;
  ASSERT_NO_THROW(json = overlay_state_to_json(OverlayState::Message{bad, NoticeKind::Warning, true}));
  const auto parsed = nlohmann::json::parse(json);
  EXPECT_EQ(parsed["text"], "Mic \xef\xbf\xbd\xef\xbf\xbd");
}

TEST(ControllerUiJson, SharedModelStatusCopiesUnderItsLock) {
  SharedModelStatus shared(ModelStatus::Preparing{"Loading", std::nullopt});
  ModelStatus before = shared.get();
  shared.set(ModelStatus::Ready{});
  EXPECT_EQ(before, ModelStatus(ModelStatus::Preparing{"Loading", std::nullopt}));
  EXPECT_EQ(shared.get(), ModelStatus(ModelStatus::Ready{}));
}

}  // namespace
}  // namespace fenro
