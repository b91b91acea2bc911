// The shell with real GTK and WebKitGTK under Xvfb: the page policy, the
// embedded files, commands and events, navigation, the grant, the settings
// window and the tray.
#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <optional>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "app/shell/assets.h"
#include "app/shell/settings_window.h"
#include "app/shell/shell.h"
#include "fenro-core/log.h"

// From gdk/gdkx.h, whose Xlib macros (None, Bool) clash with GoogleTest.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace fenro_test {
const fenro::shell::AssetTable& shell_test_assets();
}

namespace fenro::shell {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kPages = fs::path(FENRO_SHELL_TEST_DIR) / "pages";

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using Handler = std::function<void(const App&, const Invocation&, Responder)>;

// Runs the shell once with the test pages and a table of test commands. A
// step list drives what the event loop cannot wait for by itself: each step
// waits (polled every 100 ms, at most 10 s) for its condition, then
// acts.
struct Harness {
  std::map<std::string, Handler> commands;
  std::vector<std::string> calls;
  std::string failure;
  const AssetTable* assets = &fenro_test::shell_test_assets();

  struct Step {
    std::string name;
    std::function<bool()> ready;
    std::function<void()> act;
  };
  std::vector<Step> steps;
  size_t next_step = 0;
  std::chrono::steady_clock::time_point step_started = std::chrono::steady_clock::now();
  std::optional<App> app;
  guint timer = 0;

  void step(std::string name, std::function<bool()> ready, std::function<void()> act = {}) {
    steps.push_back({std::move(name), std::move(ready), std::move(act)});
  }

  // Steps wait for what they name, so the bounds cost nothing when all is
  // well; they are wide because a web process starting on a busy machine
  // takes many seconds to load its page, and the whole run stays under the
  // test's own limit so that a stuck step is reported by name.
  int run(std::function<void(const App&)> setup, int timeout_ms = 80000) {
    RunOptions o;
    o.config = build_app_config();
    o.config.assets = assets;
    o.commands = [this](const App& a, Invocation call, Responder reply) {
      calls.push_back(call.command);
      auto it = commands.find(call.command);
      if (it == commands.end()) {
        reply.reject("unknown command " + call.command);
        return;
      }
      it->second(a, call, std::move(reply));
    };
    guint stepper = 0;
    o.setup = [&](const App& a) {
      app = a;
      timer = g_timeout_add(timeout_ms, +[](gpointer data) -> gboolean {
        auto* h = static_cast<Harness*>(data);
        h->failure = "timed out" + (h->next_step < h->steps.size() ? " in step " + h->steps[h->next_step].name : std::string());
        h->timer = 0;
        h->app->exit(99);
        return G_SOURCE_REMOVE;
      }, this);
      step_started = std::chrono::steady_clock::now();
      stepper = g_timeout_add(100, +[](gpointer data) -> gboolean {
        static_cast<Harness*>(data)->poll_steps();
        return G_SOURCE_CONTINUE;
      }, this);
      setup(a);
    };
    auto result = shell::run(std::move(o));
    if (timer) g_source_remove(timer);
    g_source_remove(stepper);
    if (!result) {
      failure = "run failed: " + result.error();
      return -1;
    }
    if (next_step < steps.size() && failure.empty())
      failure = "stopped before step " + steps[next_step].name;
    return *result;
  }

  void poll_steps() {
    while (next_step < steps.size()) {
      Step& s = steps[next_step];
      if (!s.ready || s.ready()) {
        step_started = std::chrono::steady_clock::now();
        ++next_step;
        auto act = s.act;  // an action may add steps
        if (act) act();
        continue;
      }
      if (std::chrono::steady_clock::now() - step_started > std::chrono::seconds(30)) {
        failure = "step timed out: " + s.name;
        app->exit(98);
      }
      return;
    }
  }
};

WindowConfig page_window(std::string label, std::string page) {
  WindowConfig c;
  c.label = std::move(label);
  c.page = std::move(page);
  c.title = "test";
  c.size = {400, 300};
  return c;
}

// A loopback HTTP server that counts the connections it is given.
class LoopbackServer {
 public:
  LoopbackServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const std::string png = read_bytes(kPages / "pixel.png");
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        ++connections_;
        char buf[2048];
        (void)!read(c, buf, sizeof buf);
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: " +
                            std::to_string(png.size()) + "\r\nConnection: close\r\n\r\n" + png;
        (void)!write(c, reply.data(), reply.size());
        close(c);
      }
    });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST(ShellPolicy, InlineScriptBlockedStylesApplyOnlyOwnAndDataImagesLoad) {
  LoopbackServer server;
  Harness h;
  json report;
  h.commands["port"] = [&](const App&, const Invocation&, Responder r) { r.resolve(server.port()); };
  h.commands["report"] = [&](const App& app, const Invocation& call, Responder r) {
    report = json::parse(call.args_json);
    r.resolve(nullptr);
    app.exit(0);
  };
  int code = h.run([](const App& app) { ASSERT_TRUE(app.build_window(page_window("settings", "csp.html"))); });
  ASSERT_EQ(code, 0) << h.failure;
  EXPECT_EQ(report["inlineScript"], false);
  EXPECT_EQ(report["inlineHandler"], false);
  EXPECT_EQ(report["evalRan"], false);
  EXPECT_EQ(report["inlineStyle"], "rgb(1, 2, 3)");
  EXPECT_EQ(report["sheetStyle"], "rgb(4, 5, 6)");
  EXPECT_EQ(report["dataImage"], true);
  EXPECT_EQ(report["ownImage"], true);
  EXPECT_EQ(report["loopbackImage"], false);
  EXPECT_EQ(report["loopbackFetch"], false);
  EXPECT_EQ(report["secure"], true);
  EXPECT_EQ(server.connections(), 0) << "the page reached the loopback server";
}

