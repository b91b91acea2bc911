// The shell with real GTK and WebKitGTK under Xvfb: the page policy, the
// embedded files, commands and events, navigation, the grant, the settings
// window and the tray.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <climits>
#include <atomic>
#include <optional>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "app/linux/tests/process_test_support.h"
#include "app/shell/assets.h"
#include "app/shell/tests/overlay_window_config.h"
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

using test_windows::overlay_config;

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

// The window's bounding shape as the X server holds it: one rectangle list.
struct XShape {
  std::vector<xcb_rectangle_t> rects;
  bool shaped = false;  // the server reports a bounding shape set by the client
  // The columns [left, right) the shape covers on row `y`; {0, 0} for none.
  std::pair<int, int> row(int y) const {
    int left = INT32_MAX, right = 0;
    for (const auto& r : rects)
      if (y >= r.y && y < r.y + r.height) {
        left = std::min<int>(left, r.x);
        right = std::max<int>(right, r.x + r.width);
      }
    return left == INT32_MAX ? std::pair{0, 0} : std::pair{left, right};
  }
  // The box around what the window shows from row `from` down (left, top,
  // right, bottom); all 0 when it shows nothing.
  std::array<int, 4> box(int from = 0) const {
    int l = INT32_MAX, t = INT32_MAX, r = 0, b = 0;
    for (const auto& x : rects) {
      if (x.y + x.height <= from || x.x + x.width <= 0 || x.y + x.height <= 0) continue;
      l = std::min<int>(l, x.x);
      t = std::min<int>(t, std::max<int>(x.y, from));
      r = std::max<int>(r, x.x + x.width);
      b = std::max<int>(b, x.y + x.height);
    }
    return l == INT32_MAX ? std::array{0, 0, 0, 0} : std::array{l, t, r, b};
  }
};

XShape read_shape(unsigned long xid) {
  XShape s;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return s;
  }
  if (auto* q = xcb_shape_query_extents_reply(c, xcb_shape_query_extents(c, xid), nullptr)) {
    s.shaped = q->bounding_shaped;
    free(q);
  }
  if (auto* r = xcb_shape_get_rectangles_reply(
          c, xcb_shape_get_rectangles(c, xid, XCB_SHAPE_SK_BOUNDING), nullptr)) {
    const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(r);
    s.rects.assign(rects, rects + xcb_shape_get_rectangles_rectangles_length(r));
    free(r);
  }
  xcb_disconnect(c);
  return s;
}

std::optional<GdkPixbuf*> capture(const Window& w) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
  if (!gdk) return std::nullopt;
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
  if (!pb) return std::nullopt;
  return pb;
}

// The bytes of row `y` between columns [from, to).
std::string row_bytes(GdkPixbuf* pb, int y, int from, int to) {
  const int n = gdk_pixbuf_get_n_channels(pb);
  const guchar* row = gdk_pixbuf_get_pixels(pb) + y * gdk_pixbuf_get_rowstride(pb);
  return std::string(reinterpret_cast<const char*>(row + from * n), static_cast<size_t>((to - from) * n));
}

// The page's layout box of an element, in whole pixels: left, top, right,
// bottom; asked of the page itself.
struct PageBox {
  std::optional<std::array<int, 4>> box;
  bool asked = false;
  void ask(WebKitWebView* view, const char* id) {
    asked = true;
    box.reset();
    const std::string script = std::string("(() => { const r = document.getElementById('") + id +
                               "').getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom].map(Math.round); })()";
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<PageBox*>(data);
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (!v) return;
          std::array<int, 4> b{};
          for (int i = 0; i < 4; ++i) {
            JSCValue* e = jsc_value_object_get_property_at_index(v, i);
            b[i] = jsc_value_to_int32(e);
            g_object_unref(e);
          }
          g_object_unref(v);
          self->box = b;
        },
        this);
  }
};

std::string describe(const std::array<int, 4>& b) {
  return std::to_string(b[0]) + "," + std::to_string(b[1]) + " .. " + std::to_string(b[2]) + "," +
         std::to_string(b[3]);
}

