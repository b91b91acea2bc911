// Every reader of the program's own files against what a user's folder may
// hold in a file's place: a named pipe, a link to /dev/zero, a folder, a file
// far over the reader's bound, a socket. Each reader runs in a child process
// that must answer within a second with the reader's unreadable outcome; a
// reader that waits on the pipe, or reads /dev/zero for ever, is killed and
// fails the case.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/linux/desktop.h"
#include "app/linux/desktop_session.h"
#include "app/models/models.h"
#include "app/store/log_file.h"
#include "app/store/own_file.h"
#include "app/store/settings.h"
#include "app/store/speed.h"
#include "app/tests/test_env.h"
#include "fenro-core/log.h"

namespace fenro {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

enum class Plant { Fifo, ZeroLink, Folder, Oversized, Socket };
constexpr Plant kAllPlants[] = {Plant::Fifo, Plant::ZeroLink, Plant::Folder, Plant::Oversized, Plant::Socket};

const char* plant_name(Plant p) {
  switch (p) {
    case Plant::Fifo: return "a named pipe";
    case Plant::ZeroLink: return "a link to /dev/zero";
    case Plant::Folder: return "a folder";
    case Plant::Oversized: return "a file over the bound";
    case Plant::Socket: return "a socket";
  }
  return "";
}

// Puts `p` at `path` (its folder is made). The oversized file is `head`
// followed by 2 MiB of blanks: as JSON it is still a valid record.
class Planted {
 public:
  Planted(const std::string& path, Plant p, const std::string& head = "") : path_(path), kind_(p) {
    fs::create_directories(fs::path(path).parent_path());
    switch (p) {
      case Plant::Fifo: EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
      case Plant::ZeroLink: fs::create_symlink("/dev/zero", path); break;
      case Plant::Folder: fs::create_directory(path); break;
      case Plant::Oversized: write_file(path, head + std::string(2u << 20, ' ')); break;
      case Plant::Socket: {
        socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        EXPECT_LT(path.size(), sizeof addr.sun_path);
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
        EXPECT_EQ(::listen(socket_, 1), 0);
        break;
      }
    }
  }
  ~Planted() {
    if (socket_ >= 0) ::close(socket_);
  }
  // The same kind of thing still stands at the path.
  bool untouched() const {
    struct stat st;
    if (::lstat(path_.c_str(), &st) != 0) return false;
    switch (kind_) {
      case Plant::Fifo: return S_ISFIFO(st.st_mode);
      case Plant::ZeroLink: return S_ISLNK(st.st_mode) && fs::read_symlink(path_) == "/dev/zero";
      case Plant::Folder: return S_ISDIR(st.st_mode);
      case Plant::Oversized: return S_ISREG(st.st_mode) && st.st_size > (2 << 20) - 1;
      case Plant::Socket: return S_ISSOCK(st.st_mode);
    }
    return false;
  }

 private:
  std::string path_;
  Plant kind_;
  int socket_ = -1;
};

// Runs `reader` in a child process; its text, or none when it did not answer
// within `limit` (the child is then killed).
std::optional<std::string> answer_within(std::chrono::milliseconds limit, const std::function<std::string()>& reader) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string text = reader();
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  bool ended = false;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ended) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fds[0], POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) ended = true;
    else text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (!ended) ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  if (!ended) return std::nullopt;
  return text;
}

constexpr std::chrono::seconds kOneSecond{1};

class OwnFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", dir.path());
    env.set("XDG_CONFIG_HOME", dir / "config");
    env.set("XDG_DATA_HOME", dir / "data");
    set_session_languages({});
  }
  std::string config(const std::string& rel) const { return dir / ("config/" + rel); }
  std::string data(const std::string& rel) const { return dir / ("data/" + rel); }

  TempDir dir;
  ScopedEnv env;
};

