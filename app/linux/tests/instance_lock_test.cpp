// The instance lock file, its holder test, and acquire_instance in a second
// process against a private session bus.
#include "app/linux/instance.h"

#include "app/linux/tests/instance_test_support.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace fenro::linux {
namespace {

using namespace std::chrono_literals;
using fenro::testing::FixedBus;
using fenro::testing::Helper;
using fenro::testing::InstanceDirs;
using fenro::testing::read_file;

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

TEST(LockPid, ReadsOnlyASignedDecimalNumber) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> pid;
  };
  const Case cases[] = {
      {"4242", 4242},
      {" +4242\n", 4242},
      {"\t17 ", 17},
      {"-7", -7},
      {"0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"  \n", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"12a", std::nullopt},
      {"abc", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_lock_pid(c.text), c.pid) << "text: \"" << c.text << "\"";
}

// Every start of one user meets the same lock, whatever its environment:
// its runtime folder, bus, home and data folders may be another user's (after
// su or sudo), missing, or not set at all (cron, ssh, a stripped launcher).
TEST(LockFile, PlaceIsFoundFromTheUserAloneWhateverTheEnvironment) {
  InstanceDirs dirs;
  const auto root = dirs.root();
  unsetenv("FENRO_TEST_LOCK_DIR");
  const uid_t uid = ::geteuid();
  std::string expected;
  struct stat st;
  const std::string run = "/run/user/" + std::to_string(uid);
  if (::lstat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && !(st.st_mode & 022)) {
    expected = run + "/com.torvex.Fenro.lock";
  } else {
    struct passwd* pw = ::getpwuid(uid);
    ASSERT_TRUE(pw && pw->pw_dir);
    expected = std::string(pw->pw_dir) + "/.local/share/Fenro/com.torvex.Fenro.lock";
  }
  std::filesystem::create_directories(root / "theirs");
  ASSERT_EQ(::chown((root / "theirs").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((root / "theirs").c_str(), 0700), 0);
  write_text(root / "file", "x");
  struct Case {
    const char* name;
    std::optional<std::string> runtime, bus, home, data;
  };
  const Case cases[] = {
      {"own folders", dirs.runtime_dir().string(), "unix:path=" + (root / "bus").string(), root.string(),
       (root / "data").string()},
      {"another user's", (root / "theirs").string(), "unix:path=" + (root / "theirs" / "bus").string(),
       (root / "theirs").string(), (root / "theirs" / "data").string()},
      {"missing", (root / "missing").string(), "unix:path=" + (root / "missing" / "bus").string(),
       (root / "missing").string(), (root / "missing" / "data").string()},
      {"a file", (root / "file").string(), "", (root / "file").string(), (root / "file").string()},
      {"none", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = [](const char* name, const std::optional<std::string>& v) {
      if (v) setenv(name, v->c_str(), 1);
      else unsetenv(name);
    };
    set("XDG_RUNTIME_DIR", c.runtime);
    set("DBUS_SESSION_BUS_ADDRESS", c.bus);
    set("HOME", c.home);
    set("XDG_DATA_HOME", c.data);
    EXPECT_EQ(lock_file_path(), expected);
  }

  // A test rig's folder of its own is the one place; a relative one is none.
  setenv("FENRO_TEST_LOCK_DIR", (root / "rig").c_str(), 1);
  EXPECT_EQ(lock_file_places(), std::vector<std::string>{(root / "rig" / "com.torvex.Fenro.lock").string()});
  setenv("FENRO_TEST_LOCK_DIR", "rig", 1);
  EXPECT_EQ(lock_file_path(), expected);
  setenv("FENRO_TEST_LOCK_DIR", dirs.lock_dir().c_str(), 1);
  // The folder is made, with its parents, when the file is opened.
  auto file = open_lock_file();
  ASSERT_TRUE(file.fd) << file.error;
  EXPECT_TRUE(std::filesystem::is_regular_file(dirs.lock_file()));
}

TEST(LockFile, OpensWithoutTruncatingAndIsNotInherited) {
  InstanceDirs dirs;
  auto created = open_lock_file();
  ASSERT_TRUE(created.fd) << created.error;
  struct stat st;
  ASSERT_EQ(::stat(dirs.lock_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  created.fd.reset();

  write_text(dirs.lock_file(), "31337");
  auto file = open_lock_file();
  ASSERT_TRUE(file.fd) << file.error;
  EXPECT_EQ(read_file(dirs.lock_file()), "31337");
  // xdg-open and gsettings run as children: none of them may keep the lock.
  EXPECT_TRUE(::fcntl(file.fd.get(), F_GETFD) & FD_CLOEXEC);
}

// What stands planted at the lock's path is neither written through nor
// waited on, and the error says what stood there.
TEST(LockFile, RefusesALinkOrAFifoPlantedAtItsPath) {
  InstanceDirs dirs;
  std::filesystem::create_directories(dirs.lock_dir());
  auto victim = dirs.root() / "victim";
  write_text(victim, "precious");
  std::filesystem::create_symlink(victim, dirs.lock_file());
  {
    auto linked = open_lock_file();
    EXPECT_FALSE(linked.fd);
    EXPECT_NE(linked.error.find("(os error 40)"), std::string::npos) << linked.error;
    EXPECT_EQ(lock_holder(), LockHolder{});
    EXPECT_EQ(read_file(victim), "precious");
  }

  std::filesystem::remove(dirs.lock_file());
  ASSERT_EQ(::mkfifo(dirs.lock_file().c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  auto fifo = open_lock_file();  // must not wait for a writer
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(fifo.fd);
  EXPECT_NE(fifo.error.find("not a regular file"), std::string::npos) << fifo.error;
}

TEST(LockHolderTest, NamesOnlyALiveFenroThatHoldsTheLock) {
  InstanceDirs dirs;
  Helper fenro;  // a live process named "fenro"
  ASSERT_TRUE(fenro.start({"sleep"}));
  ASSERT_TRUE(fenro.expect("ready"));
  const auto live = static_cast<std::int32_t>(fenro.pid());

  // A pid that no process has any more.
  Helper gone;
  ASSERT_TRUE(gone.start({"sleep"}));
  ASSERT_TRUE(gone.expect("ready"));
  const auto dead = static_cast<std::int32_t>(gone.pid());
  gone.stop();

  auto holder = open_lock_file();
  ASSERT_TRUE(holder.fd) << holder.error;
  ASSERT_EQ(::flock(holder.fd.get(), LOCK_EX | LOCK_NB), 0);

  struct Case {
    std::string text;
    LockHolder expected;
  };
  const Case cases[] = {
      {" +" + std::to_string(live) + "\n", {true, live}},
      {std::to_string(live), {true, live}},
      {"", {}},
      {"0", {}},
      {"-" + std::to_string(live), {}},
      {"fenro", {}},
      {"99999999999", {}},
      {std::to_string(::getpid()), {}},  // alive, but not named fenro
      {std::to_string(dead), {}},
  };
  for (const auto& c : cases) {
    write_text(dirs.lock_file(), c.text);
    EXPECT_EQ(lock_holder(), c.expected) << "file: \"" << c.text << "\"";
  }

  // Without the exclusive lock the file's content does not matter.
  write_text(dirs.lock_file(), std::to_string(live));
  holder.fd.reset();
  EXPECT_EQ(lock_holder(), LockHolder{});
}

// acquire_instance, run by the helper as a fresh process each time.
class Acquire : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.start());
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
  }

  InstanceDirs dirs_;
  FixedBus bus_{dirs_.root() / "bus"};
};

TEST_F(Acquire, SecondStartWhileTheLockIsHeldAnswersFalseWithoutTheBus) {
  Helper first;
  ASSERT_TRUE(first.start({"acquire"}));
  ASSERT_EQ(first.expect("acquired"), "acquired 1");
  EXPECT_EQ(read_file(dirs_.lock_file()), std::to_string(first.pid()));

  // Were the bus asked, this address would make it warn and answer true.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dirs_.root() / "no-bus").string()).c_str(), 1);
  Helper second;
  ASSERT_TRUE(second.start({"acquire"}));
  ASSERT_EQ(second.expect("acquired"), "acquired 0");
  EXPECT_EQ(second.expect("claim"), "claim another-fenro");
  EXPECT_EQ(second.count("log "), 0);
  EXPECT_EQ(read_file(dirs_.lock_file()), std::to_string(first.pid()));
}

TEST_F(Acquire, StaleLockFileIsTakenOverAndRewritten) {
  std::filesystem::create_directories(dirs_.lock_dir());
  write_text(dirs_.lock_file(), "2147483647\n");
  Helper instance;
  ASSERT_TRUE(instance.start({"acquire"}));
  ASSERT_EQ(instance.expect("acquired"), "acquired 1");
  EXPECT_EQ(instance.count("log "), 0);
  EXPECT_EQ(read_file(dirs_.lock_file()), std::to_string(instance.pid()));
}

// The lock is free and becomes the helper's, so the owner of the name is
// another program, not a Fenro: start-up says so.
TEST_F(Acquire, NameOwnedByAnotherConnectionAnswersFalse) {
  auto owner = request_bus_name();
  ASSERT_TRUE(owner.connection) << owner.error;
  auto again = request_bus_name();  // never queued, never taken over
  EXPECT_FALSE(again.connection);
  EXPECT_TRUE(again.name_taken);

  Helper second;
  ASSERT_TRUE(second.start({"acquire"}));
  ASSERT_EQ(second.expect("acquired"), "acquired 0");
  EXPECT_EQ(second.expect("claim"), "claim bus-name-held");
  EXPECT_EQ(second.count("log "), 0);
  dbus::close_connection(owner.connection);
}

TEST_F(Acquire, UnusableLockFolderLeavesTheDecisionToTheBus) {
  write_text(dirs_.root() / "not-a-folder", "a file where the folder belongs");
  setenv("FENRO_TEST_LOCK_DIR", (dirs_.root() / "not-a-folder" / "lock").c_str(), 1);
  Helper instance;
  ASSERT_TRUE(instance.start({"acquire"}));
  ASSERT_EQ(instance.expect("acquired"), "acquired 1");
  EXPECT_EQ(instance.lines().front(),
            "log WARN fenro::linux::instance: instance lock: Not a directory (os error 20); only the session bus "
            "name is checked");

  // The bus name alone now keeps a second start out; without a lock to go
  // by, its owner counts as a Fenro.
  Helper second;
  ASSERT_TRUE(second.start({"acquire"}));
  EXPECT_EQ(second.expect("acquired"), "acquired 0");
  EXPECT_EQ(second.expect("claim"), "claim another-fenro");
}

// Bus-name owners that are a Fenro of this user's, by their process's name,
// though not by the lock (one that could not make its lock): a start that
// finds the lock free still names it as a Fenro.
TEST_F(Acquire, ANameOwnerNamedFenroIsAnotherFenro) {
  Helper owner;  // a process named fenro that owns the name, without the lock
  ASSERT_TRUE(owner.start({"mute"}));
  ASSERT_TRUE(owner.expect("ready"));
  Helper second;
  ASSERT_TRUE(second.start({"acquire"}));
  ASSERT_EQ(second.expect("acquired"), "acquired 0");
  EXPECT_EQ(second.expect("claim"), "claim another-fenro");
}

// One copy per user whatever the environment of each start: the second
// start of a pair meets the first's lock, in every order, whether its
// runtime folder and bus are the user's own, another user's, missing, or
// not set at all (GLib then tries to launch a bus of its own).
TEST_F(Acquire, OneCopyRunsWhateverTheEnvironmentOfEachStart) {
  const auto root = dirs_.root();
  FixedBus their_bus(root / "their-bus");
  ASSERT_TRUE(their_bus.start());
  std::filesystem::create_directories(root / "theirs");
  ASSERT_EQ(::chown((root / "theirs").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((root / "theirs").c_str(), 0700), 0);
  struct Env {
    const char* name;
    std::optional<std::string> runtime, bus, home;
  };
  const Env own{"own", dirs_.runtime_dir().string(), bus_.address(), root.string()};
  const Env theirs{"another user's folder and bus", (root / "theirs").string(), their_bus.address(),
                   (root / "theirs").string()};
  const Env missing{"a missing folder", (root / "missing").string(),
                    "unix:path=" + (root / "missing" / "bus").string(), (root / "missing").string()};
  const Env none{"none", std::nullopt, std::nullopt, std::nullopt};
  auto enter = [](const Env& e) {
    auto set = [](const char* name, const std::optional<std::string>& v) {
      if (v) setenv(name, v->c_str(), 1);
      else unsetenv(name);
    };
    set("XDG_RUNTIME_DIR", e.runtime);
    set("DBUS_SESSION_BUS_ADDRESS", e.bus);
    set("HOME", e.home);
    set("XDG_DATA_HOME", e.home ? std::optional<std::string>(*e.home + "/.local/share") : std::nullopt);
    unsetenv("DISPLAY");  // no bus launched for an X display
  };
  const std::pair<const Env*, const Env*> pairs[] = {{&own, &theirs},     {&theirs, &own}, {&own, &missing},
                                                     {&missing, &own},    {&own, &none},   {&none, &own},
                                                     {&theirs, &missing}, {&none, &theirs}};
  for (const auto& [first_env, second_env] : pairs) {
    SCOPED_TRACE(std::string(first_env->name) + ", then " + second_env->name);
    enter(*first_env);
    Helper first;
    ASSERT_TRUE(first.start({"acquire"}));
    ASSERT_EQ(first.expect("acquired", 30s), "acquired 1");
    enter(*second_env);
    Helper second;
    ASSERT_TRUE(second.start({"acquire"}));
    EXPECT_EQ(second.expect("acquired", 30s), "acquired 0");
    EXPECT_EQ(second.expect("claim"), "claim another-fenro");
    EXPECT_EQ(read_file(dirs_.lock_file()), std::to_string(first.pid()));
    first.stop();
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
}

}  // namespace
}  // namespace fenro::linux
