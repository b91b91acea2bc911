// The settings files that start-up cannot read, planted by the tests of
// start-up and of the first save after it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/tests/test_env.h"

namespace fenro::testing {

// The user's record ("launch_at_login": false, so no autostart entry, and
// "setup_done": true) broken in every way a file at settings.json can be,
// each with a part of the warning that must name why it was passed over.
struct Broken {
  const char* name;
  std::function<void(const std::string& path)> plant;
  const char* why;  // in the warning
};

inline std::vector<Broken> broken_settings() {
  const std::string record = "{\"languages\": [\"de\"], \"hotkey\": \"f9\", \"launch_at_login\": false, "
                             "\"setup_done\": true, \"microphone\": \"USB Mic\"}";
  auto text = [](std::string bytes) { return [bytes](const std::string& p) { write_file(p, bytes); }; };
  std::string binary;
  for (int i = 0; i < 512; ++i) binary += static_cast<char>((i * 37 + 11) & 0xff);
  return {
      {"truncated", text(record.substr(0, record.find("\"setup_done\""))), "end of input"},
      {"empty", text(""), "end of input"},
      {"binary", text("\x89PNG\r\n" + binary), "invalid literal"},
      {"oversized", text(record + std::string(2 << 20, ' ')), "larger than 1048576 bytes"},
      {"duplicate key", text("{\"launch_at_login\": false, \"setup_done\": true, \"launch_at_login\": false}"),
       "duplicate field `launch_at_login`"},
      {"top-level number", text("42"), "invalid type: a number, expected the settings record"},
      {"wrong-typed field", text("{\"launch_at_login\": false, \"setup_done\": true, \"use_gpu\": \"yes\"}"),
       "invalid type for `use_gpu`: a string, expected a boolean"},
      {"dangling link",
       [](const std::string& p) {
         std::filesystem::create_directories(std::filesystem::path(p).parent_path());
         std::filesystem::create_symlink(p + ".gone", p);
       },
       "a link to a file that is not there"},
      {"named pipe",
       [](const std::string& p) {
         std::filesystem::create_directories(std::filesystem::path(p).parent_path());
         ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
       },
       "a named pipe, not a file"},
      {"folder", [](const std::string& p) { write_file(p + "/notes.txt", "mine"); }, "a folder, not a file"},
  };
}

// What stands at `path`, as the test planted it: the bytes of a file, the
// kind of anything else (a link's target, a folder's entry).
inline std::string what_is_at(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "nothing";
  if (S_ISLNK(st.st_mode)) return "link to " + std::filesystem::read_symlink(path).string();
  if (S_ISFIFO(st.st_mode)) return "pipe";
  if (S_ISDIR(st.st_mode)) return "folder with " + read_file(path + "/notes.txt");
  return "file " + read_file(path);
}

}  // namespace fenro::testing
