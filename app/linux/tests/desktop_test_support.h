// Rig of the desktop tests: a fake gsettings first on PATH, the fake portal
// on a private bus, and small helpers on top of the insertion tests' rig
// (child processes, the private bus, the log capture).
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/linux/dbus_runtime.h"
#include "app/linux/shortcuts.h"
#include "app/linux/tests/insert_test_support.h"
#include "app/tests/test_env.h"

namespace fenro::testing {

namespace fs = std::filesystem;

// A gsettings stand-in, first on PATH for the life of the object.
class FakeGsettings {
 public:
  FakeGsettings() : dir_(make_temp_dir("fenro-gsettings")) {
    fs::create_directories(dir_ / "bin");
    fs::copy_file(fs::path(FENRO_SOURCE_DIR) / "app/linux/tests/fake_gsettings", dir_ / "bin/gsettings");
    fs::permissions(dir_ / "bin/gsettings", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const char* path = getenv("PATH");
    env_.set("PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    env_.set("FAKE_GSETTINGS_DIR", dir_.string());
  }
  ~FakeGsettings() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static std::string list_key() { return "org.gnome.settings-daemon.plugins.media-keys custom-keybindings"; }
  static std::string binding_key() { return linux::keybinding_schema_path() + " binding"; }
  static std::string command_key() { return linux::keybinding_schema_path() + " command"; }
  static std::string name_key() { return linux::keybinding_schema_path() + " name"; }

  void put(const std::string& key, const std::string& value) {
    fs::create_directories(dir_ / "store");
    std::ofstream(store_file(key), std::ios::binary) << value;
  }
  std::optional<std::string> value(const std::string& key) const {
    if (!fs::exists(store_file(key))) return std::nullopt;
    return read_file(store_file(key));
  }
  void fail(const std::string& verb, const std::string& key) { std::ofstream(dir_ / (verb + "-" + key)) << ""; }
  std::vector<std::string> calls() const { return read_lines(dir_ / "calls"); }
  void clear_calls() {
    std::error_code ec;
    fs::remove(dir_ / "calls", ec);
  }
  bool any_set() const {
    for (const auto& c : calls())
      if (c.rfind("set ", 0) == 0) return true;
    return false;
  }

 private:
  fs::path store_file(const std::string& key) const {
    std::string name = key;
    for (char& c : name)
      if (c == '/') c = '_';
    return dir_ / "store" / name;
  }
  fs::path dir_;
  ScopedEnv env_;
};

// The fake GlobalShortcuts / Registry portal on the current session bus.
class FakePortal {
 public:
  bool start(const fs::path& log, std::vector<std::string> args) {
    log_ = log;
    args.insert(args.begin(), {FENRO_DESKTOP_FAKE_PORTAL, log.string()});
    if (!child_.start(args, true)) return false;
    auto line = child_.read_line();
    return line && *line == "ready";
  }
  void stop() { child_.stop(); }
  std::vector<std::string> calls() const { return read_lines(log_); }
  bool called(const std::string& prefix) const {
    for (const auto& l : calls())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

  // Makes the portal emit Activated or Deactivated.
  void emit(const std::string& member, const std::string& id, std::uint64_t ts) {
    control("Emit", g_variant_new("(sst)", member.c_str(), id.c_str(), guint64(ts)));
  }
  void emit_raw(const std::string& member) { control("EmitRaw", g_variant_new("(s)", member.c_str())); }
  // A whole tap of "dictate": Activated and Deactivated with one timestamp,
  // sent back to back.
  void emit_tap(std::uint64_t ts) { control("EmitTap", g_variant_new("(t)", guint64(ts))); }

 private:
  void control(const char* method, GVariant* params) {
    if (!conn_) conn_ = linux::dbus::connect_session_bus().connection;
    ASSERT_TRUE(conn_);
    auto r = linux::dbus::call_method(conn_.get(), "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                      "com.torvex.FenroTest.Control", method, params, 5000);
    ASSERT_FALSE(r.error) << r.error->text;
  }
  Child child_;
  fs::path log_;
  linux::dbus::Connection conn_;
};

// Program paths that outside text may choose (a package file's name is the
// user's), each under a folder of `root`: shell characters, field codes and
// backslashes, which a launcher must hand over as one argument; and paths no
// desktop entry or settings value can hold (`writable` false).
struct HostilePath {
  std::string path;
  bool writable;
};
inline std::vector<HostilePath> hostile_paths(const fs::path& root) {
  const std::pair<const char*, bool> names[] = {
      {"My App", true},
      {"it's \"quoted\"", true},
      {"My $(touch X) `touch Y` 100%c", true},
      {"back\\slash \\\\two\\", true},
      {"$HOME ${PATH} %f %%u %", true},
      {"a;b&c|d>e<f*g?h#i~j(k)l", true},
      {"zoë ünï", true},
      {"new\nline", false},
      {"tab\there", false},
      {"bad\xff\xfe bytes", false},
  };
  std::vector<HostilePath> out;
  for (const auto& [name, writable] : names) out.push_back({(root / name / "fenro").string(), writable});
  return out;
}

// A script at `path` that writes its $0 and arguments, one a line, to the
// file named by FENRO_ARGV_OUT.
inline void write_argv_recorder(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary)
      << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$FENRO_ARGV_OUT.tmp\"\nmv \"$FENRO_ARGV_OUT.tmp\" \"$FENRO_ARGV_OUT\"\n";
  fs::permissions(path, fs::perms::owner_all);
}

// Launches `info` the way GLib's launcher does and returns the argument list
// the program got ($0 first); empty when it did not start within 5 s.
inline std::vector<std::string> launched_argv(GAppInfo* info, const fs::path& out) {
  std::error_code ec;
  fs::remove(out, ec);
  GError* error = nullptr;
  if (!g_app_info_launch(info, nullptr, nullptr, &error)) {
    ADD_FAILURE() << (error ? error->message : "launch failed");
    if (error) g_error_free(error);
    return {};
  }
  if (!wait_until([&] { return fs::exists(out); })) return {};
  return read_lines(out);
}

}  // namespace fenro::testing
