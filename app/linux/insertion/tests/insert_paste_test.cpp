// Pastes against windows that fetch the text late or not at all, and the
// clipboard that a paste replaces: another program's content of several
// targets, binary ones among them, comes back byte for byte; one that cannot
// be saved is never replaced. Real clients under an Xvfb of the test's own: a
// GTK entry, the small test client (a focused window that reads the
// CLIPBOARD on Ctrl+V and PRIMARY on Shift+Insert) and a selection owner
// written here, which stands for the program the user copied from.
#include "app/linux/insertion/clipboard.h"
#include "app/linux/insertion/insert.h"
#include "app/linux/x11.h"
#include "app/linux/xcb_reply.h"

#include "app/linux/tests/insert_test_support.h"
#include "app/linux/tests/xfixes_events.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <thread>

namespace fenro::linux {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using fenro::testing::Child;
using fenro::testing::LogCapture;
using fenro::testing::Xvfb;
using fenro::testing::hex;
using fenro::testing::xclip_out;
using fenro::testing::run;
using fenro::testing::wait_until;

void xclip_in(const std::string& text, const char* selection = "clipboard") {
  ASSERT_TRUE(fenro::testing::xclip_set(text, selection));
}

uint32_t intern(xcb_connection_t* c, const std::string& name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.data()), nullptr);
  uint32_t a = r ? r->atom : 0;
  free(r);
  return a;
}

std::string atom_name(xcb_connection_t* c, uint32_t atom) {
  auto* r = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr);
  if (!r) return {};
  std::string name(xcb_get_atom_name_name(r), size_t(xcb_get_atom_name_name_length(r)));
  free(r);
  return name;
}

uint32_t selection_atom(xcb_connection_t* c, const char* selection) {
  return std::string(selection) == "primary" ? uint32_t(XCB_ATOM_PRIMARY) : intern(c, "CLIPBOARD");
}

// One target as a reader gets it in a single property: its type's name, its
// format and its bytes.
struct Property {
  std::string type;
  int format = 0;
  std::string data;
  bool operator==(const Property&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Property& p) {
  return os << p.type << "/" << p.format << "/" << hex(p.data.substr(0, 32));
}

std::optional<Property> read_target(const char* target, const char* selection = "clipboard") {
  auto conn = x11_connect();
  if (!conn) return std::nullopt;
  xcb_connection_t* c = conn->get();
  uint32_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, conn->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  uint32_t prop = intern(c, "FENRO_TEST_READ");
  xcb_convert_selection(c, w, selection_atom(c, selection), intern(c, target), prop, XCB_CURRENT_TIME);
  xcb_flush(c);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    xcb_generic_event_t* e = xcb_poll_for_event(c);
    if (!e) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    bool notify = (e->response_type & 0x7F) == XCB_SELECTION_NOTIFY;
    uint32_t got = notify ? reinterpret_cast<xcb_selection_notify_event_t*>(e)->property : 0;
    free(e);
    if (!notify) continue;
    if (got == XCB_NONE) return std::nullopt;
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 1, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
                                     nullptr);
    if (!r) return std::nullopt;
    Property p{atom_name(c, r->type), r->format,
               std::string(static_cast<const char*>(xcb_get_property_value(r)),
                           size_t(xcb_get_property_value_length(r)))};
    free(r);
    return p;
  }
  return std::nullopt;
}

// The program the user copied from: owns a selection on a connection of its
// own and serves a fixed set of targets until another owner takes it.
// Targets named in `silent` are listed but never answered (an owner that
// stopped responding).
class SelectionOwner {
 public:
  struct Target {
    std::string name, type;
    uint8_t format;
    std::string data;
  };

  ~SelectionOwner() { stop(); }

  // Data larger than `piece` goes out incrementally (INCR), a piece each
  // time the reader deletes the property, as toolkits send large images.
  void serve_incrementally(size_t piece) { piece_ = piece; }

