// SIGTERM, SIGINT and SIGHUP in the middle of a paste or a typing: the
// process ends cleanly (exit status 0, not killed by the signal) and leaves
// no key down on the X server, which keeps XTEST keys down after their client
// is gone. The insertions run for real in a child process, into the small
// test client's focused window under an Xvfb of the test's own.
#include "app/linux/insertion/clipboard.h"
#include "app/linux/tests/insert_test_support.h"
#include "app/linux/x11.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <xcb/xcb.h>
#include <sys/socket.h>
#include <xcb/record.h>
#include <xcb/xinput.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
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

// Whether a new client gets an answer from the X server within `limit`: a
// server grabbed by a stuck client serves nobody else, new connections
// included. A probe left waiting ends with the grab.
bool display_answers(std::chrono::milliseconds limit) {
  auto answered = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = answered->get_future();
  std::thread([answered] {
    auto c = linux::x11_connect();
    answered->set_value(c && linux::x11_sync(c->get()));
  }).detach();
  return answer.wait_for(limit) == std::future_status::ready && answer.get();
}

bool has_exited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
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
    ASSERT_TRUE(wait_until([&] { return has_exited(child.pid()); }, 20s)) << "the child did not end";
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

// Typing holds the X server for each character (the focus is read and the
// keys sent with no other client in between), while the quit releases held
// keys on a connection of its own: a signal at the wrong moment must neither
// leave the process waiting for the server nor the server waiting for the
// process, which would freeze every other client of the display. The window
// is a few microseconds wide, so the signal comes at many random moments.
TEST(QuitSignals, ASignalAtAnyMomentOfATypingNeverFreezesTheDisplay) {
  auto dir = fenro::testing::make_temp_dir("fenro-quit-typing");
  auto conn = linux::x11_connect();
  ASSERT_TRUE(conn);
  const auto log = dir / "client.log";
  Child client;
  ASSERT_TRUE(client.start({FENRO_X11_TEST_CLIENT, log.string(), "Navigator,firefox"}, true));
  auto line = client.read_line(20s);
  ASSERT_TRUE(line && line->rfind("ready", 0) == 0) << (line ? *line : "(no line)");
  auto log_size = [&] {
    std::error_code ec;
    auto size = std::filesystem::file_size(log, ec);
    return ec ? 0 : size;
  };

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Much longer than one character's keys, so that every moment of one
  // comes up.
  std::uniform_int_distribution<int> offset_us(0, 40'000);
  // On a slow machine fewer runs fit: the case stays well inside its time
  // limit, hitting the window less often rather than failing for the time.
  constexpr int kRuns = 200;
  constexpr auto kBudget = 90s;
  const auto started = std::chrono::steady_clock::now();
  int run = 0;
  for (; run < kRuns && std::chrono::steady_clock::now() - started < kBudget; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const auto before = log_size();
    Child child;
    // Capitals only: Shift is down for most of each character. The child's
    // threads share one processor, as on a busy machine: the quit's thread
    // then runs the moment the typing lets go of a lock it waits for.
    ASSERT_TRUE(child.start({"taskset", "-c", std::to_string(std::max(0, sched_getcpu())), FENRO_QUIT_SIGNALS_CHILD,
                             "type", "QUIT ME, PLEASE: CAPITALS ONLY! "},
                            true));
    ASSERT_EQ(child.read_line(20s), "ready");
    ASSERT_TRUE(wait_until([&] { return log_size() > before; }, 30s)) << "the window got no key";
    // The moment of the signal: the stimulus itself, not a wait for a
    // condition.
    std::this_thread::sleep_for(std::chrono::microseconds(offset_us(rng)));
    ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
    if (!wait_until([&] { return has_exited(child.pid()); }, 10s)) {
      const bool answers = display_answers(5s);
      kill(child.pid(), SIGKILL);
      child.wait_all(nullptr);
      FAIL() << "the process did not end after SIGTERM"
             << (answers ? "" : ", and the X server answered no other client meanwhile");
    }
    EXPECT_EQ(child.wait_all(nullptr), 0) << "ended by the signal itself, not through the quit path";
    auto down = keys_down(conn->get());
    ASSERT_TRUE(down);
    ASSERT_EQ(*down, std::vector<unsigned>{}) << "keys left down: " << list(*down);
  }
  std::printf("%d typings ended by a signal\n", run);
  std::filesystem::remove_all(dir);
}

// The desktop's clipboard manager: cinnamon-settings-daemon's clipboard
// daemon, which owns CLIPBOARD_MANAGER and saves the clipboard when its owner
// asks (SAVE_TARGETS), and at no other time: a clipboard whose owner just
// ends is gone with it.
class ClipboardManager {
 public:
  bool start(const std::filesystem::path& dir, xcb_connection_t* c) {
    if (!bus_.start(dir / "bus")) return false;
    if (!daemon_.start({"csd-clipboard"}, false)) return false;
    atom_ = intern(c, "CLIPBOARD_MANAGER");
    return wait_until([&] { return owner(c) != XCB_NONE; }, 20s);
  }
  uint32_t owner(xcb_connection_t* c) const {
    auto* r = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom_), nullptr);
    const uint32_t o = r ? r->owner : XCB_NONE;
    free(r);
    return o;
  }
  static uint32_t intern(xcb_connection_t* c, const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr);
    const uint32_t a = r ? r->atom : XCB_NONE;
    free(r);
    return a;
  }

 private:
  fenro::testing::PrivateBus bus_;
  Child daemon_;
  uint32_t atom_ = XCB_NONE;
};

