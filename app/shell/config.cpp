#include "app/shell/config.h"

#include <algorithm>
#include <cmath>

namespace fenro::shell {

namespace {

constexpr std::string_view kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; img-src 'self' data:";

struct Rgba {
  std::uint8_t r, g, b, a;
};

// The program's icon, drawn rather than decoded so that the record needs no
// file and no image library at start: a dark tile with rounded corners
// carrying a light "F" and a text caret.
std::vector<std::uint8_t> draw_icon() {
  constexpr Rgba tile{0x1c, 0x1c, 0x22, 0xff};
  constexpr Rgba letter{0xf2, 0xf2, 0xf5, 0xff};
  constexpr Rgba caret{0x7c, 0x9c, 0xff, 0xff};
  std::vector<std::uint8_t> px(kIconSide * kIconSide * 4, 0);
  auto put = [&](int x, int y, Rgba c, float cover) {
    std::uint8_t* p = &px[(y * kIconSide + x) * 4];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = static_cast<std::uint8_t>(std::lround(c.a * std::clamp(cover, 0.0f, 1.0f)));
  };
  // Tile: a rounded square from 1 to 31 with corner radius 7, its edge
  // softened by the distance to the rounded outline.
  constexpr float lo = 1.0f, hi = 31.0f, radius = 7.0f;
  for (int y = 0; y < kIconSide; ++y)
    for (int x = 0; x < kIconSide; ++x) {
      float cx = x + 0.5f, cy = y + 0.5f;
      float qx = std::max({lo + radius - cx, 0.0f, cx - (hi - radius)});
      float qy = std::max({lo + radius - cy, 0.0f, cy - (hi - radius)});
      float outside = std::sqrt(qx * qx + qy * qy) - radius;
      float edge = std::min({cx - lo, hi - cx, cy - lo, hi - cy});
      float cover = (qx > 0 && qy > 0) ? 0.5f - outside : std::min(edge + 0.5f, 1.0f);
      if (cover > 0) put(x, y, tile, cover);
    }
  auto fill = [&](int x0, int y0, int x1, int y1, Rgba c) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) put(x, y, c, 1.0f);
  };
  fill(8, 8, 12, 24, letter);    // stem of the F
  fill(8, 8, 20, 11, letter);    // top bar
  fill(8, 14, 18, 17, letter);   // middle bar
  fill(22, 9, 24, 24, caret);    // text caret
  return px;
}

}  // namespace

bool parse_version(std::string_view text, Version& out) {
  int parts[3] = {0, 0, 0};
  size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    size_t start = i;
    long value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      if (value > 1'000'000) return false;
      ++i;
    }
    if (i == start || (i - start > 1 && text[start] == '0')) return false;
    parts[k] = static_cast<int>(value);
    if (k < 2) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  if (i != text.size()) return false;
  out = {parts[0], parts[1], parts[2]};
  return true;
}

AppConfig build_app_config() {
  AppConfig c;
  c.identifier = "com.torvex.Fenro";
  c.product_name = "Fenro";
  c.executable_name = "fenro";
  c.version_text = "1.0.3";
  parse_version(c.version_text, c.version);  // a constant that parses
  c.package = PackageInfo{
      "Fenro", c.version, "",
      "Fenro for Windows and Linux: hold a key, speak, the text lands in the focused app",
      "fenro-app"};
  c.security_policy = kPolicy;
  c.window_icon = draw_icon();
  c.granted_windows = {"overlay", "settings"};
  c.assets = &ui_assets();
  return c;
}

}  // namespace fenro::shell
