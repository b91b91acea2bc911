// Test rig of the user-interface operations: a window shell that records
// what it was asked (the system's edge), a scripted audio host whose streams
// deliver 16 kHz samples from a function of time on their own thread, and a
// fixture with its own configuration folder, application state, controller
// queue and context.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/window/snapshot.h"
#include "app/tests/test_env.h"
#include "fenro-audio/host.h"
#include "fenro-audio/host_slot.h"
#include "fenro-core/channel.h"

namespace fenro::testing {

struct Emitted {
  std::string label;  // "*" for every window
  std::string event;
  std::string json;
};

class FakeShell : public UiShell {
 public:
  // ---- what tests set ----
  bool settings_open = false;
  bool tray = false;
  bool status_item = false;
  std::function<void()> on_exit;  // runs inside exit(), before it is recorded

  void emit_all(std::string_view event, std::string json) override { push({"*", std::string(event), std::move(json)}); }
  void emit_to(std::string_view label, std::string_view event, std::string json) override {
    push({std::string(label), std::string(event), std::move(json)});
  }
  void exit(int code) override {
    if (on_exit) on_exit();
    std::lock_guard lock(mu_);
    exits.push_back(code);
    log.push_back("exit");
  }
  bool size_settings_window(bool setup) override {
    std::lock_guard lock(mu_);
    if (!settings_open) return false;
    sizes.push_back(setup);
    log.push_back(setup ? "size:setup" : "size:normal");
    return true;
  }
  void show_settings_window(std::function<bool()> setup_mode, std::function<void()> before) override {
    if (before) before();
    const bool setup = setup_mode ? setup_mode() : true;
    std::lock_guard lock(mu_);
    shows.push_back(setup);
  }
  bool set_tray_tooltip(std::string text) override {
    std::lock_guard lock(mu_);
    if (!tray) return false;
    tooltip = std::move(text);
    return true;
  }
  bool set_tray_icon(std::vector<std::uint8_t> png) override {
    std::lock_guard lock(mu_);
    if (!tray) return false;
    icons.push_back(std::move(png));
    return true;
  }
  bool has_tray() override {
    std::lock_guard lock(mu_);
    return tray;
  }
  bool set_status_item_text(std::string text) override {
    std::lock_guard lock(mu_);
    if (!tray || !status_item) return false;
    status_text = std::move(text);
    return true;
  }

  std::vector<Emitted> events() {
    std::lock_guard lock(mu_);
    return emitted;
  }
  std::vector<Emitted> events_named(const std::string& name) {
    std::vector<Emitted> out;
    for (auto& e : events())
      if (e.event == name) out.push_back(e);
    return out;
  }
  // Waits until `pred` holds over the events, at most `limit`.
  bool wait_for(const std::function<bool(const std::vector<Emitted>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(emitted); });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Emitted> emitted;
  std::vector<std::string> log;  // exits, sizes and events in order
  std::vector<int> exits;
  std::vector<bool> sizes;
  std::vector<bool> shows;  // setup mode of each show
  std::string tooltip;
  std::string status_text;
  std::vector<std::vector<std::uint8_t>> icons;

 private:
  void push(Emitted e) {
    {
      std::lock_guard lock(mu_);
      log.push_back("event:" + e.event);
      emitted.push_back(std::move(e));
    }
    cv_.notify_all();
  }
};

// ---- scripted audio host ----

struct ScriptedDevice {
  std::string name;
  bool is_default = false;
  // Sample value at a time (seconds since the stream started playing).
  std::function<float(double)> signal = [](double) { return 0.0f; };
  // After this many seconds the stream delivers nothing more.
  double lasts = 1e9;
};

struct ScriptedAudio {
  std::vector<ScriptedDevice> devices;
  std::mutex mu;
  std::vector<std::string> open_streams;  // device names, one entry per live stream
  std::atomic<int> listings{0};           // enumerations asked of the host
  bool is_open(const std::string& name) {
    std::lock_guard lock(mu);
    return std::find(open_streams.begin(), open_streams.end(), name) != open_streams.end();
  }
};

inline ScriptedAudio*& scripted_audio() {
  static ScriptedAudio* world = nullptr;
  return world;
}

class ScriptedStream : public audio::InputStream {
 public:
  ScriptedStream(ScriptedDevice spec, audio::DataCallback data) : spec_(std::move(spec)), data_(std::move(data)) {
    auto* w = scripted_audio();
    std::lock_guard lock(w->mu);
    w->open_streams.push_back(spec_.name);
  }
  ~ScriptedStream() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    auto* w = scripted_audio();
    std::lock_guard lock(w->mu);
    w->open_streams.erase(std::find(w->open_streams.begin(), w->open_streams.end(), spec_.name));
  }
  Expected<Ok> play() override {
    thread_ = std::thread([this] {
      const auto start = std::chrono::steady_clock::now();
      std::vector<float> block(160);
      std::size_t n = 0;
      while (!stop_) {
        for (std::size_t i = 0; i < block.size(); ++i) {
          const double t = static_cast<double>(n + i) / 16000.0;
          block[i] = spec_.signal(t);
        }
        const double t = static_cast<double>(n) / 16000.0;
        if (t < spec_.lasts) data_(block.data(), block.size());
        n += block.size();
        std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<long>(n * 1e6 / 16000.0)));
      }
    });
    return Ok{};
  }

 private:
  ScriptedDevice spec_;
  audio::DataCallback data_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ScriptedAudioDevice : public audio::Device {
 public:
  explicit ScriptedAudioDevice(ScriptedDevice spec) : spec_(std::move(spec)) {}
  std::string name() const override { return spec_.name; }
  Expected<audio::StreamConfig> default_input_config() override {
    return audio::StreamConfig{1, 16000, audio::SampleFormat::F32};
  }
  Expected<std::vector<audio::ConfigRange>> supported_input_configs() override {
    return std::vector<audio::ConfigRange>{{1, 16000, 16000, audio::SampleFormat::F32}};
  }
  Expected<std::unique_ptr<audio::InputStream>> build_input_stream(const audio::StreamConfig&,
                                                                          audio::DataCallback data,
                                                                          audio::ErrorCallback) override {
    std::unique_ptr<audio::InputStream> s = std::make_unique<ScriptedStream>(spec_, std::move(data));
    return s;
  }

 private:
  ScriptedDevice spec_;
};

