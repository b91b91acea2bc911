#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <regex>
#include <thread>
#include <vector>

#include "app/store/log_file.h"
#include "app/tests/test_env.h"
#include "fenro-core/log.h"

// Each case runs in a process of its own (CTest starts one per case), so the
// process-wide writer can be installed once per case.
namespace fenro {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(LogFile, LineFormatAndFilter) {
  EXPECT_EQ(logfile::format_line(1700000000.12349, log::Level::Info, "fenro", "Fenro 1.0.3 starting"),
            "1700000000.123 INFO fenro: Fenro 1.0.3 starting\n");
  EXPECT_EQ(logfile::format_line(0.0, log::Level::Warn, "fenro::settings", "a\nb"), "0.000 WARN fenro::settings: a\nb\n");

  struct Case {
    log::Level level;
    const char* target;
    bool written;
  };
  const Case cases[] = {
      {log::Level::Debug, "fenro::controller", true}, {log::Level::Debug, "whisper_cpp", false},
      {log::Level::Debug, "fenro_audio", true},       {log::Level::Debug, "fenr", false},
      {log::Level::Info, "whisper_cpp", true},        {log::Level::Error, "x", true},
      {log::Level::Warn, "", true},                   {log::Level::Trace, "fenro", false},
  };
  TempDir dir;
  logfile::install();
  logfile::open(dir.path(), true);
  for (const auto& c : cases) log::at(c.level, c.target, "{}", "m");
  std::string text = read_file(dir / "fenro.log");
  for (const auto& c : cases) {
    std::string needle = std::string(" ") + std::string(log::level_name(c.level)) + " " + c.target + ": m\n";
    EXPECT_EQ(text.find(needle) != std::string::npos, c.written) << c.target;
  }
  std::regex line(R"(\d+\.\d{3} (ERROR|WARN|INFO|DEBUG) [^ ]*: m)");
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

TEST(LogFile, ThreadsWriteWholeLines) {
  TempDir dir;
  logfile::install();
  logfile::open(dir.path(), true);
  const std::string payload(3000, 'x');  // large enough to need several writes if split
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &payload] {
      for (int i = 0; i < 200; ++i) log::info("fenro", "{} {} {}", t, i, payload);
    });
  for (auto& th : threads) th.join();
  std::istringstream lines(read_file(dir / "fenro.log"));
  int count = 0;
  std::vector<int> next(8, 0);
  // The head by a pattern, the payload by comparison: a pattern with 3000
  // repetitions costs seconds per line.
  const std::regex head(R"(\d+\.\d{3} INFO fenro: (\d) (\d+) )");
  for (std::string l; std::getline(lines, l); ++count) {
    ASSERT_TRUE(l.ends_with(payload)) << l.substr(0, 80);
    const std::string line_head = l.substr(0, l.size() - payload.size());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line_head, m, head)) << l.substr(0, 80);
    int t = std::stoi(m[1]), i = std::stoi(m[2]);
    EXPECT_EQ(i, next[t]++) << "each thread's lines keep their order";
  }
  EXPECT_EQ(count, 8 * 200);
}

TEST(LogFile, RotatesOnlyPastFourMebibytes) {
  for (std::uint64_t size : {4194304ull, 4194305ull}) {
    TempDir dir;
    write_file(dir / "fenro.log", std::string(size, 'a'));
    write_file(dir / "fenro.old.log", "older");
    logfile::install();
    logfile::open(dir.path(), true);
    log::info("fenro", "fresh");
    if (size == 4194304) {
      std::string text = read_file(dir / "fenro.log");
      EXPECT_EQ(text.substr(0, size), std::string(size, 'a'));
      EXPECT_NE(text.find("INFO fenro: fresh\n", size), std::string::npos);
      EXPECT_EQ(read_file(dir / "fenro.old.log"), "older");
    } else {
      EXPECT_EQ(std::filesystem::file_size(dir / "fenro.old.log"), size);
      EXPECT_NE(read_file(dir / "fenro.log").find("INFO fenro: fresh"), std::string::npos);
    }
  }
}

TEST(LogFile, HeldLinesLandAndASecondInstanceDoesNotRotate) {
  TempDir dir;
  write_file(dir / "fenro.log", std::string(4194305, 'a'));
  logfile::install();
  log::info("fenro", "before open");
  logfile::open(dir.path(), /*rotate=*/false);
  log::info("fenro", "after open");
  EXPECT_FALSE(std::filesystem::exists(dir / "fenro.old.log"));
  std::string tail = read_file(dir / "fenro.log").substr(4194305);
  EXPECT_NE(tail.find("INFO fenro: before open\n"), std::string::npos);
  EXPECT_LT(tail.find("before open"), tail.find("after open"));
}

TEST(LogFile, UnopenableLogIsSilentlyOff) {
  TempDir dir;
  write_file(dir / "Logs", "a file where the folder belongs");
  logfile::install();
  logfile::open(dir / "Logs", true);
  log::error("fenro", "dropped");
  EXPECT_EQ(read_file(dir / "Logs"), "a file where the folder belongs");
}

TEST(LogFile, WriteErrorsDropTheLineOnly) {
  TempDir dir;
  // A file size limit makes every write past it fail (EFBIG).
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit tiny = {16, old.rlim_max};
  logfile::install();
  logfile::open(dir.path(), true);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  log::error("fenro", "past the limit");
  log::error("fenro", "and again");  // no crash, no hang
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_LE(read_file(dir / "fenro.log").size(), 16u);
}

// A link planted in the log's place (a shared temporary folder) must not make
// the program append to the file it names.
TEST(LogFile, APlantedLinkIsNotFollowed) {
  TempDir dir;
  write_file(dir / "victim", "theirs\n");
  std::filesystem::create_symlink(dir / "victim", dir / "fenro.log");
  logfile::install();
  logfile::open(dir.path(), true);
  log::error("fenro", "private");
  EXPECT_EQ(read_file(dir / "victim"), "theirs\n");
}

}  // namespace
}  // namespace fenro
