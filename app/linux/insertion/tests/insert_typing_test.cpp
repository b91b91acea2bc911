// Typing and the modifier wait under X11, against real clients (a GTK entry
// and a stock xterm) in an Xvfb of the test's own, with keyboards set up the
// way users have them: a modifier on another key, Caps Lock on, a second
// layout group active, the dictation key held for the next dictation, and
// characters that no key of the layout carries.
#include "app/linux/insertion/client_ping.h"
#include "app/linux/insertion/clipboard.h"
#include "app/linux/hotkey.h"
#include "app/linux/insertion/insert.h"
#include "app/linux/key_source.h"
#include "app/linux/x11.h"

#include "app/linux/tests/insert_test_support.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>
// xcb-xkb names a field `explicit`, which C++ reserves.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon.h>

#include <signal.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <functional>
#include <list>
#include <thread>

namespace fenro::linux {
namespace {

using namespace std::chrono_literals;
using fenro::testing::Child;
using fenro::testing::LogCapture;
using fenro::testing::Xvfb;
using fenro::testing::xclip_out;
using fenro::testing::run;
using fenro::testing::wait_until;

Xvfb* g_server = nullptr;

class XServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_server = new Xvfb();
    ASSERT_TRUE(g_server->start()) << "Xvfb did not start";
    unsetenv("XDG_SESSION_TYPE");
    unsetenv("WAYLAND_DISPLAY");
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GDK_BACKEND", "x11", 1);
  }
  void TearDown() override { g_server->stop(); }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new XServerEnvironment());

// The keyboard as a test changes it, put back as it was when the value goes.
class Keyboard {
 public:
  Keyboard() {
    auto c = x11_connect();
    EXPECT_TRUE(c);
    if (!c) return;
    conn_ = std::move(c->conn);
    auto m = keyboard_mapping(conn_.get());
    EXPECT_TRUE(m);
    if (m) mapping_ = *m;
    modmap_ = read_modmap();
    Reply<xcb_xkb_use_extension_reply_t> xkb(
        xcb_xkb_use_extension_reply(conn_.get(), xcb_xkb_use_extension(conn_.get(), 1, 0), nullptr));
    EXPECT_TRUE(xkb && xkb->supported);
  }
  ~Keyboard() {
    if (!conn_) return;
    for (uint8_t k : held_) fake_key(conn_.get(), k, true);
    lock_group(0);
    if (caps_lock_on()) toggle(kCapsLockKey);
    for (uint8_t k : changed_) {
      std::vector<uint32_t> syms;
      for (unsigned j = 0; j < mapping_.keysyms_per_keycode; ++j) syms.push_back(mapping_.keysym(k, j));
      xcb_change_keyboard_mapping(conn_.get(), 1, k, mapping_.keysyms_per_keycode, syms.data());
    }
    if (modmap_changed_) write_modmap(modmap_);
    x11_sync(conn_.get());
  }

  xcb_connection_t* get() const { return conn_.get(); }
  const KeyboardMapping& mapping() const { return mapping_; }

  // Gives `keycode` these keysyms (group 1 first, then group 2 if given).
  void map(uint8_t keycode, std::vector<uint32_t> syms) {
    changed_.push_back(keycode);
    xcb_change_keyboard_mapping(conn_.get(), 1, keycode, uint8_t(syms.size()), syms.data());
    ASSERT_TRUE(x11_sync(conn_.get()));
  }

  // Moves `keycode` to the modifier row `mod` (0 Shift ... 7 Mod5).
  void set_modifier(uint8_t keycode, int mod) {
    std::vector<std::vector<uint8_t>> rows = modmap_;
    for (auto& row : rows) std::erase(row, keycode);
    rows[size_t(mod)].push_back(keycode);
    modmap_changed_ = true;
    ASSERT_TRUE(write_modmap(rows));
  }

  void press(uint8_t keycode) {
    held_.push_back(keycode);
    ASSERT_TRUE(fake_key(conn_.get(), keycode, false));
    ASSERT_TRUE(x11_sync(conn_.get()));
  }
  void release(uint8_t keycode) {
    std::erase(held_, keycode);
    ASSERT_TRUE(fake_key(conn_.get(), keycode, true));
    ASSERT_TRUE(x11_sync(conn_.get()));
  }
  void toggle(uint8_t keycode) {
    fake_key(conn_.get(), keycode, false);
    fake_key(conn_.get(), keycode, true);
    x11_sync(conn_.get());
  }

  bool caps_lock_on() {
    Reply<xcb_query_pointer_reply_t> r(
        xcb_query_pointer_reply(conn_.get(), xcb_query_pointer(conn_.get(), root()), nullptr));
    return r && (r->mask & XCB_MOD_MASK_LOCK);
  }

  void lock_group(uint8_t group) {
    xcb_xkb_latch_lock_state(conn_.get(), XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, group, 0, 0, 0);
    x11_sync(conn_.get());
  }
  uint8_t locked_group() {
    Reply<xcb_xkb_get_state_reply_t> r(
        xcb_xkb_get_state_reply(conn_.get(), xcb_xkb_get_state(conn_.get(), XCB_XKB_ID_USE_CORE_KBD), nullptr));
    return r ? r->lockedGroup : 0xFF;
  }

