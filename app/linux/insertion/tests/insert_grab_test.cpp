// A screen locker (i3lock, real) holding the keyboard: typed or pasted, no
// key of a dictation reaches it, whether it was up before the insertion or
// came up in the middle of one; the text stays on the clipboard.
#include "app/linux/hotkey.h"
#include "app/linux/insertion/insert.h"
#include "app/linux/key_source.h"
#include "app/linux/insertion/keyboard_grab.h"

#include "app/linux/tests/insert_clients.h"

#include <gtest/gtest.h>
#include <xcb/xtest.h>

#include <cctype>
#include <thread>

namespace fenro::linux {
namespace {

using namespace std::chrono_literals;
using fenro::testing::Child;
using fenro::testing::LogCapture;
using fenro::testing::wait_until;
using fenro::testing::xclip_out;

const auto* g_env = ::testing::AddGlobalTestEnvironment(new fenro::testing::ServerAndBus(false));

// Whether some client holds the keyboard, told by a grab of the test's own
// (given back at once when it is had).
bool keyboard_held(xcb_connection_t* c, uint32_t root) {
  Reply<xcb_grab_keyboard_reply_t> r(xcb_grab_keyboard_reply(
      c, xcb_grab_keyboard(c, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr));
  if (r && r->status == XCB_GRAB_STATUS_SUCCESS) xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
  (void)x11_sync(c);
  return r && r->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
}

// i3lock in its debug mode, which writes the password as it grows.
class Locker {
 public:
  explicit Locker(std::filesystem::path out) : out_(std::move(out)) {}
  ::testing::AssertionResult start() {
    auto c = x11_connect();
    if (!c) return ::testing::AssertionFailure() << "no X server";
    // Through sh, so that its output goes to a file the test reads.
    if (!proc_.start({"sh", "-c", "exec i3lock -n --debug > " + out_.string() + " 2>&1"}, false))
      return ::testing::AssertionFailure() << "i3lock did not start";
    if (!wait_until([&] { return keyboard_held(c->get(), c->root); }, 20s))
      return ::testing::AssertionFailure() << "i3lock did not take the keyboard";
    return ::testing::AssertionSuccess();
  }
  void stop() { proc_.stop(); }
  // What i3lock took as typed password, one line per key.
  std::vector<std::string> password_lines() const {
    std::vector<std::string> out;
    for (const std::string& l : fenro::testing::read_lines(out_))
      if (l.find("current password") != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::filesystem::path out_;
  Child proc_;
};

// A key of the user's, through XTEST on the test's own connection (not the
// program's fake_key, whose lock the typing holds under its server grab).
void user_key(xcb_connection_t* c, uint8_t keycode, bool press) {
  xcb_test_fake_input(c, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  (void)x11_sync(c);
}

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(KeyboardGrabProbe, SeesAnotherClientsGrabAndTakesNothing) {
  auto other = x11_connect();
  ASSERT_TRUE(other);
  ASSERT_TRUE(prepare_keyboard_grab_probe());
  EXPECT_FALSE(keyboard_grabbed_elsewhere());
  // The probe never takes the keyboard: another client can grab it at once.
  auto mine = x11_connect();
  ASSERT_TRUE(mine);
  EXPECT_FALSE(keyboard_grabbed_elsewhere(mine->get()));
  EXPECT_FALSE(keyboard_held(other->get(), other->root));

  Reply<xcb_grab_keyboard_reply_t> r(xcb_grab_keyboard_reply(
      other->get(), xcb_grab_keyboard(other->get(), 0, other->root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC,
                                      XCB_GRAB_MODE_ASYNC),
      nullptr));
  ASSERT_TRUE(r && r->status == XCB_GRAB_STATUS_SUCCESS);
  EXPECT_TRUE(keyboard_grabbed_elsewhere());
  EXPECT_TRUE(keyboard_grabbed_elsewhere(mine->get()));
  xcb_ungrab_keyboard(other->get(), XCB_CURRENT_TIME);
  ASSERT_TRUE(x11_sync(other->get()));
  EXPECT_FALSE(keyboard_grabbed_elsewhere());
}

// The locker up before the insertion, or coming up while the insertion
// waits for the dictation key (held for the next dictation) to be let go,
// or in the middle of a typing: no key press reaches the server once the
// locker holds the keyboard, i3lock's password stays empty, and the text
// not yet typed is on the clipboard with the notice.
TEST(InsertingUnderALocker, NoKeyReachesTheLockerAndTheTextWaitsOnTheClipboard) {
  const auto dir = fenro::testing::make_temp_dir("fenro-grab");
  fenro::testing::Clients clients(dir);
  ASSERT_TRUE(clients.start_window_manager());
  LogCapture::get().install();
  set_current_key_source(KeySource::X11);
  set_dictation_key_code(54);  // right Shift
  constexpr uint8_t kDictationKey = 54 + 8;

  std::string long_text;
  // Letters and blanks only: a Shift caught on its way changes their case alone.
  for (int i = 0; i < 12; ++i) long_text += "the words of a long dictation go on and on ";
  enum class When { Before, WhileKeyHeld, MidTyping };
  struct Case {
    When when;
    bool typed;
  } cases[] = {
      {When::Before, true},       {When::Before, false},       {When::WhileKeyHeld, true},
      {When::WhileKeyHeld, false}, {When::MidTyping, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.typed ? "typed, " : "pasted, ") +
                 (c.when == When::Before         ? "locker up before"
                  : c.when == When::WhileKeyHeld ? "locker up while the key is held"
                                                 : "locker up mid-typing"));
    const std::string name = "case" + std::to_string(n++);
    ASSERT_TRUE(clients.start_entry(name));
    auto keys = x11_connect();
    ASSERT_TRUE(keys);
    fenro::testing::RawKeyPresses presses;
    Locker locker(dir / (name + ".i3lock"));
    LogCapture::get().clear();

    InsertOutcome o;
    const std::string text = c.when == When::MidTyping ? long_text : "a short dictation";
    if (c.when == When::Before) {
      ASSERT_TRUE(locker.start());
      presses.take();
      o = insert_text(text, c.typed, 0);
    } else {
      // The dictation key down holds the insertion back (before its keys,
      // or between two typed characters) until it is let go.
      if (c.when == When::WhileKeyHeld) user_key(keys->get(), kDictationKey, true);
      std::thread inserting([&] { o = insert_text(text, c.typed, 0); });
      if (c.when == When::MidTyping) {
        const bool started = wait_until([&] { return clients.entry().size() >= 20; }, 20s);
        user_key(keys->get(), kDictationKey, true);
        EXPECT_TRUE(started) << "the typing did not begin";
      }
      const bool locked = bool(locker.start());
      presses.take();
      user_key(keys->get(), kDictationKey, false);
      inserting.join();
      ASSERT_TRUE(locked);
    }
    EXPECT_EQ(presses.take(), 0) << "keys were sent while the locker held the keyboard";
    EXPECT_EQ(o.kind, InsertOutcome::Kind::Copied);
    EXPECT_TRUE(LogCapture::get().contains("another program holds the keyboard"));
    const std::string rest = xclip_out().value_or("");
    if (c.when == When::MidTyping) {
      // What the entry got and what waits on the clipboard make the text (the
      // held Shift may have caught a letter on its way).
      EXPECT_FALSE(rest.empty());
      EXPECT_TRUE(wait_until([&] { return lower(clients.entry() + rest) == text; }, 10s))
          << "entry \"" << clients.entry() << "\" + clipboard \"" << rest << "\"";
    } else {
      EXPECT_EQ(rest, text);
      EXPECT_EQ(clients.entry(), "");
    }
    locker.stop();
    EXPECT_TRUE(locker.password_lines().empty()) << locker.password_lines().front();
    clients.stop_clients();
  }
  set_dictation_key_code(0);
  set_current_key_source(KeySource::None);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fenro::linux
