// What both insertion paths use: the paste keys a window takes, the end of a
// paste (its wait for the window's fetch, then the user's content put back
// or the text left for the user) and the keysym of a character. The X11 path
// (insert.cpp) and the Wayland path (insert_wayland.cpp) both call in here;
// neither calls the other but for insert_text's choice of path.
#include "app/linux/insertion/insert_internal.h"
#include "app/linux/x11.h"
#include "app/linux/xcb_reply.h"
#include "fenro-core/log.h"

#include <glib.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace fenro::linux {

namespace {

constexpr std::string_view kLog = "fenro::linux::insert";

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Puts back, every target of it, what a paste replaced, unless someone
// changed the selection since the paste (for the primary selection: the user
// selected text). After an empty selection the dictated text stays.
void restore_after_paste(Selection sel, const SavedSelection& saved, std::string_view text) {
  if (saved.state != SavedSelection::State::Saved) return;
  auto now = sel == Selection::Clipboard ? clipboard_text() : primary_text();
  if (now && *now == text) {
    (void)restore_selection(sel, saved.content);
  } else if (sel == Selection::Clipboard) {
    log::info(kLog, "clipboard changed after the paste; not restoring");
  }
}


// The words of a WM_CLASS value: decoded leniently, NULs as blanks,
// lower-cased, split at white space.
std::vector<std::string> wm_class_words(std::string_view wm_class) {
  std::string bytes(wm_class);
  for (char& ch : bytes)
    if (ch == '\0') ch = ' ';
  gchar* valid = g_utf8_make_valid(bytes.data(), gssize(bytes.size()));
  gchar* lower = g_utf8_strdown(valid, -1);
  g_free(valid);
  std::string s(lower);
  g_free(lower);
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && g_ascii_isspace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !g_ascii_isspace(s[j])) ++j;
    if (j > i) words.emplace_back(s.data() + i, j - i);
    i = j;
  }
  return words;
}

template <size_t N>
bool any_word_in(const std::vector<std::string>& words, const std::array<std::string_view, N>& list) {
  for (const std::string& w : words)
    for (std::string_view t : list)
      if (w == t) return true;
  return false;
}

}  // namespace

bool is_terminal_class(std::string_view wm_class) {
  return any_word_in(wm_class_words(wm_class), kTerminalClasses);
}

std::string_view paste_keys_name(PasteKeys keys) {
  switch (keys) {
    case PasteKeys::CtrlV: return "Ctrl+V";
    case PasteKeys::CtrlShiftV: return "Ctrl+Shift+V";
    case PasteKeys::ShiftInsert: return "Shift+Insert";
  }
  return "Ctrl+V";
}

PasteKeys paste_keys_for_class(std::string_view wm_class) {
  std::vector<std::string> words = wm_class_words(wm_class);
  if (any_word_in(words, kShiftInsertClasses)) return PasteKeys::ShiftInsert;
  if (any_word_in(words, kTerminalClasses)) return PasteKeys::CtrlShiftV;
  return PasteKeys::CtrlV;
}

// After the paste keys went out (at `sent`): a window fetches the text when it
// gets to it, and a busy one late, so the old content goes back only once
// the window's own request for the text was answered (a clipboard manager
// reads every new content at once), and never before 350 ms. A window that
// asked nothing within kPasteFetchLimit may still paste later: the text then
// stays where the keys read it, the user is told which keys paste it, and the
// old content comes back once the window has fetched it after all.
InsertOutcome finish_paste(std::string_view text, PasteKeys keys, const ContentRequests& mark,
                           const PasteFetcher& fetcher, Clock::time_point sent, const SavedSelection& clipboard,
                           const SavedSelection* primary) {
  const bool fetched = wait_for_content_request(mark, primary != nullptr, fetcher, sent + kPasteFetchLimit);
  // The window still takes in what it fetched: the old content goes back
  // once it had the time to.
  std::this_thread::sleep_until(fetched ? std::max(sent + milliseconds(350), Clock::now() + fetcher.settle)
                                        : sent + milliseconds(350));
  if (!fetched) {
    auto now = clipboard_text();
    if (now && *now == text) {
      log::info(kLog, "the window has not fetched the pasted text; it stays on the clipboard until it does");
      restore_after_late_fetch(mark, text);
      return InsertOutcome::copied(keys);
    }
    if (clipboard.state == SavedSelection::State::Saved)
      log::info(kLog, "clipboard changed after the paste; not restoring");
    // The window has not read the dictation, and what it reads when it
    // gets to the keys is another program's content now.
    return InsertOutcome::failed(std::string(kClipboardTakenText));
  }
  restore_after_paste(Selection::Clipboard, clipboard, text);
  if (primary) restore_after_paste(Selection::Primary, *primary, text);
  return InsertOutcome::inserted();
}

// After the paste keys went out (at `sent`): the window fetches the text when
// it gets to them, a busy one late, so the user's content goes back only
// once the window's own request for the text was answered (a clipboard
// manager reads every new content at once) and it had the time to take the
// text in, never before 350 ms. A window that asked nothing within
// kPasteFetchLimit may still paste later: the text then stays where the
// keys read it, the user is told which keys paste it, and the user's content
// comes back once the window has fetched it after all.
InsertOutcome finish_x11_paste(uint64_t paste, PasteKeys keys, const PasteFetcher& fetcher, Clock::time_point sent,
                               int* fetches) {
  const std::optional<Clock::time_point> fetched = wait_for_paste_fetch(paste, sent + kPasteFetchLimit);
  std::this_thread::sleep_until(fetched ? std::max(sent + milliseconds(350), *fetched + fetcher.settle)
                                        : sent + milliseconds(350));
  switch (end_paste(paste, fetched.has_value(), fetches)) {
    case PasteEnd::Restored: return InsertOutcome::inserted();
    case PasteEnd::NotRestored:
      log::info(kLog, "clipboard changed after the paste; not restoring");
      return InsertOutcome::inserted();
    case PasteEnd::Waiting:
      log::info(kLog, "the window has not fetched the pasted text; it stays on the clipboard until it does");
      return InsertOutcome::copied(keys);
    case PasteEnd::Gone: break;
  }
  // Ended meanwhile: by another program's copy (the user's clipboard now),
  // or by the quit, which leaves or puts back what the paste held. Not
  // fetched by then, the window reads that other content when it gets to
  // the keys.
  if (fetched) return InsertOutcome::inserted();
  log::info(kLog, "clipboard changed after the paste; not restoring");
  return InsertOutcome::failed(std::string(kClipboardTakenText));
}

PasteKeys active_window_paste_keys() {
  uint32_t window = active_window();
  if (window == 0) return PasteKeys::CtrlV;
  auto c = x11_connect();
  if (!c) return PasteKeys::CtrlV;
  auto cookie = xcb_get_property(c->get(), 0, window, kAtomWmClass, kAtomString, 0, 256);
  Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(c->get(), cookie, nullptr));
  if (!r) return PasteKeys::CtrlV;
  int len = xcb_get_property_value_length(r.get());
  if (len <= 0) return PasteKeys::CtrlV;
  return paste_keys_for_class(
      std::string_view(static_cast<const char*>(xcb_get_property_value(r.get())), size_t(len)));
}

uint32_t x11_keysym(char32_t ch) {
  if (ch == U'\t') return 0xFF09;
  if (ch == U'\n') return 0xFF0D;
  if ((ch >= 0x20 && ch <= 0x7E) || (ch >= 0xA0 && ch <= 0xFF)) return uint32_t(ch);
  return 0x1000000 + uint32_t(ch);
}

}  // namespace fenro::linux
