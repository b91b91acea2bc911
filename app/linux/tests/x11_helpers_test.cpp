// The X11 helpers against a real Xvfb, with the test acting as the client
// that sets _NET_ACTIVE_WINDOW and remaps keycode 108.
#include "app/linux/x11.h"

#include "app/linux/tests/insert_test_support.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fenro::linux {
namespace {

using fenro::testing::Xvfb;
using namespace std::chrono_literals;

class X11Helpers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Xvfb();
    ASSERT_TRUE(server_->start()) << "Xvfb did not start";
  }
  static void TearDownTestSuite() {
    server_->stop();
    delete server_;
  }
  void SetUp() override {
    setenv("DISPLAY", server_->display().c_str(), 1);
    conn_ = x11_connect();
    ASSERT_TRUE(conn_);
  }

  xcb_atom_t atom(const char* name) {
    auto r = xcb_intern_atom_reply(conn_->get(), xcb_intern_atom(conn_->get(), 0, uint16_t(strlen(name)), name),
                                   nullptr);
    xcb_atom_t a = r->atom;
    free(r);
    return a;
  }

  void set_active(uint32_t value, uint8_t format = 32, uint32_t type = XCB_ATOM_WINDOW) {
    xcb_change_property(conn_->get(), XCB_PROP_MODE_REPLACE, conn_->root, atom("_NET_ACTIVE_WINDOW"), type, format,
                        format == 32 ? 1 : 4, &value);
    ASSERT_TRUE(x11_sync(conn_->get()));
  }

  void remap(uint8_t keycode, std::vector<uint32_t> syms) {
    auto cookie = xcb_change_keyboard_mapping_checked(conn_->get(), 1, keycode, uint8_t(syms.size()), syms.data());
    xcb_generic_error_t* e = xcb_request_check(conn_->get(), cookie);
    ASSERT_EQ(e, nullptr);
  }

  static Xvfb* server_;
  std::optional<X11Connection> conn_;
};
Xvfb* X11Helpers::server_ = nullptr;

TEST_F(X11Helpers, NoServerGivesNeutralValues) {
  for (const char* display : {static_cast<const char*>(nullptr), ":987", "not a display"}) {
    if (display) setenv("DISPLAY", display, 1);
    else unsetenv("DISPLAY");
    EXPECT_FALSE(x11_connect()) << (display ? display : "(unset)");
    EXPECT_EQ(active_window(), 0u);
    EXPECT_FALSE(right_alt_is_altgr());
  }
}

TEST_F(X11Helpers, ActiveWindowReadsTheRootProperty) {
  xcb_delete_property(conn_->get(), conn_->root, atom("_NET_ACTIVE_WINDOW"));
  ASSERT_TRUE(x11_sync(conn_->get()));
  EXPECT_EQ(active_window(), 0u) << "no property (a window manager that does not set it)";

  set_active(0x00a00007);
  EXPECT_EQ(active_window(), 0x00a00007u);

  set_active(0x01020304, 8, XCB_ATOM_WINDOW);
  EXPECT_EQ(active_window(), 0u) << "format 8 is not a window id";

  set_active(0x00a00007, 32, XCB_ATOM_CARDINAL);
  EXPECT_EQ(active_window(), 0u) << "wrong type: the server answers no value";
}

TEST_F(X11Helpers, KeyboardMappingCoversTheServersRange) {
  auto m = keyboard_mapping(conn_->get());
  ASSERT_TRUE(m);
  const xcb_setup_t* setup = xcb_get_setup(conn_->get());
  EXPECT_EQ(m->first_keycode, setup->min_keycode);
  EXPECT_EQ(m->last_keycode(), setup->max_keycode);
  EXPECT_GE(m->keysyms_per_keycode, 2);
  EXPECT_EQ(m->keysym(38, 0), uint32_t('a'));  // the evdev keymap's A key
  EXPECT_EQ(m->keysym(38, 1), uint32_t('A'));
  EXPECT_EQ(m->keysym(7, 0), 0u) << "below the first keycode";
  EXPECT_EQ(m->keysym(38, 200), 0u) << "past the columns";
}

