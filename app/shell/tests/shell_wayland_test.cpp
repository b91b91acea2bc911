// The overlay window on a Wayland compositor (a headless weston with a pure
// green desktop), read back from the compositor's own screenshots: the
// desktop shows around the capsule, and what the page stops painting (the
// tap hint once it faded, the capsule once it left) leaves nothing behind.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/assets.h"
#include "app/shell/shell.h"

namespace fenro::shell {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What the compositor shows: the box around every pixel that is not the
// green desktop (left, top, right, bottom; none when all is desktop), and
// how many pixels are black, the colour of a window's cleared ground drawn
// without its alpha channel.
// `shade` is how much the capsule's shadow differs along the capsule, in
// the band just above the box's bottom: under the wave, which the page
// redraws 15 times a second, and under the key caps, which it never
// redraws. A view that lays each update over the one before darkens its
// redrawn areas' translucent pixels frame by frame.
struct Screen {
  std::optional<std::array<int, 4>> box;
  int black = 0;
  int shade = 0;
  bool read = false;
};

Screen screenshot() {
  Screen s;
  const fs::path dir = std::getenv("XDG_RUNTIME_DIR");
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".png") fs::remove(e.path());
  // Bounded: a compositor stalled on a busy machine must turn into a step
  // that times out with what the screen showed, not a test held until
  // ctest ends it with nothing to say.
  const std::string cmd = "cd '" + dir.string() + "' && timeout -k 5 30 weston-screenshooter >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return s;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".png") continue;
    GdkPixbuf* pb = gdk_pixbuf_new_from_file(e.path().c_str(), nullptr);
    if (!pb) continue;
    const int n = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
    const guchar* px = gdk_pixbuf_get_pixels(pb);
    int l = INT32_MAX, t = INT32_MAX, r = -1, b = -1;
    for (int y = 0; y < gdk_pixbuf_get_height(pb); ++y)
      for (int x = 0; x < gdk_pixbuf_get_width(pb); ++x) {
        const guchar* p = px + y * stride + x * n;
        if (p[1] > 240 && p[0] < 16 && p[2] < 16) continue;
        if (p[0] < 8 && p[1] < 8 && p[2] < 8) ++s.black;
        l = std::min(l, x);
        t = std::min(t, y);
        r = std::max(r, x + 1);
        b = std::max(b, y + 1);
      }
    if (r >= 0) {
      s.box = std::array{l, t, r, b};
      // The box holds the capsule with its shadow (12 px blur, 4 px down).
      const int under_wave = l + 170, under_keys = r - 50;
      for (int y = std::max(t, b - 12); y < b - 3; ++y)
        if (under_keys > under_wave)
          s.shade = std::max(s.shade, std::abs(int(px[y * stride + under_wave * n + 1]) -
                                               int(px[y * stride + under_keys * n + 1])));
    }
    s.read = true;
    g_object_unref(pb);
  }
  return s;
}

std::string describe(const Screen& s) {
  if (!s.read) return "no screenshot";
  if (!s.box) return "only the desktop";
  const auto& b = *s.box;
  return std::to_string(b[2] - b[0]) + " x " + std::to_string(b[3] - b[1]) + " at " + std::to_string(b[0]) +
         "," + std::to_string(b[1]) + ", " + std::to_string(s.black) + " black pixels, shadow differing by " +
         std::to_string(s.shade);
}