TEST(ShellAssets, EveryFileServedByteIdenticalWithTypeAndPolicyUnknownPathFails) {
  Harness h;
  json report;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(kPages)) names.push_back(e.path().filename());
  h.commands["paths"] = [&](const App&, const Invocation&, Responder r) {
    json paths = json::array();
    for (const auto& n : names) paths.push_back("/" + n);
    paths.push_back("/missing.js");
    paths.push_back("/pages/index.html");
    r.resolve(paths);
  };
  h.commands["report"] = [&](const App& app, const Invocation& call, Responder r) {
    report = json::parse(call.args_json);
    r.resolve(nullptr);
    app.exit(0);
  };
  int code = h.run([](const App& app) { ASSERT_TRUE(app.build_window(page_window("settings", "files.html"))); });
  ASSERT_EQ(code, 0) << h.failure;
  const AssetTable& table = fenro_test::shell_test_assets();
  const std::string policy = policy_with_digests(build_app_config().security_policy, table.script_digests);
  ASSERT_EQ(report["files"].size(), names.size() + 2);
  for (const json& f : report["files"]) {
    const std::string path = f["path"];
    SCOPED_TRACE(path);
    if (path == "/missing.js" || path == "/pages/index.html") {
      EXPECT_TRUE(f.contains("failed"));
      continue;
    }
    ASSERT_FALSE(f.contains("failed")) << f.dump();
    gsize len = 0;
    guchar* bytes = g_base64_decode(f["base64"].get<std::string>().c_str(), &len);
    std::string served(reinterpret_cast<char*>(bytes), len);
    g_free(bytes);
    EXPECT_EQ(served, read_bytes(kPages / path.substr(1)));
    EXPECT_EQ(f["type"], std::string(media_type(path)));
    if (path.ends_with(".html"))
      EXPECT_EQ(f["policy"], policy);
    else
      EXPECT_TRUE(f["policy"].is_null());
  }
  EXPECT_NE(policy.find("script-src 'self' 'sha256-"), std::string::npos) << policy;
}

