// Insertion under Wayland on a real GNOME Shell: native Wayland and Xwayland
// GTK entries, the desktop portal with GNOME's backend and its consent
// dialog, and IBus between the keys and the windows, as on a user's desktop.
#include "app/linux/desktop.h"
#include "app/linux/insertion/clipboard.h"
#include "app/linux/insertion/insert.h"
#include "app/linux/insertion/remote_desktop.h"
#include "app/linux/x11.h"

#include "app/linux/tests/gnome_shell_support.h"
#include "app/linux/tests/insert_test_support.h"
#include "app/linux/tests/xfixes_events.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <xcb/xfixes.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fenro::linux {
namespace {

using namespace std::chrono_literals;
using fenro::testing::Child;
using fenro::testing::GnomeShell;
using fenro::testing::LogCapture;
using testing::ClipboardOwnerWatch;
using testing::watch_clipboard;

// Keeps every change of X's clipboard owner with its time, on a thread and
// a connection of its own, so that a failed test tells who took the
// clipboard when.
class ClipboardOwnerTrace {
 public:
  ~ClipboardOwnerTrace() { stop(); }
  void start() {
    start_ = std::chrono::steady_clock::now();
    auto watch = watch_clipboard(XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                 XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                 XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    if (!watch) return;
    conn_ = std::move(watch->conn);
    thread_ = std::thread([this, e = watch->code] { run(e); });
  }
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
  }
  std::string dump() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::chrono::steady_clock::time_point started() const { return start_; }

 private:
  void run(uint8_t event) {
    xcb_connection_t* c = conn_.get();
    while (!stop_ && !xcb_connection_has_error(c)) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
        if ((e->response_type & 0x7F) == event) {
          auto* n = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(e);
          char line[128];
          snprintf(line, sizeof line, "%9.3f %s owner 0x%x\n",
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(),
                   n->subtype == 0 ? "set" : n->subtype == 1 ? "window destroyed" : "client closed", n->owner);
          std::lock_guard lock(mu_);
          lines_ += line;
        }
        free(e);
      }
      pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
      poll(&p, 1, 100);
    }
  }
  XcbConnectionPtr conn_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::string lines_;
};

constexpr uint32_t kEscape = 1, kTab = 15, kAlt = 56, kSpace = 57, kS = 31, kZ = 44, kControl = 29, kV = 47;

