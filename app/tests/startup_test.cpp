#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <functional>

#include "app/linux/instance.h"
#include "app/linux/tests/insert_test_support.h"
#include "app/startup.h"
#include "app/tests/broken_settings.h"
#include "app/tests/test_env.h"

namespace fenro {
namespace {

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
  int run(const std::vector<std::string>& extra = {}, const std::string& more_env = "") {
    std::string cmd = "timeout -s KILL 30 env -i HOME=" + home.path() + " XDG_CONFIG_HOME=" + home.path() +
                      "/config XDG_DATA_HOME=" + home.path() + "/data LANG=fr_FR.UTF-8 " + more_env + " " +
                      FENRO_STAGE_DIR "/bin/fenro";
    for (const auto& a : extra) cmd += " " + a;
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::string settings() const { return home.path() + "/config/Fenro/settings.json"; }
  std::string log() const { return read_file(home.path() + "/data/Fenro/Logs/fenro.log"); }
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
  std::string lock_path = home.path() + "/data/Fenro/com.torvex.Fenro.lock";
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

}  // namespace
}  // namespace fenro