TEST(ShellCommands, ResultsErrorsLateAnswersAndEventsInOrderWithHostileText) {
  Harness h;
  json report, seq, hostile_report;
  std::vector<std::thread> workers;
  std::mutex workers_mutex;
  // Quotes, a closing script tag, line and paragraph separators (raw and
  // escaped), a NUL, template and comment syntax: none may run or be altered.
  const json hostile = {
      {"text", std::string("\"');</script><script>window.__pwned=1</script>\xe2\x80\xa8\xe2\x80\xa9"
                           "${window.__pwned=1}`//\\\n\x01") + std::string(1, '\0') + "<!--"},
      {"nested", {{"a", "\u2028"}, {"b", json::array({1.5, nullptr, false})}}}};
  const std::string hostile_text = hostile.dump(-1, ' ', false);  // raw UTF-8, U+2028 unescaped
  auto maybe_done = [&](const App& app) {
    if (!seq.is_null() && !hostile_report.is_null()) app.exit(0);
  };
  h.commands["add"] = [](const App&, const Invocation& c, Responder r) {
    json a = json::parse(c.args_json);
    r.resolve(a["a"].get<int>() + a["b"].get<int>());
  };
  h.commands["fail"] = [](const App&, const Invocation&, Responder r) {
    r.reject("boom: \"quoted\" \u2028 </script>");
  };
  h.commands["late"] = [&](const App&, const Invocation& c, Responder r) {
    std::lock_guard lock(workers_mutex);
    workers.emplace_back([r, args = c.args_json] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      r.resolve(json{{"echo", json::parse(args)["text"]}});
      r.reject("a second answer is ignored");
    });
  };
  h.commands["drop"] = [](const App&, const Invocation&, Responder) {};
  h.commands["echo"] = [](const App&, const Invocation& c, Responder r) { r.resolve_json(c.args_json); };
  h.commands["report"] = [&](const App& app, const Invocation& c, Responder r) {
    report = json::parse(c.args_json);
    r.resolve(nullptr);
    std::lock_guard lock(workers_mutex);
    workers.emplace_back([app, hostile_text] {
      for (int i = 0; i < 50; ++i) app.emit_to("settings", "seq", std::to_string(i));
      app.emit_all("hostile", hostile_text);
      app.emit_to("nobody", "seq", "1");  // lost: no such window
    });
  };
  h.commands["report_seq"] = [&](const App& app, const Invocation& c, Responder r) {
    seq = json::parse(c.args_json)["seq"];
    r.resolve(nullptr);
    maybe_done(app);
  };
  h.commands["report_hostile"] = [&](const App& app, const Invocation& c, Responder r) {
    hostile_report = json::parse(c.args_json);
    r.resolve(nullptr);
    maybe_done(app);
  };
  int code = h.run([](const App& app) { ASSERT_TRUE(app.build_window(page_window("settings", "invoke.html"))); });
  for (auto& t : workers) t.join();
  ASSERT_EQ(code, 0) << h.failure;
  const json& r = report["results"];
  ASSERT_EQ(r.size(), 6u) << report.dump();
  EXPECT_EQ(r[0], json({{"ok", 5}}));
  EXPECT_EQ(r[1], json({{"error", "boom: \"quoted\" \u2028 </script>"}}));
  EXPECT_EQ(r[2], json({{"ok", {{"echo", "later \u2028 \"q\""}}}}));
  EXPECT_EQ(r[3], json({{"error", "command `drop` gave no answer"}}));
  EXPECT_EQ(r[4], json({{"error", "unknown command unknown"}}));
  EXPECT_EQ(r[5], json({{"ok", json::object()}}));
  json expected_seq = json::array();
  for (int i = 0; i < 50; ++i) expected_seq.push_back(i);
  EXPECT_EQ(seq, expected_seq);
  EXPECT_EQ(hostile_report["payload"], hostile);
  EXPECT_EQ(hostile_report["pwned"], "undefined");
  EXPECT_EQ(hostile_report["addedElements"], 0);
}

TEST(ShellNavigation, LeavingTheProgramsPagesAndNewWindowsAreRefused) {
  Harness h;
  json report;
  h.commands["report"] = [&](const App& app, const Invocation& c, Responder r) {
    report = json::parse(c.args_json);
    r.resolve(nullptr);
    // Let any late navigation land before looking.
    h.step("settle", [start = std::chrono::steady_clock::now()] {
      return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300);
    }, [app] { app.exit(0); });
  };
  int code = h.run([&](const App& app) {
    ASSERT_TRUE(app.build_window(page_window("settings", "nav.html")));
    h.step("report", [&] { return !report.is_null(); }, [&] {
      EXPECT_EQ(h.app->windows().size(), 1u);
      EXPECT_STREQ(webkit_web_view_get_uri(h.app->get_window("settings")->web_view()),
                   "fenro://localhost/nav.html");
    });
  });
  ASSERT_EQ(code, 0) << h.failure;
  EXPECT_EQ(report["href"], "fenro://localhost/nav.html");
  EXPECT_EQ(report["opened"], false);
  EXPECT_EQ(report["openedRemote"], false);
  // Exactly one report: the page was never replaced by a second load of it.
  EXPECT_EQ(std::count(h.calls.begin(), h.calls.end(), "report"), 1);
}

TEST(ShellGrant, WindowsWithOtherLabelsCannotInvokeOrListen) {
  Harness h;
  h.commands["add"] = [](const App&, const Invocation&, Responder r) { r.resolve(2); };
  json result;
  int code = h.run([&](const App& app) {
    auto w = app.build_window(page_window("other", "refused.html"));
    ASSERT_TRUE(w);
    Window window = *w;
    h.step("events sent", [] { return true; }, [app] {
      for (int i = 0; i < 5; ++i) app.emit_all("ping", std::to_string(i));
      app.emit_to("other", "ping", "9");
    });
    h.step("title", [&, window] {
      const char* title = webkit_web_view_get_title(window.web_view());
      if (!title || std::string_view(title).substr(0, 2) != "R:") return false;
      result = json::parse(title + 2);
      return true;
    }, [app] { app.exit(0); });
  });
  ASSERT_EQ(code, 0) << h.failure;
  EXPECT_TRUE(h.calls.empty()) << "a command from another window reached the handler";
  EXPECT_EQ(result["listen"], json({{"error", "not allowed in this window"}}));
  EXPECT_EQ(result["invoke"], json({{"error", "not allowed in this window"}}));
  EXPECT_EQ(result["direct"], json({{"ok", "object"}}));
  EXPECT_EQ(result["got"], json::array());
}

