#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string_view>
#include <sstream>
#include <thread>

#include "app/linux/instance.h"
#include "app/linux/tests/insert_test_support.h"
#include "app/startup.h"
#include "app/tests/broken_settings.h"
#include "app/tests/test_env.h"

namespace fenro {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::broken_settings;
using testing::what_is_at;

TEST(Startup, OptionsAreWholeArgumentMatches) {
  struct Case {
    std::vector<std::string> args;
    bool toggle, hidden;
  };
  const Case cases[] = {
      {{"fenro"}, false, false},
      {{"fenro", "--background"}, false, true},
      {{"fenro", "--toggle"}, true, true},
      {{"fenro", "--background", "--toggle", "--toggle"}, true, true},
      {{"fenro", "--toggle=1", "-toggle", "--backgroundx"}, false, false},
      {{"--toggle"}, true, true},  // the program's own path counts too
  };
  for (const auto& c : cases) {
    auto o = parse_options(c.args);
    EXPECT_EQ(o.toggle, c.toggle);
    EXPECT_EQ(o.start_hidden, c.hidden);
  }
}

// Runs the staged program with private folders; returns its exit status.
struct Run {
  int status;
};

class StartupProcess : public ::testing::Test {
 protected:
  // A start that hangs is killed after 30 s (status 137).
  // `wrap`, when given, is a command that runs the rest (its words follow it).
  int run(const std::vector<std::string>& extra = {}, const std::string& more_env = "", const std::string& wrap = "") {
    std::string cmd = wrap + "timeout -s KILL 30 env -i HOME=" + home.path() + " XDG_CONFIG_HOME=" + home.path() +
                      "/config XDG_DATA_HOME=" + home.path() + "/data LANG=fr_FR.UTF-8 FENRO_TEST_LOCK_DIR=" +
                      lock_dir() + " " + more_env + " " + FENRO_STAGE_DIR "/bin/fenro";
    for (const auto& a : extra) cmd += " " + a;
    cmd += " 2>" + home.path() + "/stderr";
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // What the last run() wrote on its standard error, line by line.
  std::vector<std::string> stderr_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(home.path() + "/stderr"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The instance lock's folder, of this test's own (the program's own place
  // is the user's, which every test running as this user would share).
  std::string lock_dir() const { return home.path() + "/lock"; }
  std::string settings() const { return home.path() + "/config/Fenro/settings.json"; }
  std::string log() const { return read_file(home.path() + "/data/Fenro/Logs/fenro.log"); }
  // The staged program's environment for a run on the test's own X server
  // and session bus, set up before (no settings window, nothing written to
  // autostart); the model load ends at once on closed ports, never online.
  void set_up_program(testing::ScopedEnv& env, const std::string& bus_address) {
    std::filesystem::create_directories(home.path() + "/run");
    std::filesystem::permissions(home.path() + "/run", std::filesystem::perms::owner_all);
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"HOME", home.path()},
             {"XDG_CONFIG_HOME", home.path() + "/config"},
             {"XDG_DATA_HOME", home.path() + "/data"},
             {"XDG_RUNTIME_DIR", home.path() + "/run"},
             {"FENRO_TEST_LOCK_DIR", lock_dir()},
             {"DBUS_SESSION_BUS_ADDRESS", bus_address},
             {"FENRO_MODEL_SERVER", "https://127.0.0.1:9"},
             {"FENRO_MODEL_HUB", "https://127.0.0.1:9"},
             {"NO_AT_BRIDGE", "1"}})
      env.set(name, value);
    for (const char* name : {"WAYLAND_DISPLAY", "GDK_BACKEND", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP"})
      env.set(name, std::nullopt);
    write_file(settings(), R"({"setup_done": true, "launch_at_login": false})");
  }
  TempDir home;
};

// Without a display the shell cannot start: the process must say so and end
// with a failure status, after start-up has done its file work.
TEST_F(StartupProcess, FirstRunWritesDefaultsAndLogsTwoLines) {
  ASSERT_EQ(run({"--background"}), 1);
  std::string s = read_file(settings());
  EXPECT_NE(s.find("\"languages\": [\n    \"fr\",\n    \"en\"\n  ],"), std::string::npos) << s;
  EXPECT_NE(s.find("\"setup_done\": false"), std::string::npos);
  std::string l = log();
  auto first = l.find(" INFO fenro: Fenro 1.0.3 starting\n");
  ASSERT_NE(first, std::string::npos) << l;
  auto second = l.find(" session, ", first);
  EXPECT_NE(second, std::string::npos) << l;
  EXPECT_NE(l.find("X11 session, Other\n"), std::string::npos) << l;
  EXPECT_NE(l.find(" ERROR fenro: Fenro could not start: "), std::string::npos) << l;
  EXPECT_TRUE(std::filesystem::exists(home.path() + "/config/autostart/com.torvex.Fenro.desktop"))
      << "launch_at_login is on by default";
}

TEST_F(StartupProcess, FirstRunWhoseDefaultsCannotBeWrittenSaysWhy) {
  // The configuration folder is a link to a folder that is gone: no
  // settings.json can be found (a first run), and none can be written.
  std::filesystem::create_directories(home.path() + "/config");
  std::filesystem::create_symlink(home.path() + "/gone", home.path() + "/config/Fenro");
  ASSERT_EQ(run({"--background"}), 1);
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/gone"));
  EXPECT_NE(log().find(" WARN fenro::settings: the default settings could not be written: "
                       "No such file or directory (os error 2)\n"),
            std::string::npos)
      << log();
}

TEST_F(StartupProcess, CorruptSettingsStayByteIdenticalAndAreReported) {
  const std::string corrupt = "{\"hotkey\": \"F9\", oops";
  write_file(settings(), corrupt);
  ASSERT_EQ(run(), 1);
  EXPECT_EQ(read_file(settings()), corrupt);
  EXPECT_NE(log().find(" WARN fenro::settings: settings unreadable, using defaults: "), std::string::npos) << log();
}

TEST_F(StartupProcess, UnreadableSettingsAreNotAFirstRun) {
  // The Fenro folder is a file: settings.json can't be examined, but it is not
  // missing either, so nothing may be written over the user's data.
  write_file(home.path() + "/config/Fenro", "user data");
  ASSERT_EQ(run(), 1);
  EXPECT_EQ(read_file(home.path() + "/config/Fenro"), "user data");
}

// The user's record broken in every way a file can be: each is left as it
// stands, the log says why it was passed over, and the defaults standing in
// for it (launch_at_login true) write no autostart entry.
TEST_F(StartupProcess, AnUnreadableSettingsFileIsLeftAsItStandsLoggedAndWritesNoAutostartEntry) {
  for (const auto& c : broken_settings()) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : std::filesystem::directory_iterator(home.path())) std::filesystem::remove_all(entry);
    c.plant(settings());
    const std::string planted = what_is_at(settings());
    ASSERT_EQ(run({"--background"}), 1);
    EXPECT_EQ(what_is_at(settings()), planted);
    EXPECT_FALSE(std::filesystem::exists(home.path() + "/config/autostart/com.torvex.Fenro.desktop"))
        << "the defaults standing in wrote the autostart entry the user had turned off";
    const std::string l = log();
    auto warn = l.find(" WARN fenro::settings: settings unreadable, using defaults: ");
    ASSERT_NE(warn, std::string::npos) << l;
    const std::string line = l.substr(warn, l.find('\n', warn) - warn);
    EXPECT_NE(line.find(c.why), std::string::npos) << line;
    EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](unsigned char ch) { return ch >= 0x20 && ch < 0x7f; }))
        << "one line of plain text: " << line;
  }
}

