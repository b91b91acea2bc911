// The configuration record, the embedded files and the settings window's
// pure rules, without a display.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/shell/assets.h"
#include "app/shell/config.h"
#include "app/shell/settings_window.h"
#include "app/shell/shell_internal.h"

namespace fenro::shell {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string digest_source(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, md, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

constexpr const char* kUiFiles[] = {"index.html", "settings.js", "style.css", "boot.js",
                                    "logo.png",   "icons.js",    "wave.js",   "overlay.html",
                                    "overlay.js", "overlay.css"};

// Whether the centre of pixel (x, y) lies inside the rounded box: the
// corners' arcs measured from their centres.
bool centre_inside(const detail::ShapeBox& b, int x, int y) {
  const double cx = x + 0.5, cy = y + 0.5;
  if (cx < b.x || cx > b.x + b.width || cy < b.y || cy > b.y + b.height) return false;
  const double r = std::min({b.radius, b.width / 2.0, b.height / 2.0});
  const double nx = std::clamp(cx, b.x + r, b.x + b.width - r);
  const double ny = std::clamp(cy, b.y + r, b.y + b.height - r);
  return (cx - nx) * (cx - nx) + (cy - ny) * (cy - ny) <= r * r;
}

TEST(SeeThroughShape, ThePagesBoxesAreReadCutToTheWindowOrRefused) {
  using detail::ShapeBox;
  const Size window{560, 124};
  struct Case {
    const char* text;
    std::optional<std::vector<ShapeBox>> boxes;
  } cases[] = {
      {"", std::vector<ShapeBox>{}},
      {"64.4,56,432.2,56,28", std::vector<ShapeBox>{{64, 56, 433, 56, 28}}},
      {"10,20.6,100,30.2,6;0,0,1,1,0",
       std::vector<ShapeBox>{{10, 21, 100, 30, 6}, {0, 0, 1, 1, 0}}},
      // Cut to the window; a box wholly outside it is dropped.
      {"-5,100,600,40,0;600,0,10,10,0", std::vector<ShapeBox>{{0, 100, 560, 24, 0}}},
      // A radius is at most half the box's side.
      {"0,0,100,20,50", std::vector<ShapeBox>{{0, 0, 100, 20, 10}}},
      {"1,2,3", std::nullopt},
      {"1,2,3,4,5,6", std::nullopt},
      {"1,2,3,4,5;", std::vector<ShapeBox>{{1, 2, 3, 4, 1.5}}},
      {"a,b,c,d,e", std::nullopt},
      {"1,2,-3,4,0", std::nullopt},
      {"nan,2,3,4,0", std::nullopt},
      {"1,2,3,4,inf", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(detail::parse_shape(c.text, window), c.boxes);
  }
  std::string many;
  for (int i = 0; i < 17; ++i) many += (i ? ";" : "") + std::string("0,0,10,10,0");
  EXPECT_FALSE(detail::parse_shape(many, window)) << "more boxes than a page shows";
}

TEST(SeeThroughShape, TheCutHoldsEveryPixelWhoseCentreIsInsideTheRoundedBoxes) {
  using detail::ShapeBox;
  const std::vector<std::vector<ShapeBox>> cases = {
      {{64, 56, 432, 56, 28}},                         // the capsule: round ends
      {{140, 18, 280, 30, 15}, {64, 56, 432, 56, 28}},  // hint above the capsule
      {{3, 4, 50, 20, 0}},                              // square corners
      {{10, 10, 41, 17, 6.5}},                          // odd sizes, a fractional radius
      {{0, 0, 400, 50, 90}},                            // a radius past half the height
  };
  for (const auto& boxes : cases) {
    cairo_region_t* region = detail::shape_region(boxes);
    int wrong = 0, covered = 0;
    for (int y = 0; y < 124; ++y)
      for (int x = 0; x < 560; ++x) {
        bool inside = false;
        for (const auto& b : boxes) inside = inside || centre_inside(b, x, y);
        const bool in_region = cairo_region_contains_point(region, x, y);
        covered += in_region;
        if (inside != in_region && ++wrong <= 3)
          ADD_FAILURE() << "pixel " << x << "," << y << (inside ? " left out" : " added") << " of box "
                        << boxes[0].x << "," << boxes[0].y << " " << boxes[0].width << "x" << boxes[0].height;
      }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(covered, 0);
    cairo_region_destroy(region);
  }
  cairo_region_t* none = detail::shape_region({});
  EXPECT_TRUE(cairo_region_is_empty(none)) << "nothing painted: nothing shown";
  cairo_region_destroy(none);
}

TEST(AppConfig, RecordHoldsTheProgramsIdentityPolicyAndIcon) {
  const AppConfig c = build_app_config();
  EXPECT_EQ(c.identifier, "com.torvex.Fenro");
  EXPECT_EQ(c.product_name, "Fenro");
  EXPECT_EQ(c.executable_name, "fenro");
  EXPECT_EQ(c.version_text, "1.0.3");
  EXPECT_EQ(c.version.major, 1);
  EXPECT_EQ(c.version.minor, 0);
  EXPECT_EQ(c.version.patch, 3);
  EXPECT_EQ(c.package.name, "Fenro");
  EXPECT_EQ(c.package.authors, "");
  EXPECT_EQ(c.package.package_name, "fenro-app");
  EXPECT_EQ(c.package.description,
            "Fenro for Windows and Linux: hold a key, speak, the text lands in the focused app");
  EXPECT_EQ(c.security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; img-src 'self' data:");
  ASSERT_EQ(c.window_icon.size(), 4096u);
  // Opaque tile in the middle, transparent outside the rounded corner.
  EXPECT_EQ(c.window_icon[(16 * 32 + 28) * 4 + 3], 255);
  EXPECT_EQ(c.window_icon[3], 0);
  // The first package icon, pixel for pixel.
  GdkPixbuf* file = gdk_pixbuf_new_from_file(FENRO_SOURCE_DIR "/app/shell/icons/32x32.png", nullptr);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_n_channels(file), 4);
  std::vector<std::uint8_t> pixels;
  for (int y = 0; y < 32; ++y) {
    const guchar* row = gdk_pixbuf_read_pixels(file) + y * gdk_pixbuf_get_rowstride(file);
    pixels.insert(pixels.end(), row, row + 32 * 4);
  }
  g_object_unref(file);
  EXPECT_TRUE(c.window_icon == pixels);
  EXPECT_EQ(c.granted_windows[0], "overlay");
  EXPECT_EQ(c.granted_windows[1], "settings");
  EXPECT_EQ(c.assets, &ui_assets());
}

TEST(AppConfig, VersionText) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"1.0.3", true}, {"0.0.0", true}, {"10.20.30", true}, {"1.0", false},
               {"1.0.3.4", false}, {"01.0.3", false}, {"1.a.3", false}, {"", false},
               {"1.0.3-beta", false}, {"-1.0.3", false}};
  for (const auto& c : cases) {
    Version v;
    EXPECT_EQ(parse_version(c.text, v), c.ok) << c.text;
  }
}

