// A clipboard manager for the tests, of the kind that reads every new
// content of Wayland's clipboard by itself: it reads the clipboard through
// data control every 50 ms, and each time it reads the text of its first
// argument after another content it creates the file named by its second.
// Prints "ready" once it reaches the clipboard.
#include "app/linux/wayland_clipboard.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  bool ready = false, seen = false;  // seen: the last read was that text
  for (;;) {
    auto clip = fenro::linux::WaylandClipboard::get();
    if (clip && !ready) {
      ready = true;
      std::printf("ready\n");
      std::fflush(stdout);
    }
    if (clip) {
      const bool now = clip->text() == std::string(argv[1]);
      if (now && !seen) std::ofstream(argv[2]) << "read\n";
      seen = now;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
