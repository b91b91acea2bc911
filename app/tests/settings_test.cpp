#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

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

std::mutex g_lines_mu;
std::vector<std::string> g_lines;
void capture(log::Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(g_lines_mu);
  g_lines.push_back(std::string(log::level_name(level)) + " " + std::string(target) + ": " + std::string(message));
}

// Each case runs with a private configuration folder and a German session
// (as start-up hands it over), so the default languages are ["de", "en"].
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("XDG_CONFIG_HOME", dir.path());
    set_session_languages({"de"});
    log::set_sink(&capture);
    std::lock_guard lock(g_lines_mu);
    g_lines.clear();
  }
  void TearDown() override {
    log::set_sink(nullptr);
    set_session_languages({});
  }
  std::string path() const { return dir.path() + "/Fenro/settings.json"; }
  std::vector<std::string> lines() {
    std::lock_guard lock(g_lines_mu);
    return g_lines;
  }

  TempDir dir;
  ScopedEnv env;
};

Settings with(std::vector<std::string> languages, void (*change)(Settings&) = nullptr) {
  Settings s;
  s.languages = std::move(languages);
  if (change) change(s);
  return s;
}

TEST_F(SettingsFile, ReadsEveryAcceptedShapeAndRejectsTheRest) {
  const std::vector<std::string> dflt = {"de", "en"};
  struct Case {
    std::string text;
    std::optional<Settings> expected;  // none: defaults with one warning
  };
  const Case cases[] = {
      {"{}", with(dflt)},
      {"  {\"unknown\": [1, {\"x\": null}], \"setup_done\": true}\n\t ",
       with(dflt, [](Settings& s) { s.setup_done = true; })},
      {R"({"language": "de"})", with({"de"})},
      {R"({"language": "ru", "languages": []})", with({"ru", "en"})},
      {R"({"language": "RU"})", with({"ru"})},
      {R"({"language": "de", "languages": ["fr"]})", with({"fr"})},
      {R"({"language": ""})", with({})},
      {R"({"languages": [" DE ", "de", "xx"]})", with({"de"})},
      {"{\"languages\": [\"\u00a0EN\u2028\", \"\u212Ao\"]}", with({"en", "ko"})},
      {R"({"languages": []})", with({})},
      {R"({"hotkey": {"f9": null}})", with(dflt, [](Settings& s) { s.hotkey = Hotkey::F9; })},
      {R"({"activation": "while-held", "insert_method": "type", "microphone": "USB Mic"})",
       with(dflt, [](Settings& s) {
         s.activation = Activation::WhileHeld;
         s.insert_method = InsertMethod::Type;
         s.microphone = "USB Mic";
       })},
      {R"({"microphone": null})", with(dflt)},
      {R"([["de"]])", with({"de"})},
      {R"([[], "f12", "on-press", "paste", false, false, "Mic", true, true])",
       with({}, [](Settings& s) {
         s.hotkey = Hotkey::F12;
         s.activation = Activation::OnPress;
         s.launch_at_login = false;
         s.use_gpu = false;
         s.microphone = "Mic";
         s.setup_done = true;
         s.help_improve = true;
       })},
      // Every one of these makes the whole file unreadable.
      {R"({"hotkey": "F9"})", std::nullopt},
      {R"({"hotkey": {"f9": 1}})", std::nullopt},
      {R"({"hotkey": {"f9": null, "f8": null}})", std::nullopt},
      {R"({"hotkey": 3})", std::nullopt},
      {R"({"use_gpu": null})", std::nullopt},
      {R"({"use_gpu": "true"})", std::nullopt},
      {R"({"languages": null})", std::nullopt},
      {R"({"languages": "de"})", std::nullopt},
      {R"({"languages": ["de", 1]})", std::nullopt},
      {R"({"microphone": 5})", std::nullopt},
      {R"({"setup_done": true, "setup_done": false})", std::nullopt},
      {R"({"setup_done": true} x)", std::nullopt},
      {R"({"setup_done": true}{})", std::nullopt},
      {R"([[], "f12", "on-press", "paste", false, false, null, true, true, null, 1])", std::nullopt},
      {"\"settings\"", std::nullopt},
      {"", std::nullopt},
      {"{\"microphone\": \"\xff\"}", std::nullopt},
      {std::string(129, '[') + std::string(129, ']'), std::nullopt},
  };
  for (const auto& c : cases) {
    write_file(path(), c.text);
    {
      std::lock_guard lock(g_lines_mu);
      g_lines.clear();
    }
    Settings got = load_settings();
    if (c.expected) {
      EXPECT_EQ(got, *c.expected) << c.text;
      EXPECT_TRUE(lines().empty()) << c.text;
    } else {
      EXPECT_EQ(got, with(dflt)) << c.text;
      auto l = lines();
      ASSERT_EQ(l.size(), 1u) << c.text;
      EXPECT_EQ(l[0].rfind("WARN fenro::settings: settings unreadable, using defaults: ", 0), 0u) << l[0];
    }
    EXPECT_EQ(read_file(path()), c.text) << "reading must leave the file as it was";
  }
}

TEST_F(SettingsFile, NestingUpTo128LevelsIsAcceptedInSkippedKeys) {
  write_file(path(), "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}");
  EXPECT_EQ(load_settings().languages, (std::vector<std::string>{"de", "en"}));
  EXPECT_TRUE(lines().empty());
}

TEST_F(SettingsFile, MissingFileGivesDefaultsSilently) {
  EXPECT_EQ(load_settings(), with({"de", "en"}));
  EXPECT_TRUE(lines().empty());
}