// Named pipes where start-up reads its files: each is passed over at once
// (the defaults stand in), so start-up runs through to the window shell,
// whose failure without a display is the last line it writes here.
TEST_F(StartupProcess, PipesInPlaceOfItsFilesNeverHoldStartUp) {
  std::filesystem::create_directories(home.path() + "/config/Fenro");
  std::filesystem::create_directories(home.path() + "/config/autostart");
  const std::string pipes[] = {settings(), home.path() + "/config/Fenro/speed.json",
                               home.path() + "/config/autostart/com.torvex.Fenro.desktop"};
  for (const auto& p : pipes) ASSERT_EQ(mkfifo(p.c_str(), 0600), 0) << p;
  ASSERT_EQ(run({"--background"}), 1);
  EXPECT_NE(log().find(" ERROR fenro: Fenro could not start: "), std::string::npos) << log();
  struct stat st;
  ASSERT_EQ(lstat(settings().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "settings.json is left as it is";

  // A pipe as the log: the lines are dropped, start-up goes on.
  std::filesystem::create_directories(home.path() + "/data/Fenro/Logs");
  const std::string log_pipe = home.path() + "/data/Fenro/Logs/fenro.log";
  std::filesystem::remove(log_pipe);
  ASSERT_EQ(mkfifo(log_pipe.c_str(), 0600), 0);
  int reader = open(log_pipe.c_str(), O_RDONLY | O_NONBLOCK);  // the open would not even fail
  ASSERT_GE(reader, 0);
  ASSERT_EQ(run({"--background"}), 1);
  char c;
  EXPECT_LE(read(reader, &c, 1), 0) << "a line went into the pipe";
  close(reader);
}

// A gsettings that never ends (one hanging on the user's dconf database):
// start-up asks it for the keyboard layouts, gives up at the deadline as for
// a failing tool, runs through to its last line here (the window shell's
// failure without a display), and leaves no process of the tool behind.
TEST_F(StartupProcess, AHungGsettingsNeverHoldsStartUp) {
  testing::HungGsettings hung;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(run({"--background"}, "PATH=" + hung.path_value()), 1) << log();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  EXPECT_NE(log().find(" ERROR fenro: Fenro could not start: "), std::string::npos) << log();
  EXPECT_NE(read_file(settings()).find("\"languages\": [\n    \"fr\",\n    \"en\"\n  ],"), std::string::npos);
  ASSERT_FALSE(hung.pids().empty()) << "start-up asked gsettings";
  for (pid_t pid : hung.pids()) EXPECT_TRUE(testing::process_ends_within(pid, std::chrono::seconds(2))) << pid;
}

// The lock is free and becomes this start's, but another program owns the
// bus name: the log says so, and the start ends as a second one would.
TEST_F(StartupProcess, ABusNameOwnedByAnotherProgramIsNamedAsSuch) {
  testing::PrivateBus bus;  // the test process's session bus from here on
  ASSERT_TRUE(bus.start(home.path() + "/bus"));
  const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  auto owner = linux::request_bus_name();
  ASSERT_TRUE(owner.connection) << owner.error;
  ASSERT_EQ(run({"--background"}, "DBUS_SESSION_BUS_ADDRESS='" + address + "'"), 0);
  EXPECT_NE(log().find(" INFO fenro: another program holds the bus name com.torvex.Fenro; exiting\n"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("another Fenro is running"), std::string::npos) << log();
  linux::dbus::close_connection(owner.connection);
}

TEST_F(StartupProcess, ASecondStartLeavesTheRunningInstancesLogAndSettingsAlone) {
  // This test holds the instance lock, as a running Fenro would.
  std::string lock_path = lock_dir() + "/com.torvex.Fenro.lock";
  write_file(lock_path, "1");
  int fd = open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  const std::string big(4194305, 'a');
  write_file(home.path() + "/data/Fenro/Logs/fenro.log", big);

  ASSERT_EQ(run({"--background"}), 0);
  std::string l = log();
  ASSERT_EQ(l.substr(0, big.size()), big) << "a second start must not rotate the live log";
  std::string tail = l.substr(big.size());
  EXPECT_NE(tail.find(" INFO fenro: Fenro 1.0.3 starting\n"), std::string::npos) << tail;
  EXPECT_NE(tail.find(" INFO fenro: another Fenro is running; exiting\n"), std::string::npos) << tail;
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/data/Fenro/Logs/fenro.old.log"));
  EXPECT_FALSE(std::filesystem::exists(settings())) << "a second start reads no settings";
  close(fd);
}


// A second start whose request no running copy took (the first copy's bus
// cannot be reached from this start's environment, or nobody answers on it)
// says so in one line on standard error and fails: a desktop shortcut bound
// to `fenro --toggle` must not fail silently. A start that asks nothing
// ends as before.
TEST_F(StartupProcess, ARequestNoRunningCopyTookFailsWithOneLineOnStandardError) {
  // This test holds the instance lock, as a running Fenro would.
  const std::string lock_path = lock_dir() + "/com.torvex.Fenro.lock";
  write_file(lock_path, "1");
  int fd = open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  testing::PrivateBus bus;  // reachable, and nobody owns the name there
  ASSERT_TRUE(bus.start(home.path() + "/bus"));
  const std::string reachable = "DBUS_SESSION_BUS_ADDRESS='" + std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")) + "'";
  const std::string unreachable = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + home.path() + "/no-bus";
  struct Case {
    const char* args;
    const std::string* bus;
    const char* method;  // none: nothing is asked
  } cases[] = {
      {"--toggle", &unreachable, "Toggle"},
      {"--toggle --background", &reachable, "Toggle"},
      {"", &unreachable, "ShowSettings"},
      {"", &reachable, "ShowSettings"},
      {"--background", &unreachable, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("fenro ") + c.args + ", " + *c.bus);
    const int status = run({c.args}, *c.bus);
    const auto lines = stderr_lines();
    if (!c.method) {
      EXPECT_EQ(status, 0);
      EXPECT_TRUE(lines.empty()) << lines.front();
      continue;
    }
    EXPECT_NE(status, 0);
    ASSERT_EQ(lines.size(), 1u) << read_file(home.path() + "/stderr");
    const std::string start = std::string("Fenro: another Fenro is running, but it did not take the request ") + c.method + ": ";
    EXPECT_EQ(lines[0].rfind(start, 0), 0u) << lines[0];
    EXPECT_GT(lines[0].size(), start.size()) << "the reason is said";
  }
  close(fd);
}

// A log that cannot be opened is said once on standard error, with the
// folder it was looked for in and the real reason (the folder's, where it
// could not be made); the program still starts.
TEST_F(StartupProcess, ALogThatCannotBeOpenedIsSaidOnceOnStandardError) {
  write_file(home.path() + "/not-a-folder", "x");
  std::filesystem::create_directories(home.path() + "/read-only");
  // A read-only file system over the data folder, in a mount namespace of
  // the program's own.
  const std::string read_only = "unshare -m sh -c 'mount -t tmpfs -o ro fenro-test " + home.path() +
                                "/read-only && exec \"$@\"' sh ";
  struct Case {
    const char* data;
    std::string wrap;
    const char* reason;
  } cases[] = {
      {"not-a-folder", "", "Not a directory"},
      {"read-only", read_only, "Read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    ASSERT_EQ(run({"--background"}, "XDG_DATA_HOME=" + home.path() + "/" + c.data, c.wrap), 1)
        << read_file(home.path() + "/stderr");
    const std::string folder = home.path() + "/" + c.data + "/Fenro/Logs";
    int said = 0;
    for (const auto& l : stderr_lines()) {
      if (l.find("log") == std::string::npos) continue;
      ++said;
      EXPECT_EQ(l.rfind("Fenro: the log file cannot be opened in " + folder + ": " + c.reason, 0), 0u) << l;
      EXPECT_NE(l.find("; the log is off"), std::string::npos) << l;
    }
    EXPECT_EQ(said, 1) << read_file(home.path() + "/stderr");
    EXPECT_TRUE(std::filesystem::exists(settings())) << "the program went on with its start";
  }
}

// The running program ended by SIGTERM, SIGINT or SIGHUP: it quits through
// its usual path (exit status 0, not killed by the signal) and says why.
TEST_F(StartupProcess, SignalsEndTheRunningProgramThroughItsQuitPath) {
  testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.start()) << "Xvfb did not start";
  std::filesystem::create_directories(home.path() + "/config/Fenro");
  write_file(settings(), R"({"languages":["en"],"hotkey":"f9","activation":"while-held","insert_method":"paste",)"
                         R"("launch_at_login":false,"use_gpu":false,"microphone":null,"setup_done":true,)"
                         R"("help_improve":false})");
  const std::pair<int, std::string> signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& [number, name] : signals) {
    SCOPED_TRACE(name);
    testing::PrivateBus bus;
    ASSERT_TRUE(bus.start(home.path() + "/bus-" + name));
    std::filesystem::remove(home.path() + "/data/Fenro/Logs/fenro.log");
    testing::Child program;
    ASSERT_TRUE(program.start({"env", "-i", "HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.path() + "/config",
                               "XDG_DATA_HOME=" + home.path() + "/data", "FENRO_TEST_LOCK_DIR=" + lock_dir(),
                               "DISPLAY=" + xvfb.display(),
                               "DBUS_SESSION_BUS_ADDRESS=" + std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")),
                               "PATH=/usr/bin:/bin", "NO_AT_BRIDGE=1",
                               // No download: the model loader fails at once without a model file.
                               "FENRO_TEST_MODELS=1", FENRO_STAGE_DIR "/bin/fenro", "--background"},
                              false));
    // Running: the setup hook has started the key source.
    ASSERT_TRUE(testing::wait_until([&] { return log().find("dictation key: ") != std::string::npos; }, 60s))
        << log();
    ASSERT_EQ(kill(program.pid(), number), 0);
    ASSERT_TRUE(testing::wait_until(
        [&] {
          siginfo_t info{};
          return waitid(P_PID, id_t(program.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                 info.si_pid == program.pid();
        },
        30s))
        << "the program did not end\n" << log();
    EXPECT_EQ(program.wait_all(nullptr), 0) << "ended by the signal itself\n" << log();
    EXPECT_NE(log().find(" INFO fenro: " + name + " received; quitting\n"), std::string::npos) << log();
    bus.stop();
  }
}

// A session bus of the test's own at a fixed address (no service folders),
// which the test stops and starts again there, as a restart of the user's
// bus does.
class RestartableBus {
 public:
  explicit RestartableBus(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << dir_ << "/socket</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                   "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                   "<allow own=\"*\"/></policy></busconfig>\n";
  }
  // Listening once its address is printed.
  bool start() {
    std::filesystem::remove(dir_ + "/socket");
    if (!daemon_.start({"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork", "--print-address=3"}, false,
                       3))
      return false;
    auto line = daemon_.read_line(std::chrono::seconds(20));
    return line && line->find(dir_ + "/socket") != std::string::npos;
  }
  void stop() { daemon_.stop(); }
  std::string address() const { return "unix:path=" + dir_ + "/socket"; }

 private:
  std::string dir_;
  testing::Child daemon_;
};

// The process id behind a unique bus name, or 0.
pid_t pid_of(GDBusConnection* c, const char* unique) {
  auto reply = linux::dbus::call_method(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "GetConnectionUnixProcessID", g_variant_new("(s)", unique), 5000);
  if (reply.error || !reply.body || !g_variant_is_of_type(reply.body.get(), G_VARIANT_TYPE("(u)"))) return 0;
  guint32 pid = 0;
  g_variant_get(reply.body.get(), "(u)", &pid);
  return static_cast<pid_t>(pid);
}

// What the bus shows of a process: its connections, and whether it owns
// com.torvex.Fenro and serves its object there.
struct OnTheBus {
  int connections = 0;
  bool owns_name = false;
  bool serves = false;
};
OnTheBus on_the_bus(pid_t pid) {
  OnTheBus out;
  auto connected = linux::dbus::connect_session_bus();
  if (!connected.connection) return out;
  GDBusConnection* c = connected.connection.get();
  auto names = linux::dbus::call_method(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "ListNames", nullptr, 5000);
  if (names.body && g_variant_is_of_type(names.body.get(), G_VARIANT_TYPE("(as)"))) {
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(names.body.get(), "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &name)) {
      if (name[0] == ':' && pid_of(c, name) == pid) ++out.connections;
      if (std::string_view(name) == linux::kInstanceBusName) out.owns_name = pid_of(c, name) == pid;
    }
    g_variant_iter_free(iter);
  }
  if (out.owns_name) {
    auto doc = linux::dbus::call_method(c, linux::kInstanceBusName, linux::kInstanceObjectPath,
                                        "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, 5000);
    const gchar* text = nullptr;
    if (doc.body && g_variant_is_of_type(doc.body.get(), G_VARIANT_TYPE("(s)"))) g_variant_get(doc.body.get(), "(&s)", &text);
    out.serves = text && std::string_view(text).find("name=\"Toggle\"") != std::string_view::npos;
  }
  linux::dbus::close_connection(connected.connection);
  return out;
}

// The staged program runs with its tray on Xvfb and a private session bus;
// the bus ends and starts again at the same address. The program lives on
// (the libraries' shared connection to the bus ends nothing), its watcher
// takes the bus name again, and a second start with --toggle reaches it.
TEST_F(StartupProcess, ASessionBusThatEndsAndComesBackEndsNothing) {
  testing::ScopedEnv env;
  testing::Xvfb x;  // sets DISPLAY for the program
  ASSERT_TRUE(x.start());
  RestartableBus bus(home.path() + "/bus");
  ASSERT_TRUE(bus.start());
  set_up_program(env, bus.address());

  testing::Child program;
  ASSERT_TRUE(program.start({FENRO_STAGE_DIR "/bin/fenro", "--background"}, false));
  const pid_t pid = program.pid();
  // Running: its object is served (the last step of its start, after the
  // tray), beside the name's connection the one its libraries share.
  OnTheBus seen;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        seen = on_the_bus(pid);
        return seen.serves && seen.connections >= 2;
      },
      std::chrono::seconds(60)))
      << "connections " << seen.connections << ", name " << seen.owns_name << "\n" << log();

  bus.stop();
  // Guards what must not happen: GLib's default would end it at once.
  EXPECT_FALSE(testing::process_ends_within(pid, std::chrono::seconds(3))) << "the program ended with the bus\n"
                                                                          << log();
  ASSERT_TRUE(testing::process_running(pid));

  ASSERT_TRUE(bus.start());
  ASSERT_TRUE(testing::wait_until(
      [&] {
        seen = on_the_bus(pid);
        return seen.serves;
      },
      std::chrono::seconds(30)))
      << "the name was not taken again\n" << log();

  std::string output;
  EXPECT_EQ(testing::run({"timeout", "-s", "KILL", "30", FENRO_STAGE_DIR "/bin/fenro", "--toggle"}, &output), 0);
  const std::string l = log();
  EXPECT_EQ(l.find("did not answer"), std::string::npos) << l;
  EXPECT_NE(l.find("the session bus name was lost; Fenro took it again"), std::string::npos) << l;
  EXPECT_TRUE(testing::process_running(pid)) << l;
  program.stop();
}

// A start held up past the 6 s that a second start waits for an answer (its
// X server does not answer while the window shell is set up): a plain
// `fenro` run meanwhile is answered, and the settings window it asked for
// opens once the first copy is up.
TEST_F(StartupProcess, ASecondStartDuringALongStartShowsTheSettingsWindowOnceUp) {
  testing::ScopedEnv env;
  testing::Xvfb x;  // sets DISPLAY for the program
  ASSERT_TRUE(x.start());
  RestartableBus bus(home.path() + "/bus");
  ASSERT_TRUE(bus.start());
  set_up_program(env, bus.address());

  ASSERT_EQ(kill(x.pid(), SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{x.pid()};

  testing::Child program;
  ASSERT_TRUE(program.start({FENRO_STAGE_DIR "/bin/fenro", "--background"}, false));
  // It has claimed the instance: the next start is a second one.
  ASSERT_TRUE(testing::wait_until([&] { return on_the_bus(program.pid()).owns_name; }, std::chrono::seconds(30)))
      << log();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::run({"timeout", "-s", "KILL", "30", FENRO_STAGE_DIR "/bin/fenro"}), 0);
  // The first start goes on only once more than those 6 s have passed.
  std::this_thread::sleep_until(asked + std::chrono::seconds(7));
  ASSERT_EQ(kill(x.pid(), SIGCONT), 0);

  auto window_up = [] {
    std::string out;
    return testing::run({"xdotool", "search", "--onlyvisible", "--name", "^Fenro$"}, &out) == 0 && !out.empty();
  };
  EXPECT_TRUE(testing::wait_until(window_up, std::chrono::seconds(60))) << "no settings window\n" << log();
  EXPECT_EQ(log().find("did not answer"), std::string::npos) << log();
  EXPECT_TRUE(testing::process_running(program.pid())) << log();
  program.stop();
}

}  // namespace
}  // namespace fenro