  bool start(std::vector<Target> targets, const char* selection = "clipboard",
             std::vector<std::string> silent = {}) {
    auto conn = x11_connect();
    if (!conn) return false;
    conn_ = std::move(conn->conn);
    xcb_connection_t* c = conn_.get();
    window_ = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, conn->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    targets_atom_ = intern(c, "TARGETS");
    for (auto& t : targets) {
      const uint32_t name = intern(c, t.name), type = intern(c, t.type);
      served_[name] = {type, std::move(t)};  // moved: pictures of tens of megabytes
    }
    for (auto& name : silent) silent_.push_back(intern(c, name));
    selection_ = selection_atom(c, selection);
    xcb_set_selection_owner(c, window_, selection_, XCB_CURRENT_TIME);
    auto* r = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection_), nullptr);
    bool owns = r && r->owner == window_;
    free(r);
    if (!owns) return false;
    thread_ = std::thread([this] { serve(); });
    return true;
  }

  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void serve() {
    xcb_connection_t* c = conn_.get();
    while (!done_) {
      xcb_generic_event_t* e = xcb_poll_for_event(c);
      if (!e) {
        if (xcb_connection_has_error(c)) return;
        std::this_thread::sleep_for(2ms);
        continue;
      }
      const uint8_t type = e->response_type & 0x7F;
      if (type == XCB_SELECTION_REQUEST) answer(reinterpret_cast<xcb_selection_request_event_t*>(e));
      if (type == XCB_PROPERTY_NOTIFY) next_piece(reinterpret_cast<xcb_property_notify_event_t*>(e));
      free(e);
    }
  }

  void answer(const xcb_selection_request_event_t* req) {
    xcb_connection_t* c = conn_.get();
    if (std::find(silent_.begin(), silent_.end(), req->target) != silent_.end()) return;
    uint32_t property = req->property;
    if (req->target == targets_atom_ && !served_.count(targets_atom_)) {  // unless the test gives its own answer
      std::vector<uint32_t> list = {targets_atom_};
      for (auto& [atom, t] : served_) list.push_back(atom);
      list.insert(list.end(), silent_.begin(), silent_.end());
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, property, XCB_ATOM_ATOM, 32,
                          uint32_t(list.size()), list.data());
    } else if (auto it = served_.find(req->target); it != served_.end() && it->second.second.data.size() > piece_) {
      // The reader asks for each next piece by deleting the property.
      uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
      xcb_change_window_attributes(c, req->requestor, XCB_CW_EVENT_MASK, mask);
      uint32_t size = uint32_t(it->second.second.data.size());
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, property, intern(c, "INCR"), 32, 1, &size);
      transfers_.push_back({req->requestor, property, it->second.first, &it->second.second, 0});
    } else if (it != served_.end()) {
      const Target& t = it->second.second;
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, property, it->second.first, t.format,
                          uint32_t(t.data.size() / (t.format / 8)), t.data.data());
    } else {
      property = XCB_NONE;
    }
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = req->time;
    n.requestor = req->requestor;
    n.selection = req->selection;
    n.target = req->target;
    n.property = property;
    xcb_send_event(c, 0, req->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(c);
  }

  void next_piece(const xcb_property_notify_event_t* p) {
    if (p->state != XCB_PROPERTY_DELETE) return;
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != p->window || it->property != p->atom) continue;
      const Target& t = *it->target;
      const size_t n = std::min(piece_, t.data.size() - it->offset);
      xcb_change_property(conn_.get(), XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type, t.format,
                          uint32_t(n / (t.format / 8)), t.data.data() + it->offset);
      it->offset += n;
      if (n == 0) transfers_.erase(it);  // the empty piece ends it
      xcb_flush(conn_.get());
      return;
    }
  }

  struct Transfer {
    uint32_t requestor, property, type;
    const Target* target;
    size_t offset;
  };

  XcbConnectionPtr conn_;
  size_t piece_ = SIZE_MAX;
  std::vector<Transfer> transfers_;
  uint32_t window_ = 0, selection_ = 0, targets_atom_ = 0;
  std::map<uint32_t, std::pair<uint32_t, Target>> served_;
  std::vector<uint32_t> silent_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A clipboard manager's history: reads the clipboard's text the moment a new
// owner takes it (told by XFixes, as the managers of the desktops are), and
// again every 100 ms in case an owner changed its text in place (as
// parcellite does every half second), on a connection of its own.
class ClipboardHistory {
 public:
  ~ClipboardHistory() { stop(); }

