// The instance lock file, its holder test, and acquire_instance in a second
// process against a private session bus.
#include "app/linux/instance.h"

#include "app/linux/tests/instance_test_support.h"

#include <fcntl.h>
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

TEST(LockFile, PathFollowsTheRuntimeFolderOnlyWhenItIsAFolderOfTheUsersOwn) {
  InstanceDirs dirs;
  auto root = dirs.root();
  std::filesystem::create_directories(root / "real");
  std::filesystem::create_symlink(root / "real", root / "link");
  write_text(root / "file", "x");
  const std::string fallback = (root / "data" / "Fenro" / "com.torvex.Fenro.lock").string();
  struct Case {
    std::optional<std::string> runtime;
    std::string expected;
  };
  std::vector<Case> cases = {
      {(root / "real").string(), (root / "real" / "com.torvex.Fenro.lock").string()},
      {(root / "link").string(), (root / "link" / "com.torvex.Fenro.lock").string()},
      {std::nullopt, fallback},
      {"", fallback},
      {(root / "file").string(), fallback},
      {(root / "missing").string(), fallback},
  };
  if (::geteuid() == 0) {
    // Another user's folder, even one open to all (after su or sudo): only
    // root can make one here.
    std::filesystem::create_directories(root / "theirs");
    ASSERT_EQ(::chown((root / "theirs").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((root / "theirs").c_str(), 01777), 0);
    cases.push_back({(root / "theirs").string(), fallback});
  }
  for (const auto& c : cases) {
    if (c.runtime) setenv("XDG_RUNTIME_DIR", c.runtime->c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(lock_file_path(), c.expected) << "XDG_RUNTIME_DIR=" << c.runtime.value_or("(unset)");
  }
  // The fallback folder is made, with its parents, when the file is opened.
  auto file = open_lock_file();
  ASSERT_TRUE(file.fd) << file.error;
  EXPECT_TRUE(std::filesystem::is_regular_file(fallback));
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
// waited on: the lock goes to the user's private stand-in folder, and when
// that cannot be had either the error says what stood there.
TEST(LockFile, RefusesALinkOrAFifoPlantedAtItsPath) {
  InstanceDirs dirs;
  auto victim = dirs.root() / "victim";
  write_text(victim, "precious");
  auto same_file = [](int fd, const std::filesystem::path& p) {
    struct stat a, b;
    return ::fstat(fd, &a) == 0 && ::stat(p.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  };
  std::filesystem::create_symlink(victim, dirs.lock_file());
  {
    auto linked = open_lock_file();
    ASSERT_TRUE(linked.fd) << linked.error;
    EXPECT_TRUE(same_file(linked.fd.get(), dirs.stand_in_lock_file(::geteuid())));
    EXPECT_EQ(lock_holder(), LockHolder{});
    EXPECT_EQ(read_file(victim), "precious");
  }

  std::filesystem::remove(dirs.lock_file());
  ASSERT_EQ(::mkfifo(dirs.lock_file().c_str(), 0600), 0);
  struct Case {
    const char* tmpdir;  // relative to the test's folder
    const char* error;   // empty: opened in the stand-in
  };
  write_text(dirs.root() / "not-a-folder", "x");
  for (const Case& c : {Case{"tmp", ""}, Case{"not-a-folder", "not a regular file"}}) {
    ::setenv("TMPDIR", (dirs.root() / c.tmpdir).c_str(), 1);
    auto start = std::chrono::steady_clock::now();
    auto fifo = open_lock_file();  // must not wait for a writer
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    if (*c.error) {
      EXPECT_FALSE(fifo.fd);
      EXPECT_NE(fifo.error.find(c.error), std::string::npos) << fifo.error;
    } else {
      ASSERT_TRUE(fifo.fd) << fifo.error;
      EXPECT_TRUE(same_file(fifo.fd.get(), dirs.stand_in_lock_file(::geteuid())));
    }
  }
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
  std::filesystem::create_directories(dirs_.runtime_dir());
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
  unsetenv("XDG_RUNTIME_DIR");
  std::filesystem::create_directories(dirs_.root() / "data");
  write_text(dirs_.root() / "data" / "Fenro", "a file where the folder belongs");
  // Nor can the stand-in folder be made.
  write_text(dirs_.root() / "no-tmp", "x");
  setenv("TMPDIR", (dirs_.root() / "no-tmp").c_str(), 1);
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

// A start of another user (after su or sudo) with the first user's runtime
// folder and session bus: each of its starts meets the lock in a folder of
// its own, so a second one forwards and ends, bus or no bus.
TEST_F(Acquire, AnotherUsersRuntimeFolderAndBusLeaveOneCopyPerUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start as another user";
  const uid_t user = 65534;
  const auto root = dirs_.root();
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root / "bus").c_str(), 0700), 0);  // the bus: this test's user's alone
  ASSERT_EQ(::chmod(dirs_.tmp_dir().c_str(), 01777), 0);
  std::filesystem::create_directories(root / "data");
  std::filesystem::create_directories(root / "their-data");
  ASSERT_EQ(::chown((root / "data").c_str(), user, user), 0);
  const auto in_data = root / "data" / "Fenro" / "com.torvex.Fenro.lock";
  struct Case {
    const char* name;
    mode_t runtime_mode;  // of the runtime folder, which stays root's
    const char* data;     // XDG_DATA_HOME below the test's folder
    std::filesystem::path lock;
  };
  const Case cases[] = {
      {"a runtime folder closed to the user", 0700, "data", in_data},
      {"a runtime folder open to all", 01777, "data", in_data},
      {"and a data folder not the user's either", 0700, "their-data", dirs_.stand_in_lock_file(user)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(dirs_.runtime_dir().c_str(), c.runtime_mode), 0);
    setenv("XDG_DATA_HOME", (root / c.data).c_str(), 1);
    Helper first;
    ASSERT_TRUE(first.start({"acquire", "--uid", std::to_string(user)}));
    ASSERT_EQ(first.expect("acquired", 30s), "acquired 1");
    // It runs without the bus, which it cannot reach.
    EXPECT_TRUE(first.expect("log WARN fenro::linux::instance: session bus: "));
    EXPECT_EQ(read_file(c.lock), std::to_string(first.pid()));
    EXPECT_FALSE(std::filesystem::exists(dirs_.lock_file()));

    for (const char* again : {"second", "third"}) {
      Helper later;
      ASSERT_TRUE(later.start({"acquire", "--uid", std::to_string(user)}));
      EXPECT_EQ(later.expect("acquired", 30s), "acquired 0") << again;
      EXPECT_EQ(later.expect("claim"), "claim another-fenro") << again;
    }
    first.stop();
  }
}

}  // namespace
}  // namespace fenro::linux