class Gnome : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(shell_.start(&why)) << why;
    detail::reset_typing_state_for_tests();
    LogCapture::get().install();
    LogCapture::get().clear();
    owners_.start();
  }
  void TearDown() override {
    // The program's own account of what it did is what tells a failure's
    // cause under load, when it cannot be made to happen again at will.
    owners_.stop();
    if (HasFailure())
      std::fprintf(stderr, "the program's log:\n%sthe clipboard's owners:\n%s",
                   LogCapture::get().dump(owners_.started()).c_str(), owners_.dump().c_str());
    entry_.stop();
    detail::reset_typing_state_for_tests();
    shell_.stop();
  }

  // A GTK 3 entry, natively on Wayland or under Xwayland, focused; a GTK 4
  // one with `client`. It takes the place of the one before, and starts from
  // an empty text.
  void start_entry(const char* backend, const char* client = FENRO_GTK_ENTRY_CLIENT) {
    entry_.stop();
    entry_backend_ = backend;
    entry_client_ = client;
    entry_file_ = shell_.dir() / "entry.txt";
    std::filesystem::remove(entry_file_);
    ASSERT_NO_FATAL_FAILURE(start_window(entry_, entry_file_, backend, client));
  }

  // Such an entry, with the program allowed to send keys through the portal.
  void start_typing_entry(const char* backend, const char* client = FENRO_GTK_ENTRY_CLIENT) {
    ASSERT_NO_FATAL_FAILURE(start_entry(backend, client));
    if (typing_permission() != TypingPermission::Allowed) {
      ASSERT_NO_FATAL_FAILURE(allow_typing());
    }
  }

  // A window of `client` on `backend` whose texts go to `file`, once it has
  // the focus.
  void start_window(Child& window, const std::filesystem::path& file, const char* backend, const char* client) {
    setenv("GDK_BACKEND", backend, 1);
    ASSERT_TRUE(window.start({client, file.string()}, true));
    unsetenv("GDK_BACKEND");
    // The shell may still show its overview from the start, which keeps the
    // focus: Escape leaves it (an entry does nothing with the key). A busy
    // desktop (other shells beside it, each on the software renderer) may
    // take many seconds to show the window.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::optional<std::string> line;
    while (!line && std::chrono::steady_clock::now() < deadline) {
      line = window.read_line(1s);
      if (line) break;
      ASSERT_FALSE(window.ended()) << "the entry ended before it got the focus";
      shell_.tap(kEscape);
    }
    ASSERT_TRUE(line) << "the entry did not get the focus within 60 s";
    ASSERT_EQ(line->rfind("ready", 0), 0u) << "the entry wrote \"" << *line << "\" before it got the focus";
  }

  // The entry's text now.
  std::string entry_text() { return text_of(entry_file_); }

  // The text now of the entry that writes to `file`.
  static std::string text_of(const std::filesystem::path& file) {
    std::string last;
    for (const std::string& l : fenro::testing::read_lines(file)) last = l;
    if (last.size() <= 5) return "";
    std::string out;
    for (size_t i = 5; i + 1 < last.size(); i += 2) out.push_back(char(std::stoi(last.substr(i, 2), nullptr, 16)));
    return out;
  }

  // Every text the entry that writes to `file` has held, in order.
  static std::vector<std::string> texts_of(const std::filesystem::path& file) {
    std::vector<std::string> out;
    for (const std::string& l : fenro::testing::read_lines(file)) {
      std::string text;
      for (size_t i = 5; i + 1 < l.size(); i += 2) text.push_back(char(std::stoi(l.substr(i, 2), nullptr, 16)));
      out.push_back(text);
    }
    return out;
  }

  // Opens the program's RemoteDesktop session, answering the portal's
  // consent dialog with the keyboard as the user would: once the dialog has
  // taken the focus from the entry, Tab to the switch that allows the
  // keyboard, Space to turn it on, Alt+S for Share. The switch turns on at
  // the end of its animation, and only then is Share there to press: Alt+S
  // (which does nothing before) is pressed until the dialog has answered.
  void allow_typing() {
    set_portal_deadlines({10000ms, 10000ms, 30000ms});
    // GNOME's own portal asks: the page offers its question.
    if (typing_permission() == TypingPermission::NotAsked) {
      EXPECT_FALSE(refresh_typing_permission());
      ASSERT_EQ(typing_permission(), TypingPermission::NotAsked);
    }
    auto opened = std::async(std::launch::async, [] { return ensure_remote_desktop(); });
    std::optional<std::string> line;
    do line = entry_.read_line(60s);
    while (line && *line != "focus 0");
    ASSERT_EQ(line, "focus 0") << "no consent dialog";
    for (uint32_t key : {kTab, kSpace}) shell_.tap(key);
    for (int i = 0; i < 60 && opened.wait_for(500ms) != std::future_status::ready; ++i) {
      shell_.key(kAlt, true);
      shell_.tap(kS);
      shell_.key(kAlt, false);
    }
    ASSERT_TRUE(opened.get()) << "the consent dialog did not let the keys through";
    do line = entry_.read_line(30s);
    while (line && *line != "focus 1");
    ASSERT_EQ(line, "focus 1") << "the entry did not get the focus back";
    // The last Alt+S may come after the dialog closed, and the shell hands
    // the modifiers on before the keys IBus still holds: under load the
    // entry was seen to take it as an "s" before the text under test. A new
    // entry starts from an empty text.
    ASSERT_NO_FATAL_FAILURE(start_entry(entry_backend_, entry_client_));
  }

  // Stops the entry, and lets it go on after `stall` from another thread.
  std::thread stall_entry(std::chrono::milliseconds stall) {
    kill(entry_.pid(), SIGSTOP);
    return std::thread([pid = entry_.pid(), stall] {
      std::this_thread::sleep_for(stall);
      kill(pid, SIGCONT);
    });
  }

  // Lets the stopped entry go on after `after`, from another thread.
  std::thread stall_entry_resume(std::chrono::milliseconds after) {
    return std::thread([pid = entry_.pid(), after] {
      std::this_thread::sleep_for(after);
      kill(pid, SIGCONT);
    });
  }

  GnomeShell shell_;
  Child entry_;
  std::filesystem::path entry_file_;
  const char* entry_backend_ = "wayland";
  const char* entry_client_ = FENRO_GTK_ENTRY_CLIENT;
  ClipboardOwnerTrace owners_;
};