TEST(ShellWindow, IgnoringCursorEventsLetsPointerInputPassThrough) {
  Harness h;
  int ready = 0, presses = 0;
  h.commands["ready"] = [&](const App&, const Invocation&, Responder r) { ++ready; r.resolve(nullptr); };
  h.commands["pressed"] = [&](const App&, const Invocation&, Responder r) { ++presses; r.resolve(nullptr); };
  auto click = [] { (void)!std::system("xdotool mousemove 250 200 click 1"); };
  auto after = [](int ms) {
    auto start = std::make_shared<std::chrono::steady_clock::time_point>();
    return [start, ms] {
      if (*start == std::chrono::steady_clock::time_point{}) *start = std::chrono::steady_clock::now();
      return std::chrono::steady_clock::now() - *start > std::chrono::milliseconds(ms);
    };
  };
  int code = h.run([&](const App& app) {
    WindowConfig c = page_window("overlay", "click.html");
    c.position = Point{100, 100};
    c.decorations = false;
    auto w = app.build_window(c);
    ASSERT_TRUE(w);
    Window window = *w;
    h.step("ready", [&] { return ready == 1; }, [window] { window.set_ignore_cursor_events(true); });
    h.step("pass-through set", after(300), click);
    h.step("click passed through", after(800), [&, window] {
      EXPECT_EQ(presses, 0) << "the click reached the page";
      window.set_ignore_cursor_events(false);
    });
    h.step("input back", after(300), click);
    h.step("click arrives", [&] { return presses == 1; }, [app] { app.exit(0); });
  });
  ASSERT_EQ(code, 0) << h.failure;
}

// --- the overlay window ----------------------------------------------------------

// The drawn part of a see-through window: the box of its pixels with any
// coverage, and whether anything is drawn above a given row.
struct Drawn {
  int left = -1, top = -1, right = -1, bottom = -1;
  int width() const { return left < 0 ? 0 : right - left + 1; }
  bool any() const { return left >= 0; }
};

std::optional<GdkPixbuf*> capture(const Window& w) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
  if (!gdk) return std::nullopt;
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
  if (!pb) return std::nullopt;
  return pb;
}

// Pixels in rows [from, to) with coverage (alpha above a trace).
Drawn drawn(GdkPixbuf* pb, int from, int to) {
  Drawn d;
  const int n = gdk_pixbuf_get_n_channels(pb);
  for (int y = std::max(0, from); y < std::min(to, gdk_pixbuf_get_height(pb)); ++y) {
    const guchar* row = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb);
    for (int x = 0; x < gdk_pixbuf_get_width(pb); ++x) {
      const guchar* px = row + x * n;
      const bool covered = n == 4 ? px[3] > 24 : (px[0] > 24 || px[1] > 24 || px[2] > 24);
      if (!covered) continue;
      if (d.left < 0 || x < d.left) d.left = x;
      if (x > d.right) d.right = x;
      if (d.top < 0) d.top = y;
      d.bottom = y;
    }
  }
  return d;
}

// The spread of coverage along row `y` between columns [from, to).
int alpha_spread(GdkPixbuf* pb, int y, int from, int to) {
  if (gdk_pixbuf_get_n_channels(pb) != 4) return 255;
  const guchar* row = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb);
  int lo = 255, hi = 0;
  for (int x = from; x < to; ++x) {
    lo = std::min<int>(lo, row[x * 4 + 3]);
    hi = std::max<int>(hi, row[x * 4 + 3]);
  }
  return hi - lo;
}

