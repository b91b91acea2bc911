// Insertion into real programs whose keys are their own, under an Xvfb of
// the test's own with the small test client as the window manager: Emacs
// (its Ctrl+V scrolls a screen), gvim in insert mode (its Ctrl+V inserts the
// next key literally) and Alacritty (it asks for the clipboard through
// another X connection than its window's). Each reads back what it holds
// through its own means: Emacs and gvim through their servers, Alacritty
// through the program inside it, which writes every byte it gets to a file.
#include "app/linux/insertion/clipboard.h"
#include "app/linux/insertion/insert.h"
#include "app/linux/x11.h"

#include "app/linux/tests/insert_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace fenro::linux {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fenro::testing::Child;
using fenro::testing::LogCapture;
using fenro::testing::hex;
using fenro::testing::read_file;
using fenro::testing::wait_until;
using fenro::testing::xclip_out;

auto* const g_server = static_cast<fenro::testing::XvfbEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new fenro::testing::XvfbEnvironment()));

// The lines the editors open with; the cursor starts at the end of line 5,
// with the screen from line 1, so that a scroll or a moved cursor shows.
std::string starting_file() {
  std::string s;
  for (int i = 1; i <= 80; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// `text` put in at the end of line 5 of the starting file.
std::string after_line_5(const std::string& text) {
  std::string s = starting_file();
  size_t at = 0;
  for (int i = 0; i < 5; ++i) at = s.find('\n', at) + 1;
  return s.insert(at - 1, text);
}

// A program under test, started for one case.
class Window {
 public:
  virtual ~Window() = default;
  // Starts it in `dir`; its X window once it is up.
  virtual std::optional<uint32_t> start(const fs::path& dir) = 0;
  // What its text holds, once `inserted` (everything put in so far) went in.
  virtual std::string expected(const std::string& inserted) = 0;
  virtual std::optional<std::string> content() = 0;
  // Where its cursor and screen stand, or its mode, as it tells them; what
  // that must be once `inserted` went in.
  virtual std::string state() { return {}; }
  virtual std::string expected_state(const std::string& /*inserted*/) { return {}; }
  // After the insertions: the next key the user presses does what it does
  // there (no key of the paste left half done).
  virtual void check_next_key() {}

 protected:
  Child process_;
};

// An X window's ID as a program printed it in decimal (Emacs quotes it).
std::optional<uint32_t> window_id(std::optional<std::string> printed) {
  if (!printed) return std::nullopt;
  std::erase(*printed, '"');
  if (printed->empty() || printed->find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned long id = std::stoul(*printed);
  return id == 0 || id > UINT32_MAX ? std::nullopt : std::optional<uint32_t>(uint32_t(id));
}

int lines_in(const std::string& s) { return int(std::count(s.begin(), s.end(), '\n')); }

// Runs `argv` and returns what it printed, or nothing when it failed or took
// longer than 10 s.
std::optional<std::string> ask(const std::vector<std::string>& argv) {
  Child c;
  std::string out;
  // Their complaints while the program is still starting are no news.
  std::vector<std::string> quiet = {"sh", "-c", "exec \"$@\" 2>/dev/null", "ask"};
  quiet.insert(quiet.end(), argv.begin(), argv.end());
  if (!c.start(quiet, true)) return std::nullopt;
  std::optional<int> status = c.wait_within(10s, &out);
  if (!status || *status != 0) return std::nullopt;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class Emacs : public Window {
 public:
  std::optional<uint32_t> start(const fs::path& dir) override {
    file_ = dir / "notes.txt";
    out_ = dir / "emacs.out";
    server_ = dir / "emacs-server" / "server";
    std::ofstream(file_) << starting_file();
    const std::string setup = "(progn (setq server-socket-dir \"" + server_.parent_path().string() +
                              "\") (server-start) (goto-char (point-min)) (forward-line 4) (end-of-line))";
    if (!process_.start({"env", "HOME=" + dir.string(), "NO_AT_BRIDGE=1", "emacs", "-Q", file_.string(), "--eval",
                         setup},
                        false))
      return std::nullopt;
    std::optional<uint32_t> id;
    wait_until([&] { return (id = window_id(eval("(frame-parameter nil 'outer-window-id)"))).has_value(); }, 30s);
    return id;
  }
  std::string expected(const std::string& inserted) override { return after_line_5(inserted); }
  std::optional<std::string> content() override {
    std::error_code ec;
    fs::remove(out_, ec);
    if (!eval("(with-current-buffer \"notes.txt\" (let ((coding-system-for-write 'utf-8-unix)) (write-region nil "
              "nil \"" + out_.string() + "\" nil 0)))"))
      return std::nullopt;
    return read_file(out_);
  }
  std::string state() override {
    return eval("(let ((w (frame-selected-window (car (visible-frame-list))))) (with-current-buffer "
                "(window-buffer w) (format \"cursor on line %d, screen from line %d\" (line-number-at-pos "
                "(window-point w)) (line-number-at-pos (window-start w)))))")
        .value_or("(no answer)");
  }
  std::string expected_state(const std::string& inserted) override {
    return "\"cursor on line " + std::to_string(5 + lines_in(inserted)) + ", screen from line 1\"";
  }

 private:
  std::optional<std::string> eval(const std::string& lisp) {
    return ask({"emacsclient", "-s", server_.string(), "--eval", lisp});
  }
  fs::path file_, out_, server_;
};

class Gvim : public Window {
 public:
  std::optional<uint32_t> start(const fs::path& dir) override {
    name_ = "FENROTEST" + std::to_string(getpid());
    out_ = dir / "gvim.out";
    const fs::path file = dir / "notes.txt";
    std::ofstream(file) << starting_file();
    // The settings Debian gives a user who has none of their own (a home
    // folder without a vimrc); no swap file beside the test's file.
    if (!process_.start({"env", "HOME=" + dir.string(), "NO_AT_BRIDGE=1", "gvim", "-f", "-n", "-i", "NONE",
                         "--servername", name_, file.string(), "-c", "normal! 5G$", "-c", "startinsert!"},
                        false))
      return std::nullopt;
    std::optional<uint32_t> id;
    if (!wait_until([&] { return (id = window_id(expr("v:windowid"))).has_value() && expr("mode()") == "i"; }, 30s))
      return std::nullopt;
    return id;
  }
  std::string expected(const std::string& inserted) override { return after_line_5(inserted); }
  std::optional<std::string> content() override {
    if (expr("writefile(getline(1, '$'), '" + out_.string() + "')") != "0") return std::nullopt;
    return read_file(out_);
  }
  std::string state() override {
    return "mode " + expr("mode()").value_or("?") + ", cursor on line " + expr("line('.')").value_or("?");
  }
  std::string expected_state(const std::string& inserted) override {
    return "mode i, cursor on line " + std::to_string(5 + lines_in(inserted));
  }
  // Escape leaves insert mode there; after a Ctrl+V it would go into the
  // text as a control character instead.
  void check_next_key() override {
    std::optional<std::string> before = content();
    auto conn = x11_connect();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(fake_key(conn->get(), 9, false) && fake_key(conn->get(), 9, true) && x11_sync(conn->get()));
    EXPECT_TRUE(wait_until([&] { return expr("mode()") == "n"; })) << "Escape did not end insert mode";
    EXPECT_EQ(content(), before) << "the key went into the text";
  }

 private:
  std::optional<std::string> expr(const std::string& e) {
    return ask({"vim.gtk3", "--servername", name_, "--remote-expr", e});
  }
  std::string name_;
  fs::path out_;
};

class Alacritty : public Window {
 public:
  std::optional<uint32_t> start(const fs::path& dir) override {
    out_ = dir / "alacritty.out";
    const fs::path ready = dir / "alacritty.ready";
    // Raw mode: every byte the terminal passes on reaches the file at once.
    const std::string script = "stty raw -echo; echo $WINDOWID > " + ready.string() + ".tmp && mv " +
                               ready.string() + ".tmp " + ready.string() + "; exec cat > " + out_.string();
    if (!process_.start({"env", "HOME=" + dir.string(), "alacritty", "-e", "sh", "-c", script}, false))
      return std::nullopt;
    if (!wait_until([&] { return fs::exists(ready); }, 30s)) return std::nullopt;
    return uint32_t(std::stoul(read_file(ready)));
  }
  // A terminal passes a line's end on as the Return key's byte.
  std::string expected(const std::string& inserted) override {
    std::string s = inserted;
    std::replace(s.begin(), s.end(), '\n', '\r');
    return s;
  }
  std::optional<std::string> content() override { return read_file(out_); }

 private:
  fs::path out_;
};

struct Case {
  const char* name;
  std::function<std::unique_ptr<Window>()> make;
  PasteKeys keys;  // the keys that paste there
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class InsertIntoWindows : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    setenv("DISPLAY", g_server->display().c_str(), 1);
    unsetenv("XDG_SESSION_TYPE");
    unsetenv("WAYLAND_DISPLAY");
    LogCapture::get().install();
    LogCapture::get().clear();
    dir_ = fenro::testing::make_temp_dir("fenro-windows");
    const fs::path log = dir_ / "wm.log";
    ASSERT_TRUE(wm_.start({FENRO_X11_TEST_CLIENT, log.string()}, true));
    auto line = wm_.read_line();
    ASSERT_TRUE(line && line->rfind("ready", 0) == 0) << "the window manager did not start";
  }
  void TearDown() override {
    window_.reset();
    wm_.stop();
    std::filesystem::remove_all(dir_);
  }

  // Waits until the window holds `inserted` (everything put in so far) and
  // stands where it should.
  void expect_holds(const std::string& inserted) {
    std::optional<std::string> got;
    EXPECT_TRUE(wait_until([&] { return (got = window_->content()) == window_->expected(inserted); }))
        << "the window holds " << hex(got.value_or("(nothing)")) << "\nexpected " << hex(window_->expected(inserted))
        << "\n"
        << LogCapture::get().dump();
    EXPECT_EQ(window_->state(), window_->expected_state(inserted));
  }

  // The user's keys, pressed through XTEST: held modifiers, then the key.
  static void press(PasteKeys keys) {
    auto conn = x11_connect();
    ASSERT_TRUE(conn);
    xcb_connection_t* c = conn->get();
    // Left Ctrl, left Shift, V and Insert on the server's evdev keymap.
    std::vector<uint8_t> held;
    uint8_t key = 55;
    switch (keys) {
      case PasteKeys::CtrlV: held = {37}; break;
      case PasteKeys::CtrlShiftV: held = {37, 50}; break;
      case PasteKeys::ShiftInsert: held = {50}, key = 118; break;
    }
    for (uint8_t k : held) ASSERT_TRUE(fake_key(c, k, false));
    ASSERT_TRUE(fake_key(c, key, false) && fake_key(c, key, true));
    for (auto k = held.rbegin(); k != held.rend(); ++k) ASSERT_TRUE(fake_key(c, *k, true));
    ASSERT_TRUE(x11_sync(c));
  }

  fs::path dir_;
  Child wm_;
  std::unique_ptr<Window> window_;
};

// Pasted and typed, every text arrives exactly once, the window otherwise as
// it was and its next key its own; the outcome says so, and the user's
// clipboard and primary selection are back after each paste. Where no key
// may go out (a modifier held), the notice names the keys that paste there,
// and those keys do.
TEST_P(InsertIntoWindows, TextArrivesOnceAndTheWindowKeepsItsState) {
  const Case& c = GetParam();
  window_ = c.make();
  std::optional<uint32_t> window = window_->start(dir_);
  ASSERT_TRUE(window) << c.name << " did not start";
  ASSERT_TRUE(wait_until([&] { return active_window() == *window; })) << c.name << " never got the focus";
  EXPECT_EQ(window_->state(), window_->expected_state(""));

  std::string inserted;
  for (const std::string text : {"Hello, World! Gr\xC3\xBC\xC3\x9F" "e 42.", " two\nlines"}) {
    SCOPED_TRACE("pasted: " + text);
    ASSERT_TRUE(fenro::testing::xclip_set("the user's copy"));
    ASSERT_TRUE(fenro::testing::xclip_set("the user's selection", "primary"));
    InsertOutcome o = insert_text(text, false, 0);
    EXPECT_EQ(o.kind, InsertOutcome::Kind::Inserted) << (o.kind == InsertOutcome::Kind::Copied
                                                             ? "Copied: press " + std::string(paste_keys_name(o.keys))
                                                             : o.error)
                                                      << "\n"
                                                      << LogCapture::get().dump();
    expect_holds(inserted += text);
    EXPECT_EQ(xclip_out(), "the user's copy");
    EXPECT_EQ(xclip_out(nullptr, "primary"), "the user's selection");
  }

  {
    SCOPED_TRACE("typed");
    const std::string text = " typed: Gr\xC3\xBC\xC3\x9F" "e 42.";
    EXPECT_EQ(insert_text(text, true, 0).kind, InsertOutcome::Kind::Inserted);
    expect_holds(inserted += text);
    EXPECT_EQ(xclip_out(), "the user's copy") << "typing leaves the clipboard alone";
  }

  {
    SCOPED_TRACE("left for the user");
    const std::string text = " left";
    auto conn = x11_connect();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(fake_key(conn->get(), 64, false) && x11_sync(conn->get()));  // left Alt, held
    InsertOutcome o = insert_text(text, false, 0);
    ASSERT_TRUE(fake_key(conn->get(), 64, true) && x11_sync(conn->get()));
    EXPECT_EQ(o.kind, InsertOutcome::Kind::Copied);
    EXPECT_EQ(paste_keys_name(o.keys), paste_keys_name(c.keys)) << "the notice names the keys that paste there";
    expect_holds(inserted);  // nothing went in by itself
    press(o.keys);
    expect_holds(inserted += text);
  }

  window_->check_next_key();
}

INSTANTIATE_TEST_SUITE_P(
    EditorsAndTerminals, InsertIntoWindows,
    ::testing::Values(Case{"Emacs", [] { return std::make_unique<Emacs>(); }, PasteKeys::ShiftInsert},
                      Case{"gvim", [] { return std::make_unique<Gvim>(); }, PasteKeys::ShiftInsert},
                      Case{"Alacritty", [] { return std::make_unique<Alacritty>(); }, PasteKeys::CtrlShiftV}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fenro::linux