  // The keycode whose first column holds `sym`.
  uint8_t keycode_of(uint32_t sym) const {
    for (unsigned k = mapping_.first_keycode; k <= mapping_.last_keycode(); ++k)
      if (mapping_.keysym(k, 0) == sym) return uint8_t(k);
    ADD_FAILURE() << "no key for " << std::hex << sym;
    return 0;
  }

  static constexpr uint8_t kCapsLockKey = 66;

 private:
  template <typename T>
  struct Free {
    void operator()(T* p) const { std::free(p); }
  };
  template <typename T>
  using Reply = std::unique_ptr<T, Free<T>>;

  uint32_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(conn_.get())).data->root; }

  std::vector<std::vector<uint8_t>> read_modmap() {
    std::vector<std::vector<uint8_t>> rows(8);
    Reply<xcb_get_modifier_mapping_reply_t> r(
        xcb_get_modifier_mapping_reply(conn_.get(), xcb_get_modifier_mapping(conn_.get()), nullptr));
    if (!r) return rows;
    const uint8_t* codes = xcb_get_modifier_mapping_keycodes(r.get());
    for (int mod = 0; mod < 8; ++mod)
      for (int i = 0; i < r->keycodes_per_modifier; ++i)
        if (uint8_t k = codes[mod * r->keycodes_per_modifier + i]) rows[size_t(mod)].push_back(k);
    return rows;
  }

  bool write_modmap(const std::vector<std::vector<uint8_t>>& rows) {
    size_t per = 0;
    for (auto& row : rows) per = std::max(per, row.size());
    std::vector<uint8_t> codes(per * 8, 0);
    for (size_t mod = 0; mod < 8; ++mod)
      for (size_t i = 0; i < rows[mod].size(); ++i) codes[mod * per + i] = rows[mod][i];
    Reply<xcb_set_modifier_mapping_reply_t> r(xcb_set_modifier_mapping_reply(
        conn_.get(), xcb_set_modifier_mapping(conn_.get(), uint8_t(per), codes.data()), nullptr));
    return r && r->status == XCB_MAPPING_STATUS_SUCCESS;
  }

  XcbConnectionPtr conn_;
  KeyboardMapping mapping_;
  std::vector<std::vector<uint8_t>> modmap_;
  bool modmap_changed_ = false;
  std::vector<uint8_t> changed_, held_;
};