// The program's overlay window with its real page: a tap-mode recording with
// its hint, then Esc's "Cancelled", the closing and a new recording. Each
// frame should replace the one before: the capsule's glass as see-through
// where the page redraws every frame as where it does not, the hint gone 4 s
// in, the narrower notice leaving nothing of the recording capsule around it,
// nothing left of the closing, and nothing moving while frames are renewed.
// The images are left in the build folder for a person to look at.
TEST(OverlayWindow, EachFrameReplacesTheOneBefore) {
  Harness h;
  h.assets = &ui_assets();
  const std::string out = std::string(FENRO_SHELL_TEST_OUT);
  Drawn capsule, hint, hint_later, notice, above_notice, closed, reshown;
  std::vector<Drawn> frames;
  int worst_spread = 0;
  int channels = 0;
  auto after = [](int ms) {
    auto start = std::make_shared<std::chrono::steady_clock::time_point>();
    return [start, ms] {
      if (*start == std::chrono::steady_clock::time_point{}) *start = std::chrono::steady_clock::now();
      return std::chrono::steady_clock::now() - *start > std::chrono::milliseconds(ms);
    };
  };
  const std::string recording =
      R"({"mode":"recording","steps":[0.6,0.8,0.7,0.9,0.5,0.8],"key":"Ctrl","key_name":"Right Ctrl",)"
      R"("key_verb":"Tap","latched":true,"note":null,"escape":true})";
  int code = h.run([&](const App& app) {
    WindowConfig c;
    c.label = "overlay";
    c.page = "overlay.html";
    c.title = "Fenro overlay";
    c.size = {560, 124};
    c.position = Point{200, 700};
    c.resizable = false;
    c.transparent = true;
    c.decorations = false;
    c.always_on_top = true;
    c.focused = false;
    c.focusable = false;
    auto built = app.build_window(c);
    ASSERT_TRUE(built);
    Window w = *built;
    h.step("page loaded", [w] { return !webkit_web_view_is_loading(w.web_view()); });
    h.step("settled", after(500), [w, recording] { w.emit("overlay", recording); });
    // The hint stands above the capsule at first.
    h.step("recording shown", after(1200), [&, w] {
      auto pb = capture(w);
      ASSERT_TRUE(pb);
      channels = gdk_pixbuf_get_n_channels(*pb);
      gdk_pixbuf_save(*pb, (out + "/overlay-recording.png").c_str(), "png", nullptr, nullptr);
      capsule = drawn(*pb, 124 - 12 - 56, 124);
      hint = drawn(*pb, 0, capsule.top - 4);
      g_object_unref(*pb);
    });
    // The capsule's top 56 px below the window's top; four rows into it the
    // glass is plain from right of the microphone's glow to the key caps.
    for (int i = 0; i < 8; ++i)
      h.step("recording frame " + std::to_string(i), after(110), [&, w] {
        auto pb = capture(w);
        ASSERT_TRUE(pb);
        frames.push_back(drawn(*pb, 124 - 12 - 56, 124));
        worst_spread = std::max(worst_spread, alpha_spread(*pb, 60, 130, 440));
        if (frames.size() == 8)
          gdk_pixbuf_save(*pb, (out + "/overlay-recording-2s.png").c_str(), "png", nullptr, nullptr);
        g_object_unref(*pb);
      });
    h.step("recording again", nullptr, [w, recording] { w.emit("overlay", recording); });
    h.step("hint faded", after(2900), [&, w] {
      auto pb = capture(w);
      ASSERT_TRUE(pb);
      gdk_pixbuf_save(*pb, (out + "/overlay-recording-4s.png").c_str(), "png", nullptr, nullptr);
      hint_later = drawn(*pb, 0, capsule.top - 4);
      g_object_unref(*pb);
      w.emit("overlay", R"({"mode":"message","text":"Cancelled","icon":"cancelled","problem":false})");
    });
    h.step("notice shown", after(1200), [&, w] {
      auto pb = capture(w);
      ASSERT_TRUE(pb);
      gdk_pixbuf_save(*pb, (out + "/overlay-cancelled.png").c_str(), "png", nullptr, nullptr);
      notice = drawn(*pb, capsule.top - 4, 124);
      above_notice = drawn(*pb, 0, capsule.top - 4);
      g_object_unref(*pb);
      w.emit("overlay", R"({"mode":"hidden"})");
    });
    // The window stays up here (the program hides it 280 ms later): what the
    // closing leaves is what the next show would start from.
    h.step("closed", after(600), [&, w, recording] {
      auto pb = capture(w);
      ASSERT_TRUE(pb);
      gdk_pixbuf_save(*pb, (out + "/overlay-closed.png").c_str(), "png", nullptr, nullptr);
      closed = drawn(*pb, 0, 124);
      g_object_unref(*pb);
      w.hide();
    });
    h.step("hidden", after(300), [w, recording] {
      w.emit("overlay", R"({"mode":"message","text":"Copied","icon":"copied","problem":false})");
      w.show();
    });
    h.step("shown again", after(800), [&, w, app] {
      auto pb = capture(w);
      ASSERT_TRUE(pb);
      gdk_pixbuf_save(*pb, (out + "/overlay-shown-again.png").c_str(), "png", nullptr, nullptr);
      reshown = drawn(*pb, 0, 124);
      g_object_unref(*pb);
      app.exit(0);
    });
  });
  ASSERT_EQ(code, 0) << h.failure;
  ASSERT_EQ(channels, 4) << "the overlay window has no alpha channel";
  ASSERT_TRUE(capsule.any() && capsule.width() > 400) << "no recording capsule: " << capsule.width();
  ASSERT_TRUE(hint.any()) << "no tap hint above the capsule";
  ASSERT_EQ(frames.size(), 8u);
  for (const Drawn& f : frames)
    EXPECT_TRUE(f.right == capsule.right && f.top == capsule.top && f.bottom == capsule.bottom)
        << "the capsule moved (its left edge is the microphone's breathing glow): " << f.left << ".." << f.right << " x " << f.top << ".." << f.bottom
        << " against " << capsule.left << ".." << capsule.right << " x " << capsule.top << ".."
        << capsule.bottom;
  EXPECT_LE(worst_spread, 3) << "the glass is more opaque where the page redraws";
  EXPECT_FALSE(hint_later.any()) << "the hint is still on screen 4 s in, " << hint_later.width() << " px wide";
  ASSERT_TRUE(notice.any()) << "no notice";
  EXPECT_LT(notice.width(), capsule.width() - 40)
      << "the notice (" << notice.left << ".." << notice.right << ") keeps the recording capsule's pixels ("
      << capsule.left << ".." << capsule.right << ") around it";
  EXPECT_FALSE(above_notice.any()) << "something stays above the notice";
  EXPECT_FALSE(closed.any()) << "the closing leaves " << closed.left << ".." << closed.right << " x "
                             << closed.top << ".." << closed.bottom;
  EXPECT_TRUE(reshown.any() && reshown.width() < notice.width() + 40)
      << "shown again: " << reshown.left << ".." << reshown.right << " against the notice's "
      << notice.left << ".." << notice.right;
}