  bool start() {
    auto conn = x11_connect();
    if (!conn) return false;
    conn_ = std::move(conn->conn);
    xcb_connection_t* c = conn_.get();
    const std::optional<uint8_t> event = testing::selection_owner_event(c);
    if (!event) return false;
    owner_changed_ = *event;
    window_ = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, conn->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    clipboard_ = intern(c, "CLIPBOARD");
    utf8_ = intern(c, "UTF8_STRING");
    property_ = intern(c, "FENRO_TEST_HISTORY");
    xcb_xfixes_select_selection_input(c, window_, clipboard_, XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    if (!x11_sync(c)) return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

  bool has_read(const std::string& text) {
    std::lock_guard lock(mu_);
    return std::find(reads_.begin(), reads_.end(), text) != reads_.end();
  }

 private:
  void run() {
    xcb_connection_t* c = conn_.get();
    auto next_look = std::chrono::steady_clock::now();
    while (!done_) {
      xcb_generic_event_t* e = xcb_poll_for_event(c);
      if (!e) {
        if (xcb_connection_has_error(c)) return;
        if (std::chrono::steady_clock::now() >= next_look) {
          next_look = std::chrono::steady_clock::now() + 100ms;
          xcb_convert_selection(c, window_, clipboard_, utf8_, property_, XCB_CURRENT_TIME);
          xcb_flush(c);
        }
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        poll(&p, 1, 20);
        continue;
      }
      const uint8_t type = e->response_type & 0x7F;
      if (type == owner_changed_) {
        xcb_convert_selection(c, window_, clipboard_, utf8_, property_, XCB_CURRENT_TIME);
        xcb_flush(c);
      } else if (type == XCB_SELECTION_NOTIFY &&
                 reinterpret_cast<xcb_selection_notify_event_t*>(e)->property != XCB_NONE) {
        auto* r = xcb_get_property_reply(
            c, xcb_get_property(c, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
        if (r) {
          std::lock_guard lock(mu_);
          reads_.emplace_back(static_cast<const char*>(xcb_get_property_value(r)),
                              size_t(xcb_get_property_value_length(r)));
          free(r);
        }
      }
      free(e);
    }
  }

  XcbConnectionPtr conn_;
  uint32_t window_ = 0, clipboard_ = 0, utf8_ = 0, property_ = 0;
  uint8_t owner_changed_ = 0;
  std::mutex mu_;
  std::vector<std::string> reads_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// An image as a drawing program offers it: PNG and BMP bytes (NULs and all
// byte values, the PNG larger than one X request of the program's, so it goes
// back incrementally), rich and plain text, and a list of 32-bit numbers.
std::vector<SelectionOwner::Target> image_targets() {
  std::mt19937 rng(7);
  std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
  while (png.size() < 300 * 1024) png.push_back(char(rng() & 0xFF));
  std::string bmp = "BM\x36\0\0\0\0\0\0\0\x36\0\0\0"s;
  for (int i = 0; i < 2000; ++i) bmp.push_back(char(i & 0xFF));
  std::string numbers;
  for (uint32_t v : {1u, 0x80000000u, 0xDEADBEEFu}) numbers.append(reinterpret_cast<const char*>(&v), 4);
  return {
      {"image/png", "image/png", 8, png},
      {"image/bmp", "image/bmp", 8, bmp},
      {"text/html", "text/html", 8, "<img src=\"cat.png\" alt=\"caf\xC3\xA9\">"},
      {"UTF8_STRING", "UTF8_STRING", 8, "cat.png"},
      {"x-test/cardinals", "CARDINAL", 32, numbers},
  };
}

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

class Paste : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::get().install();
    LogCapture::get().clear();
    dir_ = fenro::testing::make_temp_dir("fenro-paste");
    log_ = dir_ / "client.log";
  }
  void TearDown() override {
    client_.stop();
    std::filesystem::remove_all(dir_);
  }

  // The test client with one window per class, the last one focused; it also
  // manages other programs' windows.
  void start_client(std::vector<std::string> classes) {
    client_.stop();
    std::filesystem::remove(log_);
    std::vector<std::string> argv = {FENRO_X11_TEST_CLIENT, log_.string()};
    argv.insert(argv.end(), classes.begin(), classes.end());
    ASSERT_TRUE(client_.start(argv, true));
    auto line = client_.read_line();
    ASSERT_TRUE(line && line->rfind("ready", 0) == 0) << (line ? *line : "(no line)");
    client_windows_.clear();
    std::istringstream words(line->substr(5));
    for (uint32_t id; words >> id;) client_windows_.push_back(id);
  }

  std::vector<std::string> client_lines(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& l : fenro::testing::read_lines(log_))
      if (l.rfind(prefix + " ", 0) == 0) out.push_back(l);
    return out;
  }

  bool wait_for_paste() {
    return wait_until([&] { return !client_lines("paste").empty(); }, 10s);
  }

  // The characters the test client's windows got as keys (Latin-1 keysyms;
  // modifier keys left out).
  std::string typed_text() {
    std::string out;
    for (const std::string& l : client_lines("key")) {
      std::istringstream in(l.substr(4));
      int window;
      unsigned code, state;
      std::string sym;
      in >> window >> code >> state >> sym;
      const unsigned long value = std::stoul(sym, nullptr, 16);
      if (value < 0x100) out.push_back(char(value));
    }
    return out;
  }

  // A GTK entry of its own process, focused (the test client manages it);
  // its window id. Its contents go to `log`.
  uint32_t start_gtk_entry(Child& gtk, const std::filesystem::path& log) {
    if (!gtk.start({FENRO_GTK_ENTRY_CLIENT, log.string()}, true)) return 0;
    auto line = gtk.read_line(30s);
    if (!line || line->rfind("ready ", 0) != 0) return 0;
    const uint32_t window = uint32_t(std::stoul(line->substr(6)));
    return wait_until([&] { return active_window() == window; }) ? window : 0;
  }

  // A stock xterm in raw mode writing what it gets to `out`, focused.
  bool start_xterm(Child& xterm, const std::string& tag, std::filesystem::path& out) {
    const auto ready = dir_ / ("xterm-" + tag + ".ready");
    out = dir_ / ("xterm-" + tag + ".out");
    const std::string script = "stty raw -echo; : > " + out.string() + "; echo $WINDOWID > " + ready.string() +
                               ".tmp && mv " + ready.string() + ".tmp " + ready.string() + "; exec cat >> " +
                               out.string();
    if (!xterm.start({"env", "LC_ALL=C.UTF-8", "xterm", "-e", "sh", "-c", script}, false)) return false;
    if (!wait_until([&] { return std::filesystem::exists(ready); }, 20s)) return false;
    const uint32_t window = uint32_t(std::stoul(fenro::testing::read_file(ready)));
    return wait_until([&] { return active_window() == window; }, 10s);
  }

  std::filesystem::path dir_, log_;
  Child client_;
  std::vector<uint32_t> client_windows_;
};

// A window that is busy when the keys arrive asks for the text late: it must
// get the dictation, not what was on the clipboard before.
TEST_F(Paste, StoppedGtkEntryGetsTheDictationWhenItResumes) {
  start_client({});
  const auto entry_log = dir_ / "entry.log";
  Child gtk;
  ASSERT_TRUE(gtk.start({FENRO_GTK_ENTRY_CLIENT, entry_log.string()}, true));
  auto line = gtk.read_line();
  ASSERT_TRUE(line && line->rfind("ready ", 0) == 0) << (line ? *line : "(no line)");
  ASSERT_TRUE(wait_until([&] { return active_window() == uint32_t(std::stoul(line->substr(6))); }));
  auto entry_lines = [&] { return fenro::testing::read_lines(entry_log); };

  xclip_in("old clipboard");
  ASSERT_EQ(kill(gtk.pid(), SIGSTOP), 0);
  std::optional<InsertOutcome> outcome;
  std::thread inserter([&] { outcome = insert_text("dictated", false, 0); });
  // Longer than the restore used to wait, shorter than the bound.
  std::this_thread::sleep_for(1200ms);
  ASSERT_EQ(kill(gtk.pid(), SIGCONT), 0);
  inserter.join();

  EXPECT_TRUE(wait_until([&] { return !entry_lines().empty(); }, 10s));
  EXPECT_EQ(entry_lines(), std::vector<std::string>{"text " + hex("dictated")});
  ASSERT_TRUE(outcome);
  // A machine so slow that the entry asked only after the bound leaves the
  // text on the clipboard first (Copied, the user is told); either way the
  // old content is put back once the entry has the text.
  EXPECT_NE(outcome->kind, InsertOutcome::Kind::Error);
  EXPECT_TRUE(wait_until([] { return xclip_out() == "old clipboard"; }, 10s)) << xclip_out().value_or("(none)");
}

// A window that asks nothing within the bound: the text stays on the
// clipboard for it (and for the user, told by the copied notice); the old
// content is not put under a paste still to come, but comes back once the
// window has fetched the text after all.
TEST_F(Paste, WindowThatFetchesAfterTheBoundGetsTheTextAndTheClipboardComesBack) {
  start_client({"Navigator,firefox"});
  xclip_in("old clipboard");
  ASSERT_EQ(set_primary_text("selected words"), std::nullopt);
  ASSERT_EQ(kill(client_.pid(), SIGSTOP), 0);
  // Meanwhile another program reads the primary selection (a middle-click
  // paste elsewhere): that is no fetch of the dictation.
  std::string middle;
  std::thread other([&] {
    std::this_thread::sleep_for(500ms);
    fenro::testing::run_reader({"xclip", "-selection", "primary", "-o"}, &middle);
  });
  auto t0 = std::chrono::steady_clock::now();
  InsertOutcome o = insert_text("dictated", false, 0);
  auto took = std::chrono::steady_clock::now() - t0;
  other.join();
  EXPECT_EQ(xclip_out(), "dictated") << "nothing fetched yet: the text waits for the window";
  ASSERT_EQ(kill(client_.pid(), SIGCONT), 0);
  EXPECT_EQ(middle, "selected words");
  EXPECT_EQ(o.kind, InsertOutcome::Kind::Copied);
  EXPECT_EQ(o.keys, PasteKeys::CtrlV);
  EXPECT_GE(took, kPasteFetchLimit);
  EXPECT_TRUE(LogCapture::get().contains("the window has not fetched the pasted text"));
  ASSERT_TRUE(wait_for_paste());
  EXPECT_EQ(client_lines("paste")[0], "paste 0 4 " + hex("dictated")) << "the late paste gets the dictation";
  EXPECT_TRUE(wait_until([] { return xclip_out() == "old clipboard"; }, 10s)) << xclip_out().value_or("(none)");
  EXPECT_EQ(xclip_out(nullptr, "primary"), "selected words");
}

// A window that has not asked for the text when another program copies
// something: the window pastes that program's content when it gets to the
// keys, so the dictation is not reported inserted (it is kept as the last
// dictation, and the notice says so).
TEST_F(Paste, AnotherProgramsCopyBeforeTheFetchIsNoInsertion) {
  start_client({"Navigator,firefox"});
  xclip_in("old clipboard");
  ASSERT_EQ(kill(client_.pid(), SIGSTOP), 0);
  std::optional<InsertOutcome> outcome;
  std::thread inserter([&] { outcome = insert_text("dictated", false, 0); });
  ASSERT_TRUE(wait_until([] { return xclip_out() == "dictated"; })) << "the paste never offered the text";
  xclip_in("copied meanwhile");
  inserter.join();
  ASSERT_EQ(kill(client_.pid(), SIGCONT), 0);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, InsertOutcome::Kind::Error);
  EXPECT_EQ(outcome->error, kClipboardTakenText);
  ASSERT_TRUE(wait_for_paste());
  EXPECT_EQ(client_lines("paste")[0], "paste 0 4 " + hex("copied meanwhile")) << "what the window got";
  EXPECT_EQ(xclip_out(), "copied meanwhile") << "the other program's copy stays";
}

// Whether a thread of this process named `name` waits for the X server's
// reply to a request of its own: a poll of its one connection, where its
// event loop polls that connection and its wake-up descriptor.
bool thread_waits_for_a_reply(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = fenro::testing::read_file(task.path() / "comm");
    if (comm != name + "\n") continue;
    std::istringstream call(fenro::testing::read_file(task.path() / "syscall"));
    long number = -1;
    std::string fds, count;
    call >> number >> fds >> count;
    // poll and ppoll on x86-64; the count of descriptors comes second.
    if ((number == 7 || number == 271) && count == "0x1") return true;
  }
  return false;
}

