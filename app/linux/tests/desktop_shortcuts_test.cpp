// The GNOME custom keybinding against a fake gsettings, the labels, the
// portal's answers and the merge of the two signal streams.
#include <gtest/gtest.h>

#include "app/linux/desktop.h"
#include "app/linux/desktop_session.h"
#include "app/linux/hotkey.h"
#include "app/linux/key_sources.h"
#include "app/linux/shortcuts.h"
#include "app/linux/tests/desktop_test_support.h"

namespace fenro::linux {
namespace {

using testing::FakeGsettings;
using testing::LogCapture;
using testing::ScopedEnv;
namespace fs = std::filesystem;

const std::string kOwn(kKeybindingPath);
const std::string kOther = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/";

TEST(GsettingsQuote, EscapesBackslashesAndSingleQuotesOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "''"},
      {"F9", "'F9'"},
      {"it's", "'it\\'s'"},
      {"a\\b", "'a\\\\b'"},
      {"\\'", "'\\\\\\''"},
      {"\"/home/a b/fenro\" --toggle", "'\"/home/a b/fenro\" --toggle'"},
      {"ünï €", "'ünï €'"},
  };
  for (const auto& c : cases) EXPECT_EQ(gsettings_quote(c.in), c.out) << c.in;
}

TEST(GsettingsList, ParsesAndRebuildsTheCustomKeybindings) {
  EXPECT_TRUE(parse_gsettings_list("@as []").empty());
  EXPECT_EQ(parse_gsettings_list("['" + kOther + "', '" + kOwn + "']"), (std::vector<std::string>{kOther, kOwn}));
  EXPECT_EQ(other_custom_keybindings({kOther, kOwn, kOwn + "x"}),
            (std::vector<std::string>{"'" + kOther + "'", "'" + kOwn + "x'"}));
  EXPECT_EQ(gsettings_list({}, true), "@as []");
  EXPECT_EQ(gsettings_list({"'a'", "'b'"}, true), "['a', 'b']");
}

