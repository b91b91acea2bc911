#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "app/linux/hotkey.h"
#include "app/linux/key_sources.h"
#include "app/linux/tests/xvfb.h"
#include "fenro-core/tests/log_capture.h"

namespace fenro::linux {
namespace {

using namespace std::chrono_literals;

using fenro::testing::LogCapture;
std::vector<std::string> lines() { return LogCapture::lines(); }

TEST(InputDevices, FindsKeyboardsWithKeyAndRepeatBits) {
  const std::string text =
      "I: Bus=0011 Vendor=0001 Product=0001 Version=ab41\n"
      "N: Name=\"AT Translated Set 2 keyboard\"\n"
      "H: Handlers=sysrq kbd event3 leds\n"
      "B: EV=120013\n"
      "\n"
      "N: Name=\"Power Button\"\n"
      "H: Handlers=kbd event5\n"
      "B: EV=3\n"
      "\n"
      "N: Name=\"Broken\"\n"
      "H: Handlers=kbd event6\n"
      "B: EV=12zz13\n"
      "\n"
      "N: Name=\"Mouse\"\n"
      "H: Handlers=mouse0 event7\n"
      "B: EV=120017\n"
      "\n"
      "N: Name=\"USB keyboard\"\r\n"
      "H: Handlers=kbd leds event12 event13\r\n"
      "B: EV=+0000000000000000120013\r\n"
      "\n"
      "N: Name=\"no event node\"\n"
      "H: Handlers=kbd\n"
      "B: EV=120013\n"
      "\n"
      "N: Name=\"too wide\"\n"
      "H: Handlers=kbd event9\n"
      "B: EV=10000000000120013\n";
  EXPECT_EQ(parse_input_devices(text), (std::vector<std::string>{"/dev/input/event3", "/dev/input/event12"}));
  EXPECT_TRUE(parse_input_devices("").empty());

  // A device's name may hold newlines and forge blocks of its own: only
  // "event" followed by digits names a node.
  for (const char* forged : {"event../../../tmp/x", "event", "event3x", "event-1", "eventfoo", "event/3", "event3/.."}) {
    const std::string fake = std::string("N: Name=\"x\n\nH: Handlers=kbd ") + forged +
                             "\nB: EV=120013\n\nN: y\"\nH: Handlers=kbd\nB: EV=120013\n";
    EXPECT_TRUE(parse_input_devices(fake).empty()) << forged;
  }
}

TEST(InputDevices, AFifoInTheListDoesNotHoldTheReader) {
  char tmpl[] = "/tmp/fenro-fifo-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string fifo = std::string(tmpl) + "/event9";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // On a thread of its own: an open that blocks would otherwise hang the test.
  auto opened = std::make_shared<std::promise<bool>>();
  auto done = opened->get_future();
  std::thread([opened, fifo] {
    auto dev = open_keyboard(fifo);
    if (dev) ::close(dev->fd);
    opened->set_value(dev.has_value());
  }).detach();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "the open waits for a writer";
  EXPECT_TRUE(done.get());
  ::unlink(fifo.c_str());
  ::rmdir(tmpl);
}

TEST(XTest, DeviceIdsAndTheSynthesizedKeyRule) {
  std::vector<XDeviceName> devices = {
      {2, "Virtual core pointer"}, {4, "Virtual core XTEST pointer"}, {5, "Virtual core XTEST keyboard"},
      {6, "xtest lower case"},     {7, "\xff\xfeXTEST\xc3"},           {8, "AT keyboard"}};
  EXPECT_EQ(xtest_device_ids(devices), (std::vector<std::uint16_t>{4, 5, 7}));

  struct Case {
    std::uint16_t device;
    bool test_mode, sending, dropped;
  };
  const std::vector<std::uint16_t> ids = {4, 5};
  const Case cases[] = {
      {8, false, false, false}, {8, false, true, false}, {5, false, false, true},
      {5, true, false, false},  {5, true, true, true},   {4, false, true, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(drop_synthesized(c.device, ids, c.test_mode, c.sending), c.dropped) << c.device;
  EXPECT_FALSE(drop_synthesized(5, {}, false, false)) << "no XTEST devices known: every key is the user's";
}

// 24-byte kernel input events written into a pipe that stands in for
// /dev/input/eventN.
std::string record(std::uint16_t type, std::uint16_t code, std::int32_t value, std::int64_t sec = 12,
                   std::int64_t usec = 500000) {
  std::string r(24, '\0');
  std::memcpy(r.data(), &sec, 8);
  std::memcpy(r.data() + 8, &usec, 8);
  std::memcpy(r.data() + 16, &type, 2);
  std::memcpy(r.data() + 18, &code, 2);
  std::memcpy(r.data() + 20, &value, 4);
  return r;
}

TEST(KeyboardReader, ReadsKeyEventsDropsRepeatsAndFollowsHotPlug) {
  LogCapture capture;
  int p1[2], p2[2];
  ASSERT_EQ(pipe(p1), 0);
  ASSERT_EQ(pipe(p2), 0);
  std::vector<std::tuple<std::uint16_t, bool, double>> keys;
  std::vector<std::string> present = {"/fake/event1", "/fake/event2"};
  int reopened[2] = {-1, -1};
  KeyboardReader reader(
      {{"/fake/event1", p1[0]}, {"/fake/event2", p2[0]}}, [&] { return present; },
      [&](const std::string& path) -> std::optional<KeyboardDevice> {
        if (pipe(reopened) != 0) return std::nullopt;
        return KeyboardDevice{path, reopened[0]};
      },
      [&](std::uint16_t c, bool p, double t) { keys.emplace_back(c, p, t); }, 0.0);

  std::string batch = record(1, 97, 1) + record(1, 97, 2) + record(4, 4, 458976) + record(0, 0, 0) +
                      record(1, 97, 0, 13, 250000);
  ASSERT_EQ(write(p1[1], batch.data(), batch.size()), static_cast<ssize_t>(batch.size()));
  std::string other = record(1, 30, 1);
  ASSERT_EQ(write(p2[1], other.data(), other.size()), 24);
  reader.turn(0.5, 100);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], std::make_tuple(std::uint16_t{97}, true, 12.5));
  EXPECT_EQ(keys[1], std::make_tuple(std::uint16_t{97}, false, 13.25));
  EXPECT_EQ(keys[2], std::make_tuple(std::uint16_t{30}, true, 12.5)) << "devices are read in their order";

  // Unplugged: the writer goes away, the reader sees a hang-up.
  close(p1[1]);
  reader.turn(1.0, 100);
  ASSERT_EQ(reader.devices().size(), 1u);
  EXPECT_EQ(reader.devices()[0].path, "/fake/event2");
  auto l = lines();
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l.back(), "INFO fenro::linux::hotkey: keyboard removed: /fake/event1");