class TypingInto : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("DISPLAY", g_server->display().c_str(), 1);
    LogCapture::get().install();
    LogCapture::get().clear();
    dir_ = fenro::testing::make_temp_dir("fenro-typing");
    // The test client as window manager: it shows the clients and gives
    // them the focus.
    ASSERT_TRUE(wm_.start({FENRO_X11_TEST_CLIENT, (dir_ / "wm.log").string()}, true));
    auto line = wm_.read_line();
    ASSERT_TRUE(line && line->rfind("ready", 0) == 0);
  }
  void TearDown() override {
    set_dictation_key_code(0);
    set_current_key_source(KeySource::None);
    clients_.clear();
    wm_.stop();
    std::filesystem::remove_all(dir_);
  }

  bool wait_active(uint32_t window) {
    return wait_until([&] { return active_window() == window; }, 10s);
  }

  // A GTK entry with the focus; `entry()` reads its content.
  void start_entry() { start_entry_as("entry"); }
  // Another GTK entry, its content logged to `name`.log (read with
  // `entry(log)`); it takes the focus. Its window id and process.
  struct EntryClient {
    std::filesystem::path log;
    uint32_t window = 0;
    Child* process = nullptr;
  };
  EntryClient start_entry_as(const std::string& name) {
    EntryClient e;
    e.log = entry_log_ = dir_ / (name + ".log");
    clients_.emplace_back();
    e.process = &clients_.back();
    EXPECT_TRUE(e.process->start({FENRO_GTK_ENTRY_CLIENT, e.log.string()}, true));
    auto line = e.process->read_line(20s);
    EXPECT_TRUE(line && line->rfind("ready ", 0) == 0) << (line ? *line : "(no line)");
    if (!line || line->rfind("ready ", 0) != 0) return e;
    e.window = uint32_t(std::stoul(line->substr(6)));
    EXPECT_TRUE(wait_active(e.window));
    return e;
  }
  std::string entry() { return entry(entry_log_); }
  std::string entry(const std::filesystem::path& log) {
    auto lines = fenro::testing::read_lines(log);
    std::string last = lines.empty() ? "text" : lines.back();
    std::string out;
    for (size_t i = 5; i + 1 < last.size(); i += 2) out.push_back(char(std::stoi(last.substr(i, 2), nullptr, 16)));
    return out;
  }
  // Waits until the entry holds `want`; false (with what it holds) if not.
  ::testing::AssertionResult entry_becomes(const std::string& want) {
    if (wait_until([&] { return entry() == want; }, 10s)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "entry holds \"" << entry() << "\", want \"" << want << "\"";
  }

  // A stock xterm in raw mode writing what it gets to a file; `xterm_out()`
  // reads it.
  void start_xterm() {
    const auto ready = dir_ / "ready";
    xterm_out_ = dir_ / "xterm.out";
    const std::string script = "stty raw -echo; echo $WINDOWID > " + ready.string() + ".tmp && mv " +
                               ready.string() + ".tmp " + ready.string() + "; exec cat > " + xterm_out_.string();
    clients_.emplace_back();
    ASSERT_TRUE(clients_.back().start({"env", "LC_ALL=C.UTF-8", "xterm", "-e", "sh", "-c", script}, false));
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ready); }, 20s)) << "xterm did not start";
    ASSERT_TRUE(wait_active(uint32_t(std::stoul(fenro::testing::read_file(ready)))));
  }
  ::testing::AssertionResult xterm_becomes(const std::string& want) {
    if (wait_until([&] { return fenro::testing::read_file(xterm_out_) == want; }, 10s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "xterm got \"" << fenro::testing::read_file(xterm_out_) << "\", want \""
                                         << want << "\"";
  }

  std::filesystem::path dir_, entry_log_, xterm_out_;
  Child wm_;
  std::list<Child> clients_;
};

// A key that the layout makes a modifier is waited for whatever its keycode:
// here Caps Lock's key made Control (ctrl:nocaps), the level-3 key or Super.
// Held through the insertion, no key reaches the entry and its text survives.
TEST_F(TypingInto, ModifierOnAnotherKeyKeepsKeysBack) {
  start_entry();
  const std::string existing = "Important existing text.";
  ASSERT_EQ(insert_text(existing, true, 0).kind, InsertOutcome::Kind::Inserted);
  ASSERT_TRUE(entry_becomes(existing));

  struct Case {
    uint32_t keysym;
    int modifier_row;
    bool typed;
  } cases[] = {
      {0xFFE3, 2, true},   // Control_L in the Control row: ctrl:nocaps
      {0xFFE3, 2, false},
      {0xFE03, 7, true},   // ISO_Level3_Shift in Mod5
      {0xFFEB, 6, true},   // Super_L in Mod4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.keysym) + (c.typed ? " typed" : " pasted"));
    Keyboard kb;
    kb.map(Keyboard::kCapsLockKey, {c.keysym});
    kb.set_modifier(Keyboard::kCapsLockKey, c.modifier_row);
    kb.press(Keyboard::kCapsLockKey);
    LogCapture::get().clear();
    InsertOutcome o = insert_text("Ruined", c.typed, 0);
    std::this_thread::sleep_for(200ms);  // keys still on their way would land now
    kb.release(Keyboard::kCapsLockKey);
    EXPECT_EQ(o.kind, InsertOutcome::Kind::Copied);
    EXPECT_EQ(entry(), existing);
    EXPECT_EQ(xclip_out(), "Ruined") << "the dictation waits on the clipboard";
    EXPECT_TRUE(LogCapture::get().contains("a modifier key is still held"));
  }
}

// The paste keys are the keys the layout gives Control and `v`, wherever
// they sit: under dvorak the US position of V is K, under Workman it is C,
// with Caps Lock and Ctrl swapped the US Ctrl key locks Caps. Under a second
// group without `v` the key of the first group is used (the toolkit matches
// the shortcut through it), and with no `v` anywhere the text is typed.
using PastingInto = TypingInto;

// Gives the keys of the US letters and punctuation in `us` the symbols of
// `other` (the same positions), with their shifted symbols.
void lay_out(Keyboard& kb, std::string_view us, std::string_view other) {
  auto shifted = [](char c) -> uint32_t {
    if (c >= 'a' && c <= 'z') return uint32_t(c - 0x20);
    switch (c) {
      case '\'': return '"';
      case ',': return '<';
      case '.': return '>';
      case '/': return '?';
      case ';': return ':';
      case '-': return '_';
      case '=': return '+';
    }
    return uint32_t(c);
  };
  ASSERT_EQ(us.size(), other.size());
  for (size_t i = 0; i < us.size(); ++i)
    kb.map(kb.keycode_of(uint32_t(us[i])), {uint32_t(other[i]), shifted(other[i])});
}

TEST_F(PastingInto, PasteKeysComeFromTheLayout) {
  start_entry();
  constexpr std::string_view kUs = "qwertyuiop[]asdfghjkl;'zxcvbnm,./";
  struct Case {
    const char* name;
    std::function<void(Keyboard&)> layout;
    bool typed;  // no key gives `v`: the text is typed instead
  } cases[] = {
      {"dvorak", [&](Keyboard& kb) { lay_out(kb, kUs, "',.pyfgcrl/=aoeuidhtns-;qjkxbmwvz"); }, false},
      {"workman", [&](Keyboard& kb) { lay_out(kb, kUs, "qdrwbjfup;[]ashtgyneoi'zxmcvkl,./"); }, false},
      {"us,ru with ru active",
       [&](Keyboard& kb) {
         const std::u32string latin = U"qwertyuiopasdfghjklzxcvbnm";
         const std::u32string cyrillic = U"йцукенгшщзфывапролдячсмить";
         for (size_t i = 0; i < latin.size(); ++i)
           kb.map(kb.keycode_of(latin[i]), {latin[i], latin[i] - 0x20u, xkb_utf32_to_keysym(cyrillic[i]),
                                            xkb_utf32_to_keysym(cyrillic[i] - 0x20)});
         kb.lock_group(1);
       },
       false},
      {"no v at all", [&](Keyboard& kb) { kb.map(kb.keycode_of('v'), {'k', 'K'}); }, true},
  };
  std::string expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Keyboard kb;
    c.layout(kb);
    LogCapture::get().clear();
    const std::string text = std::string("Pasted under ") + c.name + ".";
    EXPECT_EQ(insert_text(text, false, 0).kind, InsertOutcome::Kind::Inserted);
    expected += text;
    EXPECT_TRUE(entry_becomes(expected));
    EXPECT_EQ(LogCapture::get().contains("typing the text instead"), c.typed);
  }
}