TEST(KeyNames, ModifierKeysBecomeF9) {
  struct Case {
    Hotkey key;
    std::string portal;
    std::optional<std::string> gnome;
  } cases[] = {
      {Hotkey::RightCtrl, "F9", std::nullopt},  {Hotkey::RightAlt, "F9", std::nullopt},
      {Hotkey::RightShift, "F9", std::nullopt}, {Hotkey::CapsLock, "F9", std::nullopt},
      {Hotkey::ScrollLock, "Scroll_Lock", "Scroll_Lock"}, {Hotkey::Pause, "Pause", "Pause"},
      {Hotkey::Insert, "Insert", "Insert"},     {Hotkey::F8, "F8", "F8"},
      {Hotkey::F12, "F12", "F12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(portal_key_name(c.key), c.portal);
    auto g = gnome_key_name(c.key);
    EXPECT_EQ(g ? std::optional<std::string>(*g) : std::nullopt, c.gnome);
  }
}

TEST(BindingLabel, ReadsGtkAccelerators) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<Primary><Alt>space", "Ctrl+Alt+Space"}, {"<Super>d", "Super+D"},
      {"<Shift>Page_Down", "Shift+Page Down"},   {"F9", "F9"},
      {"Scroll_Lock", "Scroll Lock"},            {"<Control><Mod1><Mod4>k", "Ctrl+Alt+Super+K"},
      {"<Primary><Hyper>x", "hyper+x"},          {"<Meta>Page_Up", "meta+Page_Up"},
      {"ä", "Ä"},                                {"<Ctrl", "<Ctrl"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(binding_label(c.in), c.out) << c.in;
}

TEST(PortalAnswer, TriggerOfTheDictateShortcutWithoutPress) {
  struct Case {
    std::optional<std::string> in, out;
  } cases[] = {
      {std::nullopt, std::nullopt}, {"Press F9", "F9"},   {"press F9", "press F9"},
      {"F9", "F9"},                 {"Press ", ""},       {"Press Press F9", "Press F9"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_press_prefix(c.in), c.out) << c.in.value_or("(none)");

  GVariant* results = g_variant_ref_sink(g_variant_new_parsed(
      "{'shortcuts': <[('other', {'trigger_description': <'Press A'>}), ('dictate', {'description': <'x'>}),"
      " ('dictate', {'trigger_description': <'Press B'>})]>}"));
  auto records = portal_shortcuts_of(results);
  ASSERT_EQ(records.size(), 3u);
  // The first "dictate" record counts, even without a trigger.
  EXPECT_EQ(clone_trigger_description(find_dictate_shortcut(records)), std::nullopt);
  records.erase(records.begin() + 1);
  EXPECT_EQ(strip_press_prefix(clone_trigger_description(find_dictate_shortcut(records))), "B");
  g_variant_unref(results);
  EXPECT_TRUE(portal_shortcuts_of(nullptr).empty());
}

GVariant* body(const char* id, guint64 ts) {
  return g_variant_ref_sink(g_variant_new("(ost@a{sv})", "/s", id, ts, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
}

TEST(SignalFilter, KeepsOnlyTheDictateId) {
  struct Case {
    const char* id;
    bool kept;
  } cases[] = {{"dictate", true}, {"Dictate", false}, {"dictate2", false}, {"dictat", false}, {"", false}};
  for (const auto& c : cases) {
    GVariant* b = body(c.id, 1234567);
    auto ts = dictate_signal_timestamp(b);
    EXPECT_EQ(ts.has_value(), c.kept) << c.id;
    if (c.kept) {
      EXPECT_EQ(*ts, 1234567u);
    }
    g_variant_unref(b);
  }
  GVariant* other = g_variant_ref_sink(g_variant_new("(sst)", "dictate", "x", guint64(1)));
  EXPECT_FALSE(dictate_signal_timestamp(other));
  g_variant_unref(other);
}

struct Streams {
  DictateSignalStream activated, deactivated;
  std::uint64_t arrivals = 0;
  void press(guint64 ts) { push(activated, "dictate", ts); }
  void release(guint64 ts) { push(deactivated, "dictate", ts); }
  void push(DictateSignalStream& s, const char* id, guint64 ts) {
    GVariant* b = body(id, ts);
    s.push(b, arrivals++);
    g_variant_unref(b);
  }
};

std::string describe(const std::variant<ShortcutItem, StreamPending, StreamEnded>& r) {
  if (auto* i = std::get_if<ShortcutItem>(&r)) return fmt::format("{}@{:.3f}", i->pressed ? "down" : "up", i->time);
  return std::holds_alternative<StreamEnded>(r) ? "end" : "wait";
}

TEST(SignalMerge, AlternatesAndTurnsMillisecondsIntoSeconds) {
  Streams s;
  MergedShortcutSignals m(s.activated, s.deactivated);
  EXPECT_EQ(describe(m.poll()), "wait");  // Activated asked first, then Deactivated
  s.press(750);
  // The last poll started with Activated, so this one starts with Deactivated.
  EXPECT_EQ(describe(m.poll()), "down@0.750");
  s.release(980);
  s.press(1500);
  s.release(1700);
  // All waiting at once: in the order of their times, whoever's turn it is.
  EXPECT_EQ(describe(m.poll()), "up@0.980");
  EXPECT_EQ(describe(m.poll()), "down@1.500");
  EXPECT_EQ(describe(m.poll()), "up@1.700");
  s.release(3000);
  s.press(2500);  // a release that came in ahead of its press
  EXPECT_EQ(describe(m.poll()), "down@2.500");
  EXPECT_EQ(describe(m.poll()), "up@3.000");
  s.press(1234567);
  EXPECT_EQ(describe(m.poll()), "down@1234.567");
  auto r = m.poll();
  EXPECT_EQ(describe(r), "wait");
  s.release(1234817);
  auto up = m.poll();
  ASSERT_TRUE(std::holds_alternative<ShortcutItem>(up));
  EXPECT_DOUBLE_EQ(std::get<ShortcutItem>(up).time, 1234.817);
  s.push(s.activated, "other", 5);
  EXPECT_EQ(describe(m.poll()), "wait");
}

// Coarse or zero timestamps: whole taps waiting together come out in the
// order they arrived, whichever side's turn it is.
TEST(SignalMerge, EqualTimestampsKeepTheOrderOfArrival) {
  for (guint64 ts : {guint64(0), guint64(5000)}) {
    for (int waits : {0, 1}) {  // a "wait" poll first flips whose turn it is
      SCOPED_TRACE(::testing::Message() << "timestamp " << ts << ", turn flips " << waits);
      Streams s;
      MergedShortcutSignals m(s.activated, s.deactivated);
      for (int i = 0; i < waits; ++i) EXPECT_EQ(describe(m.poll()), "wait");
      const std::string t = fmt::format("{:.3f}", static_cast<double>(ts) / 1000.0);
      s.press(ts);
      s.release(ts);
      s.press(ts);
      s.release(ts);
      for (const char* edge : {"down", "up", "down", "up"}) EXPECT_EQ(describe(m.poll()), std::string(edge) + "@" + t);
      // A release that arrived ahead of its press, at one time: as it came.
      s.release(ts);
      s.press(ts);
      EXPECT_EQ(describe(m.poll()), "up@" + t);
      EXPECT_EQ(describe(m.poll()), "down@" + t);
      EXPECT_EQ(describe(m.poll()), "wait");
    }
  }
}

TEST(SignalMerge, GoesOnWithOneSideAndEndsWithBoth) {
  Streams s;
  MergedShortcutSignals m(s.activated, s.deactivated);
  s.release(10);
  s.deactivated.end();
  EXPECT_EQ(describe(m.poll()), "up@0.010");
  EXPECT_EQ(describe(m.poll()), "wait");  // Deactivated ended here
  s.press(20);
  s.release(30);  // after its end: dropped
  EXPECT_EQ(describe(m.poll()), "down@0.020");
  EXPECT_EQ(describe(m.poll()), "wait");
  s.activated.end();
  EXPECT_EQ(describe(m.poll()), "end");
  EXPECT_EQ(describe(m.poll()), "end");
}

class GnomeKeybinding : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::get().install();
    LogCapture::get().clear();
    env_.set("APPIMAGE", "/opt/Fenro/fenro");
  }
  std::vector<std::string> sets() {
    std::vector<std::string> out;
    for (const auto& c : gs_.calls())
      if (c.rfind("set ", 0) == 0) out.push_back(c);
    return out;
  }
  std::string where() { return keybinding_schema_path(); }
  ScopedEnv env_;
  FakeGsettings gs_;
};

TEST_F(GnomeKeybinding, FirstInstallAppendsAndBindsSecondKeepsTheBinding) {
  gs_.put(FakeGsettings::list_key(), "@as []");
  EXPECT_TRUE(install_gnome_keybinding(Hotkey::F9, false));
  EXPECT_EQ(sets(), (std::vector<std::string>{
                        "set | org.gnome.settings-daemon.plugins.media-keys | custom-keybindings | ['" + kOwn + "']",
                        "set | " + where() + " | name | 'Fenro: start or stop dictation'",
                        "set | " + where() + " | command | '/opt/Fenro/fenro --toggle'",
                        "set | " + where() + " | binding | 'F9'",
                    }));
  EXPECT_TRUE(LogCapture::get().contains("INFO fenro::linux::shortcuts: GNOME shortcut: F9"));

  // The user rebinds it in GNOME Settings; a plain install keeps that.
  gs_.put(FakeGsettings::list_key(), "['" + kOwn + "']");
  gs_.put(FakeGsettings::binding_key(), "'<Super>d'");
  gs_.clear_calls();
  EXPECT_TRUE(install_gnome_keybinding(Hotkey::F10, false));
  for (const auto& s : sets()) {
    EXPECT_EQ(s.find("custom-keybindings |"), std::string::npos) << s;
    EXPECT_EQ(s.find("| binding |"), std::string::npos) << s;
  }
  EXPECT_EQ(gs_.value(FakeGsettings::binding_key()), "'<Super>d'");
  EXPECT_EQ(shortcut_label(KeySource::GnomeShortcut), "Super+D");

  // Forced (a new key chosen in the settings): the binding is replaced.
  EXPECT_TRUE(install_gnome_keybinding(Hotkey::F10, true));
  EXPECT_EQ(gs_.value(FakeGsettings::binding_key()), "'F10'");
  EXPECT_EQ(shortcut_label(KeySource::GnomeShortcut), "F10");
}

TEST_F(GnomeKeybinding, KeepsTheUsersKeybindingsFirst) {
  gs_.put(FakeGsettings::list_key(), "['" + kOther + "']");
  EXPECT_TRUE(install_gnome_keybinding(Hotkey::ScrollLock, false));
  EXPECT_EQ(gs_.value(FakeGsettings::list_key()), "['" + kOther + "', '" + kOwn + "']");
  EXPECT_EQ(gs_.value(FakeGsettings::binding_key()), "'Scroll_Lock'");
}

TEST_F(GnomeKeybinding, RefusesTheModifierKeysWithoutAnyCall) {
  gs_.put(FakeGsettings::list_key(), "@as []");
  for (Hotkey k : {Hotkey::RightCtrl, Hotkey::RightAlt, Hotkey::RightShift, Hotkey::CapsLock})
    EXPECT_FALSE(install_gnome_keybinding(k, true));
  EXPECT_TRUE(gs_.calls().empty());
}

TEST_F(GnomeKeybinding, FailsWhenTheListCannotBeReadOrWritten) {
  EXPECT_FALSE(install_gnome_keybinding(Hotkey::F8, false));  // no such key
  gs_.put(FakeGsettings::list_key(), "@as []");
  gs_.fail("fail-set", "custom-keybindings");
  EXPECT_FALSE(install_gnome_keybinding(Hotkey::F8, false));
  EXPECT_FALSE(gs_.value(FakeGsettings::name_key()));
  EXPECT_FALSE(LogCapture::get().contains("GNOME shortcut"));
}

TEST_F(GnomeKeybinding, WithoutGsettingsNothingHappens) {
  auto empty = testing::make_temp_dir("fenro-nopath");
  env_.set("PATH", empty.string());
  EXPECT_FALSE(install_gnome_keybinding(Hotkey::F8, false));
  EXPECT_EQ(read_gnome_binding(), std::nullopt);
  EXPECT_EQ(shortcut_label(KeySource::GnomeShortcut), std::nullopt);
  EXPECT_TRUE(LogCapture::get().lines().empty());
  std::filesystem::remove_all(empty);
}

// A gsettings that never ends (as one hanging on a pipe at the user's dconf
// database does): every call gives up at the deadline, as a failing tool
// does, and leaves nothing running, neither the tool nor what it started.
TEST(HungGsettings, EveryCallEndsAtTheDeadlineAsAFailureAndLeavesNothingRunning) {
  testing::HungGsettings hung;
  ScopedEnv env;
  for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) env.set(v, std::nullopt);
  env.set("LANG", "de_DE.UTF-8");
  env.set("XDG_CONFIG_HOME", testing::make_temp_dir("fenro-noconfig").string());
  const auto limit = kToolDeadline + std::chrono::seconds(2);
  struct Call {
    const char* what;
    std::function<bool()> failed_as_expected;
  };
  const Call calls[] = {
      {"run_gsettings", [] { return !run_gsettings({"get", "org.gnome.desktop.input-sources", "sources"}); }},
      {"detect_languages", [] { return detect_languages().front() == "de"; }},
      {"read_gnome_binding", [] { return !read_gnome_binding(); }},
  };
  std::size_t runs = 0;
  for (const Call& c : calls) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.failed_as_expected()) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, limit) << c.what;
    EXPECT_EQ(hung.pids().size(), (++runs) * 2) << c.what << ": the tool ran once";
    for (pid_t pid : hung.pids())
      EXPECT_TRUE(testing::process_ends_within(pid, std::chrono::seconds(2))) << c.what << ": " << pid;
  }
  std::filesystem::remove_all(getenv("XDG_CONFIG_HOME"));
}