// The compositor reads every new clipboard owner at once for itself; that
// read is no paste. A window that is busy when the keys come pastes later:
// the user's clipboard must not be back before it has, or the window pastes
// the user's old text in place of the dictation.
TEST_F(Gnome, BusyWaylandEntryPastesTheDictationAndTheClipboardComesBack) {
  for (auto stall : {600ms, 1200ms, 2500ms}) {
    SCOPED_TRACE(stall.count());
    ASSERT_NO_FATAL_FAILURE(start_typing_entry("wayland"));
    ASSERT_TRUE(fenro::testing::xclip_set("the user's own copy"));
    std::thread resume = stall_entry(stall);
    const InsertOutcome out = insert_text("dictated words", false, 0);
    resume.join();
    EXPECT_TRUE(fenro::testing::wait_until([&] { return entry_text() == "dictated words"; }, 10s))
        << "the entry holds \"" << entry_text() << "\"";
    EXPECT_EQ(out.kind, InsertOutcome::Kind::Inserted);
    EXPECT_TRUE(fenro::testing::wait_until([&] { return fenro::testing::xclip_out() == "the user's own copy"; }, 10s))
        << "the user's clipboard did not come back";
  }
}

// Ctrl+V into a native Wayland entry with IBus between the keys and the
// window: the shell hands the window each key once IBus has seen it, but the
// modifiers' state at once, so Control let go while IBus still holds V
// reaches the window first and the window types a bare `v`. Control must
// stay down until the window has had the keys: with IBus held up for a
// moment at each paste, and beside a busy loop on every processor.
TEST_F(Gnome, PasteChordHoldsWhileIBusIsSlowAndBesideLoad) {
  for (const char* client : {FENRO_GTK_ENTRY_CLIENT, FENRO_GTK4_ENTRY_CLIENT}) {
    SCOPED_TRACE(client);
    ASSERT_NO_FATAL_FAILURE(start_typing_entry("wayland", client));
    ASSERT_TRUE(fenro::testing::xclip_set("the user's own copy"));
    const pid_t ibus = shell_.ibus_daemon();
    ASSERT_NE(ibus, 0) << "the shell runs no IBus";
    std::string expected;
    auto paste = [&](const std::string& word) {
      const InsertOutcome out = insert_text(word, false, 0);
      expected += word;
      if (fenro::testing::wait_until([&] { return entry_text() == expected; }, 10s)) return true;
      // A busy loop on every processor may hold the shell back between a
      // key's press and its release for longer than the window's repeat
      // delay: the window then repeats the key. No sender can prevent that;
      // the program must tell it, never report the text as inserted.
      auto repeated = [&] {
        const std::string now = entry_text();
        if (now.size() <= expected.size() || now.compare(0, expected.size(), expected) != 0) return false;
        for (size_t i = expected.size(); i < now.size(); i += word.size())
          if (now.compare(i, word.size(), word) != 0) return false;
        return (now.size() - expected.size()) % word.size() == 0;
      };
      if (out.kind == InsertOutcome::Kind::MayRepeat && out.error == kTextMayRepeatText && repeated()) {
        expected = entry_text();
        return true;
      }
      // The shell may drop a key that IBus, starved by the busy loops, does
      // not answer in time: the window then never asks for the text. The
      // program must say so, and the user, following the notice, pastes the
      // text once (Control held until it is there, as the shell hands the
      // modifiers on before the keys IBus holds).
      if (out.kind == InsertOutcome::Kind::Copied && entry_text() + word == expected) {
        shell_.key(kControl, true);
        shell_.tap(kV);
        const bool arrived = fenro::testing::wait_until([&] { return entry_text() == expected; }, 10s);
        shell_.key(kControl, false);
        if (arrived) return true;
      }
      const std::string said = out.kind == InsertOutcome::Kind::Inserted ? "inserted"
                               : out.kind == InsertOutcome::Kind::Copied ? "copied"
                                                                          : out.error;
      ADD_FAILURE() << "pasting \"" << word << "\": the entry holds \"" << entry_text() << "\" (the program said "
                    << said << ")";
      expected = entry_text();
      return false;
    };
    for (int i = 0; i < 5; ++i) {
      kill(ibus, SIGSTOP);
      std::thread resume([ibus] {
        std::this_thread::sleep_for(400ms);
        kill(ibus, SIGCONT);
      });
      paste("slow" + std::to_string(i) + " ");
      resume.join();
    }
    std::vector<Child> load(std::max(2u, std::thread::hardware_concurrency()));
    for (Child& loop : load) ASSERT_TRUE(loop.start({"sh", "-c", "while :; do :; done"}, false));
    int broken = 0;
    for (int i = 0; i < 30; ++i)
      if (!paste("w" + std::to_string(i) + " ")) ++broken;
    EXPECT_EQ(broken, 0) << "of 30 pastes beside load";
  }
}

