// The rules of insertion that need no X server or bus: terminal classes and
// their paste keys, keysyms of both key paths, the permission's texts.
#include "app/linux/insertion/insert.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace fenro::linux {
namespace {

using namespace std::string_literals;

TEST(TerminalClass, WordsOfWmClassAgainstTheList) {
  struct Case {
    std::string value;
    bool terminal;
  } cases[] = {
      {"gnome-terminal-server\0Gnome-terminal\0"s, true},
      {"Navigator\0firefox\0"s, false},
      {"xterm\0XTerm\0"s, true},  // lower-cased
      {"my-xterm-fork\0My-xterm-fork\0"s, false},
      {"kitty"s, true},
      {"  org.gnome.Console  "s, true},
      {"\xff\xfe\0Alacritty\0"s, true},  // invalid bytes do not hide the class
      {""s, false},
      {"\0\0"s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_terminal_class(c.value), c.terminal) << c.value;
}

TEST(TerminalClass, EachWindowGetsAPasteKeyItHasByDefault) {
  // What each listed terminal binds out of the box: Ctrl+Shift+V pastes the
  // clipboard in most; the xterm family, Eterm, pterm and termit paste only
  // on Shift+Insert.
  const std::map<std::string_view, PasteKeys> expected = {
      {"alacritty", PasteKeys::CtrlShiftV},      {"foot", PasteKeys::CtrlShiftV},
      {"cool-retro-term", PasteKeys::CtrlShiftV}, {"eterm", PasteKeys::ShiftInsert},
      {"pterm", PasteKeys::ShiftInsert},         {"sakura", PasteKeys::CtrlShiftV},
      {"termit", PasteKeys::ShiftInsert},        {"zutty", PasteKeys::CtrlShiftV},
      {"gnome-terminal", PasteKeys::CtrlShiftV}, {"gnome-terminal-server", PasteKeys::CtrlShiftV},
      {"guake", PasteKeys::CtrlShiftV},          {"kgx", PasteKeys::CtrlShiftV},
      {"kitty", PasteKeys::CtrlShiftV},          {"konsole", PasteKeys::CtrlShiftV},
      {"lxterminal", PasteKeys::CtrlShiftV},     {"mate-terminal", PasteKeys::CtrlShiftV},
      {"org.gnome.console", PasteKeys::CtrlShiftV}, {"org.gnome.ptyxis", PasteKeys::CtrlShiftV},
      {"org.gnome.terminal", PasteKeys::CtrlShiftV}, {"ptyxis", PasteKeys::CtrlShiftV},
      {"qterminal", PasteKeys::CtrlShiftV},      {"st-256color", PasteKeys::CtrlShiftV},
      {"terminator", PasteKeys::CtrlShiftV},     {"terminology", PasteKeys::CtrlShiftV},
      {"tilix", PasteKeys::CtrlShiftV},          {"urxvt", PasteKeys::ShiftInsert},
      {"uxterm", PasteKeys::ShiftInsert},        {"wezterm", PasteKeys::CtrlShiftV},
      {"xfce4-terminal", PasteKeys::CtrlShiftV}, {"xterm", PasteKeys::ShiftInsert},
      {"yakuake", PasteKeys::CtrlShiftV},
      {"deepin-terminal", PasteKeys::CtrlShiftV}, {"tilda", PasteKeys::CtrlShiftV},
  };
  ASSERT_EQ(expected.size(), kTerminalClasses.size());
  for (std::string_view cls : kTerminalClasses) {
    ASSERT_TRUE(expected.count(cls)) << cls;
    EXPECT_EQ(paste_keys_for_class(std::string(cls)), expected.at(cls)) << cls;
  }

  struct Case {
    std::string value;
    PasteKeys keys;
  } cases[] = {
      {"xterm\0XTerm\0"s, PasteKeys::ShiftInsert},
      {"xterm\0UXTerm\0"s, PasteKeys::ShiftInsert},  // uxterm keeps xterm's instance name
      {"urxvt\0URxvt\0"s, PasteKeys::ShiftInsert},
      {"rxvt-unicode\0URxvt\0"s, PasteKeys::ShiftInsert},  // started by its long name
      {"gnome-terminal-server\0Gnome-terminal\0"s, PasteKeys::CtrlShiftV},
      {"st-256color\0St\0"s, PasteKeys::CtrlShiftV},
      // The classes these terminals set on their windows.
      {"sakura\0Sakura\0"s, PasteKeys::CtrlShiftV},
      {"termit\0Termit\0"s, PasteKeys::ShiftInsert},
      {"cool-retro-term\0cool-retro-term\0"s, PasteKeys::CtrlShiftV},
      {"pterm\0Pterm\0"s, PasteKeys::ShiftInsert},
      {"Zutty\0Zutty\0"s, PasteKeys::CtrlShiftV},
      {"Eterm\0Eterm\0"s, PasteKeys::ShiftInsert},
      {"deepin-terminal\0deepin-terminal\0"s, PasteKeys::CtrlShiftV},
      {"tilda\0Tilda\0"s, PasteKeys::CtrlShiftV},
      // The classes of the X windows measured, as they set them: editors
      // whose Ctrl+V is a command of their own paste on Shift+Insert.
      {"emacs\0Emacs\0"s, PasteKeys::ShiftInsert},
      {"gvim\0Gvim\0"s, PasteKeys::ShiftInsert},
      {"Alacritty\0Alacritty\0"s, PasteKeys::CtrlShiftV},
      {"konsole\0konsole\0"s, PasteKeys::CtrlShiftV},
      {"kitty\0kitty\0"s, PasteKeys::CtrlShiftV},
      {"gedit\0Gedit\0"s, PasteKeys::CtrlV},
      {"gnome-text-editor\0gnome-text-editor\0"s, PasteKeys::CtrlV},
      {"libreoffice\0libreoffice-writer\0"s, PasteKeys::CtrlV},
      {"chromium (/tmp/profile)\0Chromium\0"s, PasteKeys::CtrlV},
      {"Navigator\0firefox-esr\0"s, PasteKeys::CtrlV},
      {"Navigator\0firefox\0"s, PasteKeys::CtrlV},
      {"my-xterm-fork\0My-xterm-fork\0"s, PasteKeys::CtrlV},
      {""s, PasteKeys::CtrlV},
  };
  for (const auto& c : cases) EXPECT_EQ(paste_keys_for_class(c.value), c.keys) << c.value;

  EXPECT_EQ(paste_keys_name(PasteKeys::CtrlV), "Ctrl+V");
  EXPECT_EQ(paste_keys_name(PasteKeys::CtrlShiftV), "Ctrl+Shift+V");
  EXPECT_EQ(paste_keys_name(PasteKeys::ShiftInsert), "Shift+Insert");
}

TEST(Keysyms, X11AndPortalTables) {
  struct Case {
    char32_t ch;
    uint32_t x11;
  } cases[] = {
      {U'a', 0x61},        {U'A', 0x41},        {U'~', 0x7E},        {U'\t', 0xFF09}, {U'\n', 0xFF0D},
      {U'\r', 0x100000D},  {U'\x7f', 0x100007F}, {U'\xa0', 0xA0},    {U'é', 0xE9},    {U'ÿ', 0xFF},
      {U'€', 0x10020AC},   {U'😀', 0x101F600},  {U'\x1b', 0x100001B},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(x11_keysym(c.ch), c.x11) << std::hex << uint32_t(c.ch);
    // The portal types the same keysyms: a tab must be the Tab key there too.
    EXPECT_EQ(portal_keysym(c.ch), c.x11) << std::hex << uint32_t(c.ch);
  }
}

TEST(Keysyms, Utf8DecodingKeepsGoingPastBadBytes) {
  std::string text = "a\xC3\xA9\xFF\xE2\x82\xAC\xE2\x82";
  std::u32string got;
  for (size_t pos = 0; pos < text.size();) got.push_back(next_utf8_char(text, pos));
  EXPECT_EQ(got, (std::u32string{U'a', U'é', U'\uFFFD', U'€', U'\uFFFD', U'\uFFFD'}));
}

TEST(TypingPermission, Texts) {
  EXPECT_EQ(typing_permission_text(TypingPermission::NotNeeded), "not-needed");
  EXPECT_EQ(typing_permission_text(TypingPermission::NotAsked), "not-asked");
  EXPECT_EQ(typing_permission_text(TypingPermission::Allowed), "allowed");
  EXPECT_EQ(typing_permission_text(TypingPermission::Denied), "denied");
  EXPECT_EQ(typing_permission_text(TypingPermission::Unavailable), "unavailable");
}

}  // namespace
}  // namespace fenro::linux
