// main() for the tests on a Wayland compositor: the program starts a
// headless weston of its own (a pure green desktop, no panel, its
// screenshooter allowed) and a private session bus without service folders,
// runs itself inside them with no X display, and cleans up.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/linux/desktop_session.h"
#include "app/linux/tests/process_test_support.h"

namespace {

constexpr const char* kInner = "FENRO_WAYLAND_TEST_INNER";
constexpr const char* kSocket = "fenro-test";

int run_outside(int argc, char** argv) {
  char tmpl[] = "/tmp/fenro-wayland-test-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  {
    std::ofstream ini(dir + "/weston.ini");
    ini << "[core]\nidle-time=0\n[shell]\nbackground-color=0xff00ff00\npanel-position=none\n";
    std::ofstream conf(dir + "/bus.conf");
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:tmpdir="
         << dir << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                   "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                   "<allow own=\"*\"/></policy></busconfig>\n";
  }
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  pid_t weston = fork();
  if (weston == 0) {
    const std::string log = dir + "/weston.log";
    const std::string config = "--config=" + dir + "/weston.ini";
    const std::string log_arg = "--log=" + log;
    execlp("weston", "weston", "--backend=headless-backend.so", "--use-pixman", "--width=1024",
           "--height=768", "--socket=fenro-test", "--debug", config.c_str(), log_arg.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // The socket appears once weston listens.
  const std::string socket = dir + "/" + kSocket;
  for (int i = 0; i < 300 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!std::filesystem::exists(socket)) {
    std::fprintf(stderr, "weston did not start\n");
    fenro::testing::stop_process(weston);
    return 1;
  }
  pid_t child = fork();
  if (child == 0) {
    setenv(kInner, "1", 1);
    setenv("WAYLAND_DISPLAY", kSocket, 1);
    unsetenv("DISPLAY");
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
      std::string sub = dir + "/" + var;
      std::filesystem::create_directories(sub);
      setenv(var, sub.c_str(), 1);
    }
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::string config_arg = "--config-file=" + dir + "/bus.conf";
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<char*> args = {const_cast<char*>("dbus-run-session"), config_arg.data(),
                               const_cast<char*>("--"), self.data()};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execvp("dbus-run-session", args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  fenro::testing::stop_process(weston);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  if (!listing && !std::getenv(kInner)) return run_outside(argc, argv);
  // As start-up sets up the program on a Wayland session without X.
  unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  unsetenv("GDK_BACKEND");
  fenro::linux::fix_environment();
  setenv("GDK_BACKEND", "wayland", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  // Each line of the outcome reaches ctest as it is written, so that a test
  // ended at its time limit still shows how far it got.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // The outcome is written: the process ends here rather than in the
  // toolkit's and the web engine's teardown at exit, which depends on the
  // compositor and the web process answering, so that neither can hold a
  // finished run.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(result);
}