// Typing through the portal: characters the layout gives with a plain key
// are typed, and the text from the first one that needs Shift, another
// level or no key at all is pasted, so that every character arrives, in
// order, in native Wayland and Xwayland entries alike.
TEST_F(Gnome, TypingDeliversEveryCharacter) {
  const char* texts[] = {
      "plain words 42",
      "Hello World, ABC: x+y=3? (ok) #1",
      "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln: na\xC3\xAFve caf\xC3\xA9 2",
      "\xE5\x8C\x97\xE4\xBA\xAC\xE6\xAC\xA2\xE8\xBF\x8E\xE4\xBD\xA0 4",
      "smile \xF0\x9F\x98\x80 \xF0\x9F\x91\x8D 5",
  };
  for (const char* backend : {"wayland", "x11"}) {
    for (const char* text : texts) {
      SCOPED_TRACE(std::string(backend) + ": " + text);
      ASSERT_NO_FATAL_FAILURE(start_typing_entry(backend));
      ASSERT_TRUE(fenro::testing::xclip_set("the user's own copy"));
      EXPECT_EQ(insert_text(text, true, 0).kind, InsertOutcome::Kind::Inserted);
      EXPECT_TRUE(fenro::testing::wait_until([&] { return entry_text() == text; }, 10s))
          << "the entry holds \"" << entry_text() << "\"";
      EXPECT_TRUE(
          fenro::testing::wait_until([&] { return fenro::testing::xclip_out() == "the user's own copy"; }, 10s))
          << "the clipboard holds \"" << fenro::testing::xclip_out().value_or("(nothing)") << "\"";
    }
  }
}

