#include <gtest/gtest.h>

#include "app/window/setup.h"

namespace fenro {
namespace {

TEST(Setup, SettingsWindowOpensUnlessSetupIsDoneAndTheStartWasHidden) {
  struct Case {
    bool first_run, setup_done, hidden, opens;
  };
  const Case cases[] = {
      {true, false, true, true},   {true, true, true, true},    {false, false, true, true},
      {false, true, false, true},  {false, true, true, false},  {false, false, false, true},
  };
  for (const auto& c : cases) {
    SetupArgs a;
    a.first_run = c.first_run;
    a.settings.setup_done = c.setup_done;
    a.start_hidden = c.hidden;
    EXPECT_EQ(settings_window_at_start(a), c.opens) << c.first_run << c.setup_done << c.hidden;
  }
}

TEST(Setup, OverlaySitsCentredAboveTheMonitorsBottomEdge) {
  auto p = overlay_position({0, 0, 1920, 1080, 1.0});
  EXPECT_DOUBLE_EQ(p.x, 680);
  EXPECT_DOUBLE_EQ(p.y, 932);
  p = overlay_position({1920, 0, 2560, 1440, 2.0});
  EXPECT_DOUBLE_EQ(p.x, 960 + (1280 - 560) / 2.0);
  EXPECT_DOUBLE_EQ(p.y, 720 - 148);
}

}  // namespace
}  // namespace fenro