TEST_F(OwnFiles, TheReaderItselfRefusesAllButABoundedRegularFile) {
  struct Row {
    Plant plant;
    OwnFileError::Kind kind;
  };
  const Row rows[] = {{Plant::Fifo, OwnFileError::Kind::NotAFile},
                      {Plant::ZeroLink, OwnFileError::Kind::NotAFile},
                      {Plant::Folder, OwnFileError::Kind::NotAFile},
                      {Plant::Oversized, OwnFileError::Kind::TooLarge},
                      {Plant::Socket, OwnFileError::Kind::NotAFile}};
  for (const auto& row : rows) {
    SCOPED_TRACE(plant_name(row.plant));
    const std::string path = dir / "file";
    {
      Planted planted(path, row.plant);
      auto answer = answer_within(kOneSecond, [&] {
        auto r = read_own_file(path, kSmallFileLimit);
        return r ? "read" : "refused " + std::to_string(static_cast<int>(r.error().kind));
      });
      ASSERT_TRUE(answer) << "no answer within a second";
      EXPECT_EQ(*answer, "refused " + std::to_string(static_cast<int>(row.kind)));
      EXPECT_TRUE(planted.untouched());
    }
    fs::remove_all(path);
  }
  // What the bound and the kinds leave: a regular file up to the bound, and
  // through a link unless links are refused; /proc's files, whose size reads
  // as 0, are read whole.
  write_file(dir / "exact", std::string(100, 'x'));
  EXPECT_EQ(read_own_file(dir / "exact", 100).value(), std::string(100, 'x'));
  EXPECT_EQ(read_own_file(dir / "exact", 99).error().kind, OwnFileError::Kind::TooLarge);
  fs::create_symlink(dir / "exact", dir / "link");
  EXPECT_TRUE(read_own_file(dir / "link", 100));
  EXPECT_EQ(read_own_file(dir / "link", 100, Links::Refuse).error().kind, OwnFileError::Kind::NotAFile);
  EXPECT_EQ(read_own_file(dir / "none", 100).error().kind, OwnFileError::Kind::Missing);
  auto status = read_own_file("/proc/self/status", kSmallFileLimit);
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Pid:"), std::string::npos);
  EXPECT_EQ(read_own_file("/proc/self/status", 10).error().kind, OwnFileError::Kind::TooLarge);
}

TEST_F(OwnFiles, SettingsAndSpeedRecordFallBackAndStayAsTheyAre) {
  const std::string defaults = settings_to_json(default_settings());
  for (Plant p : kAllPlants) {
    SCOPED_TRACE(plant_name(p));
    {
      // The oversized file would be a valid record choosing F9.
      Planted planted(settings_path(), p, "{\"hotkey\": \"f9\"}");
      auto answer = answer_within(kOneSecond, [] { return settings_to_json(load_settings()); });
      ASSERT_TRUE(answer) << "no answer within a second";
      EXPECT_EQ(*answer, defaults);
      EXPECT_TRUE(planted.untouched());
    }
    fs::remove_all(settings_path());
    {
      Planted planted(speed_path(), p, "{\"cpu\": 2.5}");
      auto answer = answer_within(kOneSecond, [] { return speed_to_json(read_speed_file()); });
      ASSERT_TRUE(answer) << "no answer within a second";
      EXPECT_EQ(*answer, "{\"gpu\":null,\"cpu\":null}");
      EXPECT_TRUE(planted.untouched());
    }
    fs::remove_all(speed_path());
  }
}

