// The script bridge between a page and the program: the script every page
// gets, the page's messages and their answers, and events sent to the page.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "app/shell/shell_internal.h"
#include "fenro-core/log.h"

namespace fenro::shell {

namespace detail {

// Installed at document start in the top frame of every page. It is the only
// way a page reaches the program: fenro.invoke and fenro.listen. Events come
// back through __fenroDeliver with the payload as JSON text in an argument,
// never as script source.
const char* const kBridgeScript = R"JS((function () {
  'use strict';
  if (window.fenro) return;
  var handlers = new Map();
  var channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.fenro;
  function send(message) {
    if (!channel) return Promise.reject('the script interface is not available');
    var text;
    try { text = JSON.stringify(message); } catch (e) { return Promise.reject(String(e)); }
    return channel.postMessage(text).then(function (reply) {
      var r = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(r, 'error')) throw r.error;
      return r.ok;
    });
  }
  function invoke(command, args) {
    var argsText;
    try {
      argsText = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e));
    }
    if (argsText === undefined) return Promise.reject('arguments are not JSON');
    return send({ kind: 'invoke', command: String(command), args: argsText });
  }
  function listen(event, handler) {
    var name = String(event);
    if (typeof handler !== 'function') return Promise.reject('listen needs a function');
    var set = handlers.get(name);
    if (!set) { set = new Set(); handlers.set(name, set); }
    set.add(handler);
    function unlisten() {
      var s = handlers.get(name);
      if (s) s.delete(handler);
    }
    return send({ kind: 'listen', event: name }).then(function () { return unlisten; },
      function (e) { unlisten(); throw e; });
  }
  function deliver(name, json) {
    var set = handlers.get(name);
    if (!set || set.size === 0) return;
    var payload;
    try { payload = JSON.parse(json); } catch (e) { return; }
    Array.from(set).forEach(function (h) {
      try { h(payload); } catch (e) { console.error(e); }
    });
  }
  Object.defineProperty(window, '__fenroDeliver', { value: deliver });
  Object.defineProperty(window, 'fenro', {
    value: Object.freeze({ invoke: invoke, listen: listen }), enumerable: true });
})();)JS";

