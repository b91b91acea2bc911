#include "app/window/snapshot.h"

#include <fmt/format.h>

#include <system_error>
#include <thread>
#include <utility>

#include "app/store/json_util.h"
#include "app/linux/insertion/clipboard.h"
#include "app/linux/desktop.h"
#include "app/linux/hotkey.h"
#include "app/linux/key_sources.h"
#include "app/linux/desktop_session.h"
#include "app/linux/shortcuts.h"
#include "app/linux/tray_host_watch.h"
#include "app/linux/x11.h"
#include "app/dictation/overlay_notices.h"
#include "fenro-core/languages.h"
#include "fenro-core/thread_name.h"

namespace fenro {

namespace {

// Builds one compact JSON object, keys in the order they are added.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ObjectWriter& raw(std::string_view key, std::string_view json) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += json::quote(key);
    out_ += ':';
    out_ += json;
    return *this;
  }
  ObjectWriter& str(std::string_view key, std::string_view text) { return raw(key, json::quote(text)); }
  ObjectWriter& opt_str(std::string_view key, const std::optional<std::string>& text) {
    return raw(key, text ? json::quote(*text) : "null");
  }
  ObjectWriter& boolean(std::string_view key, bool v) { return raw(key, v ? "true" : "false"); }
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

template <typename Range>
std::string string_array(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& s : items) {
    if (!first) out += ',';
    first = false;
    out += json::quote(s);
  }
  out += ']';
  return out;
}

std::string device_entry(const audio::InputDevice& d) {
  std::string out;
  out.reserve(64);
  ObjectWriter w(out);
  w.str("name", d.name).str("kind", audio::kind_name(d.kind)).boolean("is_default", d.is_default);
  w.close();
  return out;
}

template <typename T, typename F>
T ask(const F& fn, T neutral) {
  return fn ? fn() : neutral;
}

}  // namespace