// The window is blended by the compositor (an alpha channel, painted clear
// under the page), since Wayland cuts no window to a shape: around the
// capsule the green desktop shows, never a black rectangle, and once the
// tap hint fades and the capsule leaves, the compositor shows the desktop
// where they stood.
TEST(OverlayOnWayland, DesktopShowsAroundTheCapsuleAndNothingStaysOfWhatLeft) {
  struct Step {
    std::string name;
    std::function<bool()> ready;
    std::function<void()> act;
  };
  std::vector<Step> steps;
  size_t next = 0;
  auto started = Clock::now();
  std::string failure;
  std::optional<App> app;
  std::optional<Window> overlay;
  Screen seen, with_hint, recording, without_hint;
  Clock::time_point shown_at;
  bool rgba = false, paintable = false;
  std::vector<std::string> history;
  auto look = [&] {
    seen = screenshot();
    if (history.empty() || history.back() != describe(seen)) history.push_back(describe(seen));
    return seen;
  };
  const std::string tap =
      R"({"mode":"recording","steps":[0.6,0.8,0.7],"key":"Ctrl","key_name":"Right Ctrl",)"
      R"("key_verb":"Tap","latched":true,"note":null,"escape":true})";
  const std::string plain =
      R"({"mode":"recording","steps":[],"key":"Ctrl","key_name":"Right Ctrl",)"
      R"("key_verb":"Tap","latched":false,"note":null,"escape":true})";

  RunOptions o;
  o.config = build_app_config();
  o.config.assets = &ui_assets();
  o.commands = [](const App&, Invocation, Responder r) { r.reject("no commands here"); };
  o.setup = [&](const App& a) {
    app = a;
    WindowConfig c;
    c.label = "overlay";
    c.page = "overlay.html";
    c.title = "Fenro overlay";
    c.size = {560, 124};
    c.resizable = false;
    c.transparent = true;
    c.background = WindowConfig::Background{{24 / 255.0, 20 / 255.0, 32 / 255.0}, {24 / 255.0, 20 / 255.0, 32 / 255.0}};
    c.decorations = false;
    c.always_on_top = true;
    c.focused = false;
    c.focusable = false;
    auto built = a.build_window(c);
    ASSERT_TRUE(built) << built.error();
    overlay = *built;
    GtkWidget* window = GTK_WIDGET(overlay->gtk_window());
    GdkVisual* visual = gtk_widget_get_visual(window);
    rgba = visual && visual == gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
    paintable = gtk_widget_get_app_paintable(window);
    steps = {
        {"page loaded", [&] { return !webkit_web_view_is_loading(overlay->web_view()); },
         [&] {
           overlay->emit("overlay", tap);
           overlay->show();
         }},
        // The capsule (about 443 x 56 with its shadow) and the hint above it.
        // A web process slow to paint on a busy machine may show the capsule
        // only once the hint faded: the hint is then brought back anew.
        {"capsule and hint",
         [&] {
           if (!look().box) return false;
           if ((*seen.box)[3] - (*seen.box)[1] > 80) return true;
           overlay->emit("overlay", plain);
           overlay->emit("overlay", tap);
           return false;
         },
         [&] {
           with_hint = seen;
           shown_at = Clock::now();
         }},
        // Two seconds of recording frames: thirty repaints of the wave.
        {"recording frames", [&] { return Clock::now() - shown_at > std::chrono::seconds(2); },
         [&] {
           look();
           recording = seen;
         }},
        // 4 s later the hint fades out over 0.3 s.
        {"hint gone", [&] { return look().box && (*seen.box)[3] - (*seen.box)[1] < 80; },
         [&] {
           without_hint = seen;
           overlay->emit("overlay", R"({"mode":"hidden"})");
         }},
        {"capsule gone", [&] { return look().read && !seen.box; }, [&] { app->exit(0); }},
    };
    // Below the redraws' priority: on a busy machine a screenshot can take
    // longer than the poll's period, and a poll at the default priority
    // would then run back to back and starve the window's own painting.
    g_timeout_add_full(G_PRIORITY_LOW, 100, +[](gpointer data) -> gboolean {
      (*static_cast<std::function<void()>*>(data))();
      return G_SOURCE_CONTINUE;
    }, new std::function<void()>([&] {
      while (next < steps.size()) {
        if (!steps[next].ready()) {
          if (Clock::now() - started > std::chrono::seconds(40)) {
            failure = "step timed out: " + steps[next].name;
            app->exit(98);
          }
          return;
        }
        started = Clock::now();
        auto act = steps[next++].act;
        if (act) act();
      }
    }), nullptr);
  };
  auto result = run(std::move(o));
  std::string seen_history;
  for (const auto& h : history) seen_history += "\n  " + h;
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(rgba) << "the window has no alpha channel";
  EXPECT_TRUE(paintable);
  ASSERT_EQ(*result, 0) << failure << "; the screen showed:" << seen_history;
  ASSERT_TRUE(with_hint.box && without_hint.box);
  // Around the capsule the desktop: the window is 560 x 124, what shows of
  // it is the capsule with its shadow and the hint.
  ASSERT_TRUE(recording.box);
  for (const Screen* s : {&with_hint, &recording, &without_hint}) {
    EXPECT_EQ(s->black, 0) << describe(*s);
    EXPECT_LT((*s->box)[2] - (*s->box)[0], 520) << describe(*s);
  }
  // The capsule's shadow is one shade along its length.
  EXPECT_LT(recording.shade, 24) << describe(recording);
}

}  // namespace
}  // namespace fenro::shell