// Puts `content` on the clipboard as `target` with xclip, as another program
// the user copied from: true once it is there.
bool copy_as_user(const std::string& content, const char* target) {
  if (fenro::testing::run({"xclip", "-selection", "clipboard", "-t", target, "-i"}, nullptr, &content) != 0)
    return false;
  return wait_until([&] { return fenro::testing::xclip_out(target) == content; });
}

// A paste replaces the user's clipboard and then puts it back, every target
// of it, from then on served by the program: when the program quits, the
// clipboard manager takes it over, so the user still has what they copied.
TEST(QuitSignals, TheClipboardPutBackAfterAPasteOutlivesTheQuit) {
  auto dir = fenro::testing::make_temp_dir("fenro-quit-clipboard");
  auto conn = linux::x11_connect();
  ASSERT_TRUE(conn);
  ClipboardManager manager;
  ASSERT_TRUE(manager.start(dir, conn->get())) << "csd-clipboard took no CLIPBOARD_MANAGER";
  Child client;
  ASSERT_TRUE(client.start({FENRO_X11_TEST_CLIENT, (dir / "client.log").string(), "Navigator,firefox"}, true));
  auto line = client.read_line(20s);
  ASSERT_TRUE(line && line->rfind("ready", 0) == 0) << (line ? *line : "(no line)");

  // A picture's bytes (what they show does not matter to a clipboard), more
  // than one request can carry, so that it goes out in pieces.
  std::string picture = "\x89PNG\r\n\x1a\n";
  std::mt19937 rng(7);
  while (picture.size() < 600'000) picture.push_back(char(rng() & 0xFF));
  // A long text offered under three names (as this process's own clipboard
  // offers a text): the manager asks for all of them in one request, and
  // each goes out in pieces at the same time.
  std::string long_text;
  for (int i = 0; long_text.size() < 700'000; ++i) long_text += "line " + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    std::vector<const char*> targets;  // the first one is copied; all are read back
    std::string content;
    bool by_xclip;
  } cases[] = {
      {"text", {"UTF8_STRING"}, "What the user copied before, \xC3\xA9t\xC3\xA9 included", true},
      {"picture", {"image/png"}, picture, true},
      {"long text", {"UTF8_STRING", "STRING", "TEXT"}, long_text, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.by_xclip) {
      ASSERT_TRUE(copy_as_user(c.content, c.targets[0]));
    } else {
      ASSERT_EQ(linux::set_clipboard_text(c.content), std::nullopt);
    }
    Child child;
    ASSERT_TRUE(child.start({FENRO_QUIT_SIGNALS_CHILD, "paste-once", "Dictated words"}, true));
    ASSERT_EQ(child.read_line(20s), "pasted inserted");
    ASSERT_EQ(child.read_line(20s), "ready");
    // Put back, and served by the program now (the copying program let go
    // when the paste took the clipboard).
    ASSERT_TRUE(wait_until([&] { return fenro::testing::xclip_out(c.targets[0]) == c.content; }));
    ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return has_exited(child.pid()); }, 30s)) << "the child did not end";
    EXPECT_EQ(child.wait_all(nullptr), 0);
    for (const char* target : c.targets) {
      auto after = fenro::testing::xclip_out(target);
      EXPECT_TRUE(after == c.content) << target << ": after the quit the clipboard holds "
                                      << (after ? std::to_string(after->size()) + " other bytes" : "nothing");
    }
  }
  std::filesystem::remove_all(dir);
}