  // No rescan before 3 s have passed since the last one; then it comes back.
  reader.turn(2.9, 10);
  EXPECT_EQ(reader.devices().size(), 1u);
  reader.turn(3.5, 10);
  ASSERT_EQ(reader.devices().size(), 2u);
  EXPECT_EQ(lines().back(), "INFO fenro::linux::hotkey: keyboard added: /fake/event1");
  std::string again = record(1, 97, 1, 20, 0);
  ASSERT_EQ(write(reopened[1], again.data(), again.size()), 24);
  reader.turn(4.0, 100);
  EXPECT_EQ(keys.back(), std::make_tuple(std::uint16_t{97}, true, 20.0));
  close(p2[1]);
  close(reopened[1]);
}

// ---- the X11 reader, with a real X server and xdotool (XTEST) ----

class X11Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
    set_test_keys_mode(false);  // each case sets it as it needs
  }

  void xdotool(const std::string& args) {
    std::string cmd = "xdotool " + args;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  std::vector<int> bytes_within(Receiver<std::uint8_t>& rx, std::chrono::milliseconds window) {
    std::vector<int> out;
    auto deadline = std::chrono::steady_clock::now() + window;
    std::optional<std::uint8_t> b;
    while (rx.recv_until(deadline, b) == RecvStatus::Value) out.push_back(*b);
    return out;
  }
  // The first `count` bytes, however long they take (up to 30 s), and any
  // byte that follows them within `more`: a byte that a slow machine sends
  // later only goes unseen.
  std::vector<int> bytes(Receiver<std::uint8_t>& rx, std::size_t count, std::chrono::milliseconds more = 300ms) {
    std::vector<int> out;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<std::uint8_t> b;
    while (out.size() < count && rx.recv_until(deadline, b) == RecvStatus::Value) out.push_back(*b);
    if (out.size() < count) return out;
    for (int extra : bytes_within(rx, more)) out.push_back(extra);
    return out;
  }

  testing::Xvfb xvfb;
  LogCapture capture;
};

constexpr int kStart = 0, kStartLatched = 1, kStop = 3;

