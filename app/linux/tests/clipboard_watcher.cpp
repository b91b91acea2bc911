// A clipboard manager for the tests, of the kind that reads every new
// content of Wayland's clipboard by itself: it reads each new content once,
// through data control, as soon as the compositor names it, and each time
// that content is the text of its first argument it creates the file named
// by its second. Prints "ready" once it reaches the clipboard.
#include "app/linux/tests/data_control_watch.h"

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  fenro::testing::DataControlWatch watch;
  if (!watch.connect()) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  const std::string wanted = argv[1];
  watch.run([&](const std::string& text) {
    if (text == wanted) std::ofstream(argv[2]) << "read\n";
  });
  return 0;
}
