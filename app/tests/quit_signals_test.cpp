// SIGTERM, SIGINT and SIGHUP in the middle of a paste or a typing: the
// process ends cleanly (exit status 0, not killed by the signal) and leaves
// no key down on the X server, which keeps XTEST keys down after their client
// is gone. The insertions run for real in a child process, into the small
// test client's focused window under an Xvfb of the test's own.
#include "app/linux/tests/insert_test_support.h"
#include "app/linux/x11.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace fenro {
namespace {

using namespace std::chrono_literals;
using fenro::testing::Child;
using fenro::testing::Xvfb;
using fenro::testing::wait_until;

class XServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    server_ = std::make_unique<Xvfb>();
    ASSERT_TRUE(server_->start()) << "Xvfb did not start";
    unsetenv("XDG_SESSION_TYPE");
    unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override { server_->stop(); }

 private:
  std::unique_ptr<Xvfb> server_;
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new XServerEnvironment());

// The keycodes down on the server's keyboard now; none when it cannot be read.
std::optional<std::vector<unsigned>> keys_down(xcb_connection_t* c) {
  auto* r = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
  if (!r) return std::nullopt;
  std::vector<unsigned> down;
  for (unsigned k = 8; k < 256; ++k)
    if (r->keys[k / 8] & (1u << (k % 8))) down.push_back(k);
  free(r);
  return down;
}

std::string list(const std::vector<unsigned>& keys) {
  std::string s;
  for (unsigned k : keys) s += std::to_string(k) + " ";
  return s;
}

TEST(QuitSignals, NoKeyIsLeftDownWhenASignalEndsAPasteOrATyping) {
  auto dir = fenro::testing::make_temp_dir("fenro-quit-signals");
  auto conn = linux::x11_connect();
  ASSERT_TRUE(conn);
  // A focused window that pastes the clipboard on Ctrl+V and logs each key.
  Child client;
  ASSERT_TRUE(client.start({FENRO_X11_TEST_CLIENT, (dir / "client.log").string(), "Navigator,firefox"}, true));
  auto line = client.read_line(20s);
  ASSERT_TRUE(line && line->rfind("ready", 0) == 0) << (line ? *line : "(no line)");
  auto presses = [&] {
    size_t n = 0;
    for (auto& l : fenro::testing::read_lines(dir / "client.log")) n += l.rfind("key ", 0) == 0;
    return n;
  };

  struct Case {
    const char* mode;
    int signal;
    const char* name;
  } cases[] = {
      {"paste", SIGTERM, "SIGTERM"}, {"paste", SIGINT, "SIGINT"}, {"paste", SIGHUP, "SIGHUP"},
      {"paste", SIGTERM, "SIGTERM"}, {"paste", SIGTERM, "SIGTERM"}, {"type", SIGTERM, "SIGTERM"},
      {"type", SIGINT, "SIGINT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.name);
    ASSERT_EQ(keys_down(conn->get()), std::vector<unsigned>{}) << "a clean keyboard to start with";
    const size_t before = presses();
    Child child;
    ASSERT_TRUE(child.start({FENRO_QUIT_SIGNALS_CHILD, c.mode}, true));
    auto ready = child.read_line(20s);
    ASSERT_EQ(ready, "ready");
    // The signal goes the moment a key of the child's is seen down (the
    // paste holds Ctrl across two strokes); typing releases each key at
    // once, so there it goes once the window has got a few keys.
    bool seen_down = false;
    ASSERT_TRUE(wait_until(
        [&] {
          auto down = keys_down(conn->get());
          seen_down = down && !down->empty();
          return seen_down || (std::string(c.mode) == "type" && presses() >= before + 20);
        },
        30s))
        << "the child sent no key";
    ASSERT_EQ(kill(child.pid(), c.signal), 0);
    ASSERT_TRUE(wait_until(
        [&] {
          siginfo_t info{};
          return waitid(P_PID, id_t(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                 info.si_pid == child.pid();
        },
        20s))
        << "the child did not end";
    EXPECT_EQ(child.wait_all(nullptr), 0) << "ended by the signal itself, not through the quit path";
    auto down = keys_down(conn->get());
    ASSERT_TRUE(down);
    EXPECT_EQ(*down, std::vector<unsigned>{}) << "keys left down: " << list(*down)
                                              << (seen_down ? "(signalled with a key down)" : "");
    // Whatever the child left down must not spoil the next case.
    for (unsigned k : *down) linux::fake_key(conn->get(), uint8_t(k), true);
    linux::x11_sync(conn->get());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fenro