// --- the settings window -------------------------------------------------------

struct XGeometry {
  int x = -1, y = -1, width = -1, height = -1;
  int min_w = -1, min_h = -1, max_w = -1, max_h = -1;
  bool mapped = false;
};

std::string command_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

unsigned long xid_of(const Window& w) {
  GtkWindow* gw = w.gtk_window();
  if (!gw || !gtk_widget_get_window(GTK_WIDGET(gw))) return 0;
  return gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(gw)));
}

// Reads the window's geometry and size hints from the X server.
XGeometry read_x(unsigned long xid) {
  XGeometry g;
  char id[32];
  std::snprintf(id, sizeof id, "0x%lx", xid);
  const std::string info = command_output(std::string("xwininfo -id ") + id + " 2>/dev/null");
  std::smatch m;
  auto num = [&](const std::string& text, const char* re, int& out) {
    if (std::regex_search(text, m, std::regex(re))) out = std::stoi(m[1]);
  };
  num(info, R"(Absolute upper-left X:\s+(-?\d+))", g.x);
  num(info, R"(Absolute upper-left Y:\s+(-?\d+))", g.y);
  num(info, R"(Width:\s+(\d+))", g.width);
  num(info, R"(Height:\s+(\d+))", g.height);
  g.mapped = info.find("IsViewable") != std::string::npos;
  const std::string hints = command_output(std::string("xprop -id ") + id + " WM_NORMAL_HINTS 2>/dev/null");
  if (std::regex_search(hints, m, std::regex(R"(minimum size: (\d+) by (\d+))"))) {
    g.min_w = std::stoi(m[1]);
    g.min_h = std::stoi(m[2]);
  }
  if (std::regex_search(hints, m, std::regex(R"(maximum size: (\d+) by (\d+))"))) {
    g.max_w = std::stoi(m[1]);
    g.max_h = std::stoi(m[2]);
  }
  return g;
}

std::string describe(const XGeometry& g) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%dx%d at %d,%d min %dx%d max %dx%d", g.width, g.height, g.x,
                g.y, g.min_w, g.min_h, g.max_w, g.max_h);
  return buf;
}

TEST(SettingsWindow, SizesAndPlacementReadBackFromTheXServer) {
  unsetenv("FENRO_TEST_PROBE");
  Harness h;
  std::atomic<int> tray_refreshes{0};
  SettingsMode mode = SettingsMode::Setup;
  int ready = 0;
  h.commands["ready"] = [&](const App&, const Invocation&, Responder r) {
    ++ready;
    r.resolve(nullptr);
  };
  std::optional<Window> first;
  unsigned long first_xid = 0;
  XGeometry g;
  std::vector<std::string> seen;
  auto geometry_is = [&](int w, int hgt, int x, int y, int mw, int mh, int maxw, int maxh) {
    return [&, w, hgt, x, y, mw, mh, maxw, maxh] {
      auto win = h.app->get_window("settings");
      if (!win) return false;
      g = read_x(xid_of(*win));
      if (seen.empty() || seen.back() != describe(g)) seen.push_back(describe(g));
      return g.mapped && g.width == w && g.height == hgt && g.x == x && g.y == y &&
             g.min_w == mw && g.min_h == mh && g.max_w == maxw && g.max_h == maxh;
    };
  };
  auto show = [&] {
    show_settings_window(*h.app, [&] { return mode; }, [&] { ++tray_refreshes; });
  };
  int code = h.run([&](const App&) {
    show();
    h.step("page ready", [&] { return ready == 1; });
    // Setup mode: 620 x 720, fixed, centred on the 1280 x 1024 screen.
    h.step("setup size", geometry_is(620, 720, 330, 152, 620, 720, 620, 720), [&] {
      first = h.app->get_window("settings");
      first_xid = xid_of(*first);
      size_settings_window(*first, false);
    });
    // finish_setup: resizable from 760 x 560, 980 x 700, centred again.
    h.step("normal size", geometry_is(980, 700, 150, 162, 760, 560, -1, -1), [&] {
      // A second show from another thread, as the D-Bus service makes it,
      // brings the same window forward and leaves its size alone.
      std::thread([&] { show(); }).join();
    });
    h.step("second show", [&] { return tray_refreshes == 2; }, [&] {
      EXPECT_EQ(h.app->windows().size(), 1u);
      EXPECT_EQ(xid_of(*h.app->get_window("settings")), first_xid);
      size_settings_window(*first, true);
    });
    h.step("back to setup", geometry_is(620, 720, 330, 152, 620, 720, 620, 720), [&] {
      // Closed by the user: the next show builds a new window in the mode
      // of the moment.
      first->close();
      mode = SettingsMode::Normal;
    });
    h.step("closed", [&] { return !first->is_open() && !h.app->get_window("settings"); }, show);
    h.step("new window in normal mode", geometry_is(980, 700, 150, 162, 760, 560, -1, -1), [&] {
      EXPECT_NE(xid_of(*h.app->get_window("settings")), first_xid);
    });
    h.step("new page ready", [&] { return ready == 2; }, [&] { h.app->exit(0); });
  });
  std::string history;
  for (const auto& s : seen) history += "\n  " + s;
  ASSERT_EQ(code, 0) << h.failure << "; geometries seen:" << history;
  EXPECT_EQ(tray_refreshes, 3);
  EXPECT_EQ(ready, 2);
}

