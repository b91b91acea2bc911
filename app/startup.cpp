#include "app/startup.h"

#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "app/app_state.h"
#include "app/window/commands.h"
#include "app/window/setup.h"
#include "app/window/snapshot.h"
#include "app/shell/config.h"
#include "app/shell/shell.h"
#include "app/linux/insertion/clipboard.h"
#include "app/linux/insertion/clipboard_manager.h"
#include "app/linux/insertion/focused_process.h"
#include "app/linux/dbus_runtime.h"
#include "app/linux/desktop.h"
#include "app/linux/insertion/insert.h"
#include "app/linux/instance.h"
#include "app/linux/x11.h"
#include "app/linux/desktop_session.h"
#include "app/store/log_file.h"
#include "app/store/paths.h"
#include "app/store/settings.h"
#include "app/store/speed.h"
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

namespace {

// How long the end of the process waits for a typing under way to stop: it
// stops at its next character, unless it is waiting on a window that has not
// shown it handled the keys sent with a borrowed keycode.
constexpr std::chrono::milliseconds kTypingEndLimit{3000};

bool build_config_on_big_stack(std::optional<shell::AppConfig>& out) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, 8388608);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    auto* slot = static_cast<std::optional<shell::AppConfig>*>(arg);
    try {
      *slot = shell::build_app_config();
    } catch (const std::exception&) {
      slot->reset();
    }
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, body, &out);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(thread, nullptr);
  return out.has_value();
}

}  // namespace

void end_on_signals(std::function<void()> quit) {
  struct Ending {
    const char* name;
    std::shared_ptr<std::function<void()>> quit;
  };
  auto shared = std::make_shared<std::function<void()>>(std::move(quit));
  const std::pair<int, const char*> signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& [number, name] : signals) {
    // Never freed: the sources live as long as the process.
    auto* ending = new Ending{name, shared};
    g_unix_signal_add(
        number,
        [](gpointer data) -> gboolean {
          auto* e = static_cast<Ending*>(data);
          log::info("fenro", "{} received; quitting", e->name);
          // A paste or a typing may hold a key down right now: the X server
          // would keep it down after the process is gone.
          if (!linux::release_held_keys()) log::warn("fenro", "keys held down could not be released");
          (*e->quit)();
          return G_SOURCE_CONTINUE;
        },
        ending);
  }
}

void end_process(int code) {
  // The quit may come during a paste or a typing on another thread.
  if (!linux::release_held_keys()) log::warn("fenro", "keys held down could not be released");
  // A typing under way stops at its next character and leaves the rest of
  // its text on the clipboard, which goes to the clipboard manager below.
  if (!linux::wait_for_typing_end(kTypingEndLimit))
    log::warn("fenro", "the typing under way did not stop in time; the rest of its text is lost");
  // An X selection ends with its owner: the user's clipboard, which a paste
  // put back, and a dictation left there go with the program unless a
  // clipboard manager, or under Xwayland the compositor, takes them.
  const linux::ClipboardKeeper keeper = linux::clipboard_keeper();
  // A paste under way: the user's clipboard back where its window fetched
  // the dictation, the dictation left for the user where it has not (with
  // nothing to keep it, its window may still fetch it meanwhile).
  linux::settle_pastes_at_quit(keeper, linux::kClipboardHandOverLimit);
  (void)linux::hand_clipboard_to_manager(keeper);
  linux::stop_following_focused_process();
  logfile::flush();
  std::_Exit(code);
}

StartedState prepare_state() {
  // Only a path where nothing stands makes a first run; a settings.json
  // that exists but cannot be read must never be overwritten with the
  // defaults.
  set_session_languages(linux::detect_languages());
  const LoadedSettings loaded = read_settings_file();
  const Settings& settings = loaded.settings;
  const bool first_run = loaded.found == SettingsFound::Missing;
  if (first_run) {
    // The program runs on with the defaults in memory; the log says why the
    // next start will be a first run again.
    if (auto error = write_settings(settings))
      log::warn("fenro::settings", "the default settings could not be written: {}", *error);
  }

  // Defaults standing in for a file that could not be read are nobody's
  // choice: the autostart entry stays as the user's own settings left it.
  const bool stand_in = loaded.found == SettingsFound::Unreadable;
  if (!stand_in) linux::sync_autostart_entry(settings.launch_at_login);

  auto state = std::make_shared<AppState>(settings, read_speed_file());
  state->settings_stand_in.set(stand_in);
  return {std::move(state), settings, first_run};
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
  const linux::InstanceClaim claim = linux::claim_instance();
  const bool instance = claim == linux::InstanceClaim::Instance;
  const bool no_folder = below_no_folder(config_base_dir()) || below_no_folder(data_base_dir());
  if (no_folder)
    std::fputs("Fenro: no private folder could be made in the temporary folder; settings stay in memory and "
               "the log is off\n",
               stderr);
  const std::string log_folder = logs_dir();
  // Said once, where the user who started the program can see it: the log
  // that would say anything else is the one missing.
  if (auto error = logfile::open(log_folder, /*rotate=*/instance); error && !no_folder)
    std::fprintf(stderr, "Fenro: the log file cannot be opened in %s: %s; the log is off\n", log_folder.c_str(),
                 error->c_str());
  if (!instance) {
    if (claim == linux::InstanceClaim::BusNameHeld)
      log::info("fenro", "another program holds the bus name {}; exiting", linux::kInstanceBusName);
    else
      log::info("fenro", "another Fenro is running; exiting");
    const char* method = options.toggle ? "Toggle" : !options.start_hidden ? "ShowSettings" : nullptr;
    int status = 0;
    if (method) {
      // A desktop shortcut or a launcher runs this: a request that no
      // running copy took must not pass for one that did.
      if (auto error = linux::forward_to_running_instance(method)) {
        std::fprintf(stderr, "Fenro: %s, but it did not take the request %s: %s\n",
                     claim == linux::InstanceClaim::BusNameHeld ? "another program holds the bus name com.torvex.Fenro"
                                                               : "another Fenro is running",
                     method, error->c_str());
        status = 1;
      }
    }
    logfile::flush();
    return status;
  }

  // Before the tray's indicator or anything else takes the process's shared
  // session-bus connection: as GLib makes it, a restart of the bus would end
  // the program. Without a bus now, the bus-name watcher tries again.
  (void)linux::dbus::hold_shared_session_bus();

  StartedState started = prepare_state();
  auto& state = started.state;
  const Settings& settings = started.settings;
  const bool first_run = started.first_run;

  // The configuration (with the compressed pages) is built on a thread of its
  // own with an 8 MiB stack.
  std::optional<shell::AppConfig> config;
  if (!build_config_on_big_stack(config)) {
    log::error("fenro", "Fenro could not start: the application configuration could not be built");
    logfile::flush();
    return 1;
  }

  SetupArgs setup_args{settings, first_run, options.start_hidden};
  shell::RunOptions run_options{std::move(*config), invoke_handler,
                                [state, setup_args](const shell::App& app) {
                                  end_on_signals([app] {
                                    if (auto ctx = app.state<UiContext>()) quit_app(*ctx);
                                    else app.exit(0);
                                  });
                                  setup(app, state, setup_args);
                                }};
  auto result = shell::run(std::move(run_options));
  if (!result) {
    // A shell that cannot start is a failed start, not a success.
    log::error("fenro", "Fenro could not start: {}", result.error());
    logfile::flush();
    return 1;
  }
  // Threads of the dictation road may still run: end here without running
  // static destructors under them.
  end_process(*result);
}

}  // namespace fenro
