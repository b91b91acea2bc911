// The clipboard owner and insertion under X11, against a real Xvfb, xclip, a
// small X client that owns a focused window, records the keys it gets and
// reads the CLIPBOARD on Ctrl+V (and PRIMARY on Shift+Insert), and real
// clients managed by it: a stock xterm and a GTK entry.
#include "app/linux/insertion/clipboard.h"
#include "app/linux/insertion/insert.h"
#include "app/linux/x11.h"

#include "app/linux/tests/insert_test_support.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

namespace fenro::linux {
namespace {

using namespace std::chrono_literals;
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

// Leaves the clipboard without an owner.
void clear_clipboard() {
  auto c = x11_connect();
  ASSERT_TRUE(c);
  auto r = xcb_intern_atom_reply(c->get(), xcb_intern_atom(c->get(), 0, 9, "CLIPBOARD"), nullptr);
  xcb_set_selection_owner(c->get(), XCB_NONE, r->atom, XCB_CURRENT_TIME);
  free(r);
  ASSERT_TRUE(x11_sync(c->get()));
}

// The X server for the whole program; the clipboard object of the process
// stays bound to it.
Xvfb* g_server = nullptr;

class XServerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_server = new Xvfb();
    ASSERT_TRUE(g_server->start()) << "Xvfb did not start";
    unsetenv("DISPLAY");  // the first suite starts without a display
  }
  void TearDown() override { g_server->stop(); }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new XServerEnvironment());

void use_display() {
  setenv("DISPLAY", g_server->display().c_str(), 1);
  unsetenv("XDG_SESSION_TYPE");
  unsetenv("WAYLAND_DISPLAY");
}

// Runs before any clipboard object exists in this process.
TEST(ClipboardWithoutServer, FailsCleanlyThenRetries) {
  unsetenv("DISPLAY");
  unsetenv("XDG_SESSION_TYPE");
  unsetenv("WAYLAND_DISPLAY");
  auto e = set_clipboard_text("x");
  if (!e) GTEST_SKIP() << "a clipboard object already exists in this process";
  EXPECT_EQ(*e, kClipboardNotSupported);
  EXPECT_FALSE(clipboard_text());
  for (bool typed : {false, true}) {
    InsertOutcome o = insert_text("dictated", typed, 0);
    EXPECT_EQ(o.kind, InsertOutcome::Kind::Error) << typed;
    EXPECT_EQ(o.error, kClipboardNotSupported);
  }
  // A later call tries again and succeeds once there is a display.
  use_display();
  EXPECT_EQ(set_clipboard_text("back"), std::nullopt);
  EXPECT_EQ(clipboard_text(), "back");
}

class InsertX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    use_display();
    LogCapture::get().install();
    LogCapture::get().clear();
    dir_ = fenro::testing::make_temp_dir("fenro-insert");
    log_ = dir_ / "client.log";
  }
  void TearDown() override {
    client_.stop();
    std::filesystem::remove_all(dir_);
  }

  // Starts the X client with one window per class, the last one focused.
  std::vector<uint32_t> start_client(std::vector<std::string> classes) {
    std::vector<std::string> argv = {FENRO_X11_TEST_CLIENT, log_.string()};
    argv.insert(argv.end(), classes.begin(), classes.end());
    EXPECT_TRUE(client_.start(argv, true));
    auto line = client_.read_line();
    EXPECT_TRUE(line && line->rfind("ready", 0) == 0) << (line ? *line : "(no line)");
    std::vector<uint32_t> ids;
    if (!line) return ids;
    std::istringstream in(line->substr(5));
    for (uint32_t id; in >> id;) ids.push_back(id);
    return ids;
  }

  std::vector<std::string> client_lines(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& l : fenro::testing::read_lines(log_))
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

  bool wait_for_paste() {
    return wait_until([&] { return !client_lines("paste").empty(); });
  }

  // The keysyms of the key presses, modifiers left out; Shift noted as "+".
  std::vector<std::string> typed_keysyms() {
    std::vector<std::string> out;
    for (auto& l : client_lines("key ")) {
      std::istringstream in(l.substr(4));
      int window;
      unsigned code, state;
      std::string sym;
      in >> window >> code >> state >> sym;
      unsigned long value = std::stoul(sym, nullptr, 16);
      if (value >= 0xffe1 && value <= 0xffee) continue;  // Shift_L to Hyper_R
      out.push_back(((state & 1) ? "+" : "") + sym);
    }
    return out;
  }

  std::filesystem::path dir_, log_;
  Child client_;
};

