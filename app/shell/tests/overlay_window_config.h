// The overlay window as the program makes it (see-through, undecorated,
// never focused, above the others), for the shell's display tests.
#pragma once

#include "app/shell/shell.h"

namespace fenro::shell::test_windows {

inline WindowConfig overlay_config() {
  WindowConfig c;
  c.label = "overlay";
  c.page = "overlay.html";
  c.title = "Fenro overlay";
  c.size = {560, 124};
  c.position = Point{200, 700};
  c.resizable = false;
  c.transparent = true;
  c.background = WindowConfig::Background{{24 / 255.0, 20 / 255.0, 32 / 255.0}, {24 / 255.0, 20 / 255.0, 32 / 255.0}};
  c.decorations = false;
  c.always_on_top = true;
  c.focused = false;
  c.focusable = false;
  c.unmanaged = true;
  return c;
}

}  // namespace fenro::shell::test_windows
