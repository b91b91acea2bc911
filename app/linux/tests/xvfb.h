// A private X server for one test: Xvfb on a free display, found through
// -displayfd, stopped when the object goes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/linux/tests/process_test_support.h"

namespace fenro::testing {

class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1280x800x24",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char buf[32] = {};
    ssize_t n = 0, got;
    while ((got = read(fds[0], buf + n, sizeof buf - 1 - static_cast<std::size_t>(n))) > 0) {
      n += got;
      if (buf[n - 1] == '\n') break;
    }
    close(fds[0]);
    if (n > 0) display_ = ":" + std::string(buf, static_cast<std::size_t>(n - (buf[n - 1] == '\n' ? 1 : 0)));
  }
  ~Xvfb() { stop(); }
  void stop() {
    if (pid_ > 0) {
      stop_process(pid_);
      pid_ = -1;
    }
  }
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace fenro::testing