// The text the window got, from the key presses its log holds after line
// `from` (printable ASCII only: Shift and the like type nothing).
std::string typed_since(const std::filesystem::path& log, size_t from) {
  std::string out;
  const auto lines = fenro::testing::read_lines(log);
  for (size_t i = from; i < lines.size(); ++i) {
    unsigned window = 0, keycode = 0, state = 0, sym = 0;
    if (std::sscanf(lines[i].c_str(), "key %u %u %u %x", &window, &keycode, &state, &sym) != 4) continue;
    if (sym >= 0x20 && sym <= 0x7E) out.push_back(char(sym));
  }
  return out;
}

// A quit signal at a random moment of the typing of one long dictation, as a
// desktop's logout sends it: the typing stops at a character boundary, the
// rest goes onto the clipboard and from there to the clipboard manager at
// the hand-over, so that what the window got and what the clipboard holds
// make up the dictation; the log says how much went each way.
TEST(QuitSignals, AQuitDuringATypingLeavesTheRestOnTheClipboard) {
  auto dir = fenro::testing::make_temp_dir("fenro-quit-typing-rest");
  auto conn = linux::x11_connect();
  ASSERT_TRUE(conn);
  ClipboardManager manager;
  ASSERT_TRUE(manager.start(dir, conn->get())) << "csd-clipboard took no CLIPBOARD_MANAGER";
  const auto log = dir / "client.log";
  Child client;
  ASSERT_TRUE(client.start({FENRO_X11_TEST_CLIENT, log.string(), "Navigator,firefox"}, true));
  auto line = client.read_line(20s);
  ASSERT_TRUE(line && line->rfind("ready", 0) == 0) << (line ? *line : "(no line)");

  std::string dictation;
  while (dictation.size() < 545) dictation += "Quit me at any moment, Please: the rest stays safe! ";
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Up to about half of the typing's length on a quiet machine.
  std::uniform_int_distribution<int> offset_ms(0, 2000);
  const std::pair<int, const char*> signals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  int run = 0;
  for (int round = 0; round < 2; ++round) {
    for (const auto& [number, name] : signals) {
      SCOPED_TRACE(std::string(name) + " run " + std::to_string(run));
      const std::string users_copy = "what the user copied before, run " + std::to_string(run++);
      ASSERT_TRUE(copy_as_user(users_copy, "UTF8_STRING"));
      const size_t before = fenro::testing::read_lines(log).size();
      Child child;
      ASSERT_TRUE(child.start({FENRO_QUIT_SIGNALS_CHILD, "type-once", dictation}, true));
      ASSERT_EQ(child.read_line(20s), "ready");
      ASSERT_TRUE(wait_until([&] { return !typed_since(log, before).empty(); }, 30s)) << "the window got no key";
      // The moment of the signal: the stimulus itself, not a wait for a
      // condition.
      std::this_thread::sleep_for(std::chrono::milliseconds(offset_ms(rng)));
      ASSERT_EQ(kill(child.pid(), number), 0);
      ASSERT_TRUE(wait_until([&] { return has_exited(child.pid()); }, 30s)) << "the child did not end";
      std::vector<std::string> logged;
      while (auto l = child.read_line(5s)) logged.push_back(*l);
      EXPECT_EQ(child.wait_all(nullptr), 0) << "ended by the signal itself, not through the quit path";

      // The window may still be taking in the last keys sent.
      std::string typed, clipboard;
      const bool whole = wait_until(
          [&] {
            typed = typed_since(log, before);
            clipboard = fenro::testing::xclip_out().value_or("(nothing)");
            return typed == dictation ? clipboard == users_copy : typed + clipboard == dictation;
          },
          10s);
      EXPECT_TRUE(whole) << "typed " << typed.size() << " characters: \"" << typed << "\"\nthe clipboard holds \""
                         << clipboard << "\"";
      if (typed != dictation) {
        const std::string said = "log INFO fenro::linux::insert: quitting during a typing: " +
                                 std::to_string(typed.size()) + " of " + std::to_string(dictation.size()) +
                                 " characters typed; the other " + std::to_string(dictation.size() - typed.size()) +
                                 " are left on the clipboard";
        EXPECT_NE(std::find(logged.begin(), logged.end(), said), logged.end()) << "no line: " << said;
      }
      auto down = keys_down(conn->get());
      ASSERT_TRUE(down);
      ASSERT_EQ(*down, std::vector<unsigned>{}) << "keys left down: " << list(*down);
    }
  }
  std::filesystem::remove_all(dir);
}