// The GNOME shortcut's label is the binding as last read (by an install, or
// by a refresh, which the settings window's reads make); asking for the
// label, as the overlay does at every recording update, runs nothing.
TEST_F(GnomeKeybinding, TheLabelIsTheBindingAsLastReadAndAskingRunsNothing) {
  gs_.put(FakeGsettings::list_key(), "@as []");
  set_current_key_source(KeySource::GnomeShortcut);
  EXPECT_TRUE(install_gnome_keybinding(Hotkey::F9, false));
  gs_.clear_calls();
  EXPECT_EQ(shortcut_label(KeySource::GnomeShortcut), "F9");
  EXPECT_TRUE(gs_.calls().empty());

  // Rebound in GNOME Settings: shown from the next refresh on.
  gs_.put(FakeGsettings::binding_key(), "'<Primary><Alt>space'");
  EXPECT_EQ(shortcut_label(KeySource::GnomeShortcut), "F9");
  EXPECT_TRUE(refresh_shortcut_label());
  EXPECT_EQ(shortcut_label(KeySource::GnomeShortcut), "Ctrl+Alt+Space");
  EXPECT_FALSE(refresh_shortcut_label()) << "nothing changed";

  // Another key source has no GNOME binding to read.
  set_current_key_source(KeySource::X11);
  gs_.clear_calls();
  EXPECT_FALSE(refresh_shortcut_label());
  EXPECT_TRUE(gs_.calls().empty());

  // Taken out for the portal: forgotten.
  set_current_key_source(KeySource::GnomeShortcut);
  remove_gnome_keybinding();
  EXPECT_EQ(shortcut_label(KeySource::GnomeShortcut), std::nullopt);
  set_current_key_source(KeySource::None);
}