std::vector<std::string> g_log;
std::mutex g_log_mutex;
void capture_log(log::Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(g_log_mutex);
  g_log.push_back(std::string(log::level_name(level)) + " " + std::string(target) + ": " +
                  std::string(message));
}

TEST(SettingsWindow, ProbePaintsThePageRed) {
  setenv("FENRO_TEST_PROBE", "paint", 1);
  Harness h;
  json ready;
  h.commands["ready"] = [&](const App&, const Invocation& c, Responder r) {
    ready = json::parse(c.args_json);
    r.resolve(nullptr);
  };
  guchar center[3] = {0, 0, 0};
  const std::string shot = std::string(FENRO_SHELL_TEST_OUT) + "/settings-probe.png";
  int code = h.run([&](const App& app) {
    show_settings_window(app, [] { return SettingsMode::Setup; });
    h.step("page ready", [&] { return !ready.is_null(); });
    h.step("red on screen", [&] {
      auto w = h.app->get_window("settings");
      if (!w) return false;
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->gtk_window()));
      int x = 0, y = 0;
      gdk_window_get_origin(gdk, &x, &y);
      GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 620, 720);
      if (!pb) return false;
      const guchar* px = gdk_pixbuf_get_pixels(pb) + 360 * gdk_pixbuf_get_rowstride(pb) +
                         310 * gdk_pixbuf_get_n_channels(pb);
      std::copy(px, px + 3, center);
      gdk_pixbuf_save(pb, shot.c_str(), "png", nullptr, nullptr);
      g_object_unref(pb);
      return center[0] > 240 && center[1] < 16 && center[2] < 16;
    }, [&] { h.app->exit(0); });
  });
  unsetenv("FENRO_TEST_PROBE");
  ASSERT_EQ(code, 0) << h.failure << "; centre pixel " << int(center[0]) << "," << int(center[1])
                     << "," << int(center[2]);
  EXPECT_EQ(ready["probe"], "paint");
}

// The settings window opens in the page's own colour, dark on a dark desktop,
// before the page paints anything.
TEST(SettingsWindow, OpensInThePagesColourOfTheDesktopsTheme) {
  Harness h;
  h.assets = &ui_assets();
  h.commands["get_state"] = [](const App&, const Invocation&, Responder r) { r.reject("not in this test"); };
  std::vector<std::array<int, 3>> seen;
  int code = h.run([&](const App& app) {
    GtkSettings* settings = gtk_settings_get_default();
    for (gboolean dark : {gboolean(TRUE), gboolean(FALSE)}) {
      g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
      show_settings_window(app, [] { return SettingsMode::Normal; });
      auto w = app.get_window("settings");
      ASSERT_TRUE(w);
      GdkRGBA colour;
      webkit_web_view_get_background_color(w->web_view(), &colour);
      seen.push_back({int(colour.red * 255 + 0.5), int(colour.green * 255 + 0.5), int(colour.blue * 255 + 0.5)});
      EXPECT_EQ(colour.alpha, 1.0);
      gtk_widget_destroy(GTK_WIDGET(w->gtk_window()));
    }
    g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
    app.exit(0);
  });
  ASSERT_EQ(code, 0) << h.failure;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::array<int, 3>{30, 28, 38})) << "dark";
  EXPECT_EQ(seen[1], (std::array<int, 3>{240, 239, 245})) << "light";
}