// The owner of the clipboard puts the user's copy back after a late fetch
// and takes the clipboard anew, a round trip to the X server; a request for
// the clipboard that reaches it before the reply (the server held by
// another client meanwhile, as a busy server serves others first) is
// answered all the same, not left until some later request comes.
TEST_F(Paste, ARequestThatComesWhileALateRestoreTakesTheClipboardAnewIsAnswered) {
  start_client({"Navigator,firefox"});
  xclip_in("old clipboard");
  ASSERT_EQ(kill(client_.pid(), SIGSTOP), 0);
  ASSERT_EQ(insert_text("dictated", false, 0).kind, InsertOutcome::Kind::Copied);
  auto conn = x11_connect();
  ASSERT_TRUE(conn);
  xcb_connection_t* c = conn->get();
  const uint32_t w = xcb_generate_id(c);
  uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, conn->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, mask);
  const uint32_t clipboard = intern(c, "CLIPBOARD"), utf8 = intern(c, "UTF8_STRING"),
                 prop = intern(c, "FENRO_TEST_READ");
  ASSERT_TRUE(x11_sync(c));

  // The late fetch; the user's copy goes back a settle time after it, while
  // the server serves this connection alone.
  ASSERT_EQ(kill(client_.pid(), SIGCONT), 0);
  ASSERT_TRUE(wait_for_paste());
  xcb_grab_server(c);
  ASSERT_TRUE(x11_sync(c));
  // Where the restore came before the hold, nothing is left to see here.
  const bool in_round_trip = wait_until([] { return thread_waits_for_a_reply("fenro-clipboard"); }, 5s);
  xcb_convert_selection(c, w, clipboard, utf8, prop, XCB_CURRENT_TIME);
  ASSERT_TRUE(x11_sync(c));
  xcb_ungrab_server(c);
  xcb_flush(c);

  std::optional<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!got && std::chrono::steady_clock::now() < deadline) {
    Reply<xcb_generic_event_t> e(xcb_poll_for_event(c));
    if (!e) {
      pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
      poll(&p, 1, 100);
      continue;
    }
    if ((e->response_type & 0x7F) != XCB_SELECTION_NOTIFY) continue;
    auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e.get());
    if (n->property == XCB_NONE) {
      got = "(refused)";
      break;
    }
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c, xcb_get_property(c, 1, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr));
    got = r ? std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                          size_t(xcb_get_property_value_length(r.get())))
            : "(unreadable)";
  }
  EXPECT_EQ(got, "old clipboard") << (in_round_trip ? "asked during the restore's round trip"
                                                    : "the restore was over before the server was held");
  EXPECT_EQ(client_lines("paste")[0], "paste 0 4 " + hex("dictated"));
}