TEST_F(SettingsFile, WritesPrettyJsonThatReadsBackTheSameRecord) {
  Settings s = with({"de", "en"}, [](Settings& x) {
    x.hotkey = Hotkey::ScrollLock;
    x.microphone = "Mikrofon \"Büro\" \\ 1";
    x.language = "fr";  // legacy: never written
  });
  ASSERT_EQ(write_settings(s), std::nullopt);
  EXPECT_EQ(read_file(path()),
            "{\n"
            "  \"languages\": [\n"
            "    \"de\",\n"
            "    \"en\"\n"
            "  ],\n"
            "  \"hotkey\": \"scroll-lock\",\n"
            "  \"activation\": \"tap-or-hold\",\n"
            "  \"insert_method\": \"paste\",\n"
            "  \"launch_at_login\": true,\n"
            "  \"use_gpu\": true,\n"
            "  \"microphone\": \"Mikrofon \\\"Büro\\\" \\\\ 1\",\n"
            "  \"setup_done\": false,\n"
            "  \"help_improve\": false\n"
            "}");
  s.language.reset();
  EXPECT_EQ(load_settings(), s);
  EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));

  s.languages.clear();
  ASSERT_EQ(write_settings(s), std::nullopt);
  EXPECT_NE(read_file(path()).find("\"languages\": [],"), std::string::npos);
  EXPECT_EQ(settings_to_json(s),
            R"({"languages":[],"hotkey":"scroll-lock","activation":"tap-or-hold","insert_method":"paste",)"
            R"("launch_at_login":true,"use_gpu":true,"microphone":"Mikrofon \"Büro\" \\ 1","setup_done":false,)"
            R"("help_improve":false})");
}

// Tests run as root: write failures come from a file-size limit standing in
// for a full disk (the write fails with EFBIG where a full disk gives ENOSPC)
// or from a file where a folder belongs, never from permissions.
TEST_F(SettingsFile, FailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  ASSERT_EQ(write_settings(with({"fr"})), std::nullopt);
  const std::string before = read_file(path());
  const std::string tmp = path() + ".tmp";
  std::optional<std::string> err;
  {
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &small);
    err = write_settings(with({"de"}));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
  }
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "File too large (os error 27)");
  EXPECT_EQ(read_file(path()), before);
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp, ec)));
}

TEST_F(SettingsFile, FolderThatIsAFileIsReportedAsAnError) {
  write_file(dir.path() + "/Fenro", "not a folder");
  auto err = write_settings(with({"de"}));
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("os error 20"), std::string::npos) << *err;
}

TEST(SettingsDefaults, LanguagesComeFromTheSessionStartUpHandsOver) {
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> cases = {
      {{}, {"en"}},
      {{"en"}, {"en"}},
      {{"en", "fr"}, {"fr", "en"}},
      {{"pt", "de"}, {"pt", "en"}},
  };
  for (const auto& [session, want] : cases) {
    set_session_languages(session);
    EXPECT_EQ(default_languages(), want);
    EXPECT_EQ(default_settings().languages, want);
  }
  set_session_languages({});
}

TEST(SettingsArgs, ReadsTheCommandPayloadWithoutNormalising) {
  auto ok = settings_from_args(nlohmann::json::parse(R"({"settings": {"languages": ["DE"], "hotkey": "f8"}})"));
  ASSERT_TRUE(ok.settings);
  EXPECT_EQ(ok.settings->languages, (std::vector<std::string>{"DE"}));
  EXPECT_EQ(ok.settings->hotkey, Hotkey::F8);

  auto missing = settings_from_args(nlohmann::json::parse(R"({"other": 1})"));
  EXPECT_EQ(missing.error,
            "invalid args `settings` for command `save_settings`: command save_settings missing required key settings");
  auto bad = settings_from_args(nlohmann::json::parse(R"({"settings": {"hotkey": "f13"}})"));
  EXPECT_EQ(bad.error.rfind("invalid args `settings` for command `save_settings`: ", 0), 0u);
}

TEST(SpeedRecord, ReadsObjectsAndPairsStrictly) {
  struct Case {
    const char* text;
    std::optional<Speed> expected;
  };
  const Case cases[] = {
      {R"({"gpu":1.5,"cpu":null})", Speed{1.5, std::nullopt}},
      {R"({"cpu":2,"other":"x"})", Speed{std::nullopt, 2.0}},
      {R"([0.25, 3])", Speed{0.25, 3.0}},
      {R"({})", Speed{}},
      {R"([1])", std::nullopt},
      {R"([1,2,3])", std::nullopt},
      {R"({"gpu":"1"})", std::nullopt},
      {R"({"gpu":1,"gpu":2})", std::nullopt},
      {R"({"gpu":true})", std::nullopt},
      {R"({"gpu":1} 2)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = load_speed(c.text);
    EXPECT_EQ(got.speed, c.expected) << c.text;
  }
}

TEST(SpeedRecord, AveragesHalfAndHalfAndWritesShortestNumbers) {
  Speed s;
  fold_speed(s.cpu, 1.0);
  EXPECT_EQ(speed_to_json(s), R"({"gpu":null,"cpu":1.0})");
  fold_speed(s.cpu, 2.0);
  fold_speed(s.cpu, 0.5);
  EXPECT_DOUBLE_EQ(*s.cpu, ((1.0 + 2.0) / 2 + 0.5) / 2);
  s.gpu = 0.1;
  EXPECT_EQ(speed_to_json(s), R"({"gpu":0.1,"cpu":1.0})");
  s.gpu = std::numeric_limits<double>::infinity();
  EXPECT_EQ(speed_to_json(s), R"({"gpu":null,"cpu":1.0})");
}

}  // namespace
}  // namespace fenro
