// The program's ending on a signal, around the real insertion code: its main
// loop ends through the program's own signal handling while another thread
// pastes or types into the focused window without pause, or after one paste,
// and the process then ends as the program does (end_process after the loop).
//
//   fenro_quit_signals_child paste|type [text]
//   fenro_quit_signals_child paste-once text
//   fenro_quit_signals_child type-once text
//   fenro_quit_signals_child paste-quit text
//
// Prints "ready" once the signals are watched and the insertions started;
// paste-once first pastes its text once, and prints "pasted" and how that
// came out ("pasted inserted", "pasted copied", "pasted failed"). type-once
// types its text once, as the finisher types one dictation, and prints the
// program's log lines as "log LEVEL target: message"; paste-quit pastes its
// text once on another thread, for a quit in the middle of it, and prints the
// insertion's log lines as "log <message>".
#include "app/linux/insertion/insert.h"
#include "app/startup.h"
#include "fenro-core/log.h"

#include <glib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace {

std::mutex g_out_mu;

void say(const std::string& line) {
  std::lock_guard lock(g_out_mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void log_sink(fenro::log::Level level, std::string_view target, std::string_view message) {
  say("log " + std::string(fenro::log::level_name(level)) + " " + std::string(target) + ": " + std::string(message));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  const bool typed = mode == "type";
  // Capitals and punctuation: Shift goes down with the letters.
  const std::string text = argc > 2 ? argv[2] : "Quit Me, Please: A Long Text With Capitals! ";
  GMainLoop* loop = g_main_loop_new(nullptr, false);
  fenro::end_on_signals([loop] { g_main_loop_quit(loop); });
  if (mode == "paste-quit") {
    fenro::log::set_sink([](fenro::log::Level, std::string_view, std::string_view message) {
      std::printf("log %.*s\n", int(message.size()), message.data());
      std::fflush(stdout);
    });
    std::thread([text] { (void)fenro::linux::insert_text(text, false, 0); }).detach();
  } else if (mode == "paste-once") {
    using Kind = fenro::linux::InsertOutcome::Kind;
    const Kind kind = fenro::linux::insert_text(text, false, 0).kind;
    std::printf("pasted %s\n", kind == Kind::Inserted    ? "inserted"
                                : kind == Kind::MayRepeat ? "may-repeat"
                                : kind == Kind::Copied    ? "copied"
                                                          : "failed");
  } else if (mode == "type-once") {
    fenro::log::set_sink(&log_sink);
    std::thread([text] { (void)fenro::linux::insert_text(text, true, 0); }).detach();
  } else {
    std::thread([typed, text] {
      // The lowest priority: where this thread shares a processor with the
      // main thread (a busy machine, or a test that pins the process to one),
      // the handling of a signal takes the processor from it at any point,
      // also the moment it lets go of a lock the main thread waits for.
      (void)setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), 19);
      for (;;) (void)fenro::linux::insert_text(text, typed, 0);
    }).detach();
  }
  say("ready");
  g_main_loop_run(loop);
  fenro::end_process(0);
}