// The program's overlay window with its real page: a tap-mode recording with
// its hint, then Esc's "Cancelled", the closing and a notice shown again.
// No frame can keep pixels of an earlier one: the window has no alpha
// channel, so each pixel WebKit repaints replaces what was there, and the
// window is cut to the boxes the page paints, so what lies outside them
// (the wider recording capsule around a notice, a faded hint, a closed
// capsule) is not part of the window at all. The test checks exactly that:
// an opaque window, its shape on the page's boxes with rounded corners, the
// still glass byte for byte the same in every captured frame while the page
// redraws around it. Each step waits for its condition, never for a time.
// The images are left in the build folder for a person to look at.
TEST(OverlayWindow, EachFrameReplacesTheOneBefore) {
  Harness h;
  h.assets = &ui_assets();
  const std::string out = std::string(FENRO_SHELL_TEST_OUT);
  int depth = 0, channels = 0;
  PageBox capsule_box, notice_box, reshown_box;
  XShape recording_shape, notice_shape, reshown_shape;
  std::vector<std::string> glass;  // row 4 of the capsule, frame by frame
  std::vector<std::array<int, 4>> frame_boxes;
  int paints = 0, paints_seen = 0;
  unsigned long xid = 0;
  const std::string recording =
      R"({"mode":"recording","steps":[0.6,0.8,0.7,0.9,0.5,0.8],"key":"Ctrl","key_name":"Right Ctrl",)"
      R"("key_verb":"Tap","latched":true,"note":null,"escape":true})";
  auto shape_on = [&](PageBox& page, XShape& seen, bool hint_gone = true) {
    return [&, hint_gone] {
      if (!page.box) return false;
      seen = read_shape(xid);
      const auto& b = *page.box;
      // The rows from the capsule's top down are the capsule's box; above
      // it the hint while it stands.
      return seen.box(b[1]) == b && (!hint_gone || seen.box() == b);
    };
  };
  int code = h.run([&](const App& app) {
    auto built = app.build_window(overlay_config());
    ASSERT_TRUE(built);
    Window w = *built;
    h.step("page loaded", [w] { return !webkit_web_view_is_loading(w.web_view()); }, [&, w, recording] {
      w.show();
      w.emit("overlay", recording);
      capsule_box.ask(w.web_view(), "capsule");
    });
    h.step("mapped", [&, w] {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
      if (!gdk || !gdk_window_is_viewable(gdk)) return false;
      xid = gdk_x11_window_get_xid(gdk);
      depth = gdk_visual_get_depth(gdk_window_get_visual(gdk));
      g_signal_connect(gdk_window_get_frame_clock(gdk), "after-paint",
                       G_CALLBACK(+[](GdkFrameClock*, gpointer data) { ++*static_cast<int*>(data); }), &paints);
      return true;
    });
    // The capsule with the hint above it.
    h.step("cut to the capsule", shape_on(capsule_box, recording_shape, false), [&, w] {
      auto pb = capture(w);
      ASSERT_TRUE(pb);
      channels = gdk_pixbuf_get_n_channels(*pb);
      gdk_pixbuf_save(*pb, (out + "/overlay-recording.png").c_str(), "png", nullptr, nullptr);
      g_object_unref(*pb);
    });
    // Frames while the page redraws the wave, the caret and the time: each
    // one after the window painted again.
    for (int i = 0; i < 8; ++i)
      h.step("recording frame " + std::to_string(i), [&] { return paints > paints_seen; }, [&, w] {
        paints_seen = paints;
        auto pb = capture(w);
        ASSERT_TRUE(pb);
        const int top = (*capsule_box.box)[1];
        glass.push_back(row_bytes(*pb, top + 4, 130, 440));
        frame_boxes.push_back(read_shape(xid).box(top));
        if (glass.size() == 8)
          gdk_pixbuf_save(*pb, (out + "/overlay-recording-frames.png").c_str(), "png", nullptr, nullptr);
        g_object_unref(*pb);
        w.emit("overlay", R"({"mode":"recording","steps":[0.9,0.2,0.8],"key":"Ctrl","key_name":"Right Ctrl",)"
                          R"("key_verb":"Tap","latched":true,"note":null,"escape":true})");
      });
    // The hint fades after 4 s and leaves the shape with it.
    h.step("hint gone", shape_on(capsule_box, recording_shape), [&, w] {
      w.emit("overlay", R"({"mode":"message","text":"Cancelled","icon":"cancelled","problem":false})");
      notice_box.ask(w.web_view(), "capsule");
    });
    h.step("cut to the notice", shape_on(notice_box, notice_shape), [&, w] {
      auto pb = capture(w);
      ASSERT_TRUE(pb);
      gdk_pixbuf_save(*pb, (out + "/overlay-cancelled.png").c_str(), "png", nullptr, nullptr);
      g_object_unref(*pb);
      w.emit("overlay", R"({"mode":"hidden"})");
    });
    // The window stays up here (the program hides it 280 ms later): once the
    // capsule's exit ends nothing is left of it.
    h.step("closed", [&] { return read_shape(xid).box() == std::array{0, 0, 0, 0}; }, [&, w] {
      w.hide();
      w.emit("overlay", R"({"mode":"message","text":"Copied","icon":"copied","problem":false})");
      w.show();
      reshown_box.ask(w.web_view(), "capsule");
    });
    h.step("shown again", shape_on(reshown_box, reshown_shape), [app] { app.exit(0); });
  });
  EXPECT_EQ(depth, 24) << "the overlay window has an alpha channel: repainted pixels lie over old ones";
  ASSERT_EQ(code, 0) << h.failure;
  EXPECT_EQ(channels, 3) << "captured with an alpha channel";
  ASSERT_TRUE(recording_shape.shaped) << "the window is not cut to the capsule";
  ASSERT_TRUE(capsule_box.box && notice_box.box);
  const auto cap = *capsule_box.box, note = *notice_box.box;
  EXPECT_GT(cap[2] - cap[0], 400) << "no recording capsule: " << describe(cap);
  EXPECT_LT(note[2] - note[0], cap[2] - cap[0] - 40) << "the notice is as wide as the recording capsule";
  // Rounded ends: the capsule's top row is cut back by its corners, its
  // middle row spans the whole box.
  const auto top_row = recording_shape.row(cap[1]);
  const auto middle_row = recording_shape.row((cap[1] + cap[3]) / 2);
  EXPECT_GT(top_row.first, cap[0] + 15) << "square corners";
  EXPECT_EQ(middle_row, (std::pair{cap[0], cap[2]}));
  ASSERT_EQ(glass.size(), 8u);
  for (size_t i = 1; i < glass.size(); ++i) {
    EXPECT_EQ(glass[i], glass[0]) << "frame " << i << ": the still glass changed where the page redraws";
    EXPECT_EQ(frame_boxes[i], frame_boxes[0]) << "frame " << i << ": the capsule's cut moved";
  }
  EXPECT_EQ(notice_shape.box(), note) << "the notice's cut";
  ASSERT_TRUE(reshown_box.box);
  EXPECT_EQ(reshown_shape.box(), *reshown_box.box) << "shown again";
  EXPECT_LT((*reshown_box.box)[2] - (*reshown_box.box)[0], cap[2] - cap[0] - 40) << "shown again";
}