// The program the user copied from, stuck: it owns the clipboard and never
// answers a request for it, and tells when one came.
class StuckOwner {
 public:
  ~StuckOwner() { stop(); }
  // Gone: the selection has no owner any more, unless somebody took it.
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    conn_.reset();
  }
  bool start() {
    auto conn = linux::x11_connect();
    if (!conn) return false;
    conn_ = std::move(conn->conn);
    xcb_connection_t* c = conn_.get();
    const uint32_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, conn->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    const uint32_t clipboard = ClipboardManager::intern(c, "CLIPBOARD");
    xcb_set_selection_owner(c, window, clipboard, XCB_CURRENT_TIME);
    if (!linux::x11_sync(c)) return false;
    thread_ = std::thread([this] {
      while (!done_) {
        xcb_generic_event_t* e = xcb_poll_for_event(conn_.get());
        if (!e) {
          std::this_thread::sleep_for(2ms);
          continue;
        }
        if ((e->response_type & 0x7F) == XCB_SELECTION_REQUEST) asked_ = true;
        free(e);
      }
    });
    return true;
  }
  bool asked() const { return asked_; }

 private:
  linux::XcbConnectionPtr conn_;
  std::atomic<bool> done_{false}, asked_{false};
  std::thread thread_;
};

// Counts the key presses the server makes, whichever client they go to
// (XInput 2 raw events): a stopped window cannot tell that keys came.
// Whether anybody asked the X server about one of `windows`
// (GetWindowAttributes, as a check that a window is still there does) since
// the watch began, seen through the RECORD extension on a connection of its
// own.
class WindowQueries {
 public:
  explicit WindowQueries(std::vector<uint32_t> windows) : windows_(std::move(windows)) {
    auto conn = linux::x11_connect();
    if (!conn) return;
    conn_ = std::move(conn->conn);
    xcb_connection_t* c = conn_.get();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_record_id);
    if (!ext || !ext->present) return;
    free(xcb_record_query_version_reply(c, xcb_record_query_version(c, 1, 13), nullptr));
    const xcb_record_context_t context = xcb_generate_id(c);
    xcb_record_range_t range{};
    range.core_requests = {XCB_GET_WINDOW_ATTRIBUTES, XCB_GET_WINDOW_ATTRIBUTES};
    const xcb_record_client_spec_t every = XCB_RECORD_CS_ALL_CLIENTS;
    if (xcb_generic_error_t* e =
            xcb_request_check(c, xcb_record_create_context_checked(c, context, 0, 1, 1, &every, &range))) {
      free(e);
      return;
    }
    const xcb_record_enable_context_cookie_t cookie = xcb_record_enable_context(c, context);
    xcb_flush(c);
    thread_ = std::thread([this, c, cookie] {
      // Categories of a recorded piece: 1 from a client, 4 the start, 5 the end.
      for (;;) {
        xcb_record_enable_context_reply_t* r = xcb_record_enable_context_reply(c, cookie, nullptr);
        if (!r) return;
        const uint8_t category = r->category;
        if (category == 1) take(xcb_record_enable_context_data(r), size_t(xcb_record_enable_context_data_length(r)));
        if (category == 4) started_ = true;
        free(r);
        if (category == 5) return;
      }
    });
    ok_ = wait_until([&] { return started_.load(); }, 10s);
  }
  ~WindowQueries() {
    // The thread waits for the server's next piece: a closed socket ends it.
    if (conn_) shutdown(xcb_get_file_descriptor(conn_.get()), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  WindowQueries(const WindowQueries&) = delete;
  WindowQueries& operator=(const WindowQueries&) = delete;

  bool ok() const { return ok_; }
  bool asked() const { return asked_; }

 private:
  // The requests of one recorded piece, each whole (no header asked for).
  void take(const uint8_t* data, size_t size) {
    for (size_t at = 0; at + 8 <= size;) {
      uint16_t units;
      std::memcpy(&units, data + at + 2, 2);
      if (units < 2 || at + size_t(units) * 4 > size) return;
      uint32_t window;
      std::memcpy(&window, data + at + 4, 4);
      if (data[at] == XCB_GET_WINDOW_ATTRIBUTES &&
          std::find(windows_.begin(), windows_.end(), window) != windows_.end())
        asked_ = true;
      at += size_t(units) * 4;
    }
  }

  std::vector<uint32_t> windows_;
  linux::XcbConnectionPtr conn_;
  std::thread thread_;
  std::atomic<bool> started_{false}, asked_{false};
  bool ok_ = false;
};

class KeyPresses {
 public:
  KeyPresses() {
    if (auto c = linux::x11_connect()) conn_ = std::move(c->conn);
    if (!conn_) return;
    xcb_connection_t* c = conn_.get();
    auto* v = xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr);
    free(v);
    struct {
      xcb_input_event_mask_t head;
      uint32_t mask;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS};
    xcb_input_xi_select_events(c, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, 1, &mask.head);
    (void)linux::x11_sync(c);
  }
  // The presses made since the last call.
  int take() {
    if (!conn_) return 0;
    (void)linux::x11_sync(conn_.get());
    int n = 0;
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_.get())) {
      n += (e->response_type & 0x7f) == XCB_GE_GENERIC;
      free(e);
    }
    return n;
  }

 private:
  linux::XcbConnectionPtr conn_;
};