// A terminal keeps Ctrl+V for the program inside (which gets a control
// byte): each paste must come with the terminal's own key, so that the
// program reads exactly the text, in paste and in type mode alike (a
// capital or a punctuation mark makes typing a paste), and the user's
// clipboard and primary selection come back afterwards. gnome-terminal
// natively on Wayland, where the window cannot be named, and on Xwayland,
// where its class names it, and xterm, which pastes the primary selection;
// each running a raw `cat` into a file, so that the bytes are exact.
TEST_F(Gnome, TerminalsGetTheTextWithTheirOwnPasteKey) {
  ASSERT_NO_FATAL_FAILURE(start_typing_entry("wayland"));
  entry_.stop();
  const std::string text = "Hello, World: 1+1=2? Yes!";
  struct Case {
    const char* terminal;
    bool typed;
  };
  int n = 0;
  for (const Case& c : {Case{"gnome-terminal", false}, Case{"gnome-terminal", true}, Case{"gnome-terminal-x", false},
                        Case{"xterm", false}, Case{"xterm", true}}) {
    SCOPED_TRACE(std::string(c.terminal) + (c.typed ? " typed" : " pasted"));
    ASSERT_TRUE(fenro::testing::xclip_set("the user's own copy"));
    ASSERT_TRUE(fenro::testing::xclip_set("the user's selection", "primary"));
    const std::filesystem::path bytes = shell_.dir() / ("terminal" + std::to_string(++n) + ".bytes");
    const std::string command = "stty raw -echo -iexten; exec cat > '" + bytes.string() + "'";
    // gnome-terminal's windows belong to its server, which a user's session
    // starts through the bus: here it is started for its one window.
    Child server, terminal;
    if (std::string(c.terminal) == "xterm") {
      ASSERT_TRUE(terminal.start({"xterm", "-e", "sh", "-c", command}, false));
    } else {
      const char* backend = std::string(c.terminal) == "gnome-terminal" ? "GDK_BACKEND=wayland" : "GDK_BACKEND=x11";
      const std::string app = "org.fenro.Terminal" + std::to_string(n);
      ASSERT_TRUE(server.start({"env", backend, "/usr/libexec/gnome-terminal-server", "--app-id", app}, false));
      ASSERT_TRUE(fenro::testing::wait_until(
          [&] {
            std::string owned;
            fenro::testing::run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                                 "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", app},
                                &owned);
            return owned.find("true") != std::string::npos;
          },
          30s))
          << "gnome-terminal's server is not on the bus";
      ASSERT_TRUE(terminal.start({"gnome-terminal", "--app-id", app, "--wait", "--", "sh", "-c", command}, false));
    }
    ASSERT_TRUE(fenro::testing::wait_until([&] { return std::filesystem::exists(bytes); }, 30s))
        << "the terminal did not start its program";
    // Keys before the window had the focus went elsewhere: `z` until the
    // terminal writes it.
    ASSERT_TRUE(fenro::testing::wait_until(
        [&] {
          shell_.tap(kZ);
          return fenro::testing::wait_until([&] { return !fenro::testing::read_file(bytes).empty(); }, 1s);
        },
        30s))
        << "the terminal did not get the focus";
    const std::string before = fenro::testing::read_file(bytes);
    const InsertOutcome out = insert_text(text, c.typed, 0);
    EXPECT_EQ(out.kind, InsertOutcome::Kind::Inserted) << out.error;
    std::string wrote;
    EXPECT_TRUE(fenro::testing::wait_until([&] { return (wrote = fenro::testing::read_file(bytes)) == before + text; },
                                           10s))
        << "the terminal wrote " << fenro::testing::hex(wrote);
    EXPECT_TRUE(fenro::testing::wait_until([&] { return fenro::testing::xclip_out() == "the user's own copy"; }, 10s))
        << "the user's clipboard did not come back";
    EXPECT_TRUE(fenro::testing::wait_until(
        [&] { return fenro::testing::xclip_out(nullptr, "primary") == "the user's selection"; }, 10s))
        << "the user's primary selection did not come back";
  }
}

// A second dictation into a native Wayland entry whose first paste still
// waits (the entry stopped, its paste keys queued): whenever in the second
// insertion the entry goes on (early, just before and just after the bound
// of the wait for its fetch, or only after the second insertion gave up),
// the entry gets both texts, in order, once, and the user's own copy comes
// back, so that the user's next paste adds that copy alone.
TEST_F(Gnome, SecondDictationIntoAWaitingWindowGetsBothTextsOnce) {
  const std::string user = "the user's own copy";
  struct Case {
    const char* name;
    std::chrono::milliseconds resumed;  // after the second insertion began
  } cases[] = {
      {"resumed early", 600ms},
      {"resumed just before the bound", kPasteFetchLimit - 150ms},
      {"resumed just after the bound", kPasteFetchLimit + 150ms},
      {"resumed past the second insertion", kPasteFetchLimit + 1500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start_typing_entry("wayland"));
    ASSERT_TRUE(fenro::testing::xclip_set(user));
    kill(entry_.pid(), SIGSTOP);
    EXPECT_EQ(insert_text("first words ", false, 0).kind, InsertOutcome::Kind::Copied);
    std::thread go = stall_entry_resume(c.resumed);
    const InsertOutcome second = insert_text("second words", false, 0);
    go.join();
    EXPECT_NE(second.kind, InsertOutcome::Kind::Error) << second.error;
    const std::string both = "first words second words";
    EXPECT_TRUE(fenro::testing::wait_until([&] { return entry_text() == both; }, 15s))
        << "the entry holds \"" << entry_text() << "\"";
    EXPECT_TRUE(fenro::testing::wait_until([&] { return fenro::testing::xclip_out() == user; }, 10s))
        << "the clipboard holds \"" << fenro::testing::xclip_out().value_or("(nothing)") << "\"";
    // The user's own paste, Control held until the entry took the text (IBus
    // may pass V on after the modifier's state): the user's copy, once.
    ASSERT_TRUE(shell_.key(kControl, true));
    ASSERT_TRUE(shell_.tap(kV));
    EXPECT_TRUE(fenro::testing::wait_until([&] { return entry_text() != both; }, 10s)) << "the user's paste";
    ASSERT_TRUE(shell_.key(kControl, false));
    EXPECT_EQ(entry_text(), both + user);
  }
}

