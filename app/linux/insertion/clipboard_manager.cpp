#include "app/linux/insertion/clipboard_manager.h"

#include "app/linux/insertion/clipboard.h"
#include "app/linux/desktop_session.h"
#include "app/linux/insertion/wayland_clipboard.h"
#include "app/linux/x11.h"
#include "app/linux/xcb_reply.h"
#include "fenro-core/log.h"

#include <poll.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace fenro::linux {

namespace {

using Clock = std::chrono::steady_clock;

// The clipboard belongs to text insertion, and logs under its target.
constexpr std::string_view kLog = "fenro::linux::insert";

struct Names {
  uint32_t clipboard = 0, manager = 0, save_targets = 0, targets = 0, atom = 0, property = 0;
  // Targets that name a request, not a content: never asked to be saved.
  uint32_t multiple = 0, timestamp = 0;
};

std::optional<Names> intern(xcb_connection_t* c) {
  const char* names[] = {"CLIPBOARD", "CLIPBOARD_MANAGER", "SAVE_TARGETS", "TARGETS",
                         "ATOM",      "FENRO_SAVE_TARGETS", "MULTIPLE",    "TIMESTAMP"};
  constexpr size_t n = std::size(names);
  xcb_intern_atom_cookie_t cookies[n];
  for (size_t i = 0; i < n; ++i) cookies[i] = xcb_intern_atom(c, 0, uint16_t(std::strlen(names[i])), names[i]);
  uint32_t v[n] = {};
  bool ok = true;
  for (size_t i = 0; i < n; ++i) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookies[i], nullptr));
    ok = ok && r;
    if (r) v[i] = r->atom;
  }
  if (!ok) return std::nullopt;
  return Names{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
}

uint32_t selection_owner(xcb_connection_t* c, uint32_t selection) {
  Reply<xcb_get_selection_owner_reply_t> r(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
  return r ? r->owner : XCB_NONE;
}

// Converts `selection` to `target` into `property` of `window` and waits for
// the owner's answer until `deadline`: the property it names (XCB_NONE for a
// refusal), or none when no answer came.
std::optional<uint32_t> convert(xcb_connection_t* c, uint32_t window, uint32_t selection, uint32_t target,
                                uint32_t property, Clock::time_point deadline) {
  xcb_convert_selection(c, window, selection, target, property, XCB_CURRENT_TIME);
  xcb_flush(c);
  for (;;) {
    while (Reply<xcb_generic_event_t> e{xcb_poll_for_event(c)}) {
      if ((e->response_type & 0x7F) != XCB_SELECTION_NOTIFY) continue;
      auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e.get());
      if (n->requestor == window && n->selection == selection && n->target == target) return n->property;
    }
    if (xcb_connection_has_error(c)) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    (void)poll(&p, 1, int(left));
  }
}

// The targets the program offers on the clipboard, as its clipboard thread
// lists them to anybody, less those that name requests.
std::vector<uint32_t> offered_targets(xcb_connection_t* c, uint32_t window, const Names& a,
                                      Clock::time_point deadline) {
  std::vector<uint32_t> targets;
  auto answer = convert(c, window, a.clipboard, a.targets, a.property, deadline);
  if (!answer || *answer == XCB_NONE) return targets;
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c, xcb_get_property(c, 1, window, a.property, XCB_ATOM_ANY, 0, 4096), nullptr));
  if (!r || r->format != 32) return targets;
  const auto* atoms = static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
  const int count = xcb_get_property_value_length(r.get()) / 4;
  for (int i = 0; i < count; ++i) {
    const uint32_t t = atoms[i];
    if (t == XCB_NONE || t == a.targets || t == a.multiple || t == a.timestamp || t == a.save_targets) continue;
    if (std::find(targets.begin(), targets.end(), t) == targets.end()) targets.push_back(t);
  }
  return targets;
}