TEST_F(X11Keys, TestModeTurnsHeldKeysAndTapsIntoActions) {
  setenv("FENRO_TEST_KEYS", "1", 1);
  auto [tx, rx] = make_channel<std::uint8_t>();
  ASSERT_EQ(start_key_sources(Hotkey::RightCtrl, Activation::TapOrHold, tx), KeySource::X11);
  EXPECT_EQ(current_key_source(), KeySource::X11);

  xdotool("keydown Control_R sleep 0.5 keyup Control_R");
  EXPECT_EQ(bytes(rx, 2), (std::vector<int>{kStart, kStop}));

  xdotool("key --delay 0 Control_R");
  EXPECT_EQ(bytes(rx, 1), (std::vector<int>{kStartLatched}));

  auto l = lines();
  EXPECT_NE(std::find(l.begin(), l.end(),
                      "WARN fenro::linux::hotkey: test mode: synthesized keys are accepted as the hotkey (FENRO_TEST_KEYS)"),
            l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), "INFO fenro::linux::hotkey: dictation key: X11"), l.end());
}

TEST_F(X11Keys, SynthesizedKeysAreIgnoredOutsideTestMode) {
  setenv("FENRO_TEST_KEYS", "true", 1);
  auto [tx, rx] = make_channel<std::uint8_t>();
  ASSERT_EQ(start_key_sources(Hotkey::RightCtrl, Activation::TapOrHold, tx), KeySource::X11);
  EXPECT_FALSE(test_keys_mode());
  xdotool("keydown Control_R sleep 0.4 keyup Control_R");
  // Nothing may come; a byte that a slow machine would send later only goes
  // unseen.
  EXPECT_TRUE(bytes_within(rx, 300ms).empty());
}

TEST_F(X11Keys, KeysStillArriveWhileAnotherClientGrabsTheKeyboard) {
  setenv("FENRO_TEST_KEYS", "1", 1);
  auto [tx, rx] = make_channel<std::uint8_t>();
  ASSERT_EQ(start_key_sources(Hotkey::F9, Activation::TapOrHold, tx), KeySource::X11);

  xcb_connection_t* grabber = xcb_connect(xvfb.display().c_str(), nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(grabber)).data->root;
  auto cookie = xcb_grab_keyboard(grabber, 1, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  auto* reply = xcb_grab_keyboard_reply(grabber, cookie, nullptr);
  ASSERT_TRUE(reply && reply->status == XCB_GRAB_STATUS_SUCCESS);
  std::free(reply);

  xdotool("keydown F9 sleep 0.5 keyup F9");
  EXPECT_EQ(bytes(rx, 2), (std::vector<int>{kStart, kStop}));
  xcb_disconnect(grabber);
}

TEST_F(X11Keys, LosingTheServerLogsOneError) {
  auto [tx, rx] = make_channel<std::uint8_t>();
  ASSERT_EQ(start_key_sources(Hotkey::RightCtrl, Activation::TapOrHold, tx), KeySource::X11);
  xvfb.stop();
  auto errors = [] {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.rfind("ERROR ", 0) == 0) out.push_back(l);
    return out;
  };
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (errors().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  // A second line would show by now; one that a slow machine writes later
  // only goes unseen.
  std::this_thread::sleep_for(100ms);
  auto lost = errors();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].rfind("ERROR fenro::linux::x11: X server connection lost: ", 0), 0u) << lost[0];
}

TEST(KeySources, WithoutAnXServerTheKernelKeyboardsOrManualFollow) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  auto [tx, rx] = make_channel<std::uint8_t>();
  KeySource s = start_key_sources(Hotkey::F8, Activation::WhileHeld, tx);
  EXPECT_TRUE(s == KeySource::Keyboard || s == KeySource::Manual);
  EXPECT_EQ(current_key_source(), s);
  EXPECT_EQ(dictation_key_code(), 66);
  set_hotkey(Hotkey::F12);
  EXPECT_EQ(dictation_key_code(), 88);
}

// A real kernel keyboard through /dev/uinput, where this machine allows it.
TEST(KeySources, RealUinputKeyboardReachesTheMachine) {
  int fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/uinput here: " << std::strerror(errno);
  ioctl(fd, UI_SET_EVBIT, EV_KEY);
  ioctl(fd, UI_SET_EVBIT, EV_REP);
  ioctl(fd, UI_SET_KEYBIT, KEY_F9);
  uinput_setup setup{};
  setup.id.bustype = BUS_USB;
  std::strcpy(setup.name, "fenro test keyboard");
  if (ioctl(fd, UI_DEV_SETUP, &setup) != 0 || ioctl(fd, UI_DEV_CREATE) != 0) {
    close(fd);
    GTEST_SKIP() << "uinput device cannot be created here";
  }
  // The kernel announces the new device in its own time.
  std::vector<std::string> paths;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       (paths = find_keyboards()).empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(paths.empty());
  ioctl(fd, UI_DEV_DESTROY);
  close(fd);
}

}  // namespace
}  // namespace fenro::linux
