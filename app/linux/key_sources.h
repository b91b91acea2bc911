// Where the dictation key comes from: the X server's raw key events, else the
// kernel's keyboard devices, else (later) a desktop shortcut, else only a
// second start with --toggle. Each reader feeds the activation state machine
// (hotkey.h) through on_key_event.
//
// Thread contract: start_key_sources runs once, from the setup; set_hotkey
// and the test-mode query may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/linux/key_source.h"
#include "app/store/settings.h"
#include "fenro-core/channel.h"

namespace fenro::linux {

// The evdev key code behind each dictation key.
std::uint16_t hotkey_key_code(Hotkey hotkey);

// True when FENRO_TEST_KEYS was exactly "1" at start: keys synthesized
// through XTEST by other programs then count as the user's.
bool test_keys_mode();
void set_test_keys_mode(bool on);

// Chooses and starts the first source that works and records it.
KeySource start_key_sources(Hotkey hotkey, Activation activation, Sender<std::uint8_t> hotkey_sender);

// The readers use the new key from their next event.
void set_hotkey(Hotkey hotkey);

// ---- kernel keyboards ----

// Paths of the keyboards listed in /proc/bus/input/devices' text: blocks with
// the "kbd" handler and key events plus auto-repeat in their EV bits.
std::vector<std::string> parse_input_devices(std::string_view text);
std::vector<std::string> find_keyboards();

struct KeyboardDevice {
  std::string path;
  int fd = -1;
};
// Opens a device read-only; none on failure (nothing logged).
std::optional<KeyboardDevice> open_keyboard(const std::string& path);

// The evdev reading loop, one turn at a time, with its edges injectable so
// that tests can drive it with pipes. Thread contract: one thread.
class KeyboardReader {
 public:
  using Scan = std::function<std::vector<std::string>()>;
  using Open = std::function<std::optional<KeyboardDevice>(const std::string&)>;
  using OnKey = std::function<void(std::uint16_t code, bool pressed, double time)>;

  KeyboardReader(std::vector<KeyboardDevice> devices, Scan scan, Open open, OnKey on_key, double now);
  ~KeyboardReader();
  KeyboardReader(const KeyboardReader&) = delete;
  KeyboardReader& operator=(const KeyboardReader&) = delete;

  // Rescans when more than 3 s passed since the last scan (adding devices
  // that appeared), waits at most `timeout_ms` for input, hands each key
  // event (auto-repeat left out) to on_key, and drops devices that failed.
  void turn(double now, int timeout_ms);
  const std::vector<KeyboardDevice>& devices() const { return devices_; }

 private:
  std::vector<KeyboardDevice> devices_;
  Scan scan_;
  Open open_;
  OnKey on_key_;
  double last_scan_;
};

// One 24-byte kernel input event: none for anything but a key press or
// release (auto-repeat included).
struct KeyEvent {
  std::uint16_t code;
  bool pressed;
  double time;
};
std::optional<KeyEvent> decode_input_event(const unsigned char* record);

// The body of "fenro-hotkey-evdev"; never returns.
void read_keyboards(std::vector<KeyboardDevice> devices);

// ---- X11 ----

// Ids of the devices whose name (read as UTF-8, invalid bytes replaced)
// contains "XTEST", in the reply's order.
struct XDeviceName {
  std::uint16_t id;
  std::string name;
};
std::vector<std::uint16_t> xtest_device_ids(const std::vector<XDeviceName>& devices);

// Whether a raw key event from `source_device` is dropped as synthesized.
bool drop_synthesized(std::uint16_t source_device, const std::vector<std::uint16_t>& xtest_ids, bool test_mode,
                      bool sending_keys);

}  // namespace fenro::linux