// The log is opened for appending, once per process: in the child. Its lines
// are then dropped; nothing is written through the planted thing.
TEST_F(OwnFiles, LogOpensWithoutWaitingAndWritesNothingThrough) {
  const Plant plants[] = {Plant::Fifo, Plant::ZeroLink, Plant::Folder, Plant::Socket};
  const std::string logs = data("Fenro/Logs");
  for (Plant p : plants) {
    SCOPED_TRACE(plant_name(p));
    {
      Planted planted(logs + "/fenro.log", p);
      // A reader on the pipe: the open would succeed, and the writer must
      // still refuse a pipe.
      int reader = p == Plant::Fifo ? ::open((logs + "/fenro.log").c_str(), O_RDONLY | O_NONBLOCK) : -1;
      auto answer = answer_within(kOneSecond, [&] {
        logfile::install();
        logfile::open(logs, /*rotate=*/false);
        log::info("fenro", "a line for nowhere");
        logfile::flush();
        return std::string("opened");
      });
      ASSERT_TRUE(answer) << "no answer within a second";
      EXPECT_EQ(*answer, "opened");
      EXPECT_TRUE(planted.untouched());
      if (reader >= 0) {
        char c;
        EXPECT_LE(::read(reader, &c, 1), 0) << "a line went into the pipe";
        ::close(reader);
      }
    }
    fs::remove_all(logs + "/fenro.log");
  }
}

TEST_F(OwnFiles, TextFilesOfTheSessionReadAsMissing) {
  for (Plant p : kAllPlants) {
    SCOPED_TRACE(plant_name(p));
    const std::string path = config("kxkbrc");
    {
      Planted planted(path, p, "[Layout]\nLayoutList=de\n");
      auto answer = answer_within(kOneSecond, [&] { return linux::read_text_file(path) ? "text" : "none"; });
      ASSERT_TRUE(answer) << "no answer within a second";
      EXPECT_EQ(*answer, "none");
      EXPECT_TRUE(planted.untouched());
    }
    fs::remove_all(path);
  }
}

