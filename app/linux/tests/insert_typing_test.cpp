// Typing and the modifier wait under X11, against real clients (a GTK entry
// and a stock xterm) in an Xvfb of the test's own, with keyboards set up the
// way users have them: a modifier on another key, Caps Lock on, a second
// layout group active, the dictation key held for the next dictation, and
// characters that no key of the layout carries.
#include "app/linux/clipboard.h"
#include "app/linux/hotkey.h"
#include "app/linux/insert.h"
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

#include <atomic>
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
  void start_entry() {
    entry_log_ = dir_ / "entry.log";
    clients_.emplace_back();
    Child& gtk = clients_.back();
    ASSERT_TRUE(gtk.start({FENRO_GTK_ENTRY_CLIENT, entry_log_.string()}, true));
    auto line = gtk.read_line(20s);
    ASSERT_TRUE(line && line->rfind("ready ", 0) == 0) << (line ? *line : "(no line)");
    ASSERT_TRUE(wait_active(uint32_t(std::stoul(line->substr(6)))));
  }
  std::string entry() {
    auto lines = fenro::testing::read_lines(entry_log_);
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
      {"ctrl:swapcaps",
       [&](Keyboard& kb) {
         kb.map(37, {0xFFE5});  // Caps_Lock on the Ctrl key, in the Lock row
         kb.set_modifier(37, 1);
         kb.map(Keyboard::kCapsLockKey, {0xFFE3});  // Control_L, in the Control row
         kb.set_modifier(Keyboard::kCapsLockKey, 2);
       },
       false},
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

}  // namespace
}  // namespace fenro::linux
