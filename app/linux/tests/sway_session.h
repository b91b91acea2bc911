// A real sway session for the tests (wlroots): Debian's sway, headless, with
// Xwayland, in a folder of the test's own. sway refuses to run as root, so
// under root it runs as the system's unprivileged user "nobody", which every
// Debian system has: nothing is created or changed outside the test's folder,
// and the session's files are removed with it. That user's Xwayland lets the
// test's user in (xhost, from inside the session).
//
// Keys go in through the virtual-keyboard protocol (wtype); one virtual
// keyboard is held for the whole session, since a seat that loses its last
// keyboard makes its clients drop theirs, and the first key of the next one
// would reach no window. The tree of windows and the focus come from swaymsg;
// pictures of the screen from grim.
#pragma once

#include "app/linux/tests/insert_test_support.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fenro::testing {

class SwaySession {
 public:
  SwaySession() = default;
  SwaySession(const SwaySession&) = delete;
  SwaySession& operator=(const SwaySession&) = delete;
  ~SwaySession() { stop(); }

  // Starts sway in `dir` on a 1280 × 800 output and waits for Xwayland; sets
  // XDG_RUNTIME_DIR, WAYLAND_DISPLAY, DISPLAY and SWAYSOCK for this process
  // and the clients it starts. False with `why` set when it cannot.
  bool start(const std::filesystem::path& dir, std::string* why) {
    namespace fs = std::filesystem;
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (uid == 0) {
      const passwd* nobody = getpwnam("nobody");
      if (!nobody) return fail(why, "no user \"nobody\" to run sway as");
      uid = nobody->pw_uid;
      gid = nobody->pw_gid;
    }
    const passwd* me = getpwuid(getuid());
    if (!me) return fail(why, "the test's user has no name");
    // The folder is the test's (mode 0700 from mkdtemp): sway's user may
    // pass through it to the runtime folder, which is that user's alone.
    chmod(dir.c_str(), 0711);
    runtime_ = dir / "sway-runtime";
    fs::create_directories(runtime_);
    if (chown(runtime_.c_str(), uid, gid) != 0 || chmod(runtime_.c_str(), 0700) != 0)
      return fail(why, "the runtime folder cannot be given to sway's user");
    if (!fs::exists("/tmp/.X11-unix")) {
      std::error_code ec;
      fs::create_directory("/tmp/.X11-unix", ec);
      chmod("/tmp/.X11-unix", 01777);
    }
    const fs::path facts = runtime_ / "session";
    const fs::path config = runtime_ / "config";
    {
      std::ofstream out(config);
      out << "xwayland force\n"
             "output * resolution 1280x800 position 0,0\n"
             "exec sh -c 'xhost +si:localuser:"
          << me->pw_name << " >/dev/null && printf \"%s\\n%s\\n\" \"$DISPLAY\" \"$WAYLAND_DISPLAY\" > \""
          << facts.string() << ".part\" && mv \"" << facts.string() << ".part\" \"" << facts.string() << "\"'\n";
    }
    if (chown(config.c_str(), uid, gid) != 0) return fail(why, "the configuration cannot be given to sway's user");
    log_ = runtime_ / "sway.log";
    std::vector<std::string> argv;
    if (uid != getuid())
      argv = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups"};
    for (std::string a : {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "XAUTHORITY", "-u", "SWAYSOCK"})
      argv.push_back(a);
    argv.insert(argv.end(), {"HOME=" + runtime_.string(), "XDG_RUNTIME_DIR=" + runtime_.string(),
                             "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman",
                             "/bin/sh", "-c", "exec sway -c \"$0\" >>\"$1\" 2>&1", config.string(), log_.string()});
    if (!sway_.start(argv, false)) return fail(why, "sway could not be started");
    if (!wait_until([&] { return fs::exists(facts); }, std::chrono::seconds(40)))
      return fail(why, "Xwayland did not come up:\n" + read_file(log_));
    const auto lines = read_lines(facts);
    if (lines.size() < 2 || lines[0].empty() || lines[1].empty()) return fail(why, "sway gave no displays");
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    setenv("WAYLAND_DISPLAY", lines[1].c_str(), 1);
    setenv("DISPLAY", lines[0].c_str(), 1);
    unsetenv("XAUTHORITY");
    for (const auto& e : fs::directory_iterator(runtime_))
      if (e.path().filename().string().rfind("sway-ipc.", 0) == 0) setenv("SWAYSOCK", e.path().c_str(), 1);
    if (!getenv("SWAYSOCK")) return fail(why, "sway has no IPC socket");

    // The held keyboard: wtype reading from a pipe that this process keeps
    // open and never writes to.
    const fs::path pipe = runtime_ / "keyboard";
    if (mkfifo(pipe.c_str(), 0600) != 0) return fail(why, "no pipe for the held keyboard");
    hold_fd_ = open(pipe.c_str(), O_RDWR | O_CLOEXEC);
    if (hold_fd_ < 0) return fail(why, "the held keyboard's pipe cannot be opened");
    if (!keyboard_.start({"/bin/sh", "-c", "exec wtype - <\"$0\"", pipe.string()}, false))
      return fail(why, "wtype could not be started");
    // Once the seat has the keyboard, the focused window is told of it.
    if (!wait_until([&] { return seat_has_keyboard(); }, std::chrono::seconds(20)))
      return fail(why, "the held keyboard never reached the seat");
    return true;
  }

