// The twelve commands called the way the shell calls them: a name, the
// page's argument text and a reply that records the answer.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "app/linux/insertion/clipboard.h"
#include "app/window/commands.h"
#include "app/store/paths.h"
#include "app/window/shell_ui.h"
#include "app/window/tray.h"
#include "app/tests/commands_test_support.h"
#include "fenro-core/tests/log_capture.h"

namespace fenro::testing {
namespace {

struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  std::optional<std::string> resolved;
  std::optional<std::string> rejected;

  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return count > 0; });
  }
};

CommandReply reply_into(const std::shared_ptr<Answer>& a, std::function<void()> on_answer = {}) {
  auto done = [a, on_answer](bool ok, std::string text) {
    if (on_answer) on_answer();
    {
      std::lock_guard lock(a->mu);
      ++a->count;
      (ok ? a->resolved : a->rejected) = std::move(text);
    }
    a->cv.notify_all();
  };
  return {[done](std::string json) { done(true, std::move(json)); },
          [done](std::string error) { done(false, std::move(error)); }};
}

class Commands : public UiFixture {
 protected:
  // Runs a command that answers before returning.
  std::shared_ptr<Answer> call(const std::string& name, const std::string& args = "{}") {
    auto a = std::make_shared<Answer>();
    EXPECT_TRUE(dispatch_command(ctx, {name, args}, reply_into(a))) << name;
    EXPECT_EQ(a->count, 1) << name;
    return a;
  }
};

template <typename T>
const T* as(const ControllerMsg& m) {
  return std::get_if<T>(&m.value);
}

