// A settings.json that start-up could not read, through start-up's own steps
// and the page's save commands: the defaults standing in leave the autostart
// entry alone, the first save keeps what stood there under its own name
// before writing, the log says where, and the settings window is told once.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/linux/desktop.h"
#include "app/startup.h"
#include "app/tests/broken_settings.h"
#include "app/tests/commands_test_support.h"
#include "app/window/commands.h"
#include "fenro-core/tests/log_capture.h"

namespace fenro::testing {
namespace {

class KeptSettings : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    std::filesystem::remove_all(dir.path() + "/config/Fenro");
  }

  // Start-up's steps before the window shell, then the context the page's
  // commands run in, with the real autostart entry.
  void start() {
    started = prepare_state();
    DesktopHooks h = recording_hooks();
    h.sync_autostart_entry = [](bool on) { linux::sync_autostart_entry(on); };
    state = started.state;
    ctx = std::make_shared<UiContext>(state, shell, h);
  }

  std::string answer_of(const std::string& name, const std::string& args) {
    std::string out;
    CommandReply reply{[&](std::string json) { out = json; }, [&](std::string error) { out = "error: " + error; }};
    EXPECT_TRUE(dispatch_command(ctx, {name, args}, reply));
    return out;
  }

  std::string save(const Settings& s) { return answer_of("save_settings", "{\"settings\":" + settings_to_json(s) + "}"); }

  // The notices of every "state" sent so far and of a fresh get_state.
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& e : shell->events_named("state")) {
      auto j = nlohmann::json::parse(e.json);
      if (!j.at("notice").is_null()) out.push_back(j.at("notice").get<std::string>());
    }
    return out;
  }

  std::string entry() const { return dir.path() + "/config/autostart/com.torvex.Fenro.desktop"; }
  std::string kept(const std::string& suffix = ".unreadable") { return settings_file() + suffix; }

  StartedState started;
};

TEST_F(KeptSettings, TheFirstSaveKeepsTheFileTheDefaultsStoodInForAndSaysSoOnce) {
  for (const auto& c : broken_settings()) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path() + "/config");
    shell = std::make_shared<FakeShell>();
    LogCapture log;
    c.plant(settings_file());
    const std::string planted = what_is_at(settings_file());

    start();
    EXPECT_FALSE(started.first_run);
    EXPECT_EQ(state->settings.get(), default_settings());
    EXPECT_FALSE(std::filesystem::exists(entry())) << "the defaults' launch_at_login acted for the user";
    EXPECT_EQ(what_is_at(settings_file()), planted) << "start-up leaves it as it stands";

    // The user's first change: the old file is kept whole, under the stated
    // name, before the new record takes its place.
    Settings changed = state->settings.get();
    changed.hotkey = Hotkey::F9;
    changed.launch_at_login = false;
    ASSERT_EQ(save(changed), "null");
    EXPECT_EQ(what_is_at(kept()), planted);
    auto saved = parse_settings_file(read_file(settings_file()));
    ASSERT_TRUE(saved.settings) << read_file(settings_file());
    EXPECT_EQ(saved.settings->hotkey, Hotkey::F9);
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_TRUE(LogCapture::has("WARN fenro::settings: the settings file that could not be read was kept as " + kept()));
    const std::string notice =
        "Your settings file could not be read; it was kept as " + kept() + "; the defaults are in use";
    EXPECT_EQ(notices(), std::vector<std::string>{notice});

    // From here the record is the user's: the autostart entry follows it, the
    // next save replaces settings.json as usual, and nothing says it again.
    changed.setup_done = true;
    changed.launch_at_login = true;
    ASSERT_EQ(save(changed), "null");
    EXPECT_TRUE(std::filesystem::exists(entry()));
    ASSERT_EQ(answer_of("finish_setup", "{}"), "null");
    EXPECT_EQ(nlohmann::json::parse(answer_of("get_state", "{}")).at("notice"), nullptr);
    EXPECT_EQ(notices().size(), 1u);
    EXPECT_EQ(what_is_at(kept()), planted);
    EXPECT_FALSE(std::filesystem::exists(kept(".unreadable.1")));
    auto finished = parse_settings_file(read_file(settings_file()));
    ASSERT_TRUE(finished.settings);
    EXPECT_TRUE(finished.settings->setup_done);
  }
}

// A second unreadable file, and a third: each is kept beside the ones the
// user has not dealt with yet, under the next free number, never over them.
TEST_F(KeptSettings, AnOlderKeptFileIsNeverReplaced) {
  const std::vector<std::string> contents = {"{broken one", "{broken two", "{broken three"};
  for (std::size_t i = 0; i < contents.size(); ++i) {
    write_file(settings_file(), contents[i]);
    shell = std::make_shared<FakeShell>();
    start();
    ASSERT_EQ(answer_of("finish_setup", "{}"), "null");
    const std::string name = kept(i == 0 ? ".unreadable" : ".unreadable." + std::to_string(i));
    EXPECT_EQ(notices(), std::vector<std::string>{"Your settings file could not be read; it was kept as " + name +
                                                  "; the defaults are in use"});
  }
  EXPECT_EQ(read_file(kept()), contents[0]);
  EXPECT_EQ(read_file(kept(".unreadable.1")), contents[1]);
  EXPECT_EQ(read_file(kept(".unreadable.2")), contents[2]);
}

// Every name it could be kept under is taken: nothing is moved and nothing
// written over it; the save says why, and once a name is free again the next
// save keeps it there.
TEST_F(KeptSettings, NoFreeNameLeavesTheFileAndRefusesTheSave) {
  write_file(settings_file(), "{broken");
  for (int n = 0; n < 1000; ++n) write_file(kept(n ? ".unreadable." + std::to_string(n) : ".unreadable"), "older");
  start();
  EXPECT_EQ(answer_of("finish_setup", "{}"),
            "error: Settings could not be saved: every name for keeping " + settings_file() + " is taken");
  EXPECT_EQ(read_file(settings_file()), "{broken");
  EXPECT_FALSE(std::filesystem::exists(settings_file() + ".tmp"));
  EXPECT_TRUE(notices().empty());
  EXPECT_FALSE(std::filesystem::exists(entry()));

  std::filesystem::remove(kept(".unreadable.500"));
  ASSERT_EQ(answer_of("finish_setup", "{}"), "null");
  EXPECT_EQ(read_file(kept(".unreadable.500")), "{broken");
  EXPECT_EQ(read_file(kept()), "older");
  EXPECT_EQ(notices().size(), 1u);
}

}  // namespace
}  // namespace fenro::testing
