// A reader of Wayland's clipboard for the tests' clipboard managers, reading
// as such a manager does: through the wlr data-control protocol, each new
// content once, as soon as the compositor names it. The protocol's
// interfaces are described here for libwayland (their messages in order,
// with their signatures), as the compositor announces them.
#pragma once

#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fenro::testing {

class DataControlWatch {
 public:
  DataControlWatch() {
    source_types_[0] = &source_;
    offer_types_[0] = &offer_;
    device_types_[0] = &device_;
    device_types_[1] = &wl_seat_interface;
    manager_requests_[0] = {"create_data_source", "n", source_types_};
    manager_requests_[1] = {"get_data_device", "no", device_types_};
    manager_requests_[2] = {"destroy", "", none_};
    device_requests_[0] = {"set_selection", "?o", source_types_};
    device_requests_[1] = {"destroy", "", none_};
    device_requests_[2] = {"set_primary_selection", "2?o", source_types_};
    device_events_[0] = {"data_offer", "n", offer_types_};
    device_events_[1] = {"selection", "?o", offer_types_};
    device_events_[2] = {"finished", "", none_};
    device_events_[3] = {"primary_selection", "2?o", offer_types_};
    source_requests_[0] = {"offer", "s", none_};
    source_requests_[1] = {"destroy", "", none_};
    source_events_[0] = {"send", "sh", none_};
    source_events_[1] = {"cancelled", "", none_};
    offer_requests_[0] = {"receive", "sh", none_};
    offer_requests_[1] = {"destroy", "", none_};
    offer_events_[0] = {"offer", "s", none_};
    manager_ = {"zwlr_data_control_manager_v1", 2, 3, manager_requests_, 0, nullptr};
    device_ = {"zwlr_data_control_device_v1", 2, 3, device_requests_, 4, device_events_};
    source_ = {"zwlr_data_control_source_v1", 1, 2, source_requests_, 2, source_events_};
    offer_ = {"zwlr_data_control_offer_v1", 1, 2, offer_requests_, 1, offer_events_};
  }
  DataControlWatch(const DataControlWatch&) = delete;
  DataControlWatch& operator=(const DataControlWatch&) = delete;

  // Connects to the display of WAYLAND_DISPLAY; false when it offers no
  // data control.
  bool connect() {
    display_ = wl_display_connect(nullptr);
    if (!display_) return false;
    wl_registry* registry = wl_display_get_registry(display_);
    static const wl_registry_listener listener = {
        [](void* data, wl_registry* r, uint32_t name, const char* iface, uint32_t version) {
          auto* self = static_cast<DataControlWatch*>(data);
          if (std::strcmp(iface, "wl_seat") == 0 && !self->seat_)
            self->seat_ = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
          if (std::strcmp(iface, "zwlr_data_control_manager_v1") == 0 && !self->manager_proxy_)
            self->manager_proxy_ =
                static_cast<wl_proxy*>(wl_registry_bind(r, name, &self->manager_, std::min<uint32_t>(version, 2)));
        },
        [](void*, wl_registry*, uint32_t) {}};
    wl_registry_add_listener(registry, &listener, this);
    if (wl_display_roundtrip(display_) < 0 || !seat_ || !manager_proxy_) return false;
    wl_proxy* device = wl_proxy_marshal_flags(manager_proxy_, 1, &device_, wl_proxy_get_version(manager_proxy_), 0,
                                              nullptr, seat_);
    static const void* device_listener[] = {
        reinterpret_cast<void*>(+[](void* d, wl_proxy*, wl_proxy* offer) {
          static_cast<DataControlWatch*>(d)->data_offer(offer);
        }),
        reinterpret_cast<void*>(+[](void* d, wl_proxy*, wl_proxy* offer) {
          static_cast<DataControlWatch*>(d)->selection(offer, false);
        }),
        reinterpret_cast<void*>(+[](void*, wl_proxy*) {}),
        reinterpret_cast<void*>(+[](void* d, wl_proxy*, wl_proxy* offer) {
          static_cast<DataControlWatch*>(d)->selection(offer, true);
        })};
    wl_proxy_add_listener(device, reinterpret_cast<void (**)(void)>(const_cast<void**>(device_listener)), this);
    return wl_display_roundtrip(display_) >= 0;
  }

  // Dispatches until the connection ends; `on_text` gets the text of each
  // new content of the clipboard that has one, read once.
  void run(std::function<void(const std::string&)> on_text) {
    on_text_ = std::move(on_text);
    for (std::string text : pending_) on_text_(text);
    pending_.clear();
    while (wl_display_dispatch(display_) >= 0) {
    }
  }

 private:
  void data_offer(wl_proxy* offer) {
    static const void* offer_listener[] = {reinterpret_cast<void*>(+[](void* d, wl_proxy* o, const char* mime) {
      static_cast<DataControlWatch*>(d)->types_[o].push_back(mime);
    })};
    types_[offer];
    wl_proxy_add_listener(offer, reinterpret_cast<void (**)(void)>(const_cast<void**>(offer_listener)), this);
  }

  void selection(wl_proxy* offer, bool primary) {
    wl_proxy*& current = primary ? primary_offer_ : offer_proxy_;
    if (current && current != offer) {
      types_.erase(current);
      wl_proxy_marshal_flags(current, 1, nullptr, wl_proxy_get_version(current), WL_MARSHAL_FLAG_DESTROY);
    }
    current = offer;
    if (!offer || primary) return;
    const std::vector<std::string>& types = types_[offer];
    const char* type = nullptr;
    for (const char* t : {"text/plain;charset=utf-8", "text/plain"})
      if (!type && std::find(types.begin(), types.end(), t) != types.end()) type = t;
    if (!type) return;
    int p[2];
    if (pipe(p) != 0) return;
    wl_proxy_marshal_flags(offer, 0, nullptr, wl_proxy_get_version(offer), 0, type, p[1]);
    wl_display_flush(display_);
    close(p[1]);
    std::string text;
    char buf[4096];
    for (;;) {
      pollfd f{p[0], POLLIN, 0};
      if (poll(&f, 1, 5000) <= 0) break;
      ssize_t n = read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, size_t(n));
    }
    close(p[0]);
    if (on_text_) on_text_(text);
    else pending_.push_back(text);
  }

  const wl_interface* none_[2] = {nullptr, nullptr};
  const wl_interface* source_types_[1] = {nullptr};
  const wl_interface* offer_types_[1] = {nullptr};
  const wl_interface* device_types_[2] = {nullptr, nullptr};
  wl_message manager_requests_[3]{}, device_requests_[3]{}, device_events_[4]{}, source_requests_[2]{},
      source_events_[2]{}, offer_requests_[2]{}, offer_events_[1]{};
  wl_interface manager_{}, device_{}, source_{}, offer_{};

  wl_display* display_ = nullptr;
  wl_seat* seat_ = nullptr;
  wl_proxy* manager_proxy_ = nullptr;
  wl_proxy* offer_proxy_ = nullptr;
  wl_proxy* primary_offer_ = nullptr;
  std::map<wl_proxy*, std::vector<std::string>> types_;
  std::function<void(const std::string&)> on_text_;
  std::vector<std::string> pending_;
};

}  // namespace fenro::testing