// A paste left waiting for a stopped window, then a dictation into another
// window: the clipboard keeps the first text for the stopped window's queued
// keys (the second text is typed instead), so that window still gets its own
// text when it resumes, and the user's clipboard is the one left at the end.
TEST_F(Paste, LatePasteAndALaterOneNeverRestoreOverEachOther) {
  start_client({"Navigator,firefox"});
  ASSERT_EQ(client_windows_.size(), 1u);
  const uint32_t browser = client_windows_[0];
  const auto entry_log = dir_ / "entry.log";
  Child gtk;
  const uint32_t entry = start_gtk_entry(gtk, entry_log);
  ASSERT_NE(entry, 0u);
  xclip_in("USER-CLIP-a");

  ASSERT_EQ(kill(gtk.pid(), SIGSTOP), 0);
  EXPECT_EQ(insert_text("first dictation", false, entry).kind, InsertOutcome::Kind::Copied);
  EXPECT_EQ(insert_text("second dictation", false, browser).kind, InsertOutcome::Kind::Inserted);
  EXPECT_TRUE(wait_until([&] { return typed_text() == "second dictation"; })) << typed_text();
  EXPECT_TRUE(client_lines("paste").empty());
  EXPECT_EQ(xclip_out(), "first dictation") << "the clipboard kept the text the stopped window will paste";

  ASSERT_EQ(kill(gtk.pid(), SIGCONT), 0);
  EXPECT_TRUE(wait_until([&] { return !fenro::testing::read_lines(entry_log).empty(); }, 10s));
  EXPECT_EQ(fenro::testing::read_lines(entry_log), std::vector<std::string>{"text " + hex("first dictation")});
  EXPECT_TRUE(wait_until([] { return xclip_out() == "USER-CLIP-a"; }, 10s)) << xclip_out().value_or("(none)");
}