// A quit in the middle of a paste, beside a clipboard manager that takes the
// clipboard over at the quit: the user keeps the dictation where the window
// has not fetched it (logged as left for the user), and their own copy where
// it has. The moments: while the user's clipboard is being saved, before
// any of it was taken (the program the user copied from is slow to answer);
// after the keys, with the window busy (stopped); and just after the window
// fetched the text, before the user's copy was put back.
TEST(QuitSignals, AQuitDuringAPasteNeverCostsTheClipboardOrTheDictation) {
  auto dir = fenro::testing::make_temp_dir("fenro-quit-paste");
  auto conn = linux::x11_connect();
  ASSERT_TRUE(conn);
  ClipboardManager manager;
  ASSERT_TRUE(manager.start(dir, conn->get())) << "csd-clipboard took no CLIPBOARD_MANAGER";
  const auto client_log = dir / "client.log";
  Child client;
  ASSERT_TRUE(client.start({FENRO_X11_TEST_CLIENT, client_log.string(), "Navigator,firefox"}, true));
  auto line = client.read_line(20s);
  ASSERT_TRUE(line && line->rfind("ready", 0) == 0) << (line ? *line : "(no line)");
  auto pastes = [&] {
    std::vector<std::string> out;
    for (auto& l : fenro::testing::read_lines(client_log))
      if (l.rfind("paste ", 0) == 0) out.push_back(l);
    return out;
  };

  enum class Moment { SavingTheClipboard, WindowBusy, JustFetched };
  struct Case {
    const char* name;
    Moment moment;
    bool keeps_dictation;  // else the user's copy
  } cases[] = {
      {"while the user's clipboard is saved", Moment::SavingTheClipboard, true},
      {"after the keys, the window busy", Moment::WindowBusy, true},
      {"just after the window fetched", Moment::JustFetched, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = "What the user copied " + std::to_string(++n);
    const std::string dictated = "Dictated words " + std::to_string(n);
    StuckOwner stuck;
    if (c.moment == Moment::SavingTheClipboard) {
      ASSERT_TRUE(stuck.start());
    } else {
      ASSERT_TRUE(copy_as_user(user, "UTF8_STRING"));
    }
    const size_t pasted_before = pastes().size();
    if (c.moment == Moment::WindowBusy) {
      ASSERT_EQ(kill(client.pid(), SIGSTOP), 0);
    }

    KeyPresses presses;
    Child child;
    ASSERT_TRUE(child.start({FENRO_QUIT_SIGNALS_CHILD, "paste-quit", dictated}, true));
    ASSERT_EQ(child.read_line(20s), "ready");
    switch (c.moment) {
      case Moment::SavingTheClipboard:
        ASSERT_TRUE(wait_until([&] { return stuck.asked(); }, 20s)) << "the paste never read the clipboard";
        break;
      case Moment::WindowBusy: {
        // Control and V pressed: the paste now waits seconds for the
        // stopped window.
        int pressed = 0;
        ASSERT_TRUE(wait_until([&] { return (pressed += presses.take()) >= 2; }, 20s)) << "no paste keys";
        break;
      }
      case Moment::JustFetched:
        ASSERT_TRUE(wait_until([&] { return pastes().size() > pasted_before; }, 20s)) << "the window pasted nothing";
        EXPECT_NE(pastes().back().find(fenro::testing::hex(dictated)), std::string::npos) << pastes().back();
        break;
    }
    ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return has_exited(child.pid()); }, 30s)) << "the child did not end";
    std::string logged;  // what the child printed after "ready": its log lines
    EXPECT_EQ(child.wait_all(&logged), 0);
    stuck.stop();  // a reader would wait for it for good
    auto logged_left = [&] { return logged.find("left on the clipboard for the user") != std::string::npos; };

    const std::string wanted = c.keeps_dictation ? dictated : user;
    EXPECT_EQ(fenro::testing::xclip_out(), wanted) << "after the quit the clipboard manager serves another content";
    EXPECT_EQ(logged_left(), c.keeps_dictation) << logged;
    if (c.moment == Moment::WindowBusy) {
      // Woken, the window pastes what the manager serves: the dictation.
      ASSERT_EQ(kill(client.pid(), SIGCONT), 0);
      EXPECT_TRUE(wait_until([&] { return pastes().size() > pasted_before; }, 10s));
      if (pastes().size() > pasted_before) {
        EXPECT_NE(pastes().back().find(fenro::testing::hex(dictated)), std::string::npos) << pastes().back();
      }
    }
  }
  std::filesystem::remove_all(dir);
}

