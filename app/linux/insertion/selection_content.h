// A selection's content as this program offers it, shared by the X11
// clipboard (clipboard.cpp) and Wayland's (wayland_clipboard.cpp): a text it
// set, or what another owner offered, saved as it came.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fenro::linux {

struct SelectionContent {
  struct Target {
    uint32_t target = 0;
    uint32_t type = 0;
    uint8_t format = 8;  // 8, 16 or 32 bits per item, as the owner wrote it
    std::string data;    // the property's bytes (32-bit items in this machine's order, as xcb gives them)
  };
  // One type of a Wayland clipboard's content with its bytes.
  struct Mime {
    std::string type;
    std::string data;
  };
  std::optional<std::string> text;  // served as UTF8_STRING, TEXT and STRING (Wayland: the text types)
  std::vector<Target> targets;      // otherwise these, as they came from an X owner
  std::vector<Mime> mimes;          // or these, as they came from a Wayland source
  // Tells this content from any other the program offered, also from an
  // equal one, without keeping it alive.
  const uint64_t id = next_id();

  static uint64_t next_id() {
    static std::atomic<uint64_t> last{0};
    return ++last;
  }

  // Where a saved content keeps its text; none when it has no text target.
  std::optional<std::string> text_target(uint32_t utf8) const;
};

}  // namespace fenro::linux
