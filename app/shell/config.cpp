#include "app/shell/config.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace fenro::linux::assets {
extern const std::uint8_t kWindowIcon[];
extern const std::size_t kWindowIconSize;
}  // namespace fenro::linux::assets

namespace fenro::shell {

namespace {

constexpr std::string_view kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; img-src 'self' data:";

// The window icon's image, embedded with the desktop's images from the
// committed icons/32x32.png (rendered from icons/icon.svg).
std::vector<std::uint8_t> window_icon_pixels() {
  std::vector<std::uint8_t> out;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return out;
  bool read = gdk_pixbuf_loader_write(loader, linux::assets::kWindowIcon, linux::assets::kWindowIconSize, nullptr);
  bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* image = read && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (image && gdk_pixbuf_get_width(image) == kIconSide && gdk_pixbuf_get_height(image) == kIconSide &&
      gdk_pixbuf_get_bits_per_sample(image) == 8 && gdk_pixbuf_get_n_channels(image) == 4) {
    const guchar* pixels = gdk_pixbuf_read_pixels(image);
    const int stride = gdk_pixbuf_get_rowstride(image);
    out.reserve(kIconSide * kIconSide * 4);
    for (int y = 0; y < kIconSide; ++y) out.insert(out.end(), pixels + y * stride, pixels + y * stride + kIconSide * 4);
  }
  g_object_unref(loader);
  return out;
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
  c.window_icon = window_icon_pixels();
  c.granted_windows = {"overlay", "settings"};
  c.assets = &ui_assets();
  return c;
}

}  // namespace fenro::shell
