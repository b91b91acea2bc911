// Which reads of a content the program offers are a paste's fetch
// (clipboard_readers.h): the rules, case by case, and the X server's
// selection requests as a real X server records them.
#include "app/linux/insertion/clipboard_readers.h"

#include "app/linux/tests/insert_test_support.h"
#include "app/linux/x11.h"
#include "app/linux/xcb_reply.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstring>

namespace fenro::linux {
namespace {

using namespace std::chrono_literals;
using fenro::testing::wait_until;

constexpr int32_t kCompositor = 100, kWindow = 200, kWatcher = 300, kTwoTypeWatcher = 400, kNewManager = 500;
constexpr uint64_t kContent = 7, kOther = 8;
constexpr uint32_t kMask = 0x1fffff, kEntryClient = 0x400000, kManagerClient = 0x600000;

const ReadClock::time_point kKeys = ReadClock::time_point(100s);

ContentRead read_at(uint64_t seq, int32_t reader, std::chrono::milliseconds after_keys, uint64_t content = kContent,
                    bool primary = false) {
  return {seq, content, reader, kKeys + after_keys, kKeys + after_keys + 5ms, primary};
}

struct Case {
  const char* name;
  ContentRead read;
  std::vector<ContentRead> earlier;  // reads served before it
  bool x_window;                     // the keys went to an X window (the entry's client)
  std::optional<std::vector<XContentRequest>> x_requests;  // none: not seen
  std::optional<std::chrono::milliseconds> left;           // when the insertion stopped waiting
  bool counts;
  // The processes the compositor named as the focused window's; none: it
  // names none.
  std::optional<std::vector<int32_t>> named = std::nullopt;
};

XContentRequest asked(uint32_t client, std::chrono::milliseconds after_keys) {
  return {client, client | 0x1, kKeys + after_keys};
}

TEST(ClipboardReaders, TellTheWindowsFetchFromEveryOtherRead) {
  const std::vector<XContentRequest> none;
  const Case cases[] = {
      {"the window's read", read_at(5, kWindow, 20ms), {}, false, none, {}, true},
      {"a read before the keys", read_at(4, kWindow, -20ms), {}, false, none, {}, false},
      {"a read of another content", read_at(5, kWindow, 20ms, kOther), {}, false, none, {}, false},
      {"a read still being written", {5, kContent, kWindow, kKeys + 20ms, std::nullopt}, {}, false, none, {}, false},
      {"a reader that cannot be named", read_at(5, 0, 20ms), {}, false, none, {}, true},
      // A clipboard manager reads the new content by itself, late, while
      // the window has not pasted.
      {"a watcher's own read after the keys", read_at(5, kWatcher, 20ms), {}, false, none, {}, false},
      // The manager and the window in one process (a shell's launcher).
      {"a read past a watcher's own, before the keys", read_at(5, kWatcher, 30ms), {read_at(3, kWatcher, -5ms)},
       false, none, {}, true},
      {"a read past a watcher's own, after the keys", read_at(6, kWatcher, 30ms), {read_at(5, kWatcher, 10ms)},
       false, none, {}, true},
      // The same content offered as the primary selection too (for a key
      // that pastes that one): a watcher keeping both reads it in each.
      {"a watcher's own read of the primary selection", read_at(6, kWatcher, 30ms, kContent, true),
       {read_at(5, kWatcher, 10ms)}, false, none, {}, false},
      {"a read of the clipboard past a watcher's own of both selections", read_at(7, kWatcher, 30ms),
       {read_at(5, kWatcher, 10ms), read_at(6, kWatcher, 12ms, kContent, true)}, false, none, {}, true},
      {"a watcher's own read of an earlier content does not count for this one", read_at(6, kWatcher, 30ms),
       {read_at(2, kWatcher, -900ms, kOther)}, false, none, {}, false},
      {"the second of a watcher's two own reads", read_at(6, kTwoTypeWatcher, 30ms),
       {read_at(5, kTwoTypeWatcher, 10ms)}, false, none, {}, false},
      {"a read past a watcher's two own", read_at(7, kTwoTypeWatcher, 30ms),
       {read_at(5, kTwoTypeWatcher, 10ms), read_at(6, kTwoTypeWatcher, 12ms)}, false, none, {}, true},
      // The compositor reads for X clients only.
      {"the compositor, keys to a Wayland window", read_at(5, kCompositor, 20ms), {}, false,
       std::vector{asked(kEntryClient, 10ms)}, {}, false},
      {"the compositor after the X window's client asked", read_at(5, kCompositor, 20ms), {}, true,
       std::vector{asked(kEntryClient, 15ms)}, {}, true},
      {"the compositor after an X manager asked", read_at(5, kCompositor, 20ms), {}, true,
       std::vector{asked(kManagerClient, 15ms)}, {}, false},
      {"the compositor before the X window's client asked", read_at(5, kCompositor, 20ms), {}, true,
       std::vector{asked(kManagerClient, 15ms), asked(kEntryClient, 400ms)}, {}, false},
      {"the compositor after a request of the X window's before the keys", read_at(5, kCompositor, 20ms), {}, true,
       std::vector{asked(kEntryClient, -300ms)}, {}, false},
      // X's requests not seen: only a read after the insertion gave up
      // waiting is taken for the window's.
      {"the compositor while the insertion waits, requests unseen", read_at(5, kCompositor, 20ms), {}, true,
       std::nullopt, {}, false},
      {"the compositor before the insertion stopped waiting, requests unseen", read_at(5, kCompositor, 20ms), {},
       true, std::nullopt, 3000ms, false},
      {"the compositor after the insertion stopped waiting, requests unseen", read_at(5, kCompositor, 3500ms), {},
       true, std::nullopt, 3000ms, true},
      // The compositor names the processes of the windows it activates: a
      // manager not learned yet, which it never named, reads first, after
      // the keys; only a named process's read counts.
      {"a reader the compositor never named, not known as a watcher", read_at(5, kNewManager, 20ms), {}, false, none,
       {}, false, std::vector{kWindow}},
      {"the named window's read after a new manager's", read_at(6, kWindow, 30ms), {read_at(5, kNewManager, 20ms)},
       false, none, {}, true, std::vector{kWindow}},
      {"a window named before the one named last", read_at(5, kWindow, 20ms), {}, false, none, {}, true,
       std::vector{kWindow, kTwoTypeWatcher}},
      {"a read past a watcher's own in a named process", read_at(6, kWatcher, 30ms), {read_at(5, kWatcher, 10ms)},
       false, none, {}, true, std::vector{kWatcher}},
      {"a watcher's own read in a named process", read_at(5, kWatcher, 10ms), {}, false, none, {}, false,
       std::vector{kWatcher}},
      {"a reader that cannot be named, windows named", read_at(5, 0, 20ms), {}, false, none, {}, true,
       std::vector{kWindow}},
      {"the compositor for an X window, whatever was named", read_at(5, kCompositor, 20ms), {}, true,
       std::vector{asked(kEntryClient, 15ms)}, {}, true, std::vector{kWindow}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClipboardReaders readers(kCompositor);
    readers.learn_watcher(kWatcher, 1);
    readers.learn_watcher(kTwoTypeWatcher, 2);
    // Neither the compositor nor a reader not named is ever a watcher.
    readers.learn_watcher(kCompositor, 1);
    readers.learn_watcher(0, 1);
    PasteReads paste;
    paste.after = 4;
    paste.content = kContent;
    paste.keys = kKeys;
    paste.window.id_mask = kMask;
    paste.window.bridge = 0x200000;
    if (c.x_window) {
      paste.window.clients = {kEntryClient};
      paste.window.windows = {kEntryClient | 0x12};
    }
    if (c.left) paste.left = kKeys + *c.left;
    paste.named = c.named;
    std::deque<ContentRead> reads(c.earlier.begin(), c.earlier.end());
    reads.push_back(c.read);
    EXPECT_EQ(readers.counts(c.read, paste, reads, c.x_requests ? &*c.x_requests : nullptr), c.counts);
  }
}

// At the end of the process the program waits for a clipboard manager to
// copy what it offers, which the manager offers again once the program is
// gone: only a manager's read is that copy, never a window's paste nor the
// compositor's read for an X client.
TEST(ClipboardReaders, TellAManagersCopyAtTheEnd) {
  struct KeepCase {
    const char* name;
    ContentRead read;
    std::optional<uint64_t> keys_after;  // reads served before a paste's keys; none: no keys went out
    bool keeps;
  };
  const KeepCase cases[] = {
      {"a watcher's read, no keys", read_at(5, kWatcher, 20ms), std::nullopt, true},
      {"a watcher's read after a paste's keys", read_at(5, kWatcher, 20ms), 4, true},
      {"any reader while no keys asked a window", read_at(5, kWindow, 20ms), std::nullopt, true},
      {"any reader before the keys", read_at(3, kWindow, -20ms), 4, true},
      {"a reader not known as a watcher after the keys", read_at(5, kWindow, 20ms), 4, false},
      {"a reader that cannot be named, no keys", read_at(5, 0, 20ms), std::nullopt, true},
      {"the compositor, no keys", read_at(5, kCompositor, 20ms), std::nullopt, false},
      {"a watcher's read still being written", {5, kContent, kWatcher, kKeys, std::nullopt}, std::nullopt, false},
  };
  ClipboardReaders readers(kCompositor);
  readers.learn_watcher(kWatcher, 1);
  for (const KeepCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readers.keeps(c.read, c.keys_after), c.keeps);
  }
}

// The requests of real X clients for the clipboard's content, each named by
// its client, with the time the server took it; a request for the list of
// types is none.
TEST(XSelectionRequests, NameTheClientThatAskedForTheContent) {
  fenro::testing::Xvfb server;
  ASSERT_TRUE(server.start());
  std::atomic<int> told{0};
  auto watch = watch_x_selection_requests([&] { ++told; });
  ASSERT_TRUE(watch) << "the server records no requests";
  EXPECT_TRUE(watch->seeing());

  auto client = x11_connect();
  ASSERT_TRUE(client);
  xcb_connection_t* c = client->get();
  const uint32_t mask = xcb_get_setup(c)->resource_id_mask;
  auto atom = [&](const char* name) {
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr));
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  };
  const xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, client->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  const auto before = ReadClock::now();
  xcb_convert_selection(c, window, atom("CLIPBOARD"), atom("TARGETS"), atom("P"), XCB_CURRENT_TIME);
  xcb_convert_selection(c, window, atom("CLIPBOARD"), atom("UTF8_STRING"), atom("P"), XCB_CURRENT_TIME);
  xcb_convert_selection(c, window, XCB_ATOM_PRIMARY, atom("UTF8_STRING"), atom("P"), XCB_CURRENT_TIME);
  xcb_convert_selection(c, window, atom("SECONDARY"), atom("UTF8_STRING"), atom("P"), XCB_CURRENT_TIME);
  ASSERT_TRUE(x11_sync(c));
  const auto after = ReadClock::now();
  ASSERT_TRUE(wait_until([&] { return watch->since(before - 1s).size() >= 2; }, 10s));
  EXPECT_GE(told.load(), 1);
  const std::vector<XContentRequest> seen = watch->since(before - 1s);
  ASSERT_EQ(seen.size(), 2u);
  for (const XContentRequest& q : seen) {
    EXPECT_EQ(q.client, window & ~mask);
    EXPECT_EQ(q.requestor, window);
    EXPECT_GE(q.at, before - 20ms);
    EXPECT_LE(q.at, after + 20ms);
  }
  EXPECT_TRUE(watch->since(after + 1s).empty());

  // The server gone, nothing more is seen, and the watch ends by itself.
  server.stop();
  EXPECT_TRUE(wait_until([&] { return !watch->seeing(); }, 10s));
}

}  // namespace
}  // namespace fenro::linux
