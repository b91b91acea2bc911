#include "app/linux/key_sources.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/linux/hotkey.h"
#include "app/linux/insertion/insert.h"
#include "app/linux/desktop_session.h"
#include "app/linux/shortcuts.h"
#include "app/linux/x11.h"
#include "fenro-core/log.h"
#include "fenro-core/thread_name.h"

namespace fenro::linux {

namespace {

constexpr const char* kTarget = "fenro::linux::hotkey";
constexpr const char* kX11Target = "fenro::linux::x11";
constexpr std::size_t kEventSize = 24;
constexpr std::size_t kReadBytes = 64 * kEventSize;

std::atomic<bool> g_test_mode{false};

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

std::uint64_t parse_ev_bits(std::string_view text) {
  std::string t = trim(text);
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  if (t.empty()) return 0;
  std::uint64_t v = 0;
  int digits = 0;
  for (char c : t) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return 0;
    if (v == 0 && d == 0) continue;  // leading zeros do not count against 64 bits
    if (++digits > 16) return 0;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

std::string connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR: return "the connection broke (socket, pipe or stream error)";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "an extension is not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "request too long";
    case XCB_CONN_CLOSED_PARSE_ERR: return "display name could not be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "no such screen";
    default: return "connection error " + std::to_string(code);
  }
}

// Body of "fenro-hotkey-x11": blocks on the server's events until the
// connection fails.
void x11_key_thread(X11Connection connection, std::vector<std::uint16_t> xtest_ids) {
  set_current_thread_name("fenro-hotkey-x11");
  xcb_connection_t* conn = connection.get();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_input_id);
  const std::uint8_t xi_opcode = ext ? ext->major_opcode : 0;
  while (true) {
    xcb_generic_event_t* ev = xcb_wait_for_event(conn);
    if (!ev) {
      log::error(kX11Target, "X server connection lost: {}", connection_error_text(xcb_connection_has_error(conn)));
      return;  // the connection closes with `connection`
    }
    if ((ev->response_type & 0x7f) == XCB_GE_GENERIC) {
      auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(ev);
      if (ge->extension == xi_opcode &&
          (ge->event_type == XCB_INPUT_RAW_KEY_PRESS || ge->event_type == XCB_INPUT_RAW_KEY_RELEASE)) {
        auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(ev);
        std::uint16_t keycode = static_cast<std::uint16_t>(raw->detail & 0xffff);
        std::uint16_t code = keycode < 8 ? 0 : static_cast<std::uint16_t>(keycode - 8);
        double time = static_cast<double>(raw->time) / 1000.0;
        if (!drop_synthesized(raw->sourceid, xtest_ids, g_test_mode.load(), sending_keys()))
          on_key_event(code, ge->event_type == XCB_INPUT_RAW_KEY_PRESS, time);
      }
    }
    std::free(ev);
  }
}

// Connects, checks XInput 2, selects raw key events on the root window and
// starts the reader. False when any step fails (the connection is closed).
bool start_x11_reader() {
  auto connection = x11_connect();
  if (!connection) return false;
  xcb_connection_t* conn = connection->get();

  // Ask for 2.2: from it on the server keeps sending raw events while another
  // client holds a keyboard grab (menus, games), so a release is never lost.
  // Any server from 2.0 up answers with what it has.
  auto ver_cookie = xcb_input_xi_query_version(conn, 2, 2);
  xcb_input_xi_query_version_reply_t* ver = xcb_input_xi_query_version_reply(conn, ver_cookie, nullptr);
  bool has_xi2 = ver && ver->major_version >= 2;
  std::free(ver);
  if (!has_xi2) {
    log::warn(kX11Target, "X server without XInput 2");
    return false;
  }

  std::vector<XDeviceName> names;
  auto dev_cookie = xcb_input_xi_query_device(conn, XCB_INPUT_DEVICE_ALL);
  if (auto* devs = xcb_input_xi_query_device_reply(conn, dev_cookie, nullptr)) {
    for (auto it = xcb_input_xi_query_device_infos_iterator(devs); it.rem; xcb_input_xi_device_info_next(&it)) {
      const char* name = xcb_input_xi_device_info_name(it.data);
      int len = xcb_input_xi_device_info_name_length(it.data);
      names.push_back({it.data->deviceid, std::string(name, static_cast<std::size_t>(std::max(len, 0)))});
    }
    std::free(devs);
  }
  std::vector<std::uint16_t> xtest_ids = xtest_device_ids(names);

  struct {
    xcb_input_event_mask_t head;
    std::uint32_t mask;
  } mask{};
  mask.head.deviceid = XCB_INPUT_DEVICE_ALL_MASTER;
  mask.head.mask_len = 1;
  mask.mask = XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE;
  xcb_void_cookie_t sel = xcb_input_xi_select_events(conn, connection->root, 1, &mask.head);
  if (sel.sequence == 0 || xcb_connection_has_error(conn)) return false;
  if (xcb_flush(conn) <= 0) return false;

  try {
    std::thread(x11_key_thread, std::move(*connection), std::move(xtest_ids)).detach();
  } catch (const std::system_error& e) {
    log::error(kTarget, "the thread fenro-hotkey-x11 could not be started: {}", e.what());
    return false;
  }
  return true;
}