// Until the page's first frame (the web process takes a while to start) the
// window shows what the toolkit paints under the page: in the page's colour
// too, never the theme's own window grey.
TEST(SettingsWindow, PaintsThePagesColourUnderThePage) {
  Harness h;
  h.assets = &ui_assets();
  h.commands["get_state"] = [](const App&, const Invocation&, Responder r) { r.reject("not in this test"); };
  std::vector<std::array<int, 3>> seen;
  int code = h.run([&](const App& app) {
    GtkSettings* settings = gtk_settings_get_default();
    for (gboolean dark : {gboolean(TRUE), gboolean(FALSE)}) {
      g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
      show_settings_window(app, [] { return SettingsMode::Normal; });
      auto w = app.get_window("settings");
      ASSERT_TRUE(w);
      GtkWidget* window = GTK_WIDGET(w->gtk_window());
      cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 8, 8);
      cairo_t* cr = cairo_create(surface);
      gtk_render_background(gtk_widget_get_style_context(window), cr, 0, 0, 8, 8);
      cairo_destroy(cr);
      cairo_surface_flush(surface);
      const auto pixel = *reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(surface) +
                                                                  4 * cairo_image_surface_get_stride(surface) + 16);
      seen.push_back({int((pixel >> 16) & 0xff), int((pixel >> 8) & 0xff), int(pixel & 0xff)});
      cairo_surface_destroy(surface);
      gtk_widget_destroy(window);
    }
    g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
    app.exit(0);
  });
  ASSERT_EQ(code, 0) << h.failure;
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::array<int, 3>{30, 28, 38})) << "dark";
  EXPECT_EQ(seen[1], (std::array<int, 3>{240, 239, 245})) << "light";
}

TEST(SettingsWindow, BuildFailureIsLoggedAndRetried) {
  static const AssetTable empty{};
  Harness h;
  h.assets = &empty;
  {
    std::lock_guard lock(g_log_mutex);
    g_log.clear();
  }
  log::set_sink(capture_log);
  int code = h.run([&](const App& app) {
    show_settings_window(app, [] { return SettingsMode::Normal; });
    show_settings_window(app, [] { return SettingsMode::Normal; });
    EXPECT_FALSE(app.get_window("settings"));
    app.exit(0);
  });
  log::set_sink(nullptr);
  ASSERT_EQ(code, 0) << h.failure;
  std::lock_guard lock(g_log_mutex);
  const std::string line = "ERROR fenro: settings window: no page `index.html` among the embedded assets";
  EXPECT_EQ(std::count(g_log.begin(), g_log.end(), line), 2);
}

TEST(ShellApp, TrayMenuManagedStateAndDuplicateLabels) {
  Harness h;
  std::vector<std::string> clicked;
  std::string tray_error;
  int code = h.run([&](const App& app) {
    auto monitor = app.primary_monitor();
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->x, 0);
    EXPECT_EQ(monitor->y, 0);
    EXPECT_EQ(monitor->width, 1280);
    EXPECT_EQ(monitor->height, 1024);
    EXPECT_EQ(monitor->scale, 1.0);
    std::thread([&] { EXPECT_FALSE(app.primary_monitor()); }).join();  // main thread only

    int theme_changes = 0;
    app.on_theme_changed([&] { ++theme_changes; });
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    EXPECT_EQ(theme_changes, 1);

    app.manage(std::make_shared<std::string>("shared"));
    EXPECT_EQ(*app.state<std::string>(), "shared");
    EXPECT_EQ(app.state<int>(), nullptr);

    ASSERT_TRUE(app.build_window(page_window("overlay", "index.html")));
    auto again = app.build_window(page_window("overlay", "index.html"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "a window labelled `overlay` already exists");
    auto remote = page_window("x", "../index.html");
    EXPECT_FALSE(app.build_window(remote));

    TrayConfig t;
    t.id = "main";
    const std::string png = read_bytes(kPages / "pixel.png");
    t.png.assign(png.begin(), png.end());
    t.tooltip = "Fenro";
    t.menu = {MenuEntry::item("status", "Loading", false), MenuEntry::divider(),
              MenuEntry::item("copy", "Copy last dictation"), MenuEntry::item("quit", "Quit Fenro")};
    t.on_menu = [&](const App& a, const std::string& id) {
      clicked.push_back(id);
      if (id == "quit") a.exit(0);
    };
    auto tray = app.create_tray(std::move(t));
    if (!tray) {
      tray_error = tray.error();
      app.exit(0);
      return;
    }
    tray->set_item_text("status", "Ready");
    tray->set_icon(std::vector<std::uint8_t>(png.begin(), png.end()));
    EXPECT_FALSE(tray->activate_item("status"));  // disabled
    EXPECT_TRUE(tray->activate_item("copy"));
    EXPECT_TRUE(tray->activate_item("quit"));
  });
  ASSERT_EQ(code, 0) << h.failure;
  ASSERT_EQ(tray_error, "") << "the indicator library is part of the test rig";
  EXPECT_EQ(clicked, (std::vector<std::string>{"copy", "quit"}));
}

}  // namespace
}  // namespace fenro::shell