// With no clipboard manager, X's clipboard ends with the program: a quit in
// the middle of a paste waits, within its bound, for a window that got the
// paste keys to fetch the text, and says plainly that a dictation no window
// took is lost with the program, never that it is left on the clipboard.
// The moments: while the user's clipboard is saved, before any key; after
// the keys, the window busy and going on once the quit waits for it; after the
// keys, the window busy until the program has ended; and in the middle of a
// typing, whose rest would go to the clipboard.
TEST(QuitSignals, AQuitWithNoClipboardManagerNeverClaimsTheDictationIsKept) {
  auto dir = fenro::testing::make_temp_dir("fenro-quit-unkept");
  auto conn = linux::x11_connect();
  ASSERT_TRUE(conn);
  const uint32_t manager = ClipboardManager::intern(conn->get(), "CLIPBOARD_MANAGER");
  const auto manager_owner = [&] {
    auto* r = xcb_get_selection_owner_reply(conn->get(), xcb_get_selection_owner(conn->get(), manager), nullptr);
    const uint32_t o = r ? r->owner : XCB_NONE;
    free(r);
    return o;
  };
  ASSERT_TRUE(wait_until([&] { return manager_owner() == XCB_NONE; }, 20s)) << "a clipboard manager runs";
  const auto client_log = dir / "client.log";
  Child client;
  ASSERT_TRUE(client.start({FENRO_X11_TEST_CLIENT, client_log.string(), "Navigator,firefox"}, true));
  auto line = client.read_line(20s);
  ASSERT_TRUE(line && line->rfind("ready", 0) == 0) << (line ? *line : "(no line)");
  std::vector<uint32_t> client_windows;
  for (size_t at = line->find(' '); at != std::string::npos; at = line->find(' ', at + 1))
    client_windows.push_back(uint32_t(std::stoul(line->substr(at + 1))));
  auto pastes = [&] {
    std::vector<std::string> out;
    for (auto& l : fenro::testing::read_lines(client_log))
      if (l.rfind("paste ", 0) == 0) out.push_back(l);
    return out;
  };

  enum class Moment { SavingTheClipboard, WindowGoesOn, WindowBusyPastTheQuit, Typing };
  struct Case {
    const char* name;
    Moment moment;
    const char* said;  // the line of the quit that tells what became of the dictation
  } cases[] = {
      {"while the user's clipboard is saved", Moment::SavingTheClipboard,
       "quitting before the text was pasted; no clipboard manager runs to keep it, so the dictation is lost"},
      {"after the keys, the window going on during the quit", Moment::WindowGoesOn, nullptr},
      {"after the keys, the window busy past the quit", Moment::WindowBusyPastTheQuit,
       "quitting before the window fetched the pasted text; no clipboard manager runs to keep it, so the "
       "dictation is lost"},
      {"during a typing", Moment::Typing, "characters typed; no clipboard manager runs to keep the other "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dictated = "Unkept words " + std::to_string(++n);
    // Several seconds of keys: the signal comes in the middle of them.
    if (c.moment == Moment::Typing)
      while (dictated.size() < 545) dictated += " Quit me at any moment, Please: the rest is not kept!";
    StuckOwner stuck;
    if (c.moment == Moment::SavingTheClipboard) {
      ASSERT_TRUE(stuck.start());
    } else if (c.moment != Moment::Typing) {
      ASSERT_TRUE(copy_as_user("What the user copied " + std::to_string(n), "UTF8_STRING"));
      ASSERT_EQ(kill(client.pid(), SIGSTOP), 0);
    }
    const size_t pasted_before = pastes().size();
    const size_t lines_before = fenro::testing::read_lines(client_log).size();

    KeyPresses presses;
    Child child;
    ASSERT_TRUE(child.start(
        {FENRO_QUIT_SIGNALS_CHILD, c.moment == Moment::Typing ? "type-once" : "paste-quit", dictated}, true));
    ASSERT_EQ(child.read_line(20s), "ready");
    if (c.moment == Moment::SavingTheClipboard) {
      ASSERT_TRUE(wait_until([&] { return stuck.asked(); }, 20s)) << "the paste never read the clipboard";
    } else if (c.moment == Moment::Typing) {
      ASSERT_TRUE(wait_until([&] { return !typed_since(client_log, lines_before).empty(); }, 30s))
          << "the window got no key";
    } else {
      int pressed = 0;
      ASSERT_TRUE(wait_until([&] { return (pressed += presses.take()) >= 2; }, 20s)) << "no paste keys";
    }
    // The quit asks whether the window is still there before it waits for
    // the window's fetch.
    std::optional<WindowQueries> quit_asks;
    if (c.moment == Moment::WindowGoesOn) {
      quit_asks.emplace(client_windows);
      ASSERT_TRUE(quit_asks->ok()) << "the X server's requests cannot be recorded";
    }
    ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
    std::string logged;  // what the child printed after "ready": its log lines
    while (auto l = child.read_line(20s)) {
      logged += *l + "\n";
      if (l->ends_with("SIGTERM received; quitting")) break;
    }
    // The window goes on once the quit waits for it (or has ended, where
    // it would not wait).
    if (c.moment == Moment::WindowGoesOn) {
      EXPECT_TRUE(wait_until([&] { return quit_asks->asked() || has_exited(child.pid()); }, 30s));
      ASSERT_EQ(kill(client.pid(), SIGCONT), 0);
    }
    ASSERT_TRUE(wait_until([&] { return has_exited(child.pid()); }, 30s)) << "the child did not end";
    std::string rest;
    EXPECT_EQ(child.wait_all(&rest), 0);
    logged += rest;
    stuck.stop();

    EXPECT_EQ(logged.find("left on the clipboard"), std::string::npos) << logged;
    if (c.said) {
      EXPECT_NE(logged.find(c.said), std::string::npos) << "no line: " << c.said << "\n" << logged;
    }
    if (c.moment == Moment::WindowBusyPastTheQuit) {
      ASSERT_EQ(kill(client.pid(), SIGCONT), 0);
    }
    if (c.moment == Moment::Typing) {
      EXPECT_NE(typed_since(client_log, lines_before), dictated) << "the typing ended before the quit";
    } else if (c.moment != Moment::SavingTheClipboard) {
      // The window pastes what it fetches once it goes on: the dictation
      // where the quit waited for it, nothing once the program had ended.
      ASSERT_TRUE(wait_until([&] { return pastes().size() > pasted_before; }, 10s)) << "the window pasted nothing";
      const std::string pasted = pastes().back();
      if (c.moment == Moment::WindowGoesOn) {
        EXPECT_NE(pasted.find(fenro::testing::hex(dictated)), std::string::npos) << pasted << "\n" << logged;
      } else {
        EXPECT_NE(pasted.find("NONE"), std::string::npos) << pasted;
      }
    }
  }
  std::filesystem::remove_all(dir);
}

// A clipboard manager that never answers holds the quit up only for a
// bounded time.
TEST(QuitSignals, AClipboardManagerThatNeverAnswersDoesNotHoldTheQuit) {
  auto conn = linux::x11_connect();
  ASSERT_TRUE(conn);
  xcb_connection_t* c = conn->get();
  const uint32_t window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, conn->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  const uint32_t manager = ClipboardManager::intern(c, "CLIPBOARD_MANAGER");
  xcb_set_selection_owner(c, window, manager, XCB_CURRENT_TIME);
  ASSERT_TRUE(linux::x11_sync(c));
  ASSERT_TRUE(copy_as_user("copied", "UTF8_STRING"));

  Child child;
  // No window takes the paste here: the text is left on the clipboard,
  // served by the program, which then has something to hand over.
  ASSERT_TRUE(child.start({FENRO_QUIT_SIGNALS_CHILD, "paste-once", "Dictated words"}, true));
  auto pasted = child.read_line(30s);
  ASSERT_TRUE(pasted && pasted->rfind("pasted", 0) == 0) << (pasted ? *pasted : "(no line)");
  ASSERT_EQ(child.read_line(20s), "ready");
  ASSERT_EQ(kill(child.pid(), SIGTERM), 0);
  // The request for SAVE_TARGETS stays unanswered here.
  ASSERT_TRUE(wait_until([&] { return has_exited(child.pid()); }, 30s)) << "the quit waits on the manager";
  EXPECT_EQ(child.wait_all(nullptr), 0);
  xcb_destroy_window(c, window);
  linux::x11_sync(c);
}

}  // namespace
}  // namespace fenro