bool start_evdev_reader() {
  std::vector<KeyboardDevice> devices;
  for (const auto& path : find_keyboards())
    if (auto dev = open_keyboard(path)) devices.push_back(*dev);
  if (devices.empty()) return false;
  log::info(kTarget, "reading {} keyboard(s) from /dev/input", devices.size());
  auto shared = std::make_shared<std::vector<KeyboardDevice>>(std::move(devices));
  try {
    std::thread([shared] {
      set_current_thread_name("fenro-hotkey-evdev");
      read_keyboards(std::move(*shared));
    }).detach();
  } catch (const std::system_error& e) {
    log::error(kTarget, "the thread fenro-hotkey-evdev could not be started: {}", e.what());
    for (auto& d : *shared) ::close(d.fd);
    return false;
  }
  return true;
}

}  // namespace

std::uint16_t hotkey_key_code(Hotkey hotkey) {
  static constexpr std::uint16_t kCodes[] = {97, 100, 54, 58, 70, 119, 110, 66, 67, 68, 87, 88};
  return kCodes[static_cast<int>(hotkey)];
}

bool test_keys_mode() { return g_test_mode.load(); }
void set_test_keys_mode(bool on) { g_test_mode.store(on); }

std::vector<std::string> parse_input_devices(std::string_view text) {
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\n\n", start);
    std::string_view block = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 2;

    std::optional<std::string> handlers;
    std::optional<std::uint64_t> ev;
    std::size_t pos = 0;
    while (pos <= block.size()) {
      std::size_t nl = block.find('\n', pos);
      std::string_view line = block.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!handlers && line.rfind("H: Handlers=", 0) == 0) handlers = std::string(line.substr(12));
      if (!ev && line.rfind("B: EV=", 0) == 0) ev = parse_ev_bits(line.substr(6));
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    std::istringstream words(handlers.value_or(""));
    std::vector<std::string> ws;
    for (std::string w; words >> w;) ws.push_back(w);
    bool kbd = std::find(ws.begin(), ws.end(), "kbd") != ws.end();
    if (!kbd || (ev.value_or(0) & 0x100002) != 0x100002) continue;
    // Only "event" and digits names a device node: a device's name may hold
    // newlines and so forge a handler line of its own.
    auto is_event_node = [](const std::string& w) {
      return w.size() > 5 && w.rfind("event", 0) == 0 &&
             std::all_of(w.begin() + 5, w.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    for (const auto& w : ws)
      if (is_event_node(w)) {
        paths.push_back("/dev/input/" + w);
        break;
      }
  }
  return paths;
}

std::vector<std::string> find_keyboards() {
  std::ifstream in("/proc/bus/input/devices");
  if (!in) return {};
  std::ostringstream buf;
  buf << in.rdbuf();
  return parse_input_devices(buf.str());
}

std::optional<KeyboardDevice> open_keyboard(const std::string& path) {
  // Non-blocking: a FIFO or a stalled device in the list must not hold the
  // reader thread, neither at the open nor at a read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  return KeyboardDevice{path, fd};
}

std::optional<KeyEvent> decode_input_event(const unsigned char* r) {
  std::int64_t sec, usec;
  std::uint16_t type, code;
  std::int32_t value;
  std::memcpy(&sec, r, 8);
  std::memcpy(&usec, r + 8, 8);
  std::memcpy(&type, r + 16, 2);
  std::memcpy(&code, r + 18, 2);
  std::memcpy(&value, r + 20, 4);
  if (type != 1 || value == 2) return std::nullopt;
  return KeyEvent{code, value == 1, static_cast<double>(sec) + static_cast<double>(usec) / 1e6};
}

KeyboardReader::KeyboardReader(std::vector<KeyboardDevice> devices, Scan scan, Open open, OnKey on_key, double now)
    : devices_(std::move(devices)), scan_(std::move(scan)), open_(std::move(open)), on_key_(std::move(on_key)),
      last_scan_(now) {}

KeyboardReader::~KeyboardReader() {
  for (auto& d : devices_) ::close(d.fd);
}

void KeyboardReader::turn(double now, int timeout_ms) {
  if (now - last_scan_ > 3.0) {
    last_scan_ = now;
    for (const auto& path : scan_()) {
      bool known = std::any_of(devices_.begin(), devices_.end(), [&](const KeyboardDevice& d) {
        return std::filesystem::path(d.path) == std::filesystem::path(path);
      });
      if (known) continue;
      if (auto dev = open_(path)) {
        devices_.push_back(*dev);
        log::info(kTarget, "keyboard added: {}", path);
      }
    }
  }
  if (devices_.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return;
  }
  std::vector<pollfd> fds;
  for (const auto& d : devices_) fds.push_back({d.fd, POLLIN, 0});
  int n = ::poll(fds.data(), fds.size(), timeout_ms);
  if (n <= 0) return;
  std::vector<std::size_t> dead;
  unsigned char buf[kReadBytes];
  for (std::size_t i = 0; i < fds.size(); ++i) {
    short re = fds[i].revents;
    if (re & (POLLERR | POLLHUP | POLLNVAL)) {
      // Events that came before the hang-up are still the user's.
      if (re & POLLIN) {
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        for (ssize_t off = 0; got > 0 && off + static_cast<ssize_t>(kEventSize) <= got; off += kEventSize)
          if (auto ev = decode_input_event(buf + off)) on_key_(ev->code, ev->pressed, ev->time);
      }
      dead.push_back(i);
      continue;
    }
    if (!(re & POLLIN)) continue;
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    if (got < 0) {
      if (errno != EAGAIN && errno != EINTR) dead.push_back(i);
      continue;
    }
    for (ssize_t off = 0; off + static_cast<ssize_t>(kEventSize) <= got; off += kEventSize)
      if (auto ev = decode_input_event(buf + off)) on_key_(ev->code, ev->pressed, ev->time);
  }
  for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
    log::info(kTarget, "keyboard removed: {}", devices_[*it].path);
    ::close(devices_[*it].fd);
    devices_.erase(devices_.begin() + static_cast<std::ptrdiff_t>(*it));
  }
}