// The autostart entry is compared with what it should hold, then written
// whole: whatever stood in its place (a folder excepted) becomes the entry.
TEST_F(OwnFiles, AutostartEntryTakesThePlaceOfWhatStoodThere) {
  const std::string entry = config("autostart/com.torvex.Fenro.desktop");
  const std::string text = linux::autostart_entry_text(linux::program_path()).value();
  for (Plant p : kAllPlants) {
    SCOPED_TRACE(plant_name(p));
    {
      Planted planted(entry, p);
      auto answer = answer_within(kOneSecond, [] {
        linux::sync_autostart_entry(true);
        return std::string("synced");
      });
      ASSERT_TRUE(answer) << "no answer within a second";
      if (p == Plant::Folder) {
        EXPECT_TRUE(planted.untouched());
      } else {
        struct stat st;
        ASSERT_EQ(::lstat(entry.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(read_file(entry), text);
      }
      EXPECT_FALSE(fs::exists(fs::symlink_status(entry + ".tmp")));
    }
    fs::remove_all(entry);
  }
}

// A model of four bytes with its digest: the marker and the file itself
// planted in turn.
TEST_F(OwnFiles, ModelFileAndMarkerCountAsNotVerified) {
  const fs::path models = data("models");
  fs::create_directories(models);
  models::ModelEntry entry{"tiny.bin", "", "", "", 4, false};
  entry.sha256 = "88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589";  // "abcd"
  const fs::path model = models / entry.file;
  const fs::path marker = models / (entry.file + ".verified");
  write_file(model, "abcd");
  ASSERT_TRUE(models::verify_model(model, entry).value());
  write_file(marker, entry.sha256);
  ASSERT_TRUE(models::model_path(models, entry));
  fs::remove(marker);

  for (Plant p : kAllPlants) {
    SCOPED_TRACE(plant_name(p));
    {
      Planted planted(marker.string(), p, entry.sha256);
      auto answer = answer_within(kOneSecond, [&] { return models::model_path(models, entry) ? "verified" : "not"; });
      ASSERT_TRUE(answer) << "marker: no answer within a second";
      EXPECT_EQ(*answer, "not");
      EXPECT_TRUE(planted.untouched());
    }
    fs::remove_all(marker);
    fs::remove(model);
    {
      Planted planted(model.string(), p, "abcd");
      auto answer = answer_within(kOneSecond, [&] {
        auto v = models::verify_model(model, entry);
        return !v ? "error: " + v.error().text() : v.value() ? std::string("the model") : std::string("not the model");
      });
      ASSERT_TRUE(answer) << "model: no answer within a second";
      EXPECT_EQ(*answer, "not the model");
    }
    fs::remove_all(model);
    write_file(model, "abcd");
  }
}

// The writers' temporary files (and speed.json, written whole through its
// own) bear names only this program uses. Whatever stands there (a link or a
// second name leading to a file of the user's, a named pipe, a folder) is
// removed, never written through, and the same write succeeds; the user's
// file stays byte for byte as it was.
TEST_F(OwnFiles, WritersRemoveWhatStandsAtTheirOwnPathsAndSucceed) {
  enum class Thing { UserLink, SecondName, Fifo, Folder };
  const std::pair<Thing, const char*> things[] = {{Thing::UserLink, "a link to a file of the user's"},
                                                  {Thing::SecondName, "a second name of a file of the user's"},
                                                  {Thing::Fifo, "a named pipe"},
                                                  {Thing::Folder, "a folder with a file in it"}};
  const std::string entry = config("autostart/com.torvex.Fenro.desktop");
  const std::string entry_text = linux::autostart_entry_text(linux::program_path()).value();
  Settings record = default_settings();
  record.languages = {"fr", "en"};
  const std::string settings_text = settings_to_pretty_json(record);
  const Speed speed{std::nullopt, 1.5};
  struct Writer {
    const char* name;
    std::string planted_at;  // where the thing stands
    std::string written;     // the file the write makes
    std::string text;        // what it must hold afterwards
    std::function<std::string()> write;  // "ok" or the error
  };
  const std::vector<Writer> writers = {
      {"settings", settings_path() + ".tmp", settings_path(), settings_text,
       [&] {
         auto err = write_settings(record);
         return err ? *err : std::string("ok");
       }},
      {"autostart entry", entry + ".tmp", entry, entry_text,
       [] {
         linux::sync_autostart_entry(true);
         return std::string("ok");
       }},
      {"speed record", speed_path(), speed_path(), "{\"gpu\":null,\"cpu\":1.5}",
       [&] {
         write_speed_file(speed);
         return std::string("ok");
       }},
      {"speed record's temporary file", speed_path() + ".tmp", speed_path(), "{\"gpu\":null,\"cpu\":1.5}",
       [&] {
         write_speed_file(speed);
         return std::string("ok");
       }},
  };
  const std::string users = dir / "letter.txt";
  const std::string users_text = "Dear all,\nnothing here may change.\n";
  for (const Writer& w : writers) {
    for (const auto& [thing, thing_name] : things) {
      // A folder at the final path itself is no temporary file of ours.
      if (thing == Thing::Folder && w.planted_at == w.written) continue;
      SCOPED_TRACE(std::string(w.name) + ", " + thing_name);
      fs::create_directories(fs::path(w.planted_at).parent_path());
      write_file(users, users_text);
      switch (thing) {
        case Thing::UserLink: fs::create_symlink(users, w.planted_at); break;
        case Thing::SecondName: fs::create_hard_link(users, w.planted_at); break;
        case Thing::Fifo: EXPECT_EQ(::mkfifo(w.planted_at.c_str(), 0600), 0); break;
        case Thing::Folder: fs::create_directories(w.planted_at + "/inside"); break;
      }
      auto answer = answer_within(kOneSecond, w.write);
      EXPECT_EQ(answer.value_or("no answer within a second"), "ok");
      struct stat st {};
      EXPECT_EQ(::lstat(w.written.c_str(), &st), 0) << "nothing written";
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_EQ(read_file(w.written), w.text);
      EXPECT_EQ(read_file(users), users_text);
      EXPECT_EQ(::lstat(users.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      if (w.planted_at != w.written) {
        std::error_code ec;
        EXPECT_FALSE(fs::exists(fs::symlink_status(w.planted_at, ec))) << "left at the temporary path";
      }
      fs::remove_all(w.planted_at);
      fs::remove_all(w.written);
    }
  }
}

}  // namespace
}  // namespace fenro
