// main() for the test programs that need a display: the program starts its
// own Xvfb (on a free display, found with -displayfd) and a private session
// bus without service folders, runs itself inside them, and cleans up.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/linux/tests/process_test_support.h"
#include "fenro-core/log.h"

namespace {

constexpr const char* kInner = "FENRO_SHELL_TEST_INNER";

std::string read_display(int fd) {
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 15000) <= 0) return {};
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) return {};
    if (c == '\n') return out;
    out += c;
  }
}

int run_outside(int argc, char** argv) {
  char tmpl[] = "/tmp/fenro-shell-test-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  const std::string bus_config = dir + "/bus.conf";
  {
    std::ofstream conf(bus_config);
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:tmpdir="
         << dir
         << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
            "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
            "<allow own=\"*\"/></policy></busconfig>\n";
  }
  int fds[2];
  if (pipe(fds) != 0) return 1;
  pid_t xvfb = fork();
  if (xvfb == 0) {
    close(fds[0]);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten",
           "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  const std::string display = read_display(fds[0]);
  close(fds[0]);
  if (display.empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    fenro::testing::stop_process(xvfb);
    return 1;
  }
  pid_t child = fork();
  if (child == 0) {
    setenv("DISPLAY", (":" + display).c_str(), 1);
    setenv(kInner, "1", 1);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    // The instance lock of the user is shared by every test running as this
    // user: this one gets a place of its own.
    setenv("FENRO_TEST_LOCK_DIR", (dir + "/lock").c_str(), 1);
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      std::string sub = dir + "/" + var;
      std::filesystem::create_directories(sub);
      setenv(var, sub.c_str(), 1);
    }
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::string config_arg = "--config-file=" + bus_config;
    std::vector<char*> args = {const_cast<char*>("dbus-run-session"), config_arg.data(),
                               const_cast<char*>("--"), const_cast<char*>("/proc/self/exe")};
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    args[3] = self.data();
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("dbus-run-session", args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  fenro::testing::stop_process(xvfb);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// FENRO_TEST_LOG=1 shows the shell's log lines while a test runs.
void stderr_sink(fenro::log::Level level, std::string_view target, std::string_view message) {
  std::fprintf(stderr, "%s %.*s: %.*s\n", std::string(fenro::log::level_name(level)).c_str(),
               static_cast<int>(target.size()), target.data(), static_cast<int>(message.size()),
               message.data());
}

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  if (!listing && !std::getenv(kInner)) return run_outside(argc, argv);
  // As start-up does for the program: no DMA-BUF renderer on a machine
  // without a GPU, and no accessibility bus in the private session.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  if (std::getenv("FENRO_TEST_LOG")) fenro::log::set_sink(stderr_sink);
  // Each line of the outcome reaches ctest as it is written, so that a test
  // ended at its time limit still shows how far it got.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