TEST_F(InsertX11, ClipboardServesTextTargetsAndLatin1) {
  const std::string text = "h\xC3\xA9llo \xE2\x82\xAC";  // "héllo €"
  ASSERT_EQ(set_clipboard_text(text), std::nullopt);
  EXPECT_EQ(clipboard_text(), text);
  EXPECT_EQ(xclip_out(), text) << "another program reads it";
  auto targets = xclip_out("TARGETS");
  ASSERT_TRUE(targets);
  for (const char* t : {"TARGETS", "UTF8_STRING", "STRING"}) EXPECT_NE(targets->find(t), std::string::npos) << t;
  EXPECT_EQ(xclip_out("STRING"), "h\xE9llo ?") << "STRING is Latin-1";

  // Another program's text is read back through a conversion.
  xclip_in("from xclip \xC3\xBC");
  EXPECT_EQ(clipboard_text(), "from xclip \xC3\xBC");
}

TEST_F(InsertX11, LargeTextsTravelIncrementally) {
  std::string big;
  for (int i = 0; big.size() < (3u << 20); ++i) big += "line " + std::to_string(i) + " \xC3\xA9\n";
  ASSERT_EQ(set_clipboard_text(big), std::nullopt);
  auto out = xclip_out();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), big.size());
  EXPECT_TRUE(*out == big);

  std::string other = big.substr(0, 2u << 20) + "end";
  xclip_in(other);
  auto read = clipboard_text();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), other.size());
  EXPECT_TRUE(*read == other);
}

TEST_F(InsertX11, EmptyClipboardReadsAsNone) {
  clear_clipboard();
  EXPECT_EQ(clipboard_text(), std::nullopt);
}

TEST_F(InsertX11, PasteIntoBrowserSendsCtrlVAndRestoresTheOldClipboard) {
  start_client({"Navigator,firefox"});
  xclip_in("old text");
  const std::string text = "dictated \xE2\x9C\x93";
  InsertOutcome o = insert_text(text, false, 0);
  EXPECT_EQ(o.kind, InsertOutcome::Kind::Inserted) << o.error;
  ASSERT_TRUE(wait_for_paste());
  auto paste = client_lines("paste");
  ASSERT_EQ(paste.size(), 1u);
  EXPECT_EQ(paste[0], "paste 0 4 " + hex(text)) << "Ctrl alone (state 4), the dictated text";
  EXPECT_EQ(xclip_out(), "old text") << "the earlier clipboard is back";
  EXPECT_FALSE(sending_keys());
}

TEST_F(InsertX11, TerminalClassesGetTheirPasteKeys) {
  struct Case {
    const char* wm_class;
    unsigned state;
  } cases[] = {
      {"gnome-terminal-server,Gnome-terminal", 5},  // Shift + Ctrl + V
      {"xterm,XTerm", 1},                           // Shift + Insert, from PRIMARY
      {"urxvt,URxvt", 1},
      {"my-xterm-fork,My-xterm-fork", 4},           // Ctrl + V
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wm_class);
    client_.stop();
    std::filesystem::remove(log_);
    start_client({c.wm_class});
    EXPECT_EQ(insert_text("ls -l", false, 0).kind, InsertOutcome::Kind::Inserted);
    ASSERT_TRUE(wait_for_paste());
    EXPECT_EQ(client_lines("paste")[0], "paste 0 " + std::to_string(c.state) + " " + hex("ls -l"));
  }
}

TEST_F(InsertX11, ClipboardChangedAfterThePasteIsKept) {
  start_client({"Navigator,firefox"});
  xclip_in("old text");
  std::thread inserter([] { EXPECT_EQ(insert_text("dictated", false, 0).kind, InsertOutcome::Kind::Inserted); });
  ASSERT_TRUE(wait_for_paste());
  // Within the 350 ms before the restore: the same check as for another
  // program's text, without the time a new xclip needs to start.
  ASSERT_EQ(set_clipboard_text("third text"), std::nullopt);
  inserter.join();
  EXPECT_EQ(xclip_out(), "third text");
  EXPECT_TRUE(LogCapture::get().contains("INFO fenro::linux::insert: clipboard changed after the paste; not restoring"));
}