// A dictation pasted into a GTK entry that is busy (stopped) and still
// busy when the next dictation ends: the first paste's keys wait in the
// entry, which reads the clipboard only when it gets to them. Whatever
// comes next, and whenever in the second insertion the entry wakes (early,
// just before and just after the bound of the wait for its fetch, or only
// after the second insertion gave up), every text reaches the window it
// was meant for exactly once, in order, and the clipboard ends holding the
// user's copy, or the text left for the user where one was.
TEST_F(Paste, EveryPasteOfASequenceIsAccountedFor) {
  enum class Second {
    SameWindow,     // dictated into the busy entry too
    OtherWindow,    // into an xterm focused meanwhile: typed there
    LeftForUser,    // into that xterm with a modifier held throughout: left on the clipboard
  };
  struct Case {
    const char* name;
    Second second;
    std::chrono::milliseconds resumed;  // after the second insertion began
  } cases[] = {
      {"same window, resumed early", Second::SameWindow, 600ms},
      {"same window, resumed just before the bound", Second::SameWindow, kPasteFetchLimit - 150ms},
      {"same window, resumed just after the bound", Second::SameWindow, kPasteFetchLimit + 150ms},
      {"same window, resumed past the second insertion", Second::SameWindow, kPasteFetchLimit + 1500ms},
      {"other window", Second::OtherWindow, kPasteFetchLimit + 1500ms},
      {"left for the user in another window", Second::LeftForUser, kPasteFetchLimit + 1500ms},
  };
  start_client({});
  auto keys = x11_connect();
  ASSERT_TRUE(keys);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(++n);
    const auto entry_log = dir_ / ("entry-" + tag + ".log");
    auto entry_text = [&] {
      const std::vector<std::string> lines = fenro::testing::read_lines(entry_log);
      return lines.empty() ? std::string("(nothing)") : lines.back();
    };
    Child gtk;
    ASSERT_NE(start_gtk_entry(gtk, entry_log), 0u);
    const std::string user = "user clipboard " + tag;
    xclip_in(user);
    const std::string first = "First " + tag + ". ", second = "Second " + tag + ". ";

    ASSERT_EQ(kill(gtk.pid(), SIGSTOP), 0);
    EXPECT_EQ(insert_text(first, false, 0).kind, InsertOutcome::Kind::Copied);

    Child xterm;
    std::filesystem::path xterm_out;
    if (c.second != Second::SameWindow) {
      ASSERT_TRUE(start_xterm(xterm, tag, xterm_out));
    }
    if (c.second == Second::LeftForUser) {
      ASSERT_TRUE(fake_key(keys->get(), 64, false));  // Alt, held by the user
      ASSERT_TRUE(x11_sync(keys->get()));
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::thread resume([&] {
      std::this_thread::sleep_until(t0 + c.resumed);  // the entry's busy time: the stimulus itself
      kill(gtk.pid(), SIGCONT);
    });
    const InsertOutcome o = insert_text(second, false, 0);
    if (c.second == Second::LeftForUser) {
      ASSERT_TRUE(fake_key(keys->get(), 64, true));
      ASSERT_TRUE(x11_sync(keys->get()));
    }
    resume.join();

    EXPECT_NE(o.kind, InsertOutcome::Kind::Error);
    const std::string entry_wants = "text " + hex(c.second == Second::SameWindow ? first + second : first);
    EXPECT_TRUE(wait_until([&] { return entry_text() == entry_wants; }, 10s)) << entry_text();
    switch (c.second) {
      case Second::SameWindow:
      case Second::OtherWindow:
        EXPECT_TRUE(wait_until([&] { return xclip_out() == user; }, 10s)) << xclip_out().value_or("(none)");
        break;
      case Second::LeftForUser:
        EXPECT_EQ(o.kind, InsertOutcome::Kind::Copied);
        EXPECT_EQ(o.keys, PasteKeys::ShiftInsert) << "the keys of the xterm the user is told to paste into";
        EXPECT_EQ(xclip_out(), second);
        EXPECT_EQ(xclip_out(nullptr, "primary"), second);
        break;
    }
    if (c.second == Second::OtherWindow) {
      EXPECT_TRUE(wait_until([&] { return fenro::testing::read_file(xterm_out) == second; }, 10s))
          << fenro::testing::read_file(xterm_out);
    }
    // Keys still on their way would paste once more by now.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(entry_text(), entry_wants);
    if (c.second == Second::LeftForUser) {
      EXPECT_EQ(xclip_out(), second) << "the text left for the user stays for the user";
      EXPECT_EQ(fenro::testing::read_file(xterm_out), "");
    }
    xterm.stop();
    gtk.stop();
  }
}

