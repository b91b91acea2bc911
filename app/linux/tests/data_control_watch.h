// A reader of Wayland's clipboard for the tests' clipboard managers, reading
// as such a manager does: through the wlr data-control protocol, each new
// content once, as soon as the compositor names it (or, for a busy manager,
// a while later). Told to keep what it read, it offers the last text again
// when the clipboard empties (its owner ended), as Plasma's klipper does.
// The protocol's interfaces are described here for libwayland (their
// messages in order, with their signatures), as the compositor announces
// them.
#pragma once

#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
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
    wl_proxy* device = device_proxy_ = wl_proxy_marshal_flags(manager_proxy_, 1, &device_,
                                                              wl_proxy_get_version(manager_proxy_), 0, nullptr, seat_);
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

  // Reads each new content `delay` after the compositor named it.
  void read_after(std::chrono::milliseconds delay) { delay_ = delay; }
  // Offers the last text read again whenever the clipboard empties;
  // `on_kept` runs each time it did.
  void keep_last(std::function<void()> on_kept) {
    keep_ = true;
    on_kept_ = std::move(on_kept);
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
    if (primary) return;
    if (!offer) {
      if (keep_ && !last_.empty()) offer_again();
      return;
    }
    const std::vector<std::string>& types = types_[offer];
    // Its own offer of the last text: nothing new to read.
    if (std::find(types.begin(), types.end(), kKeptType) != types.end()) return;
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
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
    if (!text.empty()) last_ = text;
    if (on_text_) on_text_(text);
    else pending_.push_back(text);
  }

  // Offers the last text read as the clipboard, from a source of its own.
  void offer_again() {
    wl_proxy* source = wl_proxy_marshal_flags(manager_proxy_, 0, &source_, wl_proxy_get_version(manager_proxy_), 0,
                                              nullptr);
    static const void* source_listener[] = {
        reinterpret_cast<void*>(+[](void* d, wl_proxy*, const char*, int32_t fd) {
          const std::string& text = static_cast<DataControlWatch*>(d)->kept_;
          for (size_t off = 0; off < text.size();) {
            const ssize_t n = write(fd, text.data() + off, text.size() - off);
            if (n <= 0) break;
            off += size_t(n);
          }
          close(fd);
        }),
        reinterpret_cast<void*>(+[](void*, wl_proxy* s) {
          wl_proxy_marshal_flags(s, 1, nullptr, wl_proxy_get_version(s), WL_MARSHAL_FLAG_DESTROY);
        })};
    wl_proxy_add_listener(source, reinterpret_cast<void (**)(void)>(const_cast<void**>(source_listener)), this);
    kept_ = last_;
    for (const char* t : {"text/plain;charset=utf-8", "text/plain", kKeptType})
      wl_proxy_marshal_flags(source, 0, nullptr, wl_proxy_get_version(source), 0, t);
    wl_proxy_marshal_flags(device_proxy_, 0, nullptr, wl_proxy_get_version(device_proxy_), 0, source);
    wl_display_flush(display_);
    if (on_kept_) on_kept_();
  }

  static constexpr const char* kKeptType = "application/x-fenro-test-kept";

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
  wl_proxy* device_proxy_ = nullptr;
  std::chrono::milliseconds delay_{0};
  bool keep_ = false;
  std::function<void()> on_kept_;
  std::string last_, kept_;
};

}  // namespace fenro::testing