// Whatever of the page's ten files exist in app/ui are embedded, each byte
// for byte, nothing else, and one digest per script file.
TEST(EmbeddedAssets, UiFilesRoundTripWithTheirScriptDigests) {
  const fs::path ui = fs::path(FENRO_SHELL_TEST_DIR) / ".." / ".." / "ui";
  const AssetTable& table = ui_assets();
  size_t present = 0;
  std::vector<std::string> digests;
  for (const char* name : kUiFiles) {
    const fs::path p = ui / name;
    const std::string path = std::string("/") + name;
    if (!fs::exists(p)) {
      EXPECT_EQ(find_asset(table, path), nullptr) << name;
      continue;
    }
    ++present;
    auto bytes = load_asset(table, path);
    ASSERT_TRUE(bytes) << name;
    EXPECT_TRUE(*bytes == read_bytes(p)) << name << " differs from its source";
    const Asset* a = find_asset(table, path);
    EXPECT_LE(a->size, a->original_size + 16) << name;
    if (std::string_view(name).ends_with(".js")) digests.push_back(digest_source(*bytes));
  }
  std::sort(digests.begin(), digests.end());
  EXPECT_EQ(table.assets.size(), present);
  EXPECT_EQ(std::vector<std::string>(table.script_digests.begin(), table.script_digests.end()),
            digests);
  for (const auto& d : digests) EXPECT_EQ(d.size(), 1 + 7 + 44 + 1) << d;
}