// The options that move Control, Alt or Super to other keys, as the
// keymap's compiler lays them out. Whichever key now gives Control and Shift
// carries the paste, into an entry (Ctrl+V) and into xterm (Shift+Insert);
// the keys tried on the way to them (Shift below a Control key further up,
// a Caps Lock on the old Ctrl key) must not hide them.
TEST_F(PastingInto, PasteKeysFoundUnderEveryModifierOption) {
  struct Option {
    const char* name;
    std::function<void(Keyboard&)> apply;
  } options[] = {
      {"ctrl:swapcaps",
       [](Keyboard& kb) {
         kb.map(37, {0xFFE5});  // Caps_Lock on the Ctrl key, in the Lock row
         kb.set_modifier(37, 1);
         kb.map(Keyboard::kCapsLockKey, {0xFFE3});  // Control_L on Caps Lock, in the Control row
         kb.set_modifier(Keyboard::kCapsLockKey, 2);
       }},
      {"ctrl:swap_lalt_lctl",
       [](Keyboard& kb) {
         kb.map(37, {0xFFE9});  // Alt_L on the Ctrl key, in Mod1
         kb.set_modifier(37, 3);
         kb.map(64, {0xFFE3});  // Control_L on the Alt key
         kb.set_modifier(64, 2);
       }},
      {"ctrl:nocaps",
       [](Keyboard& kb) {
         kb.map(Keyboard::kCapsLockKey, {0xFFE3});
         kb.set_modifier(Keyboard::kCapsLockKey, 2);
       }},
      {"altwin:swap_lalt_lwin",
       [](Keyboard& kb) {
         kb.map(64, {0xFFEB});  // Super_L on the Alt key, in Mod4
         kb.set_modifier(64, 6);
         kb.map(133, {0xFFE9});  // Alt_L on the Super key, in Mod1
         kb.set_modifier(133, 3);
       }},
  };
  for (bool xterm : {false, true}) {
    if (xterm) start_xterm();
    else start_entry();
    std::string expected;
    for (const Option& option : options) {
      SCOPED_TRACE(std::string(option.name) + (xterm ? " into xterm" : " into the entry"));
      Keyboard kb;
      option.apply(kb);
      LogCapture::get().clear();
      const std::string text = std::string("Pasted under ") + option.name + ".";
      EXPECT_EQ(insert_text(text, false, 0).kind, InsertOutcome::Kind::Inserted);
      expected += text;
      EXPECT_TRUE(xterm ? xterm_becomes(expected) : entry_becomes(expected));
      EXPECT_FALSE(LogCapture::get().contains("typing the text instead"));
    }
  }
}

// A stock xterm pastes on Shift+Insert: with Insert and Delete swapped (and
// the letters of dvorak), the paste goes through the key that gives Insert.
TEST_F(PastingInto, XtermGetsThePasteThroughTheKeyGivingInsert) {
  start_xterm();
  Keyboard kb;
  lay_out(kb, "qwertyuiop[]asdfghjkl;'zxcvbnm,./", "',.pyfgcrl/=aoeuidhtns-;qjkxbmwvz");
  const uint8_t insert = kb.keycode_of(0xFF63), del = kb.keycode_of(0xFFFF);
  kb.map(insert, {0xFFFF});
  kb.map(del, {0xFF63});
  EXPECT_EQ(insert_text("echo pasted", false, 0).kind, InsertOutcome::Kind::Inserted);
  EXPECT_TRUE(xterm_becomes("echo pasted"));
  EXPECT_FALSE(LogCapture::get().contains("typing the text instead"));
}

