// Helpers for tests that need their own folders and environment.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fenro::testing {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fenro-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Sets environment variables for the life of the object, then restores them.
class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
  }
  void set(const std::string& k, const std::optional<std::string>& v) {
    if (!saved_.count(k)) {
      const char* old = getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (v) setenv(k.c_str(), v->c_str(), 1);
    else unsetenv(k.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream b;
  b << in.rdbuf();
  return b.str();
}

inline void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// True while the process runs: it exists and is no zombie (an orphan's zombie
// waits for whoever reaps orphans here, which is not the test's business).
inline bool process_running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// True when the process has ended within `limit`. A kill is delivered
// asynchronously: a process killed by another (a helper killed with its
// process group) may still show as running for a moment.
inline bool process_ends_within(pid_t pid, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; process_running(pid);) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A `gsettings` that never ends, first on PATH for the life of the object
// (PATH is also given by path_value() for a child's environment). Each run
// writes its own process id and that of a helper it started into `pids`,
// then waits for the helper, which sleeps for good: as a tool that hangs on
// something of the user's would. Whatever is still running at the end is
// killed.
class HungGsettings {
 public:
  HungGsettings() {
    std::filesystem::create_directories(dir_.path() + "/bin");
    const std::string tool = dir_.path() + "/bin/gsettings";
    write_file(tool, "#!/bin/sh\nsleep 100000 &\necho \"$$ $!\" >> '" + pids_file() + "'\nwait\n");
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    const char* path = getenv("PATH");
    path_ = dir_.path() + "/bin:" + (path ? path : "/usr/bin:/bin");
    env_.set("PATH", path_);
  }
  ~HungGsettings() {
    for (pid_t pid : pids())
      if (process_running(pid)) ::kill(pid, SIGKILL);
  }
  const std::string& path_value() const { return path_; }
  std::string pids_file() const { return dir_.path() + "/pids"; }
  // Every process the runs so far started (tool and helper).
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    std::istringstream in(read_file(pids_file()));
    long pid = 0;
    while (in >> pid) out.push_back(static_cast<pid_t>(pid));
    return out;
  }

 private:
  TempDir dir_;
  ScopedEnv env_;
  std::string path_;
};

}  // namespace fenro::testing
