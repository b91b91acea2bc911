// A second process for the single-instance tests: it plays the running Fenro
// (or a second start, or a peer that never answers) on the test's private
// session bus and reports on its standard output, one line per event:
//   "acquired 1|0", "serving", "served", "ready", "show-settings", "action <byte>",
//   "call <member>", "result ok|<error text>", "log <LEVEL> <target>: <text>".
//
//   instance_helper acquire [--serve <delay ms>]  claim_instance, optionally serve
//   instance_helper late <delay ms>               owns the name, exports the object
//                                                 after the delay (never when < 0)
//   instance_helper sleep                         only a live process named "fenro"
//   instance_helper mute                          owns the name, never answers calls
//   instance_helper forward <method>              call_instance_method, then exit
//
// "--uid <n>" anywhere: the helper runs as that user (and group) from the
// start, as a start of another user does.
//
// Every mode but forward runs until the test kills it. Its process name is
// "fenro", as the lock holder test expects of a running Fenro.
#include "app/linux/dbus_runtime.h"
#include "app/linux/hotkey.h"
#include "app/linux/instance.h"
#include "fenro-core/channel.h"
#include "fenro-core/log.h"

#include <grp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace fenro::linux;

std::mutex g_out_mu;

void say(const std::string& line) {
  std::lock_guard lock(g_out_mu);
  std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void log_sink(fenro::log::Level level, std::string_view target, std::string_view message) {
  say("log " + std::string(fenro::log::level_name(level)) + " " + std::string(target) + ": " + std::string(message));
}

[[noreturn]] void wait_forever() {
  for (;;) ::pause();
}

void on_mute_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant*,
                  GDBusMethodInvocation* invocation, gpointer) {
  say(std::string("call ") + member);
  g_object_ref(invocation);  // kept, never answered
}

int run_mute() {
  auto taken = request_bus_name();
  if (!taken.connection) {
    say("result " + taken.error);
    return 1;
  }
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
      "<node><interface name='com.torvex.Fenro'><method name='Toggle'/><method name='ShowSettings'/>"
      "</interface></node>",
      nullptr);
  static const GDBusInterfaceVTable vtable = {on_mute_call, nullptr, nullptr, {}};
  dbus::run_on_runtime([&] {
    g_dbus_connection_register_object(taken.connection.get(), kInstanceObjectPath, info->interfaces[0], &vtable,
                                      nullptr, nullptr, nullptr);
  });
  store_bus_connection(taken.connection);
  say("ready");
  wait_forever();
}

int run_late(int argc, char** argv) {
  const int delay_ms = argc > 2 ? std::atoi(argv[2]) : -1;
  auto taken = request_bus_name();
  if (!taken.connection) {
    say("result " + taken.error);
    return 1;
  }
  store_bus_connection(taken.connection);
  say("ready");
  if (delay_ms >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    serve_instance_object([] { say("show-settings"); });
    say("served");
  }
  wait_forever();
}

int run_acquire(int argc, char** argv) {
  int serve_delay_ms = -1;
  for (int i = 2; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--serve") == 0) serve_delay_ms = std::atoi(argv[i + 1]);
  const InstanceClaim claim = claim_instance();
  const bool acquired = claim == InstanceClaim::Instance;
  say(std::string("acquired ") + (acquired ? "1" : "0"));
  if (!acquired) say(claim == InstanceClaim::BusNameHeld ? "claim bus-name-held" : "claim another-fenro");
  if (!acquired || serve_delay_ms < 0) wait_forever();

  auto [sender, receiver] = fenro::make_channel<std::uint8_t>();
  // While-held with the X11 keys: a short tap means nothing there, so the
  // Toggle calls must come through as toggles, not as taps of the key.
  set_current_key_source(KeySource::X11);
  install_hotkey_sender(std::move(sender), fenro::Activation::WhileHeld);
  std::thread([r = std::move(receiver)]() mutable {
    while (auto byte = r.recv()) say("action " + std::to_string(*byte));
  }).detach();

  std::this_thread::sleep_for(std::chrono::milliseconds(serve_delay_ms));
  say("serving");
  serve_instance_object([] { say("show-settings"); });
  say("served");
  wait_forever();
}

int run_forward(int argc, char** argv) {
  if (argc < 3) return 2;
  auto error = call_instance_method(argv[2]);
  say("result " + (error ? *error : std::string("ok")));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_NAME, "fenro", 0, 0, 0);
  fenro::log::set_sink(&log_sink);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--uid") == 0) {
      auto id = static_cast<uid_t>(std::atoi(argv[i + 1]));
      if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) {
        say("result cannot change user");
        ::_exit(1);
      }
    }
  }
  std::string mode = argc > 1 ? argv[1] : "";
  int status = 2;
  if (mode == "acquire") status = run_acquire(argc, argv);
  else if (mode == "late") status = run_late(argc, argv);
  else if (mode == "mute") status = run_mute();
  else if (mode == "forward") status = run_forward(argc, argv);
  else if (mode == "sleep") {
    say("ready");
    wait_forever();
  }
  ::_exit(status);
}