  void stop() {
    keyboard_.stop();
    if (hold_fd_ >= 0) close(hold_fd_);
    hold_fd_ = -1;
    sway_.stop();
    unsetenv("SWAYSOCK");
  }

  // Types `text` into the focused window.
  bool type(const std::string& text) { return run({"wtype", text}) == 0; }
  // Ctrl+V, as a user pastes.
  bool paste() { return run({"wtype", "-M", "ctrl", "v", "-m", "ctrl"}) == 0; }

  // swaymsg's answer to `command` ("-t get_tree"…), or none.
  std::optional<std::string> message(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"swaymsg"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    if (run(argv, &out) != 0) return std::nullopt;
    return out;
  }

  // The name of the window that has the keyboard focus ("" for none).
  std::string focused_name() {
    auto tree = message({"-t", "get_tree", "-r"});
    if (!tree) return "";
    const auto root = nlohmann::json::parse(*tree, nullptr, false);
    std::string name;
    const std::function<void(const nlohmann::json&)> visit = [&](const nlohmann::json& node) {
      if (!node.is_object()) return;
      if (node.value("focused", false) && node.contains("name") && node["name"].is_string())
        name = node["name"].get<std::string>();
      for (const char* list : {"nodes", "floating_nodes"})
        if (node.contains(list) && node[list].is_array())
          for (const auto& child : node[list]) visit(child);
    };
    visit(root);
    return name;
  }

  // The screen's pixel at (x, y) as 0xRRGGBB, through grim; none when no
  // picture could be taken.
  std::optional<unsigned> pixel(int x, int y) {
    std::string out;
    const std::string area = std::to_string(x) + "," + std::to_string(y) + " 1x1";
    if (run({"grim", "-g", area, "-t", "ppm", "-"}, &out) != 0) return std::nullopt;
    // "P6\n1 1\n255\n" and three bytes.
    if (out.size() < 3 || out.rfind("P6", 0) != 0) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(out.data() + out.size() - 3);
    return (unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2];
  }

  // The screen's pixels in the rectangle (x, y, width × height), row by
  // row, each 0xRRGGBB, through grim; none when no picture could be taken.
  std::optional<std::vector<unsigned>> picture(int x, int y, int width, int height) {
    std::string out;
    const std::string area =
        std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(width) + "x" + std::to_string(height);
    if (run({"grim", "-g", area, "-t", "ppm", "-"}, &out) != 0) return std::nullopt;
    const size_t count = size_t(width) * size_t(height);
    // "P6\n<width> <height>\n255\n" and three bytes a pixel.
    if (out.rfind("P6", 0) != 0 || out.size() < 3 * count) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(out.data() + out.size() - 3 * count);
    std::vector<unsigned> pixels(count);
    for (size_t i = 0; i < count; ++i, p += 3) pixels[i] = (unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2];
    return pixels;
  }

  std::string log() const { return read_file(log_); }

 private:
  static bool fail(std::string* why, const std::string& what) {
    if (why) *why = what;
    return false;
  }

  bool seat_has_keyboard() {
    auto seats = message({"-t", "get_seats", "-r"});
    if (!seats) return false;
    const auto list = nlohmann::json::parse(*seats, nullptr, false);
    if (!list.is_array()) return false;
    for (const auto& seat : list)
      if (seat.is_object() && seat.contains("devices") && seat["devices"].is_array())
        for (const auto& device : seat["devices"])
          if (device.is_object() && device.value("type", "") == "keyboard") return true;
    return false;
  }

  std::filesystem::path runtime_, log_;
  Child sway_, keyboard_;
  int hold_fd_ = -1;
};

}  // namespace fenro::testing