// Installed besides the bridge in see-through windows, which show only what
// the page's body holds directly: it reports the rounded border boxes of the
// body's painted children (message "fenroShape": a frame number, "|", then
// "x,y,width,height,radius" per box, boxes joined by ";", in CSS pixels)
// whenever they change, so that the window can be cut to them. The boxes
// are measured in the animation frame that paints them, and that frame
// carries its number in the colour of the page's top left pixel (red 254,
// then the number's two bytes), which the cut never shows: the window
// changes its cut in the very paint that brings the frame of those boxes.
// While a transition runs (a box that grows, shrinks or fades) every frame
// is measured. A box that is half transparent or less has left: its pill
// and its content go together, never a pill emptied by the fade. Nothing
// runs while nothing on the page changes.
const char* const kShapeScript = R"JS((function () {
  'use strict';
  var channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.fenroShape;
  if (!channel) return;
  var last = null;       // the boxes last sent
  var number = 0;        // the frame number they went with
  var dirty = false;     // something moved since the last measurement
  var scheduled = false;
  var tag = null;
  function boxes() {
    var out = [];
    if (!document.body) return '';
    var children = document.body.children;
    for (var i = 0; i < children.length; i++) {
      var el = children[i];
      if (el.getClientRects().length === 0) continue;
      var style = getComputedStyle(el);
      if (style.visibility === 'hidden' || !(parseFloat(style.opacity) > 0.5)) continue;
      var r = el.getBoundingClientRect();
      if (r.width < 1 || r.height < 1) continue;
      var scale = el.offsetWidth > 0 ? r.width / el.offsetWidth : 1;
      var radius = (parseFloat(style.borderTopLeftRadius) || 0) * scale;
      out.push([r.left, r.top, r.width, r.height, radius].map(function (v) {
        return Math.round(v * 100) / 100;
      }).join(','));
    }
    return out.join(';');
  }
  function transitionsRun() {
    return document.getAnimations().some(function (a) {
      return a.playState === 'running' && a.effect && a.effect.target &&
          a.effect.target.parentElement === document.body && typeof CSSTransition !== 'undefined' &&
          a instanceof CSSTransition;
    });
  }
  function frame() {
    scheduled = false;
    var following = transitionsRun();
    if (!dirty && !following) return;
    dirty = false;
    var now = boxes();
    if (now !== last) {
      last = now;
      number = number % 65535 + 1;
      tag.style.backgroundColor = 'rgb(254,' + (number >> 8) + ',' + (number & 255) + ')';
      channel.postMessage(number + '|' + now);
    }
    if (following) schedule();
  }
  function schedule() {
    if (scheduled) return;
    scheduled = true;
    requestAnimationFrame(frame);
  }
  function changed() {
    dirty = true;
    schedule();
  }
  // The window lost its cut (it was hidden): the boxes go again, with a
  // new frame, even when they did not change.
  function again() {
    last = null;
    changed();
  }
  Object.defineProperty(window, '__fenroShapeAgain', { value: again });
  function startFollowing(event) {
    if (event && event.target && event.target.parentElement !== document.body) return;
    changed();
  }
  // The boxes move only when a child of the body changes its own
  // attributes, size or transition, when children come or go, or when the
  // window resizes: what happens deeper inside a box reaches it as a
  // change of its size. Watching no deeper keeps a wave or a clock that
  // redraws inside a box from measuring the page with each frame.
  var sizes = new ResizeObserver(changed);
  var attributes = new MutationObserver(changed);
  function watchChildren() {
    if (!document.body) return;
    var children = document.body.children;
    for (var i = 0; i < children.length; i++) {
      sizes.observe(children[i], { box: 'border-box' });
      attributes.observe(children[i], { attributes: true });
    }
  }
  function start() {
    tag = document.createElement('div');
    ['position:fixed', 'left:0', 'top:0', 'width:1px', 'height:1px', 'pointer-events:none',
     'z-index:2147483647'].forEach(function (rule) {
      var kv = rule.split(':');
      tag.style.setProperty(kv[0], kv[1]);
    });
    document.documentElement.appendChild(tag);
    attributes.observe(document.documentElement, { attributes: true });
    if (document.body) {
      new MutationObserver(function () {
        watchChildren();
        changed();
      }).observe(document.body, { attributes: true, childList: true });
    }
    watchChildren();
    sizes.observe(document.documentElement);
    ['transitionrun', 'transitionend', 'transitioncancel'].forEach(function (type) {
      window.addEventListener(type, startFollowing, true);
    });
    window.addEventListener('resize', changed);
    document.addEventListener('visibilitychange', again);
    changed();
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();)JS";

