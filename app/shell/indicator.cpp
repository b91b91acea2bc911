// The tray icon as an application indicator. The library is loaded at run
// time so that the program starts on desktops that have none.
#include <dlfcn.h>
#include <glib/gstdio.h>

#include <cstdio>

#include "app/shell/shell_internal.h"
#include "fenro-core/log.h"

namespace fenro::shell {

namespace detail {

namespace {

constexpr const char* kTarget = "fenro::shell";

struct IndicatorApi {
  void* (*create)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  void (*set_icon_full)(void* indicator, const char* icon_name, const char* description) = nullptr;
  void (*set_icon_theme_path)(void* indicator, const char* path) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;
  std::string error;
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// Loaded once; the library stays for the life of the process.
const IndicatorApi& indicator_api() {
  static const IndicatorApi api = [] {
    IndicatorApi a;
    void* lib = nullptr;
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"})
      if ((lib = dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
    if (!lib) {
      a.error = "no application indicator library (libayatana-appindicator3, libappindicator3)";
      return a;
    }
    auto sym = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      if (!fn && a.error.empty()) a.error = std::string("the indicator library lacks ") + name;
    };
    sym(a.create, "app_indicator_new");
    sym(a.set_status, "app_indicator_set_status");
    sym(a.set_menu, "app_indicator_set_menu");
    sym(a.set_icon_full, "app_indicator_set_icon_full");
    sym(a.set_icon_theme_path, "app_indicator_set_icon_theme_path");
    sym(a.set_title, "app_indicator_set_title");
    return a;
  }();
  return api;
}

// Indicators take an icon by name from a theme folder, so each image is
// written to the tray's private folder under a new name (hosts cache names).
std::optional<std::string> store_icon(TrayState& tray, const std::vector<std::uint8_t>& png) {
  if (tray.icon_dir.empty()) {
    std::string tmpl = std::string(g_get_user_runtime_dir()) + "/fenro-tray-XXXXXX";
    if (!g_mkdtemp_full(tmpl.data(), 0700)) {
      tmpl = std::string(g_get_tmp_dir()) + "/fenro-tray-XXXXXX";
      if (!g_mkdtemp_full(tmpl.data(), 0700)) return std::nullopt;
    }
    tray.icon_dir = tmpl;
  }
  const std::string name = "fenro-tray-" + std::to_string(++tray.icon_serial);
  const std::string path = tray.icon_dir + "/" + name + ".png";
  GError* error = nullptr;
  if (!g_file_set_contents(path.c_str(), reinterpret_cast<const char*>(png.data()),
                           static_cast<gssize>(png.size()), &error)) {
    log::warn(kTarget, "tray icon image: {}", error->message);
    g_error_free(error);
    return std::nullopt;
  }
  const std::string old = tray.icon_dir + "/fenro-tray-" + std::to_string(tray.icon_serial - 1) + ".png";
  g_remove(old.c_str());
  return name;
}

struct ItemRef {
  std::weak_ptr<TrayState> tray;
  std::string id;
};

}  // namespace

Expected<std::shared_ptr<TrayState>> make_tray(const std::shared_ptr<Core>& core, TrayConfig config) {
  const IndicatorApi& api = indicator_api();
  if (!api.error.empty()) return unexpected(api.error);

  auto tray = std::make_shared<TrayState>();
  tray->core = core;
  tray->tooltip = config.tooltip;
  auto icon = store_icon(*tray, config.png);
  if (!icon) return unexpected("the tray icon image could not be stored");

  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  for (const MenuEntry& e : config.menu) {
    GtkWidget* item = e.separator ? gtk_separator_menu_item_new()
                                  : gtk_menu_item_new_with_label(e.text.c_str());
    if (!e.separator) {
      gtk_widget_set_sensitive(item, e.enabled);
      g_signal_connect_data(
          item, "activate",
          G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* ref = static_cast<ItemRef*>(data);
            auto t = ref->tray.lock();
            if (!t || !t->config.on_menu) return;
            if (auto c = t->core.lock()) t->config.on_menu(c->app(), ref->id);
          }),
          new ItemRef{tray, e.id},
          [](gpointer data, GClosure*) { delete static_cast<ItemRef*>(data); }, GConnectFlags(0));
      tray->items[e.id] = item;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  tray->menu = menu;

  void* indicator = api.create(config.id.c_str(), icon->c_str(), kCategoryApplicationStatus);
  if (!indicator) {
    destroy_tray(*tray);
    return unexpected("the application indicator could not be created");
  }
  tray->indicator = indicator;
  api.set_icon_theme_path(indicator, tray->icon_dir.c_str());
  api.set_icon_full(indicator, icon->c_str(), std::string(core->config.product_name).c_str());
  api.set_title(indicator, std::string(core->config.product_name).c_str());
  api.set_menu(indicator, GTK_MENU(menu));
  api.set_status(indicator, kStatusActive);
  tray->config = std::move(config);
  return tray;
}

void destroy_tray(TrayState& tray) {
  if (tray.indicator) {
    g_object_unref(tray.indicator);
    tray.indicator = nullptr;
  }
  if (tray.menu) {
    gtk_widget_destroy(tray.menu);
    g_object_unref(tray.menu);
    tray.menu = nullptr;
  }
  tray.items.clear();
  if (!tray.icon_dir.empty()) {
    const std::string icon =
        tray.icon_dir + "/fenro-tray-" + std::to_string(tray.icon_serial) + ".png";
    g_remove(icon.c_str());
    g_rmdir(tray.icon_dir.c_str());
    tray.icon_dir.clear();
  }
}

}  // namespace detail

namespace {

void tray_request(const std::shared_ptr<detail::TrayState>& t,
                  std::function<void(detail::TrayState&)> fn) {
  auto core = t->core.lock();
  if (!core) return;
  core->on_main_or_post([t, fn = std::move(fn)] {
    if (t->indicator) fn(*t);
  });
}

}  // namespace

void Tray::set_icon(std::vector<std::uint8_t> png) const {
  tray_request(state_, [png = std::move(png)](detail::TrayState& t) {
    if (auto name = detail::store_icon(t, png)) {
      auto core = t.core.lock();
      detail::indicator_api().set_icon_full(t.indicator, name->c_str(),
                                            core ? std::string(core->config.product_name).c_str() : "");
    }
  });
}

void Tray::set_item_text(std::string_view id, std::string text) const {
  tray_request(state_, [id = std::string(id), text = std::move(text)](detail::TrayState& t) {
    auto it = t.items.find(id);
    if (it != t.items.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
  });
}

void Tray::set_item_enabled(std::string_view id, bool enabled) const {
  tray_request(state_, [id = std::string(id), enabled](detail::TrayState& t) {
    auto it = t.items.find(id);
    if (it != t.items.end()) gtk_widget_set_sensitive(it->second, enabled);
  });
}

void Tray::set_tooltip(std::string tooltip) const {
  tray_request(state_, [tooltip = std::move(tooltip)](detail::TrayState& t) { t.tooltip = tooltip; });
}

bool Tray::activate_item(std::string_view id) const {
  auto it = state_->items.find(id);
  if (it == state_->items.end() || !gtk_widget_is_sensitive(it->second)) return false;
  gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
  return true;
}

}  // namespace fenro::shell