// Typing stays exact whatever Caps Lock and the active group are: keys are
// chosen for the group in use, characters of another group come through
// borrowed keycodes, and Caps Lock changes no case (it is on again after).
TEST_F(TypingInto, CapsLockAndSecondGroupTypeTheTextAsItIs) {
  start_entry();
  Keyboard kb;
  // A second group: Russian letters on the letter keys, with the keysyms a
  // "us,ru" layout gives them (Cyrillic_shorti, not U+0439).
  const std::u32string latin = U"qwertyuiopasdfghjklzxcvbnm";
  const std::u32string cyrillic = U"йцукенгшщзфывапролдячсмить";
  for (size_t i = 0; i < latin.size(); ++i) {
    uint32_t lower = xkb_utf32_to_keysym(cyrillic[i]), upper = xkb_utf32_to_keysym(cyrillic[i] - 0x20);
    ASSERT_LT(lower, 0x1000000u);
    kb.map(kb.keycode_of(latin[i]), {latin[i], latin[i] - 0x20u, lower, upper});
  }
  struct Case {
    bool caps;
    uint8_t group;
  } cases[] = {{true, 0}, {false, 1}, {true, 1}};
  const std::string text = "Caps Lock was on, ABC xyz. Привет, Мир!";
  std::string expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.caps ? "caps" : "no caps") + " group " + std::to_string(c.group));
    if (kb.caps_lock_on() != c.caps) kb.toggle(Keyboard::kCapsLockKey);
    ASSERT_EQ(kb.caps_lock_on(), c.caps);
    kb.lock_group(c.group);
    ASSERT_EQ(kb.locked_group(), c.group);
    EXPECT_EQ(insert_text(text, true, 0).kind, InsertOutcome::Kind::Inserted);
    expected += text;
    EXPECT_TRUE(entry_becomes(expected));
    EXPECT_EQ(kb.caps_lock_on(), c.caps) << "Caps Lock is as the user left it";
    EXPECT_EQ(kb.locked_group(), c.group);
  }
}

// Characters no key carries, in runs, into both clients, again and again:
// each borrowed keycode must be translated by the client with its own
// character, never with one mapped after it.
TEST_F(TypingInto, CharactersMissingFromTheLayoutArriveExactly) {
  const std::string text = "北京欢迎你，日本語のテキスト；😀👍🏽";
  start_xterm();
  std::string expected;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE("xterm " + std::to_string(i));
    EXPECT_EQ(insert_text(text, true, 0).kind, InsertOutcome::Kind::Inserted);
    expected += text;
    ASSERT_TRUE(xterm_becomes(expected));
  }
  start_entry();
  expected.clear();
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(insert_text(text, true, 0).kind, InsertOutcome::Kind::Inserted);
    expected += text;
    ASSERT_TRUE(entry_becomes(expected));
  }
}

// More characters missing from the layout than free keycodes: the borrowed
// keycodes take new characters in turn, each only once the client has
// translated the key it last typed.
TEST_F(TypingInto, FewFreeKeycodesStillTypeEveryCharacter) {
  start_entry();
  Keyboard kb;
  // Leave three keycodes free: fill the others with a private-use character.
  const KeyboardMapping& m = kb.mapping();
  int left = 3;
  for (unsigned k = m.first_keycode; k <= m.last_keycode(); ++k) {
    bool empty = true;
    for (unsigned j = 0; j < m.keysyms_per_keycode; ++j) empty = empty && m.keysym(k, j) == 0;
    if (!empty) continue;
    if (left > 0) {
      --left;
      continue;
    }
    kb.map(uint8_t(k), {0x100E000, 0x100E000});
  }
  ASSERT_EQ(left, 0);
  const std::string text = "北京欢迎你，日本語のテキスト；😀";
  EXPECT_EQ(insert_text(text, true, 0).kind, InsertOutcome::Kind::Inserted);
  EXPECT_TRUE(entry_becomes(text));
  EXPECT_EQ(insert_text(text, true, 0).kind, InsertOutcome::Kind::Inserted);
  EXPECT_TRUE(entry_becomes(text + text));
}

// The dictation key held for the next dictation while the earlier text is
// inserted: that text still lands, in full. A paste whose keys hold the same
// modifier goes at once; keys it would change wait for its release.
TEST_F(TypingInto, EarlierDictationLandsWhileTheKeyIsHeldForTheNext) {
  start_entry();
  struct Case {
    uint16_t dictation_key;  // evdev code
    bool typed;
    bool waits_for_release;
  } cases[] = {
      {97, false, false},  // right Ctrl, Ctrl+V: the same modifier
      {97, true, true},    // right Ctrl would turn letters into shortcuts
      {54, true, true},    // right Shift would change their case
      {54, false, true},   // right Shift would make Ctrl+V Ctrl+Shift+V
  };
  set_current_key_source(KeySource::X11);
  std::string expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dictation_key) + (c.typed ? " typed" : " pasted"));
    set_dictation_key_code(c.dictation_key);
    Keyboard kb;
    const uint8_t key = uint8_t(c.dictation_key + 8);
    kb.press(key);
    const std::string text = c.typed ? "typed first. " : "pasted first. ";
    std::atomic<bool> released{false};
    // Connected here: libXau's look-up of the X authority is not thread-safe.
    auto other = x11_connect();
    ASSERT_TRUE(other);
    std::thread user;
    if (c.waits_for_release) {
      user = std::thread([&] {
        std::this_thread::sleep_for(1500ms);  // longer than a user's modifier may be held
        released = true;
        fake_key(other->get(), key, true);
        x11_sync(other->get());
      });
    }
    InsertOutcome o = insert_text(text, c.typed, 0);
    const bool returned_after_release = released;
    if (user.joinable()) user.join();
    else kb.release(key);
    EXPECT_EQ(o.kind, InsertOutcome::Kind::Inserted);
    EXPECT_EQ(returned_after_release, c.waits_for_release);
    expected += text;
    EXPECT_TRUE(entry_becomes(expected));
  }
  // Another key held by the user still keeps the keys back.
  set_dictation_key_code(97);
  Keyboard kb;
  kb.press(37);  // left Ctrl
  EXPECT_EQ(insert_text("not now", false, 0).kind, InsertOutcome::Kind::Copied);
  kb.release(37);
  EXPECT_EQ(entry(), expected);
}