// What the screen shows where a see-through window stands, looked at every
// few milliseconds from a thread of its own over its own X connection, as a
// screen recorder would: the window's event loop is never held up by the
// looking, however slow a capture is on a busy machine. The desktop is pure
// green, so every other pixel is the window's. Along the middle row of the
// capsule and of the note, a pill the window shows must have its border at
// both ends (neither an old picture cut narrower, nor bare ground where the
// cut reaches beyond the picture) and something drawn inside it (never an
// empty pill). The first faults are kept with their images.
struct FrameWatch {
  static constexpr int kWidth = 560, kHeight = 124;
  // The middle rows of the capsule (56 px tall, 12 px above the window's
  // bottom) and of the note (30 px tall, 8 px above the capsule).
  static constexpr int kCapsuleRow = 84, kNoteRow = 33;
  int x = 0, y = 0;  // the window's place on the screen
  std::string out;

  ~FrameWatch() { stop(); }

  // What the test is doing now, named in each fault; `moving` while a box
  // shrinks and fades.
  void set_phase(std::string name, std::optional<bool> now_moving = std::nullopt) {
    std::lock_guard lock(mu_);
    phase_ = std::move(name);
    if (now_moving) moving_ = *now_moving;
  }
  int samples() {
    std::lock_guard lock(mu_);
    return samples_;
  }
  std::vector<std::string> faults() {
    std::lock_guard lock(mu_);
    return faults_;
  }
  // The number of the last sample in which the window's place showed the
  // desktop alone, nothing of the window; 0 for none yet.
  int last_bare() {
    std::lock_guard lock(mu_);
    return last_bare_;
  }

  void start() {
    if (thread_.joinable()) return;
    // Connected here, on the test's thread, so the connection is made
    // before the looking starts and never beside the window's own.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
      xcb_disconnect(c);
      return;
    }
    running_ = true;
    thread_ = std::thread([this, c] {
      const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
      while (running_) {
        look(c, root);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));  // the capture's pace
      }
      xcb_disconnect(c);
    });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::string phase_;
  bool moving_ = false;
  int samples_ = 0;
  int last_bare_ = 0;
  std::vector<std::string> faults_;
  std::atomic<bool> running_{false};
  std::thread thread_;

  void look(xcb_connection_t* c, xcb_window_t root) {
    xcb_get_image_reply_t* image = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, int16_t(x), int16_t(y), kWidth, kHeight, ~0u), nullptr);
    if (!image) return;
    const int length = xcb_get_image_data_length(image);
    if (image->depth < 24 || length < kWidth * kHeight * 4) {
      free(image);
      return;
    }
    // 32 bits a pixel, blue first: turned into RGB rows.
    const uint8_t* data = xcb_get_image_data(image);
    const int stride = length / kHeight;
    std::vector<guchar> rgb(size_t(kWidth) * kHeight * 3);
    for (int row = 0; row < kHeight; ++row)
      for (int col = 0; col < kWidth; ++col) {
        const uint8_t* from = data + row * stride + col * 4;
        guchar* to = &rgb[(size_t(row) * kWidth + col) * 3];
        to[0] = from[2];
        to[1] = from[1];
        to[2] = from[0];
      }
    free(image);
    bool bare = true;
    for (size_t i = 0; bare && i < rgb.size(); i += 3) bare = desktop(&rgb[i]);
    std::lock_guard lock(mu_);
    ++samples_;
    if (bare) last_bare_ = samples_;
    const size_t before = faults_.size();
    check(rgb.data(), kWidth * 3, kCapsuleRow, "capsule");
    check(rgb.data(), kWidth * 3, kNoteRow, "note");
    if (faults_.size() > before && before < 4) {
      GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, kWidth, kHeight, kWidth * 3,
                                               nullptr, nullptr);
      gdk_pixbuf_save(pb, (out + "/overlay-fault-" + std::to_string(before) + ".png").c_str(), "png", nullptr, nullptr);
      g_object_unref(pb);
    }
  }

 public:
  static bool desktop(const guchar* p) { return p[1] > 200 && p[0] < 60 && p[2] < 60; }
  // A pill's 1 px white border over the dark ground (24, 20, 32; inside
  // the capsule tinted to at most 38, 27, 36: never 30 in every channel),
  // at half strength or more and shared with its neighbour where it falls
  // between two pixels.
  static bool border(const guchar* p) {
    const int lo = std::min({p[0], p[1], p[2]}), hi = std::max({p[0], p[1], p[2]});
    return lo >= 30 && hi - lo <= 40;
  }
  static bool ground(const guchar* p) {
    return std::abs(p[0] - 24) <= 3 && std::abs(p[1] - 20) <= 3 && std::abs(p[2] - 32) <= 3;
  }
  // Text, key caps, the wave's bars or the microphone's circle.
  static bool drawn(const guchar* p) {
    const int lo = std::min({p[0], p[1], p[2]});
    return lo > 120 || (p[0] > 120 && p[0] > p[1] + 50 && p[0] > p[2] + 30);
  }

  // Called with the lock held.
  void check(const guchar* px, int stride, int row, const char* what) {
    auto at = [&](int cx, int cy) { return px + cy * stride + cx * 3; };
    int left = -1, right = -1;
    for (int cx = 0; cx < kWidth; ++cx)
      if (!desktop(at(cx, row))) {
        if (left < 0) left = cx;
        right = cx + 1;
      }
    if (left < 0) return;  // nothing shown on this row
    auto any = [&](int from, int to, int y0, int y1, bool (*test)(const guchar*)) {
      for (int cy = y0; cy <= y1; ++cy)
        for (int cx = std::max(from, 0); cx < std::min(to, kWidth); ++cx)
          if (test(at(cx, cy))) return true;
      return false;
    };
    // The border within kEdge pixels of each end. While a box shrinks
    // and fades (`moving`), its antialiased edge may fall a pixel outside
    // the cut: then the end shows the capsule, but never the bare ground.
    // A cut that lags the picture by a state (a notice is 60 px narrower
    // than a recording) is far beyond either.
    constexpr int kEdge = 5;
    auto end_ok = moving_ ? +[](const guchar* p) { return border(p) || !ground(p); } : &border;
    std::string fault;
    if (!any(left, left + kEdge, row, row, end_ok)) fault += " no border at the left end;";
    if (!any(right - kEdge, right, row, row, end_ok)) fault += " no border at the right end;";
    if (right - left > 2 * kEdge && !any(left + kEdge, right - kEdge, row - 5, row + 5, drawn))
      fault += " nothing drawn inside;";
    if (fault.empty()) return;
    auto pixels = [&](int from) {
      std::string out;
      for (int cx = from; cx < from + 3; ++cx) {
        const auto p = at(std::clamp(cx, 0, kWidth - 1), row);
        out += " " + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
      }
      return out;
    };
    faults_.push_back(phase_ + ": the " + what + " row shows columns " + std::to_string(left) + ".." +
                     std::to_string(right) + " with" + fault + " ends" + pixels(left) + " |" + pixels(right - 3));
  }
};