namespace {

constexpr const char* kTarget = "fenro::shell";

constexpr const char* kDeliverBody =
    "if (window.__fenroDeliver) window.__fenroDeliver(name, payload); return null;";

std::string envelope_ok(std::string_view json) {
  std::string out = "{\"ok\":";
  out += json;
  out += '}';
  return out;
}

std::string envelope_error(std::string_view text) {
  return nlohmann::json{{"error", std::string(text)}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// One pending answer to a page's message.
struct ReplyState {
  std::weak_ptr<Core> core;
  std::string command;
  WebKitScriptMessageReply* reply = nullptr;  // released on the main thread
  JSCContext* context = nullptr;
  std::atomic<bool> answered{false};

  // Sends the envelope on the main thread and releases the WebKit objects.
  static void send(std::shared_ptr<Core> core, WebKitScriptMessageReply* reply,
                   JSCContext* context, std::string envelope) {
    auto deliver = [reply, context, envelope = std::move(envelope)] {
      JSCValue* v = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    core->on_main_or_post(std::move(deliver));
  }

  void answer(std::string envelope) {
    if (answered.exchange(true)) return;
    auto c = core.lock();
    if (!c) return;
    send(std::move(c), std::exchange(reply, nullptr), std::exchange(context, nullptr),
         std::move(envelope));
  }

  ~ReplyState() {
    if (!answered.exchange(true) && reply) {
      if (auto c = core.lock())
        send(std::move(c), reply, context,
             envelope_error("command `" + command + "` gave no answer"));
    }
  }
};

// --- page messages -----------------------------------------------------------

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto ws = static_cast<WindowRef*>(data)->state.lock();
  auto core = ws ? ws->core.lock() : nullptr;
  JSCContext* context = jsc_value_get_context(value);
  auto reply_now = [&](const std::string& envelope) {
    JSCValue* v = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  };
  if (!core || !ws->open.load() || !ws->view) {
    reply_now(envelope_error("the window is closed"));
    return TRUE;
  }
  // The origin is checked on every message: only the program's own pages,
  // only in the granted windows.
  const char* uri = webkit_web_view_get_uri(ws->view);
  if (!is_own_page(uri) || !core->granted(ws->label)) {
    log::warn(kTarget, "refused a page message from window `{}` at {}", ws->label,
              uri ? uri : "(none)");
    reply_now(envelope_error("not allowed in this window"));
    return TRUE;
  }
  nlohmann::json message;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = nlohmann::json::parse(text ? text : "", nullptr, false);
    g_free(text);
  }
  const std::string kind =
      message.is_object() && message.value("kind", nlohmann::json()).is_string()
          ? message["kind"].get<std::string>() : std::string();
  if (kind == "listen") {
    reply_now(envelope_ok("null"));
    // The page's handler is in place before its message is sent: the last
    // payload of a replayed event reaches it now.
    const nlohmann::json event = message.value("event", nlohmann::json());
    if (event.is_string() && replays(*ws, event.get<std::string>())) {
      auto it = ws->last_payloads.find(event.get<std::string>());
      if (it != ws->last_payloads.end()) {
        const std::string payload = it->second;  // delivering records it again
        deliver_event(*ws, it->first, payload);
      }
    }
    return TRUE;
  }
  if (kind != "invoke" || !message.value("command", nlohmann::json()).is_string() ||
      !message.value("args", nlohmann::json()).is_string()) {
    reply_now(envelope_error("malformed message"));
    return TRUE;
  }
  auto rs = std::make_shared<ReplyState>();
  rs->core = core;
  rs->command = message["command"].get<std::string>();
  rs->reply = webkit_script_message_reply_ref(reply);
  rs->context = JSC_CONTEXT(g_object_ref(context));
  if (!core->commands) {
    rs->answer(envelope_error("no command handler"));
    return TRUE;
  }
  Invocation call{rs->command, message["args"].get<std::string>(), Core::window_handle(ws)};
  Responder responder = Core::responder(rs);
  rs.reset();
  try {
    core->commands(core->app(), std::move(call), std::move(responder));
  } catch (const std::exception& e) {
    // The responder may still be unanswered; its last copy is gone, so the
    // page gets "gave no answer" unless the handler answered.
    log::error(kTarget, "command handler failed: {}", e.what());
  }
  return TRUE;
}

// --- events to the page --------------------------------------------------------

bool replays(const WindowState& ws, std::string_view event) {
  return std::find(ws.replay_events.begin(), ws.replay_events.end(), event) != ws.replay_events.end();
}

void deliver_event(WindowState& ws, const std::string& event, const std::string& json) {
  auto core = ws.core.lock();
  if (!core || !ws.view || !core->granted(ws.label)) return;
  // Kept also when the page cannot take it now (still loading, or its web
  // process gone): the page gets it once it listens.
  if (replays(ws, event)) ws.last_payloads[event] = json;
  if (!detail::is_own_page(webkit_web_view_get_uri(ws.view))) return;
  if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr) ||
      !g_utf8_validate(json.data(), static_cast<gssize>(json.size()), nullptr))
    return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(json.c_str()));
  webkit_web_view_call_async_javascript_function(ws.view, detail::kDeliverBody, -1,
                                                 g_variant_builder_end(&args), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
}

}  // namespace detail

// --- Responder -----------------------------------------------------------------

void Responder::resolve(const nlohmann::json& result) const {
  state_->answer(detail::envelope_ok(
      result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}
void Responder::resolve_json(std::string json) const {
  state_->answer(detail::envelope_ok(json));
}
void Responder::reject(std::string error) const {
  state_->answer(detail::envelope_error(error));
}

}  // namespace fenro::shell
