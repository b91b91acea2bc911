// A real KWin session for the tests: Debian's kwin_wayland, headless
// (--virtual) with Xwayland, in a folder of the test's own. Its clients are
// all allowed KWin's restricted protocols (fake input among them), as a
// client named by a desktop entry's X-KDE-Wayland-Interfaces would be.
//
// Debian's binary carries a file capability (cap_sys_resource) that a
// container may refuse to execute; a copy (which has none) runs anywhere.
// Xwayland needs /tmp/.X11-unix, which a machine without any X server may
// lack. Once Xwayland is up, KWin starts the command it was given, which
// writes the DISPLAY and XAUTHORITY that KWin hands its clients.
#pragma once

#include "app/linux/tests/insert_test_support.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fenro::testing {

class KwinSession {
 public:
  // Starts KWin in `dir`; sets WAYLAND_DISPLAY, DISPLAY, XAUTHORITY and
  // XDG_RUNTIME_DIR for this process and the clients it starts.
  bool start(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    const fs::path runtime = dir / "runtime";
    fs::create_directories(runtime);
    chmod(runtime.c_str(), 0700);
    fs::create_directories(dir / "config");
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    setenv("KWIN_WAYLAND_NO_PERMISSION_CHECKS", "1", 1);
    if (!fs::exists("/tmp/.X11-unix")) {
      std::error_code ec;
      fs::create_directory("/tmp/.X11-unix", ec);
      chmod("/tmp/.X11-unix", 01777);
    }
    std::error_code ec;
    const fs::path kwin = dir / "kwin_wayland";
    if (!fs::copy_file("/usr/bin/kwin_wayland", kwin, ec)) return false;
    const fs::path facts = dir / "session";
    std::ofstream(dir / "facts.sh") << "printf '%s\\n%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" > '" << facts.string()
                                    << ".part' && mv '" << facts.string() << ".part' '" << facts.string() << "'\n";
    const std::string socket = "fenro-kwin-" + std::to_string(getpid());
    const std::string log = (dir / "kwin.log").string();
    // Its own messages go to a file: they tell of a failure, never a pass.
    if (!kwin_.start({"/bin/sh", "-c", "exec \"$0\" \"$@\" >>'" + log + "' 2>&1", kwin.string(), "--virtual",
                      "--xwayland", "--socket", socket, "--width", "1024", "--height", "768",
                      "/bin/sh " + (dir / "facts.sh").string()},
                     false))
      return false;
    setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
    if (!wait_until([&] { return fs::exists(facts); }, std::chrono::seconds(40))) return false;
    auto lines = read_lines(facts);
    if (lines.size() < 2 || lines[0].empty()) return false;
    setenv("DISPLAY", lines[0].c_str(), 1);
    if (lines[1].empty()) unsetenv("XAUTHORITY");
    else setenv("XAUTHORITY", lines[1].c_str(), 1);
    return true;
  }

  void stop() { kwin_.stop(); }

 private:
  Child kwin_;
};

}  // namespace fenro::testing