// The typing and the window's share of the text, once the typing returned:
// all of it typed (Inserted), or the window holds the text up to a point and
// the clipboard the rest, with the notice (Copied). Never a character lost,
// doubled or turned into another.
::testing::AssertionResult typed_or_rest_left(const InsertOutcome& o, const std::string& text,
                                              const std::function<std::string()>& window_text) {
  std::string head = text;
  if (o.kind == InsertOutcome::Kind::Copied) {
    auto rest = xclip_out();
    if (!rest || rest->empty() || rest->size() > text.size() || text.compare(text.size() - rest->size(), rest->size(), *rest) != 0)
      return ::testing::AssertionFailure() << "the clipboard holds \"" << rest.value_or("(nothing)")
                                           << "\", not the end of the text";
    head = text.substr(0, text.size() - rest->size());
  } else if (o.kind != InsertOutcome::Kind::Inserted) {
    return ::testing::AssertionFailure() << "the insertion failed: " << o.error;
  }
  if (wait_until([&] { return window_text() == head; }, 20s)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the window holds \"" << window_text() << "\", want \"" << head << "\"";
}

// Characters the layout lacks, more of them than there are free keycodes,
// typed into a GTK entry that stops for a while in the middle (a busy
// window): the entry translates each key only when it gets to it, so no
// borrowed keycode may change before the entry has handled the keys sent
// with it. A window that answers within the bound (5 s) gets the whole
// text; one stopped longer keeps what it got, and the rest waits on the
// clipboard.
TEST_F(TypingInto, BorrowedKeycodesWaitForABusyWindow) {
  // 45 characters, 41 of them different: the 19 free keycodes of the server
  // are borrowed again and again.
  const std::string text = "明天下雨记得带伞，我们的计划是早上八点出发，先去北京博物馆参观然后吃午饭再回来，明天休息。";
  struct Case {
    std::chrono::milliseconds stopped;
    bool whole_text;  // answers within the bound: all of the text arrives
  } cases[] = {{1500ms, true}, {6500ms, false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("stopped " + std::to_string(c.stopped.count()) + " ms");
    EntryClient e = start_entry_as("busy" + std::to_string(n++));
    ASSERT_NE(e.window, 0u);
    LogCapture::get().clear();
    InsertOutcome o;
    std::thread typing([&] { o = insert_text(text, true, 0); });
    // Stopped once it shows the first characters, while keys keep coming.
    const bool started = wait_until([&] { return entry(e.log).size() >= 6; }, 20s);
    if (started) kill(e.process->pid(), SIGSTOP);
    std::this_thread::sleep_for(c.stopped);  // the window's busy time
    kill(e.process->pid(), SIGCONT);
    typing.join();
    ASSERT_TRUE(started) << "the typing did not begin";
    EXPECT_TRUE(typed_or_rest_left(o, text, [&] { return entry(e.log); }));
    // Stopped longer than the bound, the typing most often gives up; it may
    // also have needed no new keycode after the stop.
    if (c.whole_text) {
      EXPECT_EQ(o.kind, InsertOutcome::Kind::Inserted);
    }
    if (o.kind == InsertOutcome::Kind::Copied) {
      EXPECT_TRUE(LogCapture::get().contains("has not handled the keys"));
    }
    e.process->stop();
  }
  // xterm answers no ping: once the free keycodes are taken, nothing proves
  // that it handled their keys, so the typing stops there, busy or not.
  SCOPED_TRACE("xterm");
  start_xterm();
  LogCapture::get().clear();
  InsertOutcome o;
  std::thread typing([&] { o = insert_text(text, true, 0); });
  const bool started = wait_until([&] { return fenro::testing::read_file(xterm_out_).size() >= 6; }, 20s);
  if (started) kill(clients_.back().pid(), SIGSTOP);
  std::this_thread::sleep_for(1500ms);  // the window's busy time
  kill(clients_.back().pid(), SIGCONT);
  typing.join();
  ASSERT_TRUE(started) << "the typing did not begin";
  EXPECT_EQ(o.kind, InsertOutcome::Kind::Copied);
  EXPECT_TRUE(typed_or_rest_left(o, text, [&] { return fenro::testing::read_file(xterm_out_); }));
}

// The focus leaves the window in the middle of a long typing: to another
// entry, or because the window was closed or minimised and the other one got
// the focus. The typing stops there; the rest of the text goes to the
// clipboard with the notice, and the other window gets nothing.
TEST_F(TypingInto, TypingStopsWhenTheFocusLeavesTheWindow) {
  std::string text;
  for (int i = 0; i < 10; ++i) text += "The quick brown fox jumps over the lazy dog " + std::to_string(i) + ". ";
  ASSERT_GT(text.size(), 400u);
  enum class Away { Focus, Close, Minimise };
  int n = 0;
  for (Away away : {Away::Focus, Away::Close, Away::Minimise}) {
    SCOPED_TRACE(away == Away::Focus ? "focus moved" : away == Away::Close ? "window closed" : "window minimised");
    EntryClient b = start_entry_as("b" + std::to_string(n));
    EntryClient a = start_entry_as("a" + std::to_string(n++));
    ASSERT_NE(a.window, 0u);
    ASSERT_NE(b.window, 0u);
    auto x = x11_connect();
    ASSERT_TRUE(x);
    LogCapture::get().clear();
    InsertOutcome o;
    std::thread typing([&] { o = insert_text(text, true, 0); });
    const bool started = wait_until([&] { return entry(a.log).size() >= 40; }, 20s);
    if (away == Away::Close) a.process->stop();
    if (away == Away::Minimise) xcb_unmap_window(x->get(), a.window);
    // What the window manager does as the user clicks the other window, or
    // as the first one goes.
    xcb_set_input_focus(x->get(), XCB_INPUT_FOCUS_POINTER_ROOT, b.window, XCB_CURRENT_TIME);
    xcb_atom_t net_active = *net_active_window_atom(x->get());
    xcb_change_property(x->get(), XCB_PROP_MODE_REPLACE, x->root, net_active, XCB_ATOM_WINDOW, 32, 1, &b.window);
    x11_sync(x->get());
    typing.join();
    ASSERT_TRUE(started) << "the typing did not begin";
    EXPECT_EQ(o.kind, InsertOutcome::Kind::Copied);
    EXPECT_EQ(o.keys, PasteKeys::CtrlV);
    // Closed, the window most often is gone by the time the typing sees the
    // focus elsewhere.
    EXPECT_TRUE(LogCapture::get().contains("the focus left the window") ||
                (away == Away::Close && LogCapture::get().contains("the window went away")));
    if (away == Away::Close) {
      auto rest = xclip_out();
      ASSERT_TRUE(rest && !rest->empty() && rest->size() < text.size());
      EXPECT_EQ(text.substr(text.size() - rest->size()), *rest) << "the rest of the text is on the clipboard";
    } else {
      EXPECT_TRUE(typed_or_rest_left(o, text, [&] { return entry(a.log); }));
    }
    std::this_thread::sleep_for(300ms);  // keys still on their way would land now
    EXPECT_EQ(entry(b.log), "") << "nothing reaches the other window";
    a.process->stop();
    b.process->stop();
  }
}

// The window closed while keys were on their way to it: keys it had not
// taken went with it. Stopped (busy) when the typing began and closed a
// moment later, it took none of this text: all of it waits on the
// clipboard, with the notice, and the window that gets the focus next gets
// nothing.
TEST_F(TypingInto, WindowGoingAwayLeavesWhatItHadNotTakenOnTheClipboard) {
  std::string text;
  for (int i = 0; i < 10; ++i) text += "The quick brown fox jumps over the lazy dog " + std::to_string(i) + ". ";
  EntryClient b = start_entry_as("b");
  EntryClient a = start_entry_as("a");
  ASSERT_NE(a.window, 0u);
  ASSERT_NE(b.window, 0u);
  ASSERT_EQ(insert_text("Kept. ", true, 0).kind, InsertOutcome::Kind::Inserted);
  ASSERT_TRUE(entry_becomes("Kept. "));
  auto x = x11_connect();
  ASSERT_TRUE(x);
  LogCapture::get().clear();
  ASSERT_EQ(kill(a.process->pid(), SIGSTOP), 0);
  InsertOutcome o;
  std::thread typing([&] { o = insert_text(text, true, 0); });
  std::this_thread::sleep_for(300ms);  // the window's busy time: keys pile up in its queue
  kill(a.process->pid(), SIGKILL);
  a.process->stop();
  EXPECT_TRUE(wait_until([&] { return !window_exists(x->get(), a.window); }, 10s));
  // The window manager gives the focus to the other window.
  xcb_set_input_focus(x->get(), XCB_INPUT_FOCUS_POINTER_ROOT, b.window, XCB_CURRENT_TIME);
  xcb_atom_t net_active = *net_active_window_atom(x->get());
  xcb_change_property(x->get(), XCB_PROP_MODE_REPLACE, x->root, net_active, XCB_ATOM_WINDOW, 32, 1, &b.window);
  x11_sync(x->get());
  typing.join();
  EXPECT_EQ(o.kind, InsertOutcome::Kind::Copied);
  EXPECT_TRUE(LogCapture::get().contains("the window went away"));
  EXPECT_EQ(entry(a.log), "Kept. ") << "the window took nothing of the text";
  EXPECT_EQ(xclip_out(), text) << "what it took and the clipboard make the text";
  // Keys still on their way would have landed before the window answers a
  // ping sent now.
  Pinger pinger(x->get(), x->root);
  ASSERT_TRUE(ping_client(pinger, ping_window(x->get(), x->root, b.window), std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(entry(b.log), "");
}

// No application window has the focus: the dictation's window was closed
// while the text was recognised, and the focus is on the window manager's
// own window (where it puts the focus once the last window closed) or on the
// root (keys would reach whatever lies under the pointer), with
// _NET_ACTIVE_WINDOW still naming the closed window. Nothing is typed or
// pasted anywhere; the text waits on the clipboard, with the notice.
TEST_F(TypingInto, NoFocusedWindowGetsNoKeysAndTheTextWaitsOnTheClipboard) {
  EntryClient other = start_entry_as("other");
  EntryClient target = start_entry_as("target");
  ASSERT_NE(target.window, 0u);
  auto x = x11_connect();
  ASSERT_TRUE(x);
  xcb_connection_t* c = x->get();
  // The window manager's own window, under the pointer, noting every key.
  const uint32_t wm_window = xcb_generate_id(c);
  const uint32_t values[] = {1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, wm_window, x->root, 500, 300, 200, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(c, wm_window);
  auto* check = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 24, "_NET_SUPPORTING_WM_CHECK"), nullptr);
  ASSERT_TRUE(check);
  const xcb_atom_t check_atom = check->atom;
  free(check);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, x->root, check_atom, XCB_ATOM_WINDOW, 32, 1, &wm_window);
  xcb_warp_pointer(c, XCB_NONE, wm_window, 0, 0, 0, 0, 100, 100);
  ASSERT_TRUE(x11_sync(c));

  target.process->stop();
  ASSERT_TRUE(wait_until([&] { return !window_exists(c, target.window); }, 10s));
  ASSERT_EQ(active_window(), target.window) << "the closed window is still named active";

  struct Case {
    const char* name;
    uint32_t focus;
  } cases[] = {{"the window manager's window", wm_window}, {"the root", XCB_INPUT_FOCUS_POINTER_ROOT}};
  for (const Case& k : cases) {
    for (bool typed : {false, true}) {
      SCOPED_TRACE(std::string("focus on ") + k.name + (typed ? ", typed" : ", pasted"));
      xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, k.focus, XCB_CURRENT_TIME);
      ASSERT_TRUE(x11_sync(c));
      LogCapture::get().clear();
      const std::string text = std::string("Nowhere to go, ") + k.name + (typed ? " typed." : " pasted.");
      InsertOutcome o = insert_text(text, typed, target.window);
      EXPECT_EQ(o.kind, InsertOutcome::Kind::Copied);
      EXPECT_EQ(xclip_out(), text);
      EXPECT_TRUE(LogCapture::get().contains("no window has the keyboard focus"));
      ASSERT_TRUE(x11_sync(c));
      int keys = 0;
      while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
        const uint8_t type = e->response_type & 0x7F;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) ++keys;
        free(e);
      }
      EXPECT_EQ(keys, 0) << "keys reached the window under the focus";
    }
  }
  EXPECT_EQ(entry(other.log), "");
  xcb_delete_property(c, x->root, check_atom);
  xcb_destroy_window(c, wm_window);
  x11_sync(c);
}