// The page's logo (sidebar and setup) is the package icon's drawing: the
// embedded 80 px image against the 128 px icon brought to its size.
TEST(EmbeddedAssets, TheLogoIsThePackageIconsDrawing) {
  auto bytes = load_asset(ui_assets(), "/logo.png");
  ASSERT_TRUE(bytes);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr));
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  GdkPixbuf* logo = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_NE(logo, nullptr);
  ASSERT_EQ(gdk_pixbuf_get_width(logo), 80);
  ASSERT_EQ(gdk_pixbuf_get_height(logo), 80);
  ASSERT_EQ(gdk_pixbuf_get_n_channels(logo), 4);
  GdkPixbuf* icon = gdk_pixbuf_new_from_file(FENRO_SOURCE_DIR "/app/shell/icons/128x128.png", nullptr);
  ASSERT_NE(icon, nullptr);
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(icon, 80, 80, GDK_INTERP_HYPER);
  ASSERT_EQ(gdk_pixbuf_get_n_channels(scaled), 4);
  // Colours weighed by coverage, so that the fully transparent corners count
  // as equal whatever colour they carry.
  double total = 0;
  int worst = 0;
  for (int y = 0; y < 80; ++y) {
    const guchar* a = gdk_pixbuf_read_pixels(logo) + y * gdk_pixbuf_get_rowstride(logo);
    const guchar* b = gdk_pixbuf_read_pixels(scaled) + y * gdk_pixbuf_get_rowstride(scaled);
    for (int x = 0; x < 80 * 4; x += 4) {
      for (int c = 0; c < 4; ++c) {
        const int va = c == 3 ? a[x + 3] : a[x + c] * a[x + 3] / 255;
        const int vb = c == 3 ? b[x + 3] : b[x + c] * b[x + 3] / 255;
        total += std::abs(va - vb);
        worst = std::max(worst, std::abs(va - vb));
      }
    }
  }
  g_object_unref(scaled);
  g_object_unref(icon);
  g_object_unref(loader);
  const double mean = total / (80 * 80 * 4);
  EXPECT_LT(mean, 3.0) << "worst channel difference " << worst;
}

TEST(EmbeddedAssets, DamagedOrMissingStreamsAreServedAsMissing) {
  const AssetTable& table = ui_assets();
  EXPECT_FALSE(load_asset(table, "/nope.html"));
  EXPECT_FALSE(load_asset(table, "index.html"));  // paths carry their slash
  // A copy of a real entry with a cut stream, and one whose recorded size
  // does not match.
  static const unsigned char hello[] = {0x0b, 0x02, 0x80, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x03};
  const Asset good{"/hello.txt", hello, sizeof hello, 5};
  const Asset cut{"/cut.txt", hello, 4, 5};
  const Asset wrong_size{"/size.txt", hello, sizeof hello, 4};
  const Asset entries[] = {good, cut, wrong_size};
  const AssetTable t{entries, {}};
  auto ok = load_asset(t, "/hello.txt");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "hello");
  EXPECT_FALSE(load_asset(t, "/cut.txt"));
  EXPECT_FALSE(load_asset(t, "/size.txt"));
}