// A paste still waiting in a native Wayland window (stopped, its paste keys
// queued) when the next dictation goes to an Xwayland window: the compositor
// copies every new owner of X's clipboard into Wayland's at once, and the
// native window pastes from Wayland's when it gets to its keys. Each window
// gets its own text, once, and the user's own copy comes back once both
// have.
TEST_F(Gnome, PasteWaitingInAWaylandWindowKeepsItsTextBesideAnXwaylandOne) {
  const std::string user = "the user's own copy";
  ASSERT_NO_FATAL_FAILURE(start_typing_entry("wayland", FENRO_GTK4_ENTRY_CLIENT));
  ASSERT_TRUE(fenro::testing::xclip_set(user));
  kill(entry_.pid(), SIGSTOP);
  EXPECT_EQ(insert_text("first words", false, 0).kind, InsertOutcome::Kind::Copied);
  Child x_entry;
  const std::filesystem::path x_file = shell_.dir() / "x-entry.txt";
  ASSERT_NO_FATAL_FAILURE(start_window(x_entry, x_file, "x11", FENRO_GTK_ENTRY_CLIENT));
  const InsertOutcome second = insert_text("second words", false, 0);
  EXPECT_EQ(second.kind, InsertOutcome::Kind::Inserted) << second.error;
  EXPECT_TRUE(fenro::testing::wait_until([&] { return text_of(x_file) == "second words"; }, 10s))
      << "the Xwayland entry holds \"" << text_of(x_file) << "\"";
  kill(entry_.pid(), SIGCONT);
  EXPECT_TRUE(fenro::testing::wait_until([&] { return entry_text() == "first words"; }, 15s))
      << "the Wayland entry holds \"" << entry_text() << "\"";
  EXPECT_TRUE(fenro::testing::wait_until([&] { return fenro::testing::xclip_out() == user; }, 10s))
      << "the clipboard holds \"" << fenro::testing::xclip_out().value_or("(nothing)") << "\"";
  // Once each: neither entry ever held another text.
  EXPECT_EQ(texts_of(entry_file_), std::vector<std::string>{"first words"});
  EXPECT_EQ(texts_of(x_file), std::vector<std::string>{"second words"});
}

// A second text joins the paste still waiting in a native Wayland window
// while the compositor stalls (stopped from before the join until the join's
// new owner of the clipboard), and the window goes on meanwhile: its read
// waits in the compositor while the clipboard changes hands, and reaches X's
// clipboard around the compositor's own copy of the joined text, through the
// compositor's source of the text before or of the new one. Whichever it is,
// that read is the window's paste: the window holds both texts once, and the
// user's own copy comes back after it.
TEST_F(Gnome, WindowPastingAJoinedTextWhileTheCompositorStallsGivesTheClipboardBack) {
  const std::string user = "the user's own copy";
  ASSERT_NO_FATAL_FAILURE(start_typing_entry("wayland"));
  ASSERT_TRUE(fenro::testing::xclip_set(user));
  kill(entry_.pid(), SIGSTOP);
  EXPECT_EQ(insert_text("first words ", false, 0).kind, InsertOutcome::Kind::Copied);
  ClipboardOwnerWatch owners;
  ASSERT_TRUE(owners.start());
  const pid_t shell = shell_.shell_process();
  auto second = std::async(std::launch::async, [] { return insert_text("second words", false, 0); });
  kill(shell, SIGSTOP);
  kill(entry_.pid(), SIGCONT);
  const bool joined = owners.next(kPasteFetchLimit + 10s);
  kill(shell, SIGCONT);
  ASSERT_TRUE(joined) << "the second text took no new owner of the clipboard";
  EXPECT_EQ(second.get().kind, InsertOutcome::Kind::Copied);
  const std::string both = "first words second words";
  EXPECT_TRUE(fenro::testing::wait_until([&] { return entry_text() == both; }, 15s))
      << "the entry holds \"" << entry_text() << "\"";
  EXPECT_TRUE(fenro::testing::wait_until([&] { return fenro::testing::xclip_out() == user; }, 10s))
      << "the clipboard holds \"" << fenro::testing::xclip_out().value_or("(nothing)") << "\"";
  EXPECT_EQ(texts_of(entry_file_), std::vector<std::string>{both});
}