// xterm answers no ping, so a keycode borrowed while typing into it stays
// borrowed while it is open. It gets no more of them than leave one for the
// windows that can give theirs back: typing into an entry beside it still
// brings every character the layout lacks.
TEST_F(TypingInto, WindowThatAnswersNoPingLeavesAKeycodeForTheOthers) {
  Keyboard kb;
  const KeyboardMapping& m = kb.mapping();
  int left = 4;  // free keycodes
  for (unsigned k = m.first_keycode; k <= m.last_keycode(); ++k) {
    bool empty = true;
    for (unsigned j = 0; j < m.keysyms_per_keycode; ++j) empty = empty && m.keysym(k, j) == 0;
    if (!empty) continue;
    if (left > 0) {
      --left;
      continue;
    }
    kb.map(uint8_t(k), {0x100E000, 0x100E000});
  }
  ASSERT_EQ(left, 0);
  start_xterm();
  const std::string into_xterm = "日本語のテキスト";
  InsertOutcome o = insert_text(into_xterm, true, 0);
  EXPECT_EQ(o.kind, InsertOutcome::Kind::Copied) << "more characters than the keycodes xterm may keep";
  EXPECT_TRUE(typed_or_rest_left(o, into_xterm, [&] { return fenro::testing::read_file(xterm_out_); }));
  EXPECT_GE(fenro::testing::read_file(xterm_out_).size(), 6u) << "xterm got characters through borrowed keycodes";

  start_entry();  // xterm stays open
  const std::string into_entry = "北京欢迎你，明天下雨";
  EXPECT_EQ(insert_text(into_entry, true, 0).kind, InsertOutcome::Kind::Inserted);
  EXPECT_TRUE(entry_becomes(into_entry));
}

}  // namespace
}  // namespace fenro::linux