TEST(EmbeddedAssets, MediaTypes) {
  EXPECT_EQ(media_type("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(media_type("/settings.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(media_type("/style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(media_type("/logo.png"), "image/png");
  EXPECT_EQ(media_type("/a.svg"), "image/svg+xml");
  EXPECT_EQ(media_type("/noext"), "application/octet-stream");
  EXPECT_EQ(media_type("/dir.js/file"), "application/octet-stream");
}

TEST(PagePolicy, DigestsJoinTheScriptSources) {
  const std::string_view policy =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; img-src 'self' data:";
  const std::string_view digests[] = {"'sha256-A='", "'sha256-B='"};
  EXPECT_EQ(policy_with_digests(policy, digests),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-A=' "
            "'sha256-B='; img-src 'self' data:");
  EXPECT_EQ(policy_with_digests(policy, {}), policy);
  // A policy without script-src gets one after default-src, so that the
  // digests narrow nothing that default-src allowed.
  EXPECT_EQ(policy_with_digests("default-src 'self'; img-src data:", digests),
            "default-src 'self'; script-src 'self' 'sha256-A=' 'sha256-B='; img-src data:");
  // "script-src-elem" is another directive.
  EXPECT_EQ(policy_with_digests("script-src-elem 'self'", digests),
            "script-src 'self' 'sha256-A=' 'sha256-B='; script-src-elem 'self'");
}

TEST(SettingsWindowRules, ProbeScriptOnlyForExactlyPaint) {
  struct Case {
    const char* env;
    bool probe;
  } cases[] = {{"paint", true},  {nullptr, false}, {"", false},       {"Paint", false},
               {"paint ", false}, {" paint", false}, {"PAINT", false}, {"paint\n", false},
               {"\xff\xfe", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(probe_script(c.env), c.probe ? "window.__FENRO_PROBE__ = 'paint';" : "")
        << (c.env ? c.env : "(unset)");
    EXPECT_EQ(settings_window_config(SettingsMode::Normal, c.env).init_script, probe_script(c.env));
  }
}

TEST(SettingsWindowRules, TheTwoModes) {
  const WindowConfig setup = settings_window_config(SettingsMode::Setup, nullptr);
  EXPECT_EQ(setup.label, "settings");
  EXPECT_EQ(setup.page, "index.html");
  EXPECT_EQ(setup.title, "Fenro");
  EXPECT_EQ(setup.size, (Size{620, 720}));
  EXPECT_EQ(setup.min_size, (Size{620, 720}));
  EXPECT_FALSE(setup.resizable);
  EXPECT_FALSE(setup.maximizable);
  EXPECT_TRUE(setup.centered);
  EXPECT_TRUE(setup.visible && setup.focused && setup.decorations && !setup.transparent &&
              !setup.always_on_top);
  const WindowConfig normal = settings_window_config(SettingsMode::Normal, nullptr);
  EXPECT_EQ(normal.size, (Size{980, 700}));
  EXPECT_EQ(normal.min_size, (Size{760, 560}));
  EXPECT_TRUE(normal.resizable);
  EXPECT_TRUE(normal.maximizable);
  EXPECT_TRUE(normal.centered);
}

// A page whose web process ends is loaded again at once, three times in
// any sixty seconds; a fourth end within them waits for the oldest of the
// three to be sixty seconds old, and a page never stays lost.
TEST(PageReloads, AtMostThreeInAnySixtySecondsThenTheyWait) {
  using namespace std::chrono_literals;
  using Clock = detail::ReloadGuard::Clock;
  const Clock::time_point t0{};
  struct Case {
    const char* name;
    std::vector<Clock::duration> reloads;  // earlier reloads, from t0
    Clock::duration end;                   // when the process ends, from t0
    Clock::duration wait;                  // the wait before the next load
  } cases[] = {
      {"first end", {}, 5s, 0s},
      {"two before", {0s, 10s}, 20s, 0s},
      {"three before, fourth end", {0s, 10s, 20s}, 30s, 30s},
      {"fourth end just inside the minute", {0s, 10s, 20s}, 59s, 1s},
      {"oldest a minute old", {0s, 10s, 20s}, 60s, 0s},
      {"three long ago", {0s, 1s, 2s}, 600s, 0s},
      {"the oldest gone, two left", {0s, 30s, 50s}, 61s, 0s},
      {"three within the minute", {10s, 30s, 50s}, 55s, 15s},
  };
  for (const auto& c : cases) {
    detail::ReloadGuard guard;
    for (auto at : c.reloads) {
      ASSERT_EQ(guard.delay(t0 + at), Clock::duration::zero()) << c.name;
      guard.reloaded(t0 + at);
    }
    EXPECT_EQ(guard.delay(t0 + c.end), c.wait) << c.name;
  }
  // A page that dies at every load: never more than three loads a minute,
  // and every wait ends.
  detail::ReloadGuard guard;
  Clock::time_point now = t0;
  std::vector<Clock::time_point> loads;
  for (int i = 0; i < 12; ++i) {
    now += guard.delay(now);
    guard.reloaded(now);
    loads.push_back(now);
    now += 2s;  // the new process dies soon after
  }
  for (size_t i = 3; i < loads.size(); ++i) EXPECT_GE(loads[i] - loads[i - 3], 60s) << i;
  EXPECT_LT(loads.back() - t0, 300s);
}

}  // namespace
}  // namespace fenro::shell