// A clipboard manager reads every new content the moment it appears; that
// read is not the paste. A window that is stopped for a while at the paste
// still gets the dictation, and the old clipboard comes back afterwards.
TEST_F(Paste, ClipboardManagerReadingTheTextIsNotThePaste) {
  start_client({});
  ClipboardHistory history;
  ASSERT_TRUE(history.start());
  for (auto stopped : {600ms, 1200ms, 2500ms}) {
    SCOPED_TRACE(std::to_string(stopped.count()) + " ms");
    const auto entry_log = dir_ / ("entry-" + std::to_string(stopped.count()) + ".log");
    Child gtk;
    ASSERT_NE(start_gtk_entry(gtk, entry_log), 0u);
    xclip_in("old clipboard");
    const std::string text = "dictated after " + std::to_string(stopped.count());

    ASSERT_EQ(kill(gtk.pid(), SIGSTOP), 0);
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<InsertOutcome> outcome;
    std::thread inserter([&] { outcome = insert_text(text, false, 0); });
    EXPECT_TRUE(wait_until([&] { return history.has_read(text); }, 20s)) << "the manager read the dictation";
    std::this_thread::sleep_until(t0 + stopped);  // the entry's stop, not a wait for a result
    ASSERT_EQ(kill(gtk.pid(), SIGCONT), 0);
    inserter.join();

    EXPECT_TRUE(wait_until([&] { return !fenro::testing::read_lines(entry_log).empty(); }, 10s));
    EXPECT_EQ(fenro::testing::read_lines(entry_log), std::vector<std::string>{"text " + hex(text)});
    ASSERT_TRUE(outcome);
    // A machine so slow that the entry asked only after the bound leaves the
    // text on the clipboard first; either way the old content comes back.
    EXPECT_NE(outcome->kind, InsertOutcome::Kind::Error);
    EXPECT_TRUE(wait_until([] { return xclip_out() == "old clipboard"; }, 10s)) << xclip_out().value_or("(none)");
  }
}

// The clipboard comes back whole after a paste: every target, byte for byte,
// with its type and format. In the xterm family both selections carry the
// text, and both come back.
TEST_F(Paste, ImageOnTheClipboardComesBackWithAllItsTargets) {
  struct Case {
    const char* wm_class;
    const char* selection;  // where the image was
  } cases[] = {
      {"Navigator,firefox", "clipboard"},
      {"xterm,XTerm", "clipboard"},
      {"xterm,XTerm", "primary"},
  };
  const auto targets = image_targets();
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.wm_class) + " " + k.selection);
    start_client({k.wm_class});
    const char* other = std::string(k.selection) == "primary" ? "clipboard" : "primary";
    xclip_in("other selection", other);
    SelectionOwner owner;
    ASSERT_TRUE(owner.start(targets, k.selection));

    EXPECT_EQ(insert_text("dictated", false, 0).kind, InsertOutcome::Kind::Inserted);
    ASSERT_TRUE(wait_for_paste());
    EXPECT_NE(client_lines("paste")[0].find(hex("dictated")), std::string::npos) << client_lines("paste")[0];
    owner.stop();  // what answers now is the program

    auto list = xclip_out("TARGETS", k.selection);
    ASSERT_TRUE(list);
    for (const auto& t : targets) {
      EXPECT_NE(list->find(t.name), std::string::npos) << t.name << " missing from " << *list;
      if (t.format == 8) {  // xclip widens 32-bit items to the machine's long
        auto bytes = xclip_out(t.name.c_str(), k.selection);
        ASSERT_TRUE(bytes) << t.name;
        EXPECT_EQ(bytes->size(), t.data.size()) << t.name;
        EXPECT_TRUE(*bytes == t.data) << t.name;
      }
      if (t.data.size() < 64 * 1024) {
        EXPECT_EQ(read_target(t.name.c_str(), k.selection), (Property{t.type, t.format, t.data})) << t.name;
      }
    }
    EXPECT_EQ(xclip_out(nullptr, other), "other selection");
  }
}

// A content that cannot be saved whole is never replaced: the keys type the
// text instead.
TEST_F(Paste, ClipboardThatCannotBeSavedIsNeverReplaced) {
  {
    // Larger than the bound.
    SelectionOwner owner;
    ASSERT_TRUE(owner.start(image_targets()));
    EXPECT_EQ(save_selection(Selection::Clipboard, 100 * 1024).state, SavedSelection::State::NotSaved);
    SavedSelection whole = save_selection(Selection::Clipboard);
    EXPECT_EQ(whole.state, SavedSelection::State::Saved);
  }

  // An owner that lists a target and then never delivers it: told from one
  // too large (the notice under Wayland says which), and never replaced.
  start_client({"Navigator,firefox"});
  SelectionOwner owner;
  ASSERT_TRUE(owner.start(image_targets(), "clipboard", {"image/tiff"}));
  EXPECT_EQ(save_selection(Selection::Clipboard).state, SavedSelection::State::Unreadable);
  EXPECT_EQ(insert_text("typed", false, 0).kind, InsertOutcome::Kind::Inserted);
  EXPECT_TRUE(LogCapture::get().contains("the clipboard cannot be saved whole; typing the text instead"));
  EXPECT_TRUE(wait_until([&] { return client_lines("key").size() >= 5; }));
  EXPECT_TRUE(client_lines("paste").empty());
  EXPECT_TRUE(xclip_out("image/bmp") == image_targets()[1].data) << "the owner still has the clipboard";
}

