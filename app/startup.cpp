#include "app/startup.h"

#include <sys/stat.h>

#include <cerrno>

#include "app/app_state.h"
#include "app/linux/instance.h"
#include "app/linux/mod.h"
#include "app/log_file.h"
#include "app/paths.h"
#include "app/settings.h"
#include "app/speed.h"
#include "fenro-core/log.h"

namespace fenro {

Options parse_options(const std::vector<std::string>& args) {
  Options o;
  for (const auto& a : args)
    if (a == "--toggle") o.toggle = o.start_hidden = true;
  if (!o.toggle)
    for (const auto& a : args)
      if (a == "--background") o.start_hidden = true;
  return o;
}

int run_main(int argc, char** argv) {
  linux::fix_environment();

  // Lines are held until this process knows whether it is the instance: only
  // the instance may rotate the log.
  logfile::install();
  log::info("fenro", "Fenro {} starting", kVersion);

  std::vector<std::string> args(argv, argv + argc);
  Options options = parse_options(args);

  log::info("fenro", "{}, {} session, {}", linux::os_pretty_name(), linux::is_wayland() ? "Wayland" : "X11",
            linux::desktop_kind_name(linux::desktop_kind()));

  // Only the instance may rotate the log: a second start (every --toggle)
  // must never move the live log of the running one away.
  bool instance = linux::acquire_instance();
  logfile::open(logs_dir(), /*rotate=*/instance);
  if (!instance) {
    log::info("fenro", "another Fenro is running; exiting");
    if (options.toggle) linux::forward_to_running_instance("Toggle");
    else if (!options.start_hidden) linux::forward_to_running_instance("ShowSettings");
    logfile::flush();
    return 0;
  }

  // Only a file that is not there makes a first run; a settings.json that
  // exists but cannot be read must never be overwritten with the defaults.
  struct stat st;
  bool first_run = ::stat(settings_path().c_str(), &st) != 0 && errno == ENOENT;
  Settings settings = load_settings();
  if (first_run) write_settings(settings);

  auto state = std::make_shared<AppState>(settings, read_speed_file());
  (void)state;
  (void)options;
  logfile::flush();
  return 0;
}

}  // namespace fenro