TEST_F(X11Helpers, RightAltIsAltGrFollowsKeycode108) {
  auto before = keyboard_mapping(conn_->get());
  ASSERT_TRUE(before);
  std::vector<uint32_t> saved;
  for (unsigned j = 0; j < before->keysyms_per_keycode; ++j) saved.push_back(before->keysym(108, j));

  struct Case {
    std::vector<uint32_t> syms;
    bool altgr;
  } cases[] = {
      {{0xFFEA, 0xFFE8}, false},  // Alt_R, Meta_R
      {{0xFE03, 0}, true},        // ISO_Level3_Shift
      {{0xFFEA, 0xFE03}, true},   // in the second column
      {{0xFF7E, 0xFF7E}, true},   // Mode_switch
      {{0, 0}, false},
  };
  for (const auto& c : cases) {
    remap(108, c.syms);
    EXPECT_EQ(right_alt_is_altgr(), c.altgr) << std::hex << c.syms[0] << " " << c.syms[1];
  }
  remap(108, saved);
}

TEST(X11MappingAltGr, EdgesOfTheMapping) {
  KeyboardMapping m;
  m.first_keycode = 8;
  m.keysyms_per_keycode = 2;
  m.keysyms.assign((108 - 8) * 2, 0);
  EXPECT_FALSE(mapping_has_altgr(m)) << "keycode 108 past the end of the list";
  m.keysyms.push_back(0xFFEA);
  m.keysyms.push_back(0xFE03);
  EXPECT_TRUE(mapping_has_altgr(m));
  m.first_keycode = 109;
  EXPECT_FALSE(mapping_has_altgr(m)) << "first keycode above 108";
  m.first_keycode = 8;
  m.keysyms_per_keycode = 0;
  EXPECT_FALSE(mapping_has_altgr(m)) << "no keysyms per keycode";
}

TEST_F(X11Helpers, FakeKeyPressesAndReleasesThroughXtest) {
  auto down = [&](uint8_t k) {
    auto r = xcb_query_keymap_reply(conn_->get(), xcb_query_keymap(conn_->get()), nullptr);
    bool d = r && (r->keys[k / 8] & (1u << (k % 8)));
    free(r);
    return d;
  };
  auto sender = x11_connect();
  ASSERT_TRUE(sender);
  ASSERT_TRUE(fake_key(sender->get(), 64, false));  // left Alt: no text typed anywhere
  ASSERT_TRUE(x11_sync(sender->get()));
  EXPECT_TRUE(down(64));
  ASSERT_TRUE(fake_key(sender->get(), 64, true));
  ASSERT_TRUE(x11_sync(sender->get()));
  EXPECT_FALSE(down(64));

  // Keycode 0 goes out unchanged; the server's refusal is discarded.
  EXPECT_TRUE(fake_key(sender->get(), 0, false));
  EXPECT_TRUE(x11_sync(sender->get()));
}

// The rig's reader of a selection, beside an owner that takes it and then
// never answers (stopped): the test fails there, naming the reader, instead
// of waiting for ctest's limit.
TEST_F(X11Helpers, SelectionReaderFailsOnAnOwnerThatDoesNotAnswer) {
  fenro::testing::Child owner;
  const std::string text = "held";
  // -quiet keeps xclip in the foreground: the owner is this child.
  ASSERT_TRUE(owner.start({"xclip", "-quiet", "-selection", "clipboard", "-i"}, false, -1, &text));
  ASSERT_TRUE(fenro::testing::wait_until([] { return fenro::testing::xclip_out() == "held"; }, 10s));
  ASSERT_EQ(kill(owner.pid(), SIGSTOP), 0);
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(fenro::testing::xclip_out(), std::nullopt), "got no answer within");
  kill(owner.pid(), SIGCONT);
}

// The rig's reader of a child's lines: a line cut by a read's deadline (a
// busy machine stops the reader between two bytes of it) comes whole with
// the next read. The child writes its second part once the test lets it.
TEST(TestRig, ALineCutByADeadlineComesWholeWithTheNextRead) {
  const std::filesystem::path dir = fenro::testing::make_temp_dir("fenro-rig");
  const std::filesystem::path go = dir / "go";
  fenro::testing::Child child;
  ASSERT_TRUE(child.start(
      {"sh", "-c", "printf rea; while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; printf 'dy 0\\n'"}, true));
  EXPECT_EQ(child.read_line(2s), std::nullopt);
  std::ofstream(go).put('\n');
  EXPECT_EQ(child.read_line(10s), "ready 0");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fenro::linux