TEST_F(InsertX11, EmptyClipboardBeforeThePasteKeepsTheDictation) {
  start_client({"Navigator,firefox"});
  clear_clipboard();
  EXPECT_EQ(insert_text("dictated", false, 0).kind, InsertOutcome::Kind::Inserted);
  EXPECT_EQ(xclip_out(), "dictated");
  EXPECT_FALSE(LogCapture::get().contains("not restoring"));
}

// A program may ask for the clipboard on another X connection of its own
// than its window's: the request still is its window's fetch. One of
// another process never is, though it asks beside it.
TEST_F(InsertX11, AWindowsFetchIsAskedByAnyConnectionOfItsProcessAlone) {
  auto other = start_client({"other,Other"});
  ASSERT_EQ(other.size(), 1u);
  auto window_conn = x11_connect(), reader_conn = x11_connect();
  ASSERT_TRUE(window_conn && reader_conn);
  auto make_window = [](X11Connection& conn) {
    xcb_connection_t* c = conn.get();
    uint32_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, conn.root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    return w;
  };
  const uint32_t window = make_window(*window_conn), reader = make_window(*reader_conn);
  xcb_map_window(window_conn->get(), window);
  ASSERT_TRUE(x11_sync(window_conn->get()));
  ASSERT_TRUE(wait_until([&] {
    xcb_set_input_focus(window_conn->get(), XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    auto* r = xcb_get_input_focus_reply(window_conn->get(), xcb_get_input_focus(window_conn->get()), nullptr);
    const bool focused = r && r->focus == window;
    free(r);
    return focused;
  }));
  ASSERT_TRUE(x11_sync(reader_conn->get()));

  const PasteFetcher fetcher = focused_paste_fetcher();
  EXPECT_TRUE(fetcher.matches(window));
  EXPECT_TRUE(fetcher.matches(reader)) << "another connection of the window's process";
  EXPECT_FALSE(fetcher.matches(other[0])) << "a window of another process";
}

TEST_F(InsertX11, FocusGoesBackToTheTargetWindow) {
  auto ids = start_client({"Navigator,firefox", "xterm,XTerm"});
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(active_window(), ids[1]);
  EXPECT_EQ(insert_text("back here", false, ids[0]).kind, InsertOutcome::Kind::Inserted);
  ASSERT_TRUE(wait_for_paste());
  EXPECT_EQ(client_lines("activate"), std::vector<std::string>{"activate 0"});
  // The browser window got the paste, with Ctrl+V (the terminal test looks at
  // the window active after the restore).
  EXPECT_EQ(client_lines("paste")[0], "paste 0 4 " + hex("back here"));
  EXPECT_TRUE(LogCapture::get().contains("INFO fenro::linux::insert: focus moved during dictation; restoring target"));

  // The target still active: no request.
  LogCapture::get().clear();
  EXPECT_EQ(insert_text("again", false, ids[0]).kind, InsertOutcome::Kind::Inserted);
  EXPECT_EQ(client_lines("activate").size(), 1u);
  EXPECT_FALSE(LogCapture::get().contains("focus moved"));
}

TEST_F(InsertX11, TypingSendsTheRightKeysyms) {
  start_client({"Navigator,firefox"});
  ASSERT_EQ(set_clipboard_text("untouched"), std::nullopt);
  EXPECT_EQ(insert_text("aA\tb\n\xC3\xA9\xE2\x82\xAC", true, 0).kind, InsertOutcome::Kind::Inserted);
  ASSERT_TRUE(wait_until([&] { return typed_keysyms().size() >= 7; }));
  EXPECT_EQ(typed_keysyms(), (std::vector<std::string>{"61", "+41", "ff09", "62", "ff0d", "e9", "10020ac"}));
  EXPECT_EQ(clipboard_text(), "untouched") << "typing leaves the clipboard alone";

  EXPECT_FALSE(sending_keys());

  // The borrowed keycodes are given back empty a while after the typing,
  // once the window answered a ping sent after their keys.
  auto c = x11_connect();
  ASSERT_TRUE(c);
  auto still_mapped = [&] {
    auto m = keyboard_mapping(c->get());
    if (!m) return true;
    for (unsigned k = m->first_keycode; k <= m->last_keycode(); ++k)
      for (unsigned j = 0; j < m->keysyms_per_keycode; ++j)
        if (m->keysym(k, j) == 0xE9u || m->keysym(k, j) == 0x10020ACu) return true;
    return false;
  };
  EXPECT_TRUE(wait_until([&] { return !still_mapped(); }, 20s));
}

// Another program mapped every empty keycode: a character the layout lacks
// cannot be typed. It is not left out: the typing stops before it, and it
// and the rest of the text wait on the clipboard, with the notice.
TEST_F(InsertX11, TypingStopsAtACharacterNoKeycodeCanCarry) {
  auto c = x11_connect();
  ASSERT_TRUE(c);
  auto m = keyboard_mapping(c->get());
  ASSERT_TRUE(m);
  // Fill every empty keycode so that none can be borrowed.
  std::vector<uint8_t> filled;
  for (unsigned k = m->first_keycode; k <= m->last_keycode(); ++k) {
    bool empty = true;
    for (unsigned j = 0; j < m->keysyms_per_keycode; ++j) empty = empty && m->keysym(k, j) == 0;
    if (!empty) continue;
    uint32_t syms[2] = {0x100E000, 0x100E000};  // a private-use character
    xcb_change_keyboard_mapping(c->get(), 1, uint8_t(k), 2, syms);
    filled.push_back(uint8_t(k));
  }
  ASSERT_TRUE(x11_sync(c->get()));
  start_client({"Navigator,firefox"});
  InsertOutcome o = insert_text("a\xC3\xA9" "b", true, 0);
  EXPECT_EQ(o.kind, InsertOutcome::Kind::Copied);
  EXPECT_EQ(xclip_out(), "\xC3\xA9" "b");
  EXPECT_TRUE(LogCapture::get().contains("no keycode is free"));
  ASSERT_TRUE(wait_until([&] { return typed_keysyms().size() >= 1; }));
  std::this_thread::sleep_for(50ms);  // a stray key a slow machine sends later only goes unseen
  EXPECT_EQ(typed_keysyms(), (std::vector<std::string>{"61"}));
  uint32_t none[2] = {0, 0};
  for (uint8_t k : filled) xcb_change_keyboard_mapping(c->get(), 1, k, 2, none);
  ASSERT_TRUE(x11_sync(c->get()));
}

TEST_F(InsertX11, EmptyTypedTextSendsNothing) {
  start_client({"Navigator,firefox"});
  EXPECT_EQ(insert_text("", true, 0).kind, InsertOutcome::Kind::Inserted);
  std::this_thread::sleep_for(100ms);  // a key a slow machine sends later only goes unseen
  EXPECT_TRUE(client_lines("key").empty());
}

TEST_F(InsertX11, ModifierStillHeldAfter800MsSendsNoKeysAndLeavesTheText) {
  start_client({"Navigator,firefox"});
  auto c = x11_connect();
  ASSERT_TRUE(c);
  struct Case {
    uint8_t modifier;
    bool typed;
  } cases[] = {{64, false}, {62, true}, {105, false}};  // left Alt, right Shift, right Ctrl
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.modifier) + (k.typed ? " typed" : " pasted"));
    xclip_in("old text");
    LogCapture::get().clear();
    ASSERT_TRUE(fake_key(c->get(), k.modifier, false));
    ASSERT_TRUE(x11_sync(c->get()));
    auto t0 = std::chrono::steady_clock::now();
    InsertOutcome o = insert_text("held text", k.typed, 0);
    auto waited = std::chrono::steady_clock::now() - t0;
    // What the client would still get; a key a slow machine delivers later
    // only goes unseen.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fake_key(c->get(), k.modifier, true));
    ASSERT_TRUE(x11_sync(c->get()));
    EXPECT_EQ(o.kind, InsertOutcome::Kind::Copied) << "the caller shows the copied notice";
    EXPECT_GE(waited, 790ms);
    EXPECT_TRUE(typed_keysyms().empty()) << "no key may combine with the held one";
    EXPECT_EQ(xclip_out(), "held text") << "the dictation stays on the clipboard";
    EXPECT_TRUE(LogCapture::get().contains("a modifier key is still held"));
  }
  // Let go within the wait: the insertion goes on.
  xclip_in("old text");
  ASSERT_TRUE(fake_key(c->get(), 64, false));
  ASSERT_TRUE(x11_sync(c->get()));
  // Connected here: libXau's look-up of the X authority is not thread-safe.
  auto r = x11_connect();
  ASSERT_TRUE(r);
  const auto t0 = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point released;
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    fake_key(r->get(), 64, true);
    x11_sync(r->get());
    released = std::chrono::steady_clock::now();
  });
  InsertOutcome o = insert_text("after release", false, 0);
  release.join();
  // The wait is the program's own 800 ms: a machine that stalled the
  // release past it rightly left the text on the clipboard.
  if (released - t0 >= 800ms) GTEST_SKIP() << "the key was let go only after the 800 ms wait";
  EXPECT_EQ(o.kind, InsertOutcome::Kind::Inserted);
  ASSERT_TRUE(wait_for_paste());
  EXPECT_EQ(client_lines("paste")[0], "paste 0 4 " + hex("after release")) << "Ctrl alone";
  EXPECT_EQ(xclip_out(), "old text");
}

