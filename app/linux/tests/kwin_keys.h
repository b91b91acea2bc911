// Keys into a KWin session through its fake-input protocol, as a keyboard
// would press them (evdev key codes). KWin offers the protocol only to
// clients it allows; the test session allows every client (kwin_session.h).
#pragma once

#include "fake-input-client-protocol.h"

#include <wayland-client.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace fenro::testing {

class KwinKeys {
 public:
  KwinKeys() = default;
  KwinKeys(const KwinKeys&) = delete;
  KwinKeys& operator=(const KwinKeys&) = delete;
  ~KwinKeys() {
    if (input_) org_kde_kwin_fake_input_destroy(input_);
    if (registry_) wl_registry_destroy(registry_);
    if (display_) wl_display_disconnect(display_);
  }

  // Connects to the display of WAYLAND_DISPLAY and binds the protocol.
  bool connect() {
    display_ = wl_display_connect(nullptr);
    if (!display_) return false;
    registry_ = wl_display_get_registry(display_);
    static const wl_registry_listener listener = {
        [](void* data, wl_registry* registry, uint32_t name, const char* iface, uint32_t version) {
          auto* self = static_cast<KwinKeys*>(data);
          if (std::strcmp(iface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4 && !self->input_)
            self->input_ = static_cast<org_kde_kwin_fake_input*>(
                wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
        },
        [](void*, wl_registry*, uint32_t) {}};
    wl_registry_add_listener(registry_, &listener, this);
    if (wl_display_roundtrip(display_) < 0 || !input_) return false;
    org_kde_kwin_fake_input_authenticate(input_, "fenro tests", "keys of the tests");
    return wl_display_roundtrip(display_) >= 0;
  }

  // One key press or release; true once the compositor has taken it.
  bool key(uint32_t code, bool down) {
    org_kde_kwin_fake_input_keyboard_key(input_, code, down ? 1 : 0);
    return wl_display_roundtrip(display_) >= 0;
  }

  // Presses the keys in order and releases them in reverse.
  bool chord(std::initializer_list<uint32_t> keys) {
    std::vector<uint32_t> held(keys);
    for (uint32_t k : held)
      if (!key(k, true)) return false;
    for (auto it = held.rbegin(); it != held.rend(); ++it)
      if (!key(*it, false)) return false;
    return true;
  }

 private:
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  org_kde_kwin_fake_input* input_ = nullptr;
};

// The evdev codes the tests press.
inline constexpr uint32_t kKeyLeftCtrl = 29, kKeyA = 30, kKeyC = 46, kKeyV = 47, kKeyEnd = 107, kKeyZ = 44,
                           kKeyLeftShift = 42, kKeyInsert = 110;

}  // namespace fenro::testing