DesktopHooks default_desktop_hooks() {
  DesktopHooks h;
  h.shortcut_label = [](linux::KeySource source) { return linux::shortcut_label(source); };
  h.refresh_shortcut_label = [] { return linux::refresh_shortcut_label(); };
  h.tray_host = [] { return linux::tray_host_present(); };
  h.refresh_typing_permission = [] { return linux::refresh_typing_permission(); };
  h.watch_tray_host = [](std::function<void()> changed) -> std::shared_ptr<void> {
    return std::shared_ptr<linux::TrayHostWatch>(linux::watch_tray_host(std::move(changed)));
  };
  h.start_background = [](std::function<void()> work) {
    try {
      std::thread([work = std::move(work)] {
        set_current_thread_name("fenro-desktop-facts");
        work();
      }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;  // the facts stay as they are until the next snapshot asks
    }
  };
  h.toggle_command_line = [] { return linux::toggle_command_line(); };
  h.light_panel = [] { return linux::light_panel(); };
  h.tray_glyph = [](bool light) {
    auto png = light ? linux::tray_glyph_dark_png() : linux::tray_glyph_white_png();
    return std::vector<std::uint8_t>(png.begin(), png.end());
  };
  h.sync_autostart_entry = [](bool enabled) { linux::sync_autostart_entry(enabled); };
  h.open_with_default_app = [](const std::string& path) { linux::open_with_default_app(path); };
  h.set_clipboard_text = [](std::string_view text) { return linux::set_clipboard_text(text); };
  h.set_window_clipboard_text = [](std::string_view text) { return linux::set_window_clipboard_text(text); };
  h.ensure_remote_desktop = [] { return linux::ensure_remote_desktop(); };
  h.set_hotkey = [](Hotkey k) { linux::set_hotkey(k); };
  h.set_activation = [](Activation a) { linux::set_activation(a); };
  h.right_alt_is_altgr = [] { return linux::right_alt_is_altgr(); };
  h.detect_languages = [] { return linux::detect_languages(); };
  h.is_wayland = [] { return linux::is_wayland(); };
  h.current_key_source = [] { return linux::current_key_source(); };
  h.typing_permission = [] { return linux::typing_permission(); };
  h.list_input_devices = [] { return audio::list_input_devices(); };
  return h;
}

std::vector<HotkeyOption> hotkey_options() {
  std::vector<HotkeyOption> out;
  out.reserve(kHotkeyIds.size());
  for (std::size_t i = 0; i < kHotkeyIds.size(); ++i) {
    const auto key = static_cast<Hotkey>(i);
    out.push_back({hotkey_id(key), hotkey_name(key), hotkey_keycap(key)});
  }
  return out;
}

bool backend_is_vulkan(const AppState& state) {
  // Guarded::get is const; the copy is short.
  const std::string backend = state.backend.get();
  return backend.size() >= 6 && backend.compare(0, 6, "Vulkan") == 0;
}

bool read_desktop_facts(UiContext& ctx) {
  const DesktopHooks& d = ctx.desktop;
  {
    std::lock_guard lock(ctx.desktop_facts.mu);
    ctx.desktop_facts.read_started = std::chrono::steady_clock::now();
  }
  // The tray first: it is one bus call, and the page's texts about the
  // tray wait for it.
  const bool tray_host = ask(d.tray_host, false);
  bool tray_changed = false;
  {
    std::lock_guard lock(ctx.desktop_facts.mu);
    tray_changed = tray_host != ctx.desktop_facts.tray_host;
    ctx.desktop_facts.tray_host = tray_host;
  }
  // Then whether the Dictation page may offer the portal's question.
  const bool typing_changed = ask(d.refresh_typing_permission, false);
  std::vector<std::string> languages = ask(d.detect_languages, std::vector<std::string>{});
  const bool label_changed = ask(d.refresh_shortcut_label, false);
  std::lock_guard lock(ctx.desktop_facts.mu);
  const bool languages_changed = languages != ctx.desktop_facts.languages;
  ctx.desktop_facts.languages = std::move(languages);
  return tray_changed || typing_changed || languages_changed || label_changed;
}

void refresh_desktop_facts(UiContext& ctx) {
  if (!ctx.desktop.start_background) return;
  // The read holds the context: it may end after whoever asked for it.
  std::shared_ptr<UiContext> owner = ctx.weak_from_this().lock();
  if (!owner) return;
  {
    std::lock_guard lock(ctx.desktop_facts.mu);
    if (ctx.desktop_facts.reading) {
      ctx.desktop_facts.again = true;
      return;
    }
    ctx.desktop_facts.reading = true;
    ctx.desktop_facts.again = false;
  }
  const bool started = ctx.desktop.start_background([owner] {
    bool changed = false;
    for (;;) {
      changed = read_desktop_facts(*owner) || changed;
      std::lock_guard lock(owner->desktop_facts.mu);
      if (!owner->desktop_facts.again) {
        owner->desktop_facts.reading = false;
        break;
      }
      owner->desktop_facts.again = false;
    }
    if (changed) emit_state(*owner);
  });
  if (!started) {
    std::lock_guard lock(ctx.desktop_facts.mu);
    ctx.desktop_facts.reading = false;
  }
}

void watch_tray_host(const std::shared_ptr<UiContext>& ctx) {
  if (!ctx || !ctx->desktop.watch_tray_host) return;
  std::weak_ptr<UiContext> weak = ctx;
  std::shared_ptr<void> watch = ctx->desktop.watch_tray_host([weak] {
    if (auto owner = weak.lock()) refresh_desktop_facts(*owner);
  });
  {
    std::lock_guard lock(ctx->desktop_facts.mu);
    std::swap(ctx->desktop_facts.tray_watch, watch);
  }
  // An earlier watch ends here, outside the lock its callback takes.
  watch.reset();
}

bool tray_shown(UiContext& ctx) {
  bool host = false;
  {
    std::lock_guard lock(ctx.desktop_facts.mu);
    host = ctx.desktop_facts.tray_host;
  }
  return host && ctx.shell && ctx.shell->has_tray();
}

StateSnapshot build_snapshot(UiContext& ctx) {
  AppState& st = *ctx.state;
  const DesktopHooks& d = ctx.desktop;
  bool stale = false;
  bool tray_host = false;
  std::vector<std::string> suggested;
  {
    std::lock_guard lock(ctx.desktop_facts.mu);
    suggested = ctx.desktop_facts.languages;
    tray_host = ctx.desktop_facts.tray_host;
    const auto& started = ctx.desktop_facts.read_started;
    stale = !started || std::chrono::steady_clock::now() - *started > kDesktopFactsMaxAge;
  }
  if (stale) refresh_desktop_facts(ctx);
  StateSnapshot s;
  s.settings = st.settings.get();
  s.status = st.model_status->get();
  s.backend = st.backend.get();
  s.hotkeys = hotkey_options();
  s.all_languages.assign(kLanguageCodes.begin(), kLanguageCodes.end());
  s.popular_languages.assign(kPopularLanguages.begin(), kPopularLanguages.end());
  s.suggested_languages = std::move(suggested);
  s.model = st.model_info.get();
  s.altgr = ask(d.right_alt_is_altgr, false);
  s.has_last = st.last_text.with([](const std::optional<std::string>& t) { return t.has_value(); });
  s.speed = st.speed.get();
  s.graphics_card = st.graphics_card.get();
  s.gpu_active = backend_is_vulkan(st);
  LinuxInfo info;
  info.key_source = ask(d.current_key_source, linux::KeySource::None);
  info.shortcut = d.shortcut_label ? d.shortcut_label(info.key_source) : std::nullopt;
  info.toggle_command = ask(d.toggle_command_line, std::string{});
  info.typing = ask(d.typing_permission, linux::TypingPermission::NotNeeded);
  info.wayland = ask(d.is_wayland, false);
  info.tray = tray_host && ctx.shell && ctx.shell->has_tray();
  s.linux_info = std::move(info);
  s.version = std::string(kVersionText);
  s.crash_reports = false;
  s.platform = "linux";
  s.notice = st.notice.with([](std::optional<std::string>& n) { return std::exchange(n, std::nullopt); });
  return s;
}

std::string status_line_for(Hotkey hotkey, Activation activation, linux::KeySource source,
                            const std::optional<std::string>& shortcut, const ModelStatus& status) {
  if (const auto* p = std::get_if<ModelStatus::Preparing>(&status.value)) {
    if (!p->progress) return p->what;
    // The percentage is computed in single precision, as the loader reports it.
    const float percent = *p->progress * 100.0f;
    return fmt::format("{} \u2014 {:.0f}%", p->what, percent);
  }
  if (const auto* e = std::get_if<ModelStatus::Error>(&status.value)) return e->message;
  const HotkeyLabel key = hotkey_label(hotkey, source, [&](linux::KeySource) { return shortcut; });
  // A desktop shortcut that runs the program again is one press: it cannot be
  // held, whatever the activation says. Otherwise the line offers what the
  // key does in the activation mode: a short tap does nothing while held
  // only, and holding makes no difference on press only.
  if (source == linux::KeySource::GnomeShortcut || source == linux::KeySource::Manual)
    activation = Activation::OnPress;
  switch (activation) {
    case Activation::OnPress:
      return fmt::format("Ready \u2014 press {} and speak", key.key_name);
    case Activation::WhileHeld:
      return fmt::format("Ready \u2014 hold {} while you speak", key.key_name);
    case Activation::TapOrHold:
      break;
  }
  return fmt::format("Ready \u2014 tap {} or hold it, and speak", key.key_name);
}

std::string status_line(UiContext& ctx) {
  const auto [key, activation] =
      ctx.state->settings.with([](const Settings& s) { return std::pair{s.hotkey, s.activation}; });
  const ModelStatus status = ctx.state->model_status->get();
  const DesktopHooks& d = ctx.desktop;
  const linux::KeySource source = ask(d.current_key_source, linux::KeySource::None);
  const std::optional<std::string> shortcut = d.shortcut_label ? d.shortcut_label(source) : std::nullopt;
  return status_line_for(key, activation, source, shortcut, status);
}

void refresh_tray(UiContext& ctx) {
  if (!ctx.shell) return;
  const std::string line = status_line(ctx);
  ctx.shell->set_tray_tooltip("Fenro\n" + line);
  ctx.shell->set_status_item_text(line);
}

void emit_state(UiContext& ctx) {
  refresh_tray(ctx);
  std::lock_guard lock(ctx.emit_mu);
  const StateSnapshot snapshot = build_snapshot(ctx);
  if (ctx.shell) ctx.shell->emit_to(kSettingsWindowLabel, "state", snapshot_to_json(snapshot));
}

std::string snapshot_to_json(const StateSnapshot& s) {
  std::string out;
  out.reserve(128);
  ObjectWriter w(out);
  w.raw("settings", settings_to_json(s.settings));
  w.raw("status", model_status_to_json(s.status));
  w.str("backend", s.backend);
  std::string hotkeys = "[";
  for (std::size_t i = 0; i < s.hotkeys.size(); ++i) {
    if (i) hotkeys += ',';
    ObjectWriter h(hotkeys);
    h.str("id", s.hotkeys[i].id).str("label", s.hotkeys[i].label).str("keycap", s.hotkeys[i].keycap);
    h.close();
  }
  hotkeys += ']';
  w.raw("hotkeys", hotkeys);
  w.raw("all_languages", string_array(s.all_languages));
  w.raw("popular_languages", string_array(s.popular_languages));
  w.raw("suggested_languages", string_array(s.suggested_languages));
  {
    std::string model;
    ObjectWriter m(model);
    m.str("name", s.model.name).str("size", s.model.size).opt_str("gpu", s.model.gpu).opt_str("fallback", s.model.fallback);
    m.close();
    w.raw("model", model);
  }
  w.str("version", s.version);
  w.boolean("crash_reports", s.crash_reports);
  w.boolean("altgr", s.altgr);
  w.boolean("has_last", s.has_last);
  w.raw("speed", speed_to_json(s.speed));
  if (s.graphics_card) {
    std::string card;
    ObjectWriter c(card);
    c.str("name", s.graphics_card->name).boolean("integrated", s.graphics_card->integrated);
    c.close();
    w.raw("graphics_card", card);
  } else {
    w.raw("graphics_card", "null");
  }
  w.boolean("gpu_active", s.gpu_active);
  w.str("platform", s.platform);
  if (s.linux_info) {
    const LinuxInfo& l = *s.linux_info;
    std::string lin;
    ObjectWriter x(lin);
    x.str("key_source", linux::key_source_id(l.key_source))
        .opt_str("shortcut", l.shortcut)
        .str("toggle_command", l.toggle_command)
        .str("typing", linux::typing_permission_text(l.typing))
        .boolean("wayland", l.wayland)
        .boolean("tray", l.tray);
    x.close();
    w.raw("linux", lin);
  } else {
    w.raw("linux", "null");
  }
  w.opt_str("notice", s.notice);
  w.close();
  return out;
}

std::string microphone_list_to_json(const MicrophoneList& list) {
  std::string out;
  out.reserve(128);
  ObjectWriter w(out);
  std::string devices = "[";
  for (std::size_t i = 0; i < list.devices.size(); ++i) {
    if (i) devices += ',';
    devices += device_entry(list.devices[i]);
  }
  devices += ']';
  w.raw("devices", devices);
  w.raw("automatic", list.automatic ? device_entry(*list.automatic) : "null");
  w.boolean("no_microphone", list.no_microphone);
  w.close();
  return out;
}

std::string mic_test_result_to_json(const MicTestResult& r) {
  std::string out;
  out.reserve(128);
  ObjectWriter w(out);
  w.str("device", r.device)
      .raw("peak", json::number(r.peak))
      .opt_str("error", r.error)
      .boolean("muted", r.muted)
      .raw("volume", r.volume ? json::number(*r.volume) : "null");
  w.close();
  return out;
}

}  // namespace fenro