TEST_F(InsertX11, SendingKeysFlagIsSetOnlyWhileKeysGoOut) {
  start_client({"Navigator,firefox"});
  std::atomic<bool> seen{false}, done{false};
  std::thread watcher([&] {
    while (!done) {
      if (sending_keys()) seen = true;
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_EQ(insert_text("flag", false, 0).kind, InsertOutcome::Kind::Inserted);
  done = true;
  watcher.join();
  EXPECT_TRUE(seen);
  EXPECT_FALSE(sending_keys());
}

TEST_F(InsertX11, NoKeyPathLeavesTheTextOnTheClipboard) {
  ASSERT_EQ(set_clipboard_text("before"), std::nullopt);  // the clipboard object exists
  setenv("DISPLAY", ":987", 1);                            // the keys cannot go anywhere
  auto t0 = std::chrono::steady_clock::now();
  InsertOutcome o = insert_text("kept", false, 0x00400001);
  auto took = std::chrono::steady_clock::now() - t0;
  use_display();
  EXPECT_EQ(o.kind, InsertOutcome::Kind::Copied);
  // The target is not the active window (there is none): the restore is
  // tried and its wait kept although no server answers.
  EXPECT_TRUE(LogCapture::get().contains("focus moved during dictation; restoring target"));
  EXPECT_GE(took, 80ms);
  EXPECT_EQ(xclip_out(), "kept") << "the dictation stays on the clipboard, not the old text";

  setenv("DISPLAY", ":987", 1);
  o = insert_text("typed kept", true, 0);
  use_display();
  EXPECT_EQ(o.kind, InsertOutcome::Kind::Copied);
  EXPECT_EQ(xclip_out(), "typed kept");
}

// Real programs, shown through the test client acting as the window manager
// (it maps them and gives them the focus).
class InsertIntoClients : public InsertX11 {
 protected:
  // Waits until the window manager has shown `window` and made it active.
  bool wait_active(uint32_t window) {
    return wait_until([&] { return active_window() == window; });
  }
};

TEST_F(InsertIntoClients, StockXtermReceivesTheDictation) {
  start_client({});
  const auto ready = dir_ / "ready", out = dir_ / "out";
  // Raw mode: every byte reaches the file at once, no line editing.
  const std::string script = "stty raw -echo; echo $WINDOWID > " + ready.string() + ".tmp && mv " +
                             ready.string() + ".tmp " + ready.string() + "; exec cat > " + out.string();
  Child xterm;
  ASSERT_TRUE(xterm.start({"env", "LC_ALL=C.UTF-8", "xterm", "-e", "sh", "-c", script}, false));
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(ready); }, 10s)) << "xterm did not start";
  uint32_t window = uint32_t(std::stoul(fenro::testing::read_file(ready)));
  ASSERT_TRUE(wait_active(window));

  xclip_in("old clipboard");
  xclip_in("old selection", "primary");
  const std::string text = "dictated into xterm, caf\xC3\xA9 ";
  EXPECT_EQ(insert_text(text, false, 0).kind, InsertOutcome::Kind::Inserted);
  EXPECT_TRUE(wait_until([&] { return fenro::testing::read_file(out) == text; }))
      << "xterm got: " << hex(fenro::testing::read_file(out));
  EXPECT_EQ(xclip_out(), "old clipboard");
  EXPECT_EQ(xclip_out(nullptr, "primary"), "old selection") << "the selection is put back as well";

  // Typing lands there too, the selections untouched.
  EXPECT_EQ(insert_text("typed", true, 0).kind, InsertOutcome::Kind::Inserted);
  EXPECT_TRUE(wait_until([&] { return fenro::testing::read_file(out) == text + "typed"; }))
      << "xterm got: " << hex(fenro::testing::read_file(out));
  EXPECT_EQ(xclip_out(nullptr, "primary"), "old selection");
}