// Paints the desktop (the root window) pure green: its background, and the
// root pixmap a compositing manager draws the desktop from (kept when this
// connection closes).
void green_desktop() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const uint32_t green = 0x00ff00;
  xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXEL, &green);
  xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
  const xcb_pixmap_t tile = xcb_generate_id(c);
  xcb_create_pixmap(c, screen->root_depth, tile, screen->root, 1, 1);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, tile, XCB_GC_FOREGROUND, &green);
  const xcb_rectangle_t one{0, 0, 1, 1};
  xcb_poly_fill_rectangle(c, tile, gc, 1, &one);
  for (const char* name : {"_XROOTPMAP_ID", "_XSETROOT_ID"}) {
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    if (!atom) continue;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, screen->root, atom->atom, XCB_ATOM_PIXMAP, 32, 1, &tile);
    free(atom);
  }
  xcb_set_close_down_mode(c, XCB_CLOSE_DOWN_RETAIN_PERMANENT);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // carried out
  xcb_disconnect(c);
}

// Who draws the screen: the X server itself, or a compositing manager on
// the test's display: Debian's picom (drawing with XRender, with no
// configuration of the user's), or xcompmgr, which redraws only where a
// window reports damage.
enum class Desktop { kServer, kPicom, kXcompmgr };

// The compositing manager, for as long as this lives.
class Compositor {
 public:
  explicit Compositor(Desktop kind) {
    char picom[] = "picom", backend[] = "--backend", xrender[] = "xrender", config[] = "--config",
         none[] = "/dev/null", xcompmgr[] = "xcompmgr";
    char* picom_argv[] = {picom, backend, xrender, config, none, nullptr};
    char* xcompmgr_argv[] = {xcompmgr, nullptr};
    char** argv = kind == Desktop::kXcompmgr ? xcompmgr_argv : picom_argv;
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  ~Compositor() {
    fenro::testing::stop_process(pid_);
  }
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

  // It has taken the screen's compositing-manager selection.
  static bool running() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    bool owned = false;
    if (!xcb_connection_has_error(c)) {
      const char* name = "_NET_WM_CM_S0";
      if (auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr)) {
        if (auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr)) {
          owned = owner->owner != XCB_NONE;
          free(owner);
        }
        free(atom);
      }
    }
    xcb_disconnect(c);
    return owned;
  }

 private:
  pid_t pid_ = 0;
};

// Every change between the overlay's states, looked at frame by frame: a
// notice after a recording (the cut shrinks), a recording after a notice
// (it grows), a note that comes and goes mid-recording, the exit, the hint's
// fade, and the window shown again after it was hidden. Each change is made
// several times, since a torn frame depends on where the change falls
// between two of the window's paints; with the desktop drawn by the X server
// itself and by two compositing managers. After each exit, once the cut is
// empty, the screen must show the bare desktop while the window is still
// up: nothing paints after the last frame of a fade, so a compositor that
// redraws only on damage must learn from the cut's own change.
class OverlayFrames : public ::testing::TestWithParam<Desktop> {};