void read_keyboards(std::vector<KeyboardDevice> devices) {
  KeyboardReader reader(std::move(devices), find_keyboards, open_keyboard, on_key_event, monotonic_seconds());
  while (true) reader.turn(monotonic_seconds(), 1000);
}

std::vector<std::uint16_t> xtest_device_ids(const std::vector<XDeviceName>& devices) {
  std::vector<std::uint16_t> ids;
  for (const auto& d : devices) {
    // Invalid UTF-8 bytes become U+FFFD; they can never be part of "XTEST",
    // so a byte search on the replaced text equals a search on the raw name.
    if (d.name.find("XTEST") != std::string::npos) ids.push_back(d.id);
  }
  return ids;
}

bool drop_synthesized(std::uint16_t source_device, const std::vector<std::uint16_t>& xtest_ids, bool test_mode,
                      bool sending) {
  bool synthesized = std::find(xtest_ids.begin(), xtest_ids.end(), source_device) != xtest_ids.end();
  if (!synthesized) return false;
  return sending || !test_mode;
}

KeySource start_key_sources(Hotkey hotkey, Activation activation, Sender<std::uint8_t> hotkey_sender) {
  set_dictation_key_code(hotkey_key_code(hotkey));
  if (const char* v = std::getenv("FENRO_TEST_KEYS"); v && std::string_view(v) == "1") {
    set_test_keys_mode(true);
    log::warn(kTarget, "test mode: synthesized keys are accepted as the hotkey (FENRO_TEST_KEYS)");
  }
  install_hotkey_sender(std::move(hotkey_sender), activation);

  KeySource source = KeySource::Manual;
  if (!is_wayland() && start_x11_reader()) source = KeySource::X11;
  else if (start_evdev_reader()) source = KeySource::Keyboard;
  else if (start_desktop_shortcut(desktop_shortcut_key(hotkey), hotkey)) source = KeySource::Portal;
  else if (desktop_kind() != DesktopKind::Gnome) source = KeySource::Manual;
  else if (install_gnome_keybinding(desktop_shortcut_key(hotkey), false)) source = KeySource::GnomeShortcut;

  // start_desktop_shortcut has recorded "portal" itself, before its task
  // started; storing it again here could overwrite what a quickly failing
  // task has settled on since.
  if (source != KeySource::Portal) set_current_key_source(source);
  set_activation(activation);
  log::info(kTarget, "dictation key: {}", key_source_log_name(source));
  return source;
}

void set_hotkey(Hotkey hotkey) {
  set_dictation_key_code(hotkey_key_code(hotkey));
  if (current_key_source() == KeySource::GnomeShortcut)
    (void)install_gnome_keybinding(desktop_shortcut_key(hotkey), true);
}

}  // namespace fenro::linux