HandOver hand_over(ClipboardKeeper keeper, const Clock::time_point deadline) {
  const uint32_t ours = selection_owner_window();
  if (ours == XCB_NONE) return HandOver::NothingHeld;
  auto conn = x11_connect();
  if (!conn) return HandOver::NothingHeld;
  xcb_connection_t* c = conn->get();
  auto names = intern(c);
  if (!names) return HandOver::NoAnswer;
  const Names& a = *names;
  if (selection_owner(c, a.clipboard) != ours) return HandOver::NothingHeld;
  if (selection_owner(c, a.manager) == XCB_NONE) {
    // A program that put its text there a moment ago may end before the
    // compositor copied it.
    if (keeper != ClipboardKeeper::Compositor) return HandOver::NoManager;
    return wait_for_bridge_copy_at_quit(deadline) ? HandOver::Copied : HandOver::NoAnswer;
  }

  const uint32_t window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, conn->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  // The manager saves the targets listed in the request's property, all of
  // them when it names none.
  const std::vector<uint32_t> targets = offered_targets(c, window, a, deadline);
  uint32_t property = XCB_NONE;
  if (!targets.empty()) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, a.property, a.atom, 32, uint32_t(targets.size()),
                        targets.data());
    property = a.property;
  }
  auto answer = convert(c, window, a.manager, a.save_targets, property, deadline);
  if (!answer) return HandOver::NoAnswer;
  return *answer == XCB_NONE ? HandOver::Refused : HandOver::Saved;
}

}  // namespace

std::string_view hand_over_text(HandOver h) {
  switch (h) {
    case HandOver::NothingHeld: return "nothing held";
    case HandOver::NoManager: return "no clipboard manager";
    case HandOver::Saved: return "saved";
    case HandOver::Refused: return "refused";
    case HandOver::NoAnswer: return "no answer";
    case HandOver::Copied: return "copied by the compositor";
  }
  return "no answer";
}

ClipboardKeeper clipboard_keeper() {
  auto conn = x11_connect();
  if (!conn) return ClipboardKeeper::Nothing;
  auto names = intern(conn->get());
  if (names && selection_owner(conn->get(), names->manager) != XCB_NONE) return ClipboardKeeper::Manager;
  // Under Xwayland the window manager is the compositor, whose bridge
  // copies X's clipboard into Wayland's.
  if (is_wayland() && wayland_paste_fetcher().bridge != 0) return ClipboardKeeper::Compositor;
  return ClipboardKeeper::Nothing;
}

HandOver hand_clipboard_to_manager(ClipboardKeeper keeper, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  // Wayland's own clipboard has no hand-over: a manager there keeps the
  // last content it read, and offers it again once the program's is gone.
  HandOver wayland = HandOver::NothingHeld;
  if (auto wl = WaylandClipboard::existing()) {
    wayland = wl->hand_to_manager(limit);
    if (wayland == HandOver::Saved) log::info(kLog, "the clipboard was handed to the clipboard manager");
    else if (wayland != HandOver::NothingHeld)
      log::info(kLog, "no clipboard manager read the clipboard within {} ms; what Fenro holds there ends with it",
                limit.count());
  }
  const HandOver h = hand_over(keeper, deadline);
  switch (h) {
    case HandOver::NothingHeld: break;
    case HandOver::NoManager:
      log::info(kLog, "no clipboard manager runs; what Fenro holds on the clipboard ends with it");
      break;
    case HandOver::Saved: log::info(kLog, "the clipboard was handed to the clipboard manager"); break;
    case HandOver::Copied: log::info(kLog, "the compositor copied what Fenro holds on the clipboard"); break;
    case HandOver::Refused: log::warn(kLog, "the clipboard manager did not take the clipboard"); break;
    case HandOver::NoAnswer:
      if (keeper == ClipboardKeeper::Compositor)
        log::warn(kLog, "the compositor did not copy the clipboard within {} ms; what Fenro holds there ends with it",
                  limit.count());
      else
        log::warn(kLog, "the clipboard manager did not take the clipboard within {} ms", limit.count());
      break;
  }
  return h == HandOver::NothingHeld ? wayland : h;
}

}  // namespace fenro::linux
