// Rig of the single-instance tests: a session bus that can be stopped and
// started again at the same address, the helper process that plays the
// running Fenro or a second start, and a folder per test for the lock file.
#pragma once

#include "app/linux/tests/insert_test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace fenro::testing {

// dbus-daemon listening on DIR/bus, with no service folders. Every user may
// connect, so that the service's own check of its callers is what is tested.
class FixedBus {
 public:
  explicit FixedBus(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~FixedBus() { stop(); }

  std::string address() const { return "unix:path=" + (dir_ / "bus").string(); }

  bool start() {
    std::filesystem::create_directories(dir_);
    std::filesystem::remove(dir_ / "bus");
    auto config = dir_ / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>"
                          << address()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow user=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    if (!daemon_.start({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=3"},
                       false, 3))
      return false;
    auto line = daemon_.read_line();
    return line && !line->empty();
  }

  void stop() {
    daemon_.stop();
    std::error_code ec;
    std::filesystem::remove(dir_ / "bus", ec);
  }

 private:
  std::filesystem::path dir_;
  Child daemon_;
};

// The helper program; every line it writes is kept.
class Helper {
 public:
  bool start(std::vector<std::string> args) {
    args.insert(args.begin(), FENRO_INSTANCE_HELPER);
    return child_.start(args, true);
  }

  // The first line not yet taken by an earlier expect() that begins with
  // `prefix`, waiting up to `limit` for it.
  std::optional<std::string> expect(const std::string& prefix,
                                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (std::size_t i = 0; i < lines_.size(); ++i)
        if (!taken_[i] && lines_[i].rfind(prefix, 0) == 0) {
          taken_[i] = true;
          return lines_[i];
        }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = child_.read_line(left);
      if (!line) return std::nullopt;
      keep(*line);
    }
  }

  // Every line read so far, after taking whatever comes within `settle`.
  std::vector<std::string> lines(std::chrono::milliseconds settle = std::chrono::milliseconds(50)) {
    while (auto line = child_.read_line(settle)) keep(*line);
    return lines_;
  }

  int count(const std::string& prefix, std::chrono::milliseconds settle = std::chrono::milliseconds(50)) {
    int n = 0;
    for (const auto& l : lines(settle)) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  pid_t pid() const { return child_.pid(); }
  void stop() { child_.stop(); }

 private:
  Child child_;
  void keep(const std::string& line) {
    lines_.push_back(line);
    taken_.push_back(false);
  }

  std::vector<std::string> lines_;
  std::vector<bool> taken_;
};

// A folder of the test's own, holding the lock file's folder (named to the
// program as a test rig names it), the runtime folder and the data folder;
// the environment points there.
class InstanceDirs {
 public:
  InstanceDirs() {
    root_ = make_temp_dir("fenro-instance");
    std::filesystem::create_directories(runtime_dir());
    std::filesystem::create_directories(tmp_dir());
    setenv("FENRO_TEST_LOCK_DIR", lock_dir().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime_dir().c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    // The per-user stand-in folder of the lock, never the machine's /tmp one.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    setenv("TMPDIR", tmp_dir().c_str(), 1);
  }
  ~InstanceDirs() {
    unsetenv("FENRO_TEST_LOCK_DIR");
    if (old_tmpdir_) setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else unsetenv("TMPDIR");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path runtime_dir() const { return root_ / "run"; }
  std::filesystem::path tmp_dir() const { return root_ / "tmp"; }
  std::filesystem::path lock_dir() const { return root_ / "lock"; }
  std::filesystem::path lock_file() const { return lock_dir() / "com.torvex.Fenro.lock"; }

 private:
  std::filesystem::path root_;
  std::optional<std::string> old_tmpdir_;
};

}  // namespace fenro::testing