TEST_F(GnomeKeybinding, CommandOfAPathWithBlanksQuotesAndBackslashes) {
  env_.set("APPIMAGE", "/home/a b/it's\\Fenro.AppImage");
  EXPECT_EQ(toggle_command_line(), "\"/home/a b/it's\\\\Fenro.AppImage\" --toggle");
  gs_.put(FakeGsettings::list_key(), "@as []");
  EXPECT_TRUE(install_gnome_keybinding(Hotkey::F9, false));
  EXPECT_EQ(gs_.value(FakeGsettings::command_key()), "'\"/home/a b/it\\'s\\\\\\\\Fenro.AppImage\" --toggle'");
}

// What GNOME does with the stored command: it reads the settings value,
// doubles every "%" and starts it through GLib's launcher, which splits it
// like a shell's argument list. The program must get exactly its path and
// --toggle; a path no settings value can hold installs nothing.
TEST_F(GnomeKeybinding, HostileProgramPathsStartExactlyTheProgram) {
  testing::TempDir tmp;
  const fs::path out = tmp / "argv";
  env_.set("FENRO_ARGV_OUT", out.string());
  for (const auto& h : testing::hostile_paths(tmp / "apps")) {
    SCOPED_TRACE(h.path);
    LogCapture::get().clear();
    gs_.put(FakeGsettings::list_key(), "@as []");
    gs_.put(FakeGsettings::command_key(), "''");
    gs_.clear_calls();
    env_.set("APPIMAGE", h.path);
    if (!h.writable) {
      EXPECT_FALSE(install_gnome_keybinding(Hotkey::F9, false));
      EXPECT_TRUE(gs_.calls().empty());
      EXPECT_TRUE(LogCapture::get().contains("WARN fenro::linux::shortcuts: GNOME shortcut not installed: the program path "));
      continue;
    }
    testing::write_argv_recorder(h.path);
    ASSERT_TRUE(install_gnome_keybinding(Hotkey::F9, false));
    std::string stored = gs_.value(FakeGsettings::command_key()).value_or("");
    GVariant* v = g_variant_parse(G_VARIANT_TYPE_STRING, stored.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(v, nullptr) << stored;
    std::string command = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    EXPECT_EQ(command, toggle_command_line());
    std::string escaped;
    for (char c : command) escaped += c == '%' ? std::string("%%") : std::string(1, c);
    GAppInfo* info = g_app_info_create_from_commandline(escaped.c_str(), nullptr, G_APP_INFO_CREATE_NONE, nullptr);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(testing::launched_argv(info, out), (std::vector<std::string>{h.path, "--toggle"})) << command;
    g_object_unref(info);
  }
}

TEST_F(GnomeKeybinding, RemovalForThePortal) {
  gs_.put(FakeGsettings::list_key(), "['" + kOther + "', '" + kOwn + "']");
  gs_.put(FakeGsettings::binding_key(), "'F9'");
  remove_gnome_keybinding();
  EXPECT_EQ(gs_.value(FakeGsettings::list_key()), "['" + kOther + "']");
  EXPECT_EQ(gs_.value(FakeGsettings::binding_key()), "''");
  EXPECT_TRUE(LogCapture::get().contains("INFO fenro::linux::shortcuts: GNOME shortcut removed: the portal binds the key"));

  gs_.put(FakeGsettings::list_key(), "['" + kOwn + "']");
  remove_gnome_keybinding();
  EXPECT_EQ(gs_.value(FakeGsettings::list_key()), "@as []");

  LogCapture::get().clear();
  gs_.clear_calls();
  gs_.put(FakeGsettings::list_key(), "['" + kOther + "']");
  remove_gnome_keybinding();
  EXPECT_FALSE(gs_.any_set());
  EXPECT_TRUE(LogCapture::get().lines().empty());
}

TEST_F(GnomeKeybinding, NewHotkeyRebindsOnlyForTheGnomeShortcut) {
  gs_.put(FakeGsettings::list_key(), "['" + kOwn + "']");
  gs_.put(FakeGsettings::binding_key(), "'<Super>d'");
  set_current_key_source(KeySource::X11);
  set_hotkey(Hotkey::F11);
  EXPECT_TRUE(gs_.calls().empty());
  EXPECT_EQ(dictation_key_code(), 87);

  set_current_key_source(KeySource::GnomeShortcut);
  set_hotkey(Hotkey::RightCtrl);
  EXPECT_EQ(gs_.value(FakeGsettings::binding_key()), "'F9'");
  EXPECT_EQ(dictation_key_code(), 97);
  set_hotkey(Hotkey::F11);
  EXPECT_EQ(gs_.value(FakeGsettings::binding_key()), "'F11'");
  set_current_key_source(KeySource::None);
}

TEST(ShortcutLabel, PortalShowsTheStoredTriggerOthersNothing) {
  detail::set_bound_trigger(std::string("Ctrl+Alt+D"));
  EXPECT_EQ(portal_trigger(), "Ctrl+Alt+D");
  EXPECT_EQ(shortcut_label(KeySource::Portal), "Ctrl+Alt+D");
  for (KeySource s : {KeySource::None, KeySource::X11, KeySource::Keyboard, KeySource::Manual})
    EXPECT_EQ(shortcut_label(s), std::nullopt);
  detail::set_bound_trigger(std::nullopt);
  EXPECT_EQ(shortcut_label(KeySource::Portal), std::nullopt);
}

TEST(StateChangedHook, SetOnceAndSkippedWhileUnset) {
  state_changed_hook();  // nothing stored yet: no effect, no crash
  int first = 0, second = 0;
  EXPECT_TRUE(set_state_changed_hook([&] { ++first; }));
  EXPECT_FALSE(set_state_changed_hook([&] { ++second; }));
  state_changed_hook();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
}

// Steps 6 to 8 of the key-source choice on a Wayland session without
// readable keyboards and without a session bus.
class KeySourceFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!find_keyboards().empty()) GTEST_SKIP() << "this machine has readable keyboards";
    LogCapture::get().install();
    LogCapture::get().clear();
    env_.set("WAYLAND_DISPLAY", "wayland-test");
    env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/fenro-bus");
    env_.set("APPIMAGE", "/opt/Fenro/fenro");
  }
  ScopedEnv env_;
  FakeGsettings gs_;
};