// A transfer given up halfway (an image over the bound, sent in pieces) never
// reaches a later reading of the clipboard: after the user copies a new text
// (a long one, which xclip sends in pieces too), each paste puts back exactly
// that text, with its targets.
TEST_F(Paste, AbandonedIncrementalTransferNeverGarblesTheNextClipboard) {
  start_client({"Navigator,firefox"});
  // A 3840 x 2160 picture as BMP and as a PNG that compressed badly: the
  // bound is reached well inside the second, with many pieces still to come.
  auto picture = [](size_t size, unsigned step) {
    std::string row;
    for (unsigned i = 0; i < 3840 * 4; ++i) row.push_back(char((i * step) >> 3));
    std::string all;
    all.reserve(size);
    while (all.size() < size) all.append(row, 0, std::min(row.size(), size - all.size()));
    return all;
  };
  std::vector<SelectionOwner::Target> pictures(3);
  pictures[0] = {"image/bmp", "image/bmp", 8, picture(3840 * 2160 * 4, 131)};
  pictures[1] = {"image/png", "image/png", 8, picture(48 << 20, 29)};
  pictures[2] = {"text/html", "text/html", 8, "<img>"};
  SelectionOwner image;
  image.serve_incrementally(256 * 1024);
  ASSERT_TRUE(image.start(std::move(pictures)));
  EXPECT_EQ(insert_text("over the bound", false, 0).kind, InsertOutcome::Kind::Inserted);
  EXPECT_TRUE(LogCapture::get().contains("the clipboard cannot be saved whole; typing the text instead"));

  // The image's owner goes on serving its pieces; the user copies a text.
  std::string text = "USER-TEXT-2";
  for (int i = 0; text.size() < 2600 * 1024; ++i) text += " line " + std::to_string(i);
  xclip_in(text);
  const auto targets = read_target("TARGETS");
  ASSERT_TRUE(targets);

  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("paste " + std::to_string(round));
    const std::string dictated = "dictated " + std::to_string(round);
    EXPECT_EQ(insert_text(dictated, false, 0).kind, InsertOutcome::Kind::Inserted);
    EXPECT_TRUE(wait_until([&] {
      auto pastes = client_lines("paste");
      return !pastes.empty() && pastes.back().find(hex(dictated)) != std::string::npos;
    }, 10s));
    EXPECT_EQ(read_target("TARGETS"), targets);
    const auto now = xclip_out();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->size(), text.size());
    EXPECT_TRUE(*now == text) << "the clipboard holds another text";
  }
}

// An answer of another type than the one asked for (a text target answered
// as an image, a list of targets that is no list of atoms) is never taken
// for the content: no text is read from it, and a clipboard holding it is
// not saved, so not replaced.
TEST_F(Paste, AnswerOfAnotherTypeIsNeverTakenForTheContent) {
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
  struct Case {
    const char* what;
    std::vector<SelectionOwner::Target> targets;
  } cases[] = {
      {"UTF8_STRING as an image", {{"UTF8_STRING", "image/png", 8, png}}},
      {"STRING as an image", {{"STRING", "image/png", 8, png}}},
      {"TARGETS as bytes", {{"TARGETS", "STRING", 8, "UTF8_STRING"}, {"UTF8_STRING", "UTF8_STRING", 8, "text"}}},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    SelectionOwner owner;
    ASSERT_TRUE(owner.start(k.targets));
    if (k.targets[0].name != "TARGETS") {
      EXPECT_EQ(clipboard_text(), std::nullopt);
    }
    EXPECT_EQ(save_selection(Selection::Clipboard).state, SavedSelection::State::NotSaved);
  }
}

// Text the program could not paste waits where the focused window's paste
// key reads it, and the outcome names that key for the notice.
TEST_F(Paste, TextLeftForTheUserNamesThePasteKeyOfItsWindow) {
  struct Case {
    const char* wm_class;
    PasteKeys keys;
  } cases[] = {
      {"Navigator,firefox", PasteKeys::CtrlV},
      {"gnome-terminal-server,Gnome-terminal", PasteKeys::CtrlShiftV},
      {"xterm,XTerm", PasteKeys::ShiftInsert},
      {"Eterm,Eterm", PasteKeys::ShiftInsert},
  };
  auto c = x11_connect();
  ASSERT_TRUE(c);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.wm_class);
    start_client({k.wm_class});
    xclip_in("old selection", "primary");
    // A modifier held through the whole wait: no keys go out.
    ASSERT_TRUE(fake_key(c->get(), 64, false));
    ASSERT_TRUE(x11_sync(c->get()));
    InsertOutcome o = insert_text("left for you", false, 0);
    ASSERT_TRUE(fake_key(c->get(), 64, true));
    ASSERT_TRUE(x11_sync(c->get()));
    EXPECT_EQ(o.kind, InsertOutcome::Kind::Copied);
    EXPECT_EQ(o.keys, k.keys);
    EXPECT_EQ(xclip_out(), "left for you");
    EXPECT_EQ(xclip_out(nullptr, "primary"), k.keys == PasteKeys::ShiftInsert ? "left for you" : "old selection")
        << "Shift+Insert reads the primary selection there";
  }
}

}  // namespace
}  // namespace fenro::linux
