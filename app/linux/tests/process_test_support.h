// Ending the servers and helpers a test started (Xvfb, weston, clients).
#pragma once

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fenro::testing {

// Asked to end, and made to after ten seconds: a server stuck in its own
// shutdown on a busy machine must not hold a finished test until ctest's
// limit. The wait wakes the moment the child ends, through a descriptor
// that becomes readable then.
inline void stop_process(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // Called through syscall(): this C library declares pidfd_open without
  // C linkage.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    int ready;
    do ready = poll(&p, 1, 10000);
    while (ready < 0 && errno == EINTR);
    close(fd);
    if (ready == 0) kill(pid, SIGKILL);
  }
  waitpid(pid, nullptr, 0);
}

}  // namespace fenro::testing