TEST_P(OverlayFrames, EveryFrameBetweenStatesShowsWholePills) {
  const Desktop desktop = GetParam();
  const bool composited = desktop != Desktop::kServer;
  Harness h;
  h.assets = &ui_assets();
  FrameWatch watch;
  watch.out = std::string(FENRO_SHELL_TEST_OUT);
  watch.x = 200;
  watch.y = 700;
  unsigned long xid = 0;
  const std::string tap =
      R"({"mode":"recording","steps":[0.6,0.8,0.7,0.9],"key":"Ctrl","key_name":"Right Ctrl",)"
      R"("key_verb":"Tap","latched":true,"note":null,"escape":true})";
  const std::string warned =
      R"({"mode":"recording","steps":[0.5],"key":"Ctrl","key_name":"Right Ctrl","key_verb":"Tap",)"
      R"("latched":false,"note":"No microphone found · listening to Line In","escape":true})";
  const std::string plain =
      R"({"mode":"recording","steps":[0.5],"key":"Ctrl","key_name":"Right Ctrl","key_verb":"Tap",)"
      R"("latched":false,"note":null,"escape":true})";
  const std::string cancelled = R"({"mode":"message","text":"Cancelled","icon":"cancelled","problem":false})";
  // The capsule's width on its middle row, and whether the note is cut in.
  auto capsule_width = [&] {
    const auto r = read_shape(xid).row(FrameWatch::kCapsuleRow);
    return r.second - r.first;
  };
  auto note_shown = [&] { return read_shape(xid).row(FrameWatch::kNoteRow).second > 0; };
  auto settle = [](int ms) {
    auto start = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    return [start, ms] {
      if (!*start) *start = std::chrono::steady_clock::now();
      return std::chrono::steady_clock::now() - **start > std::chrono::milliseconds(ms);
    };
  };
  std::optional<Compositor> compositor;
  int emptied_at = 0;  // the watch's sample count when the last cut emptied
  int code = h.run([&](const App& app) {
    green_desktop();
    if (composited) compositor.emplace(desktop);
    auto built = app.build_window(overlay_config());
    ASSERT_TRUE(built);
    Window w = *built;
    auto emit = [w](const std::string& state) { return [w, state] { w.emit("overlay", state); }; };
    h.step("page loaded", [w, composited] {
      return !webkit_web_view_is_loading(w.web_view()) && (!composited || Compositor::running());
    }, [&, w] {
      watch.set_phase("first show");
      watch.start();
      w.emit("overlay", tap);
      w.show();
    });
    h.step("mapped", [&, w] {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk_window()));
      if (!gdk || !gdk_window_is_viewable(gdk)) return false;
      xid = gdk_x11_window_get_xid(gdk);
      return true;
    });
    h.step("recording", [&] { return capsule_width() > 420 && note_shown(); });
    for (int i = 0; i < 4; ++i) {
      h.step("steady " + std::to_string(i), settle(150), [&, i, w] {
        watch.set_phase("notice after a recording, " + std::to_string(i));
        w.emit("overlay", cancelled);
      });
      h.step("notice " + std::to_string(i), [&] { return capsule_width() > 0 && capsule_width() < 400 && !note_shown(); });
      h.step("notice steady " + std::to_string(i), settle(150), [&, i, w] {
        watch.set_phase("recording after a notice, " + std::to_string(i));
        w.emit("overlay", tap);
      });
      h.step("recording " + std::to_string(i), [&] { return capsule_width() > 420 && note_shown(); });
    }
    h.step("hint up", settle(150), [&, w] {
      watch.set_phase("a warning replaces the hint");
      w.emit("overlay", warned);
    });
    h.step("warning", [&] { return note_shown(); }, [&, w] {
      watch.set_phase("the warning goes");
      w.emit("overlay", plain);
    });
    h.step("no note", [&] { return !note_shown(); }, [&, w] {
      watch.set_phase("a warning comes mid-recording");
      w.emit("overlay", warned);
    });
    h.step("warning again", [&] { return note_shown(); }, [&] { watch.set_phase("recording with a warning"); });
    for (int i = 0; i < 3; ++i) {
      h.step("before exit " + std::to_string(i), settle(150), [&, i, w] {
        watch.set_phase("exit, " + std::to_string(i), true);
        w.emit("overlay", R"({"mode":"hidden"})");
      });
      h.step("gone " + std::to_string(i), [&] { return capsule_width() == 0 && !note_shown(); },
             [&] { emptied_at = watch.samples(); });
      // The window stays up until the screen is bare (as long as it takes:
      // the program hides it 280 ms after the exit, which would hide a
      // picture left standing).
      h.step("screen bare after exit " + std::to_string(i), [&] { return watch.last_bare() > emptied_at; });
      h.step("exit over " + std::to_string(i), settle(100), [&, i, w] {
        // As the program does it: hidden, then a new dictation's state and
        // the window shown again.
        w.hide();
        w.emit("overlay", i == 1 ? cancelled : tap);
        watch.set_phase("shown again, " + std::to_string(i), false);
        w.show();
      });
      h.step("shown again " + std::to_string(i), [&] { return capsule_width() > 0; });
    }
    h.step("hint fades", [&] { return !note_shown(); }, [&] { watch.set_phase("after the hint"); });
    h.step("done", settle(200), [&, app] {
      watch.stop();
      app.exit(0);
    });
  });
  watch.stop();
  ASSERT_EQ(code, 0) << h.failure;
  EXPECT_GT(watch.samples(), 100);
  const auto faults = watch.faults();
  std::string all;
  std::map<std::string, int> phases;
  for (const auto& f : faults) ++phases[f.substr(0, f.find(':'))];
  for (const auto& [phase, n] : phases) all += "\n  " + std::to_string(n) + " in " + phase;
  for (size_t i = 0; i < std::min<size_t>(faults.size(), 12); ++i) all += "\n  " + faults[i];
  EXPECT_TRUE(faults.empty()) << faults.size() << " torn frames of " << watch.samples() << ":" << all;
}

INSTANTIATE_TEST_SUITE_P(Desktop, OverlayFrames,
                         ::testing::Values(Desktop::kServer, Desktop::kPicom, Desktop::kXcompmgr),
                         [](const auto& info) {
                           switch (info.param) {
                             case Desktop::kServer: return "DrawnByTheServer";
                             case Desktop::kPicom: return "Composited";
                             case Desktop::kXcompmgr: return "CompositedOnDamage";
                           }
                           return "";
                         });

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

// --- the settings page worked from the real keyboard ---------------------------

