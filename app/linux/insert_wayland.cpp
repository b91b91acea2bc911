#include "app/linux/insert_internal.h"

#include "app/linux/clipboard.h"
#include "app/linux/desktop_session.h"
#include "app/linux/remote_desktop.h"
#include "fenro-core/log.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>

namespace fenro::linux {

namespace {

constexpr std::string_view kLog = "fenro::linux::insert";

using Clock = std::chrono::steady_clock;

struct PermissionSlot {
  std::mutex mu;
  TypingPermission value = TypingPermission::NotAsked;
};
PermissionSlot& permission_slot() {
  static PermissionSlot* s = new PermissionSlot();
  return *s;
}

// Ctrl+V through the portal, whose key codes the compositor reads.
constexpr KeyStroke kCtrlV[] = {{29, false}, {47, false}, {47, true}, {29, true}};

}  // namespace

InsertOutcome insert_wayland(std::string_view text, bool typed) {
  std::optional<SavedSelection> saved;
  if (!typed) {
    saved = save_selection(Selection::Clipboard);
    // A paste would lose what the user copied: type through the portal
    // instead, where it may.
    if (saved->state == SavedSelection::State::NotSaved) typed = true;
  }
  std::string_view rest = text;
  if (typed) {
    TypingPermission p = typing_permission();
    if ((p == TypingPermission::NotNeeded || p == TypingPermission::NotAsked || p == TypingPermission::Allowed) &&
        ensure_remote_desktop()) {
      auto& slot = remote_desktop_slot();
      std::lock_guard lock(slot.mu);
      if (slot.session) {
        size_t typed_bytes = 0;
        if (!type_keysyms(*slot.session, text, &typed_bytes)) return InsertOutcome::inserted();
        // What reached the application already must not come again with the
        // paste that follows.
        rest = text.substr(typed_bytes);
        if (rest.empty()) return InsertOutcome::inserted();
      }
    }
  }
  if (!saved) saved = save_selection(Selection::Clipboard);
  if (saved->state == SavedSelection::State::NotSaved) {
    log::info(kLog, "the clipboard cannot be saved whole; the text is not pasted");
    return InsertOutcome::failed(std::string(kClipboardTooLargeText));
  }
  if (auto e = set_clipboard_text(rest)) return InsertOutcome::failed(*e);
  TypingPermission p = typing_permission();
  if (p == TypingPermission::Denied || p == TypingPermission::Unavailable || !ensure_remote_desktop())
    return InsertOutcome::copied();
  ContentRequests mark;
  {
    auto& slot = remote_desktop_slot();
    std::lock_guard lock(slot.mu);
    if (!slot.session) return InsertOutcome::copied();
    mark = content_requests_answered();
    if (auto e = send_keycodes(*slot.session, kCtrlV)) {
      log::warn(kLog, "RemoteDesktop portal: keys not sent: {}", e->text);
      slot.session.reset();
      set_typing_permission(TypingPermission::NotAsked);  // session lock held: the documented order
      return InsertOutcome::copied();
    }
  }
  // The compositor's bridge fetches for every Wayland window alike.
  return finish_paste(rest, PasteKeys::CtrlV, mark, PasteFetcher{}, Clock::now(), *saved, nullptr);
}

std::string_view typing_permission_text(TypingPermission p) {
  switch (p) {
    case TypingPermission::NotNeeded: return "not-needed";
    case TypingPermission::NotAsked: return "not-asked";
    case TypingPermission::Allowed: return "allowed";
    case TypingPermission::Denied: return "denied";
    case TypingPermission::Unavailable: return "unavailable";
  }
  return "not-asked";
}

TypingPermission typing_permission() {
  if (!is_wayland()) return TypingPermission::NotNeeded;
  TypingPermission value;
  {
    auto& s = permission_slot();
    std::lock_guard lock(s.mu);
    value = s.value;
  }
  if (value == TypingPermission::NotAsked) {
    struct stat st;
    if (::stat(remote_desktop_token_path().c_str(), &st) == 0) return TypingPermission::Allowed;
  }
  return value;
}

void set_typing_permission(TypingPermission p) {
  if (p == TypingPermission::NotNeeded) return;
  auto& s = permission_slot();
  std::lock_guard lock(s.mu);
  s.value = p;
}

RemoteDesktopSlot& remote_desktop_slot() {
  static RemoteDesktopSlot* s = new RemoteDesktopSlot();
  return *s;
}

bool ensure_remote_desktop() {
  if (!is_wayland()) return true;
  auto& slot = remote_desktop_slot();
  std::lock_guard lock(slot.mu);
  if (slot.session) return true;
  auto result = open_remote_desktop();
  if (auto* session = std::get_if<RemoteDesktopSession>(&result)) {
    slot.session = std::move(*session);
    set_typing_permission(TypingPermission::Allowed);
    log::info(kLog, "RemoteDesktop portal: keys allowed");
    return true;
  }
  const PortalError& e = std::get<PortalError>(result);
  log::warn(kLog, "RemoteDesktop portal: {}", e.text);
  if (e.kind == PortalError::Kind::Refused) {
    set_typing_permission(TypingPermission::Denied);
    std::error_code ec;
    std::filesystem::remove(remote_desktop_token_path(), ec);
  } else if (e.kind == PortalError::Kind::NoAnswer) {
    // A dialog answered too late is no refusal and no broken portal: nothing
    // was decided, so the next insertion asks again (the stored token stays).
    set_typing_permission(TypingPermission::NotAsked);
  } else {
    set_typing_permission(TypingPermission::Unavailable);
  }
  return false;
}

namespace detail {
void reset_typing_state_for_tests() {
  auto& slot = remote_desktop_slot();
  std::lock_guard lock(slot.mu);
  slot.session.reset();
  set_typing_permission(TypingPermission::NotAsked);
}
}  // namespace detail

}  // namespace fenro::linux