TEST_F(InsertIntoClients, GtkEntryWithShiftHeldNeverLosesTheDictation) {
  start_client({});
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GDK_BACKEND", "x11", 1);
  const auto entry_log = dir_ / "entry.log";
  Child gtk;
  ASSERT_TRUE(gtk.start({FENRO_GTK_ENTRY_CLIENT, entry_log.string()}, true));
  auto line = gtk.read_line();
  ASSERT_TRUE(line && line->rfind("ready ", 0) == 0) << (line ? *line : "(no line)");
  ASSERT_TRUE(wait_active(uint32_t(std::stoul(line->substr(6)))));
  // The entry's content, as it last changed.
  auto entry_text = [&] {
    auto lines = fenro::testing::read_lines(entry_log);
    return lines.empty() ? std::string("text") : lines.back();
  };

  // Without a held key both ways land as they are.
  std::string expected;
  for (bool typed : {false, true}) {
    expected += typed ? "typed " : "pasted ";
    EXPECT_EQ(insert_text(typed ? "typed " : "pasted ", typed, 0).kind, InsertOutcome::Kind::Inserted);
    EXPECT_TRUE(wait_until([&] { return entry_text() == "text " + hex(expected); })) << entry_text();
  }

  // Shift held from before the insertion until after it: the text lands
  // exactly, or no key reaches the entry and the text waits on the clipboard
  // for the user (the copied notice).
  auto c = x11_connect();
  ASSERT_TRUE(c);
  for (bool typed : {false, true}) {
    SCOPED_TRACE(typed ? "typed" : "pasted");
    xclip_in("old text");
    ASSERT_TRUE(fake_key(c->get(), 50, false));
    ASSERT_TRUE(x11_sync(c->get()));
    InsertOutcome o = insert_text("bafa bafa", typed, 0);
    // Keys still on their way land now; one a slow machine delivers later
    // only goes unseen by the nothing-typed check.
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(fake_key(c->get(), 50, true));
    ASSERT_TRUE(x11_sync(c->get()));
    if (o.kind == InsertOutcome::Kind::Inserted) {
      expected += "bafa bafa";
      EXPECT_TRUE(wait_until([&] { return entry_text() == "text " + hex(expected); })) << entry_text();
    } else {
      EXPECT_EQ(o.kind, InsertOutcome::Kind::Copied);
      EXPECT_EQ(entry_text(), "text " + hex(expected)) << "nothing typed or pasted";
      EXPECT_EQ(xclip_out(), "bafa bafa");
    }
  }
}

TEST(InsertX11Permission, X11NeedsNoPortal) {
  unsetenv("XDG_SESSION_TYPE");
  unsetenv("WAYLAND_DISPLAY");
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  EXPECT_EQ(typing_permission(), TypingPermission::NotNeeded);
  EXPECT_TRUE(ensure_remote_desktop());
  std::lock_guard lock(remote_desktop_slot().mu);
  EXPECT_FALSE(remote_desktop_slot().session);
}

}  // namespace
}  // namespace fenro::linux