// Asks the page one question at a time (a script that gives a string) and
// keeps the answer. Each question is its own: an answer to an earlier one is
// never taken for it. The state is shared with the evaluation's callback,
// which may come after the step that asked has moved on.
class PageAsk {
 public:
  // The answer to `script` once the page gave it; asks when not yet asked.
  std::optional<std::string> operator()(WebKitWebView* view, const std::string& script) {
    if (s_->script != script) {
      s_->script = script;
      s_->answer.reset();
      s_->asked = false;
    }
    if (!s_->asked && !s_->pending && view) {
      s_->asked = s_->pending = true;
      const std::string wrapped = "(() => { try { return String(" + script + "); } catch (e) { return 'error: ' + e.message; } })()";
      auto* ctx = new std::pair<std::shared_ptr<State>, std::string>(s_, script);
      webkit_web_view_evaluate_javascript(
          view, wrapped.c_str(), -1, nullptr, nullptr, nullptr,
          +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::pair<std::shared_ptr<State>, std::string>> c(
                static_cast<std::pair<std::shared_ptr<State>, std::string>*>(data));
            c->first->pending = false;
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            if (c->first->script != c->second) {
              if (v) g_object_unref(v);
              return;
            }
            if (!v) {
              c->first->asked = false;  // the page was not ready: ask again
              return;
            }
            char* text = jsc_value_to_string(v);
            c->first->answer = text ? text : "";
            g_free(text);
            g_object_unref(v);
          },
          ctx);
    }
    return s_->answer;
  }
  // Forgets the answer: the next call asks the same question again.
  void again() {
    s_->answer.reset();
    s_->asked = false;
  }

 private:
  struct State {
    std::string script;
    std::optional<std::string> answer;
    bool asked = false;
    bool pending = false;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

std::string ui_fixture(const std::string& name) {
  return read_bytes(fs::path(FENRO_SOURCE_DIR) / "app/ui/tests/fixtures" / (name + ".json"));
}

// Sends keys or pointer input through XTEST, as a keyboard and a mouse do.
void xdotool(const std::string& args) { (void)!std::system(("xdotool " + args).c_str()); }

// The real page in the real web view, worked with keys and clicks that come
// through the X server: WebKitGTK gives its own key names (Shift+Tab is the
// key "Unidentified" with the code "Tab") and its own :focus-visible rules,
// which no other engine shows. After every action the focus is on a
// control, and Shift+Tab leaves a menu as Tab does.
TEST(SettingsPage, ShiftTabAndMenusFromTheRealKeyboard) {
  Harness h;
  h.assets = &ui_assets();
  const std::string snapshot = ui_fixture("x11-altgr");
  const std::string microphones = ui_fixture("mics-usual");
  h.commands["get_state"] = [&](const App&, const Invocation&, Responder r) { r.resolve_json(snapshot); };
  h.commands["list_microphones"] = [&](const App&, const Invocation&, Responder r) { r.resolve_json(microphones); };
  for (const char* name : {"save_settings", "repaint_window", "start_setup", "finish_setup", "allow_typing"})
    h.commands[name] = [](const App&, const Invocation&, Responder r) { r.resolve(nullptr); };

  PageAsk ask;
  int question = 0;
  std::string last;
  std::vector<std::string> seen;  // what each check found, for the failure message
  auto view = [&]() -> WebKitWebView* {
    auto w = h.app->get_window("settings");
    return w ? w->web_view() : nullptr;
  };
  // A step that waits until the page's answer to `script` is `want`.
  auto page_says = [&](const std::string& script, const std::string& want) {
    const std::string q = "/*" + std::to_string(++question) + "*/" + script;
    return [&, q, want] {
      auto a = ask(view(), q);
      if (!a) return false;
      last = *a;
      if (*a == want) return true;
      ask.again();
      return false;
    };
  };
  // A step that waits for any answer to `script` and keeps it in `out`.
  auto page_answers = [&](const std::string& script, std::string& out) {
    const std::string q = "/*" + std::to_string(++question) + "*/" + script;
    return [&, q] {
      auto a = ask(view(), q);
      if (a) out = *a;
      return a.has_value();
    };
  };
  auto run_js = [&](const std::string& script) {
    webkit_web_view_evaluate_javascript(view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  };
  // The page's key log counts the keys that reached it (modifiers alone
  // left out); a check after a key waits for the key, not for a time.
  int keys = 0;
  auto key = [&](const std::string& name) {
    ++keys;
    xdotool("key " + name);
  };
  auto key_arrived = [&] {
    const std::string q = "/*" + std::to_string(++question) + "*/window.__keys.length";
    return [&, q] {
      auto a = ask(view(), q);
      if (!a) return false;
      last = *a;
      if (*a == std::to_string(keys)) return true;
      ask.again();
      return false;
    };
  };
  const std::string where = "window.__where()";
  std::string after_menu_tab, after_mouse_down, after_skip_tab, after_setup_menu_tab, after_setup_enter;
  std::array<int, 2> click_at{};
  std::string box;  // Other Options…'s centre in the page

  int code = h.run([&](const App& app) {
    show_settings_window(app, [] { return SettingsMode::Normal; });
    h.step("page rendered", page_says("document.getElementById('about-line').textContent", "Fenro 1.0.3 for Linux"), [&] {
      run_js(R"(
        window.__keys = [];
        document.addEventListener('keydown', (e) => {
          if (!['Shift', 'Control', 'Alt', 'Meta'].includes(e.key)) window.__keys.push(e.key + '/' + e.code);
        }, true);
        window.__where = () => {
          const e = document.activeElement;
          const flyout = document.getElementById('flyout');
          const menu = flyout.hidden ? 'closed' : 'open';
          if (!e || e === document.body || e === document.documentElement) return menu + ' body';
          const inside = flyout.contains(e) ? 'in-menu ' : '';
          return menu + ' ' + inside + (e.classList.contains('flyout-item') ? 'entry' : e.id || e.className);
        };
        document.querySelector('.page[data-page="home"] .other-options').focus();
      )");
      char id[32];
      std::snprintf(id, sizeof id, "0x%lx", xid_of(*h.app->get_window("settings")));
      xdotool(std::string("windowfocus ") + id);
    });
    h.step("window has the keyboard", page_says("document.hasFocus() && window.__where()", "closed glass other-options"),
           [&] { key("Return"); });
    // Other Options… opened with Enter; Shift+Tab closes it and goes on
    // from its opener.
    h.step("menu open", page_says(where, "open in-menu entry"), [&] { key("shift+Tab"); });
    h.step("Shift+Tab arrived", key_arrived());
    h.step("after Shift+Tab in the menu", page_answers(where, after_menu_tab), [&] {
      EXPECT_EQ(after_menu_tab.rfind("closed ", 0), 0u) << "Shift+Tab left the menu open: " << after_menu_tab;
      EXPECT_EQ(after_menu_tab.find("body"), std::string::npos) << after_menu_tab;
    });
    // The same menu opened with the mouse, then moved in with the keyboard:
    // the entry the keyboard is on is marked.
    h.step("opener's place", page_answers("(() => { const r = document.querySelector('.page[data-page=\"home\"] .other-options')"
                                          ".getBoundingClientRect(); return Math.round(r.left + r.width / 2) + ' ' + Math.round(r.top + r.height / 2); })()",
                                          box), [&] {
      auto w = h.app->get_window("settings");
      GtkWidget* web = GTK_WIDGET(w->web_view());
      int x = 0, y = 0;
      gdk_window_get_origin(gtk_widget_get_window(web), &x, &y);
      GtkAllocation a;
      gtk_widget_get_allocation(web, &a);
      int bx = 0, by = 0;
      std::sscanf(box.c_str(), "%d %d", &bx, &by);
      click_at = {x + a.x + bx, y + a.y + by};
      xdotool("mousemove " + std::to_string(click_at[0]) + " " + std::to_string(click_at[1]) + " click 1");
    });
    h.step("menu open by the mouse", page_says(where, "open in-menu entry"), [&] { key("Down"); });
    h.step("Down arrived", key_arrived());
    h.step("entry the keyboard is on", page_answers("window.__where() + ' ' + getComputedStyle(document.activeElement).outlineStyle", after_mouse_down), [&] {
      EXPECT_EQ(after_mouse_down, "open in-menu entry solid") << "the entry the keyboard is on is not marked";
      key("Escape");
    });
    // The skip dialog keeps Shift+Tab among its buttons.
    h.step("menu closed", page_says(where, "closed glass other-options"), [&] {
      run_js("document.getElementById('setup-again').click();");
    });
    h.step("setup open", page_says("!document.getElementById('setup').hidden", "true"), [&] {
      run_js("document.querySelector('.step[data-step=\"welcome\"] .step-skip').focus();");
    });
    h.step("on Skip Setup", page_says(where, "closed text-button step-skip"), [&] { key("Return"); });
    h.step("dialog open", page_says(where, "closed skip-yes"), [&] { key("shift+Tab"); });
    h.step("Shift+Tab arrived in the dialog", key_arrived());
    h.step("after Shift+Tab in the dialog", page_answers(where, after_skip_tab), [&] {
      EXPECT_EQ(after_skip_tab, "closed skip-cancel") << "Shift+Tab left the dialog";
      key("Escape");
    });
    // In the setup, a menu left with Shift+Tab does not stay over the next
    // step, and the next Enter acts on the control the focus is on.
    h.step("dialog closed", page_says("document.getElementById('skip').hidden", "true"), [&] {
      run_js("document.querySelector('.step[data-step=\"welcome\"] .step-main').click();");
    });
    h.step("languages step", page_says("!document.querySelector('.step[data-step=\"languages\"]').hidden", "true"), [&] {
      run_js("document.querySelector('.step[data-step=\"languages\"] .chip.add').focus();");
    });
    h.step("on the add chip", page_says("document.activeElement.classList.contains('add')", "true"), [&] { key("Return"); });
    h.step("language menu open", page_says(where, "open in-menu flyout-search"), [&] { key("shift+Tab"); });
    h.step("Shift+Tab arrived in the language menu", key_arrived());
    h.step("after Shift+Tab in the language menu", page_answers(where, after_setup_menu_tab), [&] {
      EXPECT_EQ(after_setup_menu_tab.rfind("closed ", 0), 0u) << "Shift+Tab left the menu open: " << after_setup_menu_tab;
      EXPECT_EQ(after_setup_menu_tab.find("body"), std::string::npos) << after_setup_menu_tab;
      key("Return");
    });
    h.step("Enter arrived", key_arrived());
    h.step("after Enter", page_answers("window.__where() + ' on ' + document.querySelector('.step:not([hidden])').getAttribute('data-step')",
                                       after_setup_enter), [&] {
      EXPECT_NE(after_setup_enter.find(" on languages"), std::string::npos) << "Enter pressed a button behind: " << after_setup_enter;
      EXPECT_EQ(after_setup_enter.find("body"), std::string::npos) << after_setup_enter;
      h.app->exit(0);
    });
  });
  ASSERT_EQ(code, 0) << h.failure << "; the page's last answer: " << last;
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

// --- the setup on a small screen ----------------------------------------------

// An X server of the case's own at a small laptop's size, with a window
// manager that frames the windows (openbox, as a desktop has one): the
// settings window is built on it, so the case must be the first of its
// process to open a display (ctest runs each case alone).
class SmallScreen : public ::testing::TestWithParam<std::pair<int, int>> {
 protected:
  void TearDown() override {
    fenro::testing::stop_process(wm_);
    fenro::testing::stop_process(xvfb_);
  }

  // Starts the server and the window manager, and points DISPLAY at them.
  bool start(int width, int height) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const std::string fd = std::to_string(fds[1]);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> xvfb = {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    xvfb_ = spawn(xvfb, fds[1]);
    close(fds[1]);
    std::string display;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') display += c;
    close(fds[0]);
    if (xvfb_ <= 0 || display.empty()) return false;
    setenv("DISPLAY", (":" + display).c_str(), 1);
    wm_ = spawn({"openbox", "--sm-disable"}, -1);
    if (wm_ <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!window_manager_running()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // The window manager has taken the screen's WM_S0 selection.
  static bool window_manager_running() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    bool owned = false;
    if (!xcb_connection_has_error(c)) {
      const char* name = "WM_S0";
      if (auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr)) {
        if (auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr)) {
          owned = owner->owner != XCB_NONE;
          free(owner);
        }
        free(atom);
      }
    }
    xcb_disconnect(c);
    return owned;
  }

 private:
  static pid_t spawn(const std::vector<std::string>& args, int keep_fd) {
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
      }
      (void)keep_fd;
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  pid_t xvfb_ = 0;
  pid_t wm_ = 0;
};

// Where the screen cannot hold the setup's 620 x 720 and the window's frame,
// the window takes what fits and the page scrolls under the step's buttons:
// at every step the buttons, and the whole frame, are on the screen. Then
// finish_setup's normal mode fits the same screen.
TEST_P(SmallScreen, TheSetupsButtonsStayOnTheScreenAtEveryStep) {
  if (gdk_display_get_default()) GTEST_SKIP() << "GTK opened its display before this case: run it alone (as ctest does)";
  const auto [width, height] = GetParam();
  ASSERT_TRUE(start(width, height)) << "Xvfb or openbox did not start";
  unsetenv("FENRO_TEST_PROBE");
  Harness h;
  h.assets = &ui_assets();
  json snapshot = json::parse(ui_fixture("x11-altgr"));
  snapshot["settings"]["setup_done"] = false;
  const std::string state = snapshot.dump();
  const std::string microphones = ui_fixture("mics-usual");
  h.commands["get_state"] = [&](const App&, const Invocation&, Responder r) { r.resolve_json(state); };
  h.commands["list_microphones"] = [&](const App&, const Invocation&, Responder r) { r.resolve_json(microphones); };
  for (const char* name : {"save_settings", "repaint_window", "start_setup", "finish_setup", "allow_typing"})
    h.commands[name] = [](const App&, const Invocation&, Responder r) { r.resolve(nullptr); };

  PageAsk ask;
  int question = 0;
  std::string last;
  auto view = [&]() -> WebKitWebView* {
    auto w = h.app->get_window("settings");
    return w ? w->web_view() : nullptr;
  };
  // The window's frame and client area on the screen, in pixels.
  struct Placed {
    GdkRectangle frame{};
    int x = 0, y = 0;
  };
  auto placed = [&]() -> std::optional<Placed> {
    auto w = h.app->get_window("settings");
    GtkWindow* gtk = w ? w->gtk_window() : nullptr;
    GdkWindow* gdk = gtk ? gtk_widget_get_window(GTK_WIDGET(gtk)) : nullptr;
    if (!gdk || !gtk_widget_get_mapped(GTK_WIDGET(gtk))) return std::nullopt;
    Placed p;
    gdk_window_get_frame_extents(gdk, &p.frame);
    gdk_window_get_origin(gdk, &p.x, &p.y);
    return p;
  };
  // A step that waits until `step` shows and its buttons and the frame are
  // all on the screen.
  const std::string buttons =
      "(() => { const s = document.querySelector('.step:not([hidden])'); if (!s) return 'none';"
      " const r = Array.from(s.querySelectorAll('.step-buttons button')).filter((b) => b.getClientRects().length)"
      "   .map((b) => b.getBoundingClientRect());"
      " return s.dataset.step + ' ' + Math.round(Math.max(...r.map((b) => b.right))) + ' '"
      "   + Math.round(Math.max(...r.map((b) => b.bottom))) + ' ' + r.length; })()";
  auto on_screen = [&, w = width, hgt = height](const std::string& step) {
    const std::string q = "/*" + std::to_string(++question) + "*/" + buttons;
    return [&, q, step, w, hgt] {
      auto p = placed();
      auto a = ask(view(), q);
      if (!p || !a) return false;
      ask.again();
      char name[32] = {};
      int right = 0, bottom = 0, count = 0;
      if (std::sscanf(a->c_str(), "%31s %d %d %d", name, &right, &bottom, &count) != 4) return false;
      char seen[256];
      std::snprintf(seen, sizeof seen, "step %s: frame %dx%d at %d,%d; buttons end at %d,%d on the screen",
                    name, p->frame.width, p->frame.height, p->frame.x, p->frame.y, p->x + right, p->y + bottom);
      last = seen;
      return step == name && count > 0 && p->frame.x >= 0 && p->frame.y >= 0 && p->frame.x + p->frame.width <= w &&
             p->frame.y + p->frame.height <= hgt && p->x + right <= w && p->y + bottom <= hgt;
    };
  };
  auto run_js = [&](const std::string& script) {
    webkit_web_view_evaluate_javascript(view(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  };
  const char* next = "document.querySelector('.step:not([hidden]) .step-main').click()";
  int code = h.run([&](const App& app) {
    show_settings_window(app, [] { return SettingsMode::Setup; });
    for (const char* step : {"welcome", "languages", "model", "key"})
      h.step(std::string("on screen: ") + step, on_screen(step), [&, next] { run_js(next); });
    h.step("on screen: done", on_screen("done"), [&] { size_settings_window(*h.app->get_window("settings"), false); });
    // The normal mode's window fits the screen as well.
    h.step("normal mode on screen", [&, w = width, hgt = height] {
      auto p = placed();
      if (!p) return false;
      char seen[160];
      std::snprintf(seen, sizeof seen, "normal mode: frame %dx%d at %d,%d", p->frame.width, p->frame.height,
                    p->frame.x, p->frame.y);
      last = seen;
      return p->frame.width > 620 && p->frame.x >= 0 && p->frame.y >= 0 && p->frame.x + p->frame.width <= w &&
             p->frame.y + p->frame.height <= hgt;
    }, [&] { h.app->exit(0); });
  });
  ASSERT_EQ(code, 0) << h.failure << "; last seen: " << last;
}

INSTANTIATE_TEST_SUITE_P(Laptop, SmallScreen, ::testing::Values(std::pair{800, 600}, std::pair{1024, 600}),
                         [](const ::testing::TestParamInfo<std::pair<int, int>>& info) {
                           return std::to_string(info.param.first) + "x" + std::to_string(info.param.second);
                         });

}  // namespace
}  // namespace fenro::shell