class ScriptedHost : public audio::Host {
 public:
  Expected<std::vector<std::unique_ptr<audio::Device>>> input_devices() override {
    std::vector<std::unique_ptr<audio::Device>> out;
    ++scripted_audio()->listings;
    for (const auto& d : scripted_audio()->devices) out.push_back(std::make_unique<ScriptedAudioDevice>(d));
    return out;
  }
  std::unique_ptr<audio::Device> default_input_device() override {
    for (const auto& d : scripted_audio()->devices)
      if (d.is_default) return std::make_unique<ScriptedAudioDevice>(d);
    return nullptr;
  }
};

// Installs the scripted host for the life of the object.
class ScopedScriptedAudio {
 public:
  explicit ScopedScriptedAudio(std::vector<ScriptedDevice> devices) {
    world_.devices = std::move(devices);
    scripted_audio() = &world_;
    audio::set_host_factory([] { return std::make_unique<ScriptedHost>(); });
  }
  ~ScopedScriptedAudio() {
    audio::set_host_factory(nullptr);
    scripted_audio() = nullptr;
  }
  ScriptedAudio& world() { return world_; }

 private:
  ScriptedAudio world_;
};

// ---- the fixture ----

// Records the desktop operations that the commands call.
struct HookLog {
  std::mutex mu;
  std::vector<std::string> calls;
  void add(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class UiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("XDG_CONFIG_HOME", dir.path() + "/config");
    env.set("XDG_DATA_HOME", dir.path() + "/data");
    env.set("HOME", dir.path());
    env.set("DISPLAY", std::nullopt);
    env.set("WAYLAND_DISPLAY", std::nullopt);
    env.set("XDG_SESSION_TYPE", "x11");
    std::filesystem::create_directories(dir.path() + "/config/Fenro");
    Settings initial = default_settings();
    initial.languages = {"de", "en"};
    state = std::make_shared<AppState>(initial, Speed{});
    auto [tx, rx] = make_channel<ControllerMsg>();
    controller_rx = std::move(rx);
    controller_tx = std::move(tx);
    shell = std::make_shared<FakeShell>();
    ctx = std::make_shared<UiContext>(state, shell, recording_hooks());
  }

  DesktopHooks recording_hooks() {
    DesktopHooks h = default_desktop_hooks();
    auto log = hooks;
    h.shortcut_label = [](linux::KeySource) { return std::optional<std::string>(); };
    h.toggle_command_line = [] { return std::string("/usr/bin/fenro --toggle"); };
    h.light_panel = [this] { return light.load(); };
    h.tray_host = [this] { return tray_host.load(); };
    h.tray_glyph = [](bool light) { return std::vector<std::uint8_t>{light ? std::uint8_t{1} : std::uint8_t{2}}; };
    h.sync_autostart_entry = [log](bool on) { log->add(on ? "autostart:on" : "autostart:off"); };
    h.open_with_default_app = [log](const std::string& p) { log->add("open:" + p); };
    h.start_model_loading = [log] { log->add("load-model"); };
    h.set_clipboard_text = [this, log](std::string_view text) -> std::optional<std::string> {
      log->add("clipboard:" + std::string(text));
      return clipboard_error;
    };
    h.set_window_clipboard_text = [this, log](std::string_view text) -> std::optional<std::string> {
      log->add("window-clipboard:" + std::string(text));
      return window_clipboard_error;
    };
    h.set_hotkey = [log](Hotkey k) { log->add("hotkey:" + std::string(hotkey_id(k))); };
    h.set_activation = [log](Activation a) { log->add("activation:" + std::string(activation_id(a))); };
    h.detect_languages = [] { return std::vector<std::string>{"de"}; };
    // No background reads of the desktop's facts: their "state" events would
    // come at any time. Tests read them with read_desktop_facts.
    h.start_background = nullptr;
    // Nothing of the real desktop: no portal read, no watch of a tray host.
    h.refresh_typing_permission = nullptr;
    h.watch_tray_host = nullptr;
    return h;
  }

  // Puts the controller's handle into the state.
  void connect_controller() { state->controller.set(ControllerHandle(controller_tx)); }

  std::vector<ControllerMsg> controller_messages() {
    std::vector<ControllerMsg> out;
    for (;;) {
      std::optional<ControllerMsg> m;
      if (controller_rx.try_recv(m) != RecvStatus::Value || !m) break;
      out.push_back(std::move(*m));
    }
    return out;
  }

  std::string settings_file() { return dir.path() + "/config/Fenro/settings.json"; }

  TempDir dir;
  ScopedEnv env;
  std::shared_ptr<AppState> state;
  Sender<ControllerMsg> controller_tx;
  Receiver<ControllerMsg> controller_rx;
  std::shared_ptr<FakeShell> shell;
  std::shared_ptr<HookLog> hooks = std::make_shared<HookLog>();
  std::atomic<bool> light{false};
  std::atomic<bool> tray_host{false};  // the desktop shows tray icons
  std::optional<std::string> clipboard_error;
  std::optional<std::string> window_clipboard_error;
  std::shared_ptr<UiContext> ctx;
};

}  // namespace fenro::testing
