// A clipboard manager for the tests, of the kind that reads every new
// content of Wayland's clipboard by itself: it reads each new content once,
// through data control, as soon as the compositor names it, and each time
// that content is the text of its first argument it creates the file named
// by its second. Prints "ready" once it reaches the clipboard.
//
//   fenro_clipboard_watcher <text> <file> [keep] [delay=<ms>]
//
// keep: it offers the last text it read again whenever the clipboard
// empties, and prints "kept" each time; delay: it reads each new content
// that long after the compositor named it (a busy manager).
#include "app/linux/tests/data_control_watch.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  fenro::testing::DataControlWatch watch;
  if (!watch.connect()) return 1;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "keep") watch.keep_last([] {
      std::printf("kept\n");
      std::fflush(stdout);
    });
    else if (a.rfind("delay=", 0) == 0) watch.read_after(std::chrono::milliseconds(std::atol(a.c_str() + 6)));
  }
  std::printf("ready\n");
  std::fflush(stdout);
  const std::string wanted = argv[1];
  watch.run([&](const std::string& text) {
    if (text == wanted) std::ofstream(argv[2]) << "read\n";
  });
  return 0;
}