TEST_F(KeySourceFallback, GnomeGetsTheKeybindingElsewhereManual) {
  auto [tx, rx] = make_channel<std::uint8_t>();
  gs_.put(FakeGsettings::list_key(), "@as []");
  env_.set("XDG_CURRENT_DESKTOP", "KDE");
  EXPECT_EQ(start_key_sources(Hotkey::RightCtrl, Activation::WhileHeld, tx), KeySource::Manual);
  EXPECT_TRUE(gs_.calls().empty());
  EXPECT_TRUE(LogCapture::get().contains("INFO fenro::linux::shortcuts: no GlobalShortcuts portal: "));

  env_.set("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
  EXPECT_EQ(start_key_sources(Hotkey::RightCtrl, Activation::WhileHeld, tx), KeySource::GnomeShortcut);
  EXPECT_EQ(current_key_source(), KeySource::GnomeShortcut);
  EXPECT_EQ(gs_.value(FakeGsettings::binding_key()), "'F9'");
  EXPECT_EQ(shortcut_label(KeySource::GnomeShortcut), "F9");
  EXPECT_EQ(activator_snapshot().mode, Activation::TapOrHold);  // no release reaches the program
  EXPECT_TRUE(LogCapture::get().contains("INFO fenro::linux::hotkey: dictation key: GnomeShortcut"));

  gs_.fail("fail-get", "custom-keybindings");
  EXPECT_EQ(start_key_sources(Hotkey::F8, Activation::TapOrHold, tx), KeySource::Manual);
}

}  // namespace
}  // namespace fenro::linux