TEST_F(Commands, NamesAreMatchedExactlyAndOthersAreLeftUnanswered) {
  connect_controller();
  for (const std::string name : {"Quit", "quit ", " quit", "", "get_State", "quitx", "open"}) {
    auto a = std::make_shared<Answer>();
    EXPECT_FALSE(dispatch_command(ctx, {name, "{}"}, reply_into(a))) << name;
    EXPECT_EQ(a->count, 0) << name;
  }
  EXPECT_TRUE(controller_messages().empty());
  EXPECT_TRUE(shell->exits.empty());
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(Commands, TryDictationReadsStartOrRejectsWithTheArgumentText) {
  connect_controller();
  struct Case {
    std::string args;
    std::optional<bool> sent;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{\"start\":true}", true, ""},
      {"{\"start\":false}", false, ""},
      {"{}", std::nullopt,
       "invalid args `start` for command `try_dictation`: command try_dictation missing required key start"},
      {"[true]", std::nullopt,
       "invalid args `start` for command `try_dictation`: command try_dictation missing required key start"},
      {"null", std::nullopt,
       "invalid args `start` for command `try_dictation`: command try_dictation missing required key start"},
      {"{\"start\":\"yes\"}", std::nullopt,
       "invalid args `start` for command `try_dictation`: invalid type: a string, expected a boolean"},
      {"{\"start\":1}", std::nullopt,
       "invalid args `start` for command `try_dictation`: invalid type: a number, expected a boolean"},
      {"{\"start\":null}", std::nullopt,
       "invalid args `start` for command `try_dictation`: invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto a = call("try_dictation", c.args);
    auto msgs = controller_messages();
    if (c.sent) {
      EXPECT_EQ(a->resolved, "null") << c.args;
      ASSERT_EQ(msgs.size(), 1u) << c.args;
      ASSERT_TRUE(as<ControllerMsg::Try>(msgs[0]));
      EXPECT_EQ(as<ControllerMsg::Try>(msgs[0])->start, *c.sent);
    } else {
      EXPECT_EQ(a->rejected, c.error) << c.args;
      EXPECT_TRUE(msgs.empty()) << c.args;
    }
  }
}

TEST_F(Commands, TryDictationWithoutAControllerOrAfterItEndedStillAnswersNull) {
  EXPECT_EQ(call("try_dictation", "{\"start\":true}")->resolved, "null");
  connect_controller();
  controller_rx = Receiver<ControllerMsg>();  // the controller thread has ended
  EXPECT_EQ(call("try_dictation", "{\"start\":true}")->resolved, "null");
}

TEST_F(Commands, QuitSendsQuitBeforeAskingTheShellToExit) {
  connect_controller();
  bool quit_queued_at_exit = false;
  shell->on_exit = [&] {
    for (auto& m : controller_messages())
      if (as<ControllerMsg::Quit>(m)) quit_queued_at_exit = true;
  };
  EXPECT_EQ(call("quit")->resolved, "null");
  EXPECT_TRUE(quit_queued_at_exit);
  EXPECT_EQ(shell->exits, std::vector<int>{0});
}

TEST_F(Commands, QuitWithoutAControllerStillExits) {
  EXPECT_EQ(call("quit")->resolved, "null");
  EXPECT_EQ(shell->exits, std::vector<int>{0});
}

TEST_F(Commands, CopyLastCopiesTheSameTextEveryTimeAndReportsClipboardErrors) {
  EXPECT_EQ(call("copy_last")->rejected, "Nothing dictated yet");
  EXPECT_TRUE(hooks->get().empty());

  ShellUi ui(ctx, std::nullopt);
  ui.set_last_text("Hello \"world\"");
  EXPECT_EQ(call("copy_last")->resolved, "null");
  EXPECT_EQ(call("copy_last")->resolved, "null");
  EXPECT_EQ(hooks->get(), (std::vector<std::string>{"clipboard:Hello \"world\"", "clipboard:Hello \"world\""}));

  clipboard_error = "no X server";
  EXPECT_EQ(call("copy_last")->rejected, "the clipboard could not be written: no X server");
  EXPECT_EQ(state->last_text.get(), "Hello \"world\"");
  // The tray's copy item runs the same body and drops its result.
  clipboard_error.reset();
  on_tray_menu(ctx, "copy");
  EXPECT_EQ(hooks->get().back(), "clipboard:Hello \"world\"");
  EXPECT_EQ(hooks->get().size(), 4u) << "the window's clipboard is never asked while the X11 one works";
}

// Wayland without any X display: the X11 clipboard cannot be made, so the
// settings window's copy goes through the window's own clipboard; the tray
// (no focused window) and the other clipboard errors keep their error.
TEST_F(Commands, CopyLastWithoutAnXDisplayUsesTheWindowsClipboard) {
  ShellUi ui(ctx, std::nullopt);
  ui.set_last_text("näher");
  clipboard_error = std::string(linux::kClipboardNotSupported);
  EXPECT_EQ(call("copy_last")->resolved, "null");
  EXPECT_EQ(hooks->get(), (std::vector<std::string>{"clipboard:näher", "window-clipboard:näher"}));

  on_tray_menu(ctx, "copy");
  EXPECT_EQ(hooks->get().back(), "clipboard:näher");
  EXPECT_EQ(copy_last_dictation(*ctx), "the clipboard could not be written: " + std::string(linux::kClipboardNotSupported));

  window_clipboard_error = std::string(linux::kClipboardNotSupported);
  EXPECT_EQ(call("copy_last")->rejected,
            "the clipboard could not be written: " + std::string(linux::kClipboardNotSupported));

  clipboard_error = std::string(linux::kClipboardOccupied);  // an X display is there
  const auto before = hooks->get().size();
  EXPECT_EQ(call("copy_last")->rejected, "the clipboard could not be written: " + std::string(linux::kClipboardOccupied));
  EXPECT_EQ(hooks->get().size(), before + 1);
}

TEST_F(Commands, OpenLogsOpensTheLogFolderAndRepaintDoesNothing) {
  EXPECT_EQ(call("open_logs")->resolved, "null");
  EXPECT_EQ(hooks->get(), std::vector<std::string>{"open:" + dir.path() + "/data/Fenro/Logs"});
  EXPECT_EQ(call("repaint_window")->resolved, "null");
  EXPECT_EQ(hooks->get().size(), 1u);
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(Commands, StartSetupSizesAnOpenWindowOnlyAndLeavesTheSettings) {
  EXPECT_EQ(call("start_setup")->resolved, "null");
  EXPECT_TRUE(shell->sizes.empty());
  shell->settings_open = true;
  Settings before = state->settings.get();
  before.setup_done = true;
  state->settings.set(before);
  EXPECT_EQ(call("start_setup")->resolved, "null");
  EXPECT_EQ(shell->sizes, std::vector<bool>{true});
  EXPECT_EQ(state->settings.get(), before);
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
}

TEST_F(Commands, FinishSetupWithTheWindowOpenSizesItThenSavesAndApplies) {
  connect_controller();
  shell->settings_open = true;
  EXPECT_EQ(call("finish_setup")->resolved, "null");
  // The window is put into normal size before the settings go out.
  ASSERT_GE(shell->log.size(), 2u);
  EXPECT_EQ(shell->log[0], "size:normal");
  EXPECT_TRUE(state->settings.get().setup_done);
  auto saved = parse_settings_file(read_file(settings_file()));
  ASSERT_TRUE(saved.settings);
  EXPECT_TRUE(saved.settings->setup_done);
  EXPECT_EQ(saved.settings->languages, (std::vector<std::string>{"de", "en"}));
  // Only setup_done changed: no key, autostart or model step.
  EXPECT_EQ(hooks->get(), std::vector<std::string>{"activation:tap-or-hold"});
  auto msgs = controller_messages();
  ASSERT_EQ(msgs.size(), 1u);
  ASSERT_TRUE(as<ControllerMsg::SettingsChanged>(msgs[0]));
  EXPECT_TRUE(as<ControllerMsg::SettingsChanged>(msgs[0])->settings.setup_done);
  auto states = shell->events_named("state");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].label, "settings");
  EXPECT_NE(states[0].json.find("\"setup_done\":true"), std::string::npos);
}

TEST_F(Commands, FinishSetupWithTheWindowClosedStillSaves) {
  EXPECT_EQ(call("finish_setup")->resolved, "null");
  EXPECT_TRUE(shell->sizes.empty());
  EXPECT_TRUE(state->settings.get().setup_done);
  EXPECT_TRUE(std::filesystem::exists(settings_file()));
}

TEST_F(Commands, FinishSetupThatCannotSaveKeepsSetupUndoneButTheWindowIsAlreadyNormal) {
  connect_controller();
  shell->settings_open = true;
  // A file where the settings folder belongs.
  std::filesystem::remove_all(dir.path() + "/config/Fenro");
  { std::ofstream(dir.path() + "/config/Fenro") << "x"; }
  auto a = call("finish_setup");
  ASSERT_TRUE(a->rejected);
  EXPECT_EQ(*a->rejected, "Settings could not be saved: Not a directory (os error 20)");
  EXPECT_EQ(shell->sizes, std::vector<bool>{false});
  EXPECT_FALSE(state->settings.get().setup_done);
  EXPECT_TRUE(controller_messages().empty());
  EXPECT_TRUE(hooks->get().empty());
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(Commands, SaveSettingsRejectsUnreadableArgumentsAndDoesNothing) {
  connect_controller();
  auto missing = call("save_settings", "{}");
  EXPECT_EQ(missing->rejected,
            "invalid args `settings` for command `save_settings`: command save_settings missing required key settings");
  auto bad = call("save_settings", "{\"settings\":{\"hotkey\":\"left-ctrl\"}}");
  ASSERT_TRUE(bad->rejected);
  EXPECT_EQ(bad->rejected->rfind("invalid args `settings` for command `save_settings`: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  EXPECT_TRUE(controller_messages().empty());
  EXPECT_TRUE(hooks->get().empty());
}

// Which steps of applying run for a change of each compared field.
TEST_F(Commands, SaveSettingsAppliesOnlyWhatChangedAndAlwaysTheRest) {
  connect_controller();
  shell->tray = shell->status_item = true;
  state->model_status->set(ModelStatus::Ready{});
  bool model_saw_new_setting = false;
  ctx->desktop.start_model_loading = [&] {
    hooks->add("load-model");
    model_saw_new_setting = !state->settings.get().use_gpu;
  };

  struct Case {
    std::string name;
    std::function<void(Settings&)> change;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"same record", [](Settings&) {}, {"activation:tap-or-hold"}},
      {"hotkey", [](Settings& s) { s.hotkey = Hotkey::F9; }, {"hotkey:f9", "activation:tap-or-hold"}},
      {"activation", [](Settings& s) { s.activation = Activation::WhileHeld; }, {"activation:while-held"}},
      {"autostart off", [](Settings& s) { s.launch_at_login = false; }, {"activation:while-held", "autostart:off"}},
      {"autostart on", [](Settings& s) { s.launch_at_login = true; }, {"activation:while-held", "autostart:on"}},
      {"gpu", [](Settings& s) { s.use_gpu = false; }, {"activation:while-held", "load-model"}},
      {"languages as sent", [](Settings& s) { s.languages = {" FR ", "xx"}; }, {"activation:while-held"}},
  };
  Settings current = state->settings.get();
  for (const auto& c : cases) {
    Settings next = current;
    c.change(next);
    hooks->calls.clear();
    shell->emitted.clear();
    const std::string args = "{\"settings\":" + settings_to_json(next) + "}";
    EXPECT_EQ(call("save_settings", args)->resolved, "null") << c.name;
    EXPECT_EQ(hooks->get(), c.calls) << c.name;
    EXPECT_EQ(state->settings.get(), next) << c.name;
    auto saved = parse_settings_file(read_file(settings_file()));
    ASSERT_TRUE(saved.settings) << c.name;
    auto msgs = controller_messages();
    ASSERT_EQ(msgs.size(), 1u) << c.name;
    ASSERT_TRUE(as<ControllerMsg::SettingsChanged>(msgs[0])) << c.name;
    EXPECT_EQ(as<ControllerMsg::SettingsChanged>(msgs[0])->settings, next) << c.name;
    EXPECT_EQ(shell->events_named("state").size(), 1u) << c.name;
    current = next;
  }
  EXPECT_TRUE(model_saw_new_setting);
  EXPECT_NE(read_file(settings_file()).find("\" FR \""), std::string::npos);
  // The tray names the new key, in the activation saved last (hold only).
  EXPECT_EQ(shell->status_text, "Ready \u2014 hold F9 while you speak");
  EXPECT_EQ(shell->tooltip, "Fenro\nReady \u2014 hold F9 while you speak");
}

TEST_F(Commands, SaveSettingsThatCannotBeWrittenAppliesNothingAndALaterSaveAppliesEverything) {
  connect_controller();
  const Settings before = state->settings.get();
  std::filesystem::remove_all(dir.path() + "/config/Fenro");
  { std::ofstream(dir.path() + "/config/Fenro") << "x"; }
  Settings next = before;
  next.hotkey = Hotkey::F12;
  next.use_gpu = false;
  const std::string args = "{\"settings\":" + settings_to_json(next) + "}";
  LogCapture logs;
  EXPECT_EQ(call("save_settings", args)->rejected, "Settings could not be saved: Not a directory (os error 20)");
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"WARN fenro::settings: settings could not be saved: "
                                                   "Not a directory (os error 20)"});
  EXPECT_EQ(state->settings.get(), before);
  EXPECT_TRUE(hooks->get().empty());
  EXPECT_TRUE(controller_messages().empty());
  EXPECT_TRUE(shell->events().empty());
  // get_state still shows the previous settings.
  auto snap = nlohmann::json::parse(*call("get_state")->resolved);
  EXPECT_EQ(snap["settings"]["hotkey"], "right-ctrl");

  std::filesystem::remove(dir.path() + "/config/Fenro");
  EXPECT_EQ(call("save_settings", args)->resolved, "null");
  EXPECT_EQ(hooks->get(), (std::vector<std::string>{"hotkey:f12", "activation:tap-or-hold", "load-model"}));
}

TEST_F(Commands, AllowTypingAnswersFromItsOwnThreadAfterTheStateEvent) {
  // Outside Wayland the real check answers true without a portal.
  auto a = std::make_shared<Answer>();
  bool state_before_answer = false;
  ASSERT_TRUE(dispatch_command(ctx, {"allow_typing", "{}"}, reply_into(a, [&] {
                                 state_before_answer = !shell->events_named("state").empty();
                               })));
  ASSERT_TRUE(a->wait());
  EXPECT_EQ(a->resolved, "true");
  EXPECT_TRUE(state_before_answer);
  auto states = shell->events_named("state");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_NE(states[0].json.find("\"typing\":\"not-needed\""), std::string::npos);
}

TEST_F(Commands, AllowTypingDoesNotHoldTheCallerAndAFailedCheckAnswersFalse) {
  std::promise<bool> portal;
  auto answered = portal.get_future().share();
  ctx->desktop.ensure_remote_desktop = [answered] { return answered.get(); };
  auto a = std::make_shared<Answer>();
  ASSERT_TRUE(dispatch_command(ctx, {"allow_typing", "{}"}, reply_into(a)));
  // The dispatcher returned while the portal still waits for the user.
  EXPECT_FALSE(a->wait(std::chrono::milliseconds(100)));
  portal.set_value(false);
  ASSERT_TRUE(a->wait());
  EXPECT_EQ(a->resolved, "false");

  ctx->desktop.ensure_remote_desktop = []() -> bool { throw std::runtime_error("portal went away"); };
  auto b = std::make_shared<Answer>();
  ASSERT_TRUE(dispatch_command(ctx, {"allow_typing", "{}"}, reply_into(b)));
  ASSERT_TRUE(b->wait());
  EXPECT_EQ(b->resolved, "false");
  EXPECT_EQ(shell->events_named("state").size(), 2u);
}

TEST_F(Commands, TestMicrophoneRejectsANameOfTheWrongType) {
  EXPECT_EQ(call("test_microphone", "{\"name\":5}")->rejected,
            "invalid args `name` for command `test_microphone`: invalid type: a number, expected a string");
}

TEST_F(Commands, ListMicrophonesListsDevicesAndTheAutomaticChoice) {
  // The list comes from a thread of its own, after the dispatcher returned.
  auto listed = [this] {
    auto a = std::make_shared<Answer>();
    EXPECT_TRUE(dispatch_command(ctx, {"list_microphones", "{}"}, reply_into(a)));
    EXPECT_TRUE(a->wait());
    return a;
  };
  {
    ScopedScriptedAudio audio({});
    EXPECT_EQ(listed()->resolved, "{\"devices\":[],\"automatic\":null,\"no_microphone\":false}");
  }
  {
    ScopedScriptedAudio audio({{"Line In", true}, {"Desk \"Mic\"", false}});
    EXPECT_EQ(listed()->resolved,
              "{\"devices\":[{\"name\":\"Line In\",\"kind\":\"line\",\"is_default\":true},"
              "{\"name\":\"Desk \\\"Mic\\\"\",\"kind\":\"microphone\",\"is_default\":false}],"
              "\"automatic\":{\"name\":\"Desk \\\"Mic\\\"\",\"kind\":\"microphone\",\"is_default\":false},"
              "\"no_microphone\":false}");
  }
  {
    ScopedScriptedAudio audio({{"Line In", true}});
    EXPECT_EQ(listed()->resolved,
              "{\"devices\":[{\"name\":\"Line In\",\"kind\":\"line\",\"is_default\":true}],"
              "\"automatic\":{\"name\":\"Line In\",\"kind\":\"line\",\"is_default\":true},"
              "\"no_microphone\":true}");
    // The sound server is asked once per call: the choice comes from the
    // same list.
    EXPECT_EQ(audio.world().listings.load(), 1);
  }
}

TEST_F(Commands, GetStateAnswersTheSnapshot) {
  auto a = call("get_state");
  ASSERT_TRUE(a->resolved);
  auto snap = nlohmann::json::parse(*a->resolved);
  EXPECT_EQ(snap.size(), 18u);
  EXPECT_EQ(snap["settings"]["languages"], nlohmann::json::array({"de", "en"}));
  EXPECT_TRUE(shell->events().empty());
}

}  // namespace
}  // namespace fenro::testing