// GNOME's portal process starved (stopped 650 ms after every 10 ms run, as
// on a machine where others take the processors). A window repeats a key
// whose release comes later than its repeat delay (500 ms) after the press:
// a release the portal passes on a turn after the press repeats the key
// (Shift+Insert pastes again, a typed letter comes many times). A press
// that waits for the portal is handled at the start of its next turn, and
// its release, sent the moment the press is answered, mostly in that same
// turn: those texts arrive exactly once. A release that missed the turn all
// the same is reported, so that no text the window may hold more than once
// is claimed as inserted. No key is ever lost: the portal handles each call
// on a thread of its own, and a release sent before its press was answered
// may overtake it there.
TEST_F(Gnome, KeysThroughAStarvedPortalAreNeverRepeatedUnreported) {
  ASSERT_NO_FATAL_FAILURE(start_typing_entry("wayland"));
  ASSERT_TRUE(fenro::testing::xclip_set("the user's own copy"));
  std::atomic<bool> starving{true};
  const pid_t portal = shell_.portal_process();
  std::thread starver([&] {
    while (starving) {
      kill(portal, SIGSTOP);
      std::this_thread::sleep_for(650ms);
      kill(portal, SIGCONT);
      std::this_thread::sleep_for(10ms);
    }
  });
  std::vector<std::string> texts, clean;  // all, and those said to be inserted cleanly
  for (int i = 0; i < 4; ++i) {
    for (const bool typed : {false, true}) {
      const std::string text = typed ? "typed" + std::string(1, char('a' + i)) + " " : "Pasted" + std::to_string(i) + " ";
      const InsertOutcome out = insert_text(text, typed, 0);
      texts.push_back(text);
      if (out.kind == InsertOutcome::Kind::Inserted) {
        clean.push_back(text);
      } else {
        EXPECT_EQ(out.kind, InsertOutcome::Kind::MayRepeat) << text;
        EXPECT_EQ(out.error, kTextMayRepeatText) << text;
      }
    }
  }
  starving = false;
  starver.join();
  kill(portal, SIGCONT);
  // Keys reach the window in order: once the last text is there, any
  // repeat of an earlier key is too.
  EXPECT_EQ(insert_text("end", false, 0).kind, InsertOutcome::Kind::Inserted);
  EXPECT_TRUE(fenro::testing::wait_until([&] { return entry_text().ends_with("end"); }, 20s)) << entry_text();
  const std::string all = entry_text();
  const auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  };
  for (const std::string& text : clean)
    EXPECT_EQ(count(text), 1u) << "\"" << text << "\" was said to be inserted; the entry holds \"" << all << "\"";
  // Most arrive exactly once (some of them reported all the same: where the
  // portal stopped between taking a press and passing it on, and where it
  // stopped between passing it on and answering it, look alike from here).
  // Two of the eight is far below what the portal's turns leave them even on
  // a loaded machine, and above what a release sent a pause after its
  // press's answer gets through.
  size_t exact = 0;
  for (const std::string& text : texts) exact += count(text) == 1 ? 1 : 0;
  EXPECT_GE(exact, 2u) << "the entry holds \"" << all << "\"";
  // Every key of every text arrives, in order, whatever repeats between.
  std::string sent;
  for (const std::string& text : texts) sent += text;
  size_t at = 0;
  bool lost = false;
  for (char c : sent) {
    const size_t found = all.find(c, at);
    if (found == std::string::npos) {
      lost = true;
      break;
    }
    at = found + 1;
  }
  EXPECT_FALSE(lost) << "a key was lost: the entry holds \"" << all << "\"";
}

}  // namespace
}  // namespace fenro::linux
