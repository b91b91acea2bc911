// The rules of a paste's record where the real clipboard cannot reach them
// on demand: a fetch racing the join of a second text, a later paste saving
// over an earlier one's text, and a quit at each state.
#include "app/linux/insertion/paste_record.h"

#include <gtest/gtest.h>

namespace fenro::linux {
namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<const SelectionContent> text_content(std::string text) {
  auto c = std::make_shared<SelectionContent>();
  c->text = std::move(text);
  return c;
}

SavedSelection users_copy() { return {SavedSelection::State::Saved, text_content("the user's copy")}; }

// A window known by its client; the reader is that window or anybody else.
PasteFetcher window_of(uint32_t client) {
  PasteFetcher f;
  f.id_mask = 0xFFFF;
  f.clients = {client};
  return f;
}

struct Book {
  PasteBook book;
  uint64_t id = 0;
  std::shared_ptr<const SelectionContent> offered = text_content("First. ");
  uint64_t seq = 10;  // requests answered so far

  // A paste of "First. " into the window of client 0x10000, keys sent.
  Book() {
    id = book.open("First. ");
    book.offer(id, Selection::Clipboard, offered, users_copy());
    book.keys_sent(id, window_of(0x10000), {seq, 0});
  }
  bool answer(const std::shared_ptr<const SelectionContent>& c, bool by_window) {
    return book.note_answer(Selection::Clipboard, ++seq, c->id, Clock::now(),
                            [&](const PasteRecord&) { return by_window; });
  }
  const PasteRecord* record() const { return book.find(id); }
};

const PasteBook::ByWindow kSame = [](const PasteRecord&) { return true; };

// Only the window's own request after the keys counts; a second text joins
// the paste while it is not fetched and never after; a fetch of the text as
// it was before the join leaves the whole for the user (nothing put back);
// a paste held while a bridge copies its joined text counts no read until
// then, and afterwards only those past its new mark; each further read by
// the window is one more paste of the text.
TEST(PasteRecord, WhatCountsAsTheFetchAndWhatASecondTextJoins) {
  {
    SCOPED_TRACE("a clipboard manager's read, then the window's");
    Book b;
    EXPECT_FALSE(b.answer(b.offered, false));
    EXPECT_EQ(b.book.reserved_for(Selection::Clipboard, kSame), b.offered);
    EXPECT_TRUE(b.answer(b.offered, true));
    EXPECT_EQ(b.record()->state, PasteState::Fetched);
    EXPECT_TRUE(b.book.join(kSame, "Second. ").empty()) << "a fetched text takes no second one";
    EXPECT_EQ(b.book.reserved_for(Selection::Clipboard, kSame), nullptr);
  }
  {
    SCOPED_TRACE("the window reads the text again: one more paste of it, each answer once");
    Book b;
    EXPECT_TRUE(b.answer(b.offered, true));
    EXPECT_EQ(b.record()->fetches, 1);
    const uint64_t first = b.seq;
    EXPECT_FALSE(b.answer(b.offered, false)) << "another reader";
    EXPECT_FALSE(b.answer(b.offered, true));
    EXPECT_EQ(b.record()->fetches, 2);
    // The clipboard tells its past answers again when a later paste catches up.
    for (uint64_t seq : {first, b.seq})
      (void)b.book.note_answer(Selection::Clipboard, seq, b.offered->id, Clock::now(), kSame);
    EXPECT_EQ(b.record()->fetches, 2);
  }
  {
    SCOPED_TRACE("a request answered before the keys");
    Book b;
    EXPECT_FALSE(b.book.note_answer(Selection::Clipboard, b.seq, b.offered->id, Clock::now(), kSame));
    EXPECT_EQ(b.record()->state, PasteState::Offered);
  }
  {
    SCOPED_TRACE("the joined text fetched");
    Book b;
    const auto joined = b.book.join(kSame, "Second. ");
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].before, b.offered);
    EXPECT_EQ(joined[0].joined->text, "First. Second. ");
    b.book.wait_for_late_fetch(b.id);
    EXPECT_TRUE(b.answer(joined[0].joined, true));
    std::optional<Clock::time_point> next;
    EXPECT_TRUE(b.book.due(Clock::now(), &next).empty()) << "not before the window took the text in";
    ASSERT_TRUE(next);
    const auto restores = b.book.due(*next, &next);
    ASSERT_EQ(restores.size(), 1u);
    EXPECT_EQ(restores[0].over, joined[0].joined);
    EXPECT_EQ(restores[0].saved->text, "the user's copy");
    EXPECT_EQ(b.record(), nullptr);
  }
  {
    SCOPED_TRACE("the text fetched as it was before the join");
    Book b;
    const auto joined = b.book.join(kSame, "Second. ");
    ASSERT_EQ(joined.size(), 1u);
    b.book.wait_for_late_fetch(b.id);
    EXPECT_TRUE(b.answer(b.offered, true));
    EXPECT_EQ(b.record(), nullptr) << "left for the user";
    std::optional<Clock::time_point> next;
    EXPECT_TRUE(b.book.due(Clock::now() + std::chrono::seconds(5), &next).empty());
  }
  {
    SCOPED_TRACE("the joined text read by the bridge the window reads through");
    Book b;
    const auto joined = b.book.join(kSame, "Second. ");
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].paste, b.id);
    b.book.hold(b.id);
    EXPECT_FALSE(b.answer(joined[0].joined, true)) << "the bridge's own copy";
    const uint64_t copied = b.seq;
    EXPECT_FALSE(b.answer(joined[0].joined, true)) << "still copying";
    b.book.count_reads_after(b.id, {copied + 1, 0});
    EXPECT_EQ(b.record()->state, PasteState::Offered);
    EXPECT_TRUE(b.answer(joined[0].joined, true)) << "the window's read after the copy";
    EXPECT_EQ(b.record()->state, PasteState::Fetched);
  }
}

// A later paste that saves the clipboard while an earlier paste's text is
// on it gets the user's copy, once; the earlier paste then puts nothing
// back. What is not a paste's text is nobody's to hand on.
TEST(PasteRecord, ALaterPasteTakesTheUsersCopyOver) {
  Book b;
  b.book.wait_for_late_fetch(b.id);
  EXPECT_TRUE(b.answer(b.offered, true));
  EXPECT_EQ(b.book.hand_on(Selection::Clipboard, text_content("First. ")), std::nullopt);
  EXPECT_EQ(b.book.hand_on(Selection::Primary, b.offered), std::nullopt);
  const std::optional<SavedSelection> user = b.book.hand_on(Selection::Clipboard, b.offered);
  ASSERT_TRUE(user);
  ASSERT_TRUE(user->content);
  EXPECT_EQ(user->content->text, "the user's copy");
  std::optional<Clock::time_point> next;
  EXPECT_TRUE(b.book.due(Clock::now() + std::chrono::seconds(5), &next).empty());
}

// A paste beside one still waiting in a window that reads through a bridge:
// only where the selection offers that paste's text; its own window is
// served its text, also after its fetch (a toolkit may read twice), while
// the selection stays the other's, which keeps the user's copy and puts it
// back after its own late fetch.
TEST(PasteRecord, APasteBesideAWaitingOneLeavesTheUsersCopyWithIt) {
  Book b;
  b.book.wait_for_late_fetch(b.id);
  const PasteBook::ByWindow first_bridged = [&](const PasteRecord& r) { return r.id == b.id; };
  EXPECT_TRUE(b.book.offers_waiting(Selection::Clipboard, b.offered, first_bridged));
  EXPECT_FALSE(b.book.offers_waiting(Selection::Clipboard, text_content("First. "), first_bridged))
      << "the selection offers something else";
  EXPECT_FALSE(b.book.offers_waiting(Selection::Primary, b.offered, first_bridged));
  EXPECT_FALSE(b.book.offers_waiting(Selection::Clipboard, b.offered, [](const PasteRecord&) { return false; }))
      << "its window reads the selection itself";

  const uint64_t second = b.book.open("Second. ");
  const auto second_text = text_content("Second. ");
  b.book.offer_beside(second, Selection::Clipboard, second_text);
  b.book.keys_sent(second, window_of(0x20000), {b.seq, 0});
  const PasteBook::ByWindow second_window = [&](const PasteRecord& r) { return r.id == second; };
  EXPECT_EQ(b.book.reserved_for(Selection::Clipboard, second_window), second_text);
  EXPECT_TRUE(b.book.note_answer(Selection::Clipboard, ++b.seq, second_text->id, Clock::now(), second_window));
  EXPECT_TRUE(b.book.fetched(second));
  EXPECT_EQ(b.book.reserved_for(Selection::Clipboard, second_window), second_text) << "read again after the fetch";
  EXPECT_EQ(b.record()->state, PasteState::Offered);
  b.book.close(second);
  EXPECT_EQ(b.book.reserved_for(Selection::Clipboard, second_window), nullptr);

  EXPECT_TRUE(b.answer(b.offered, true));
  std::optional<Clock::time_point> next;
  (void)b.book.due(Clock::now(), &next);
  ASSERT_TRUE(next);
  const auto restores = b.book.due(*next, &next);
  ASSERT_EQ(restores.size(), 1u);
  EXPECT_EQ(restores[0].over, b.offered);
  EXPECT_EQ(restores[0].saved->text, "the user's copy");
}

// At a quit: a fetched paste gives the user's copy back, one not fetched or
// not offered yet leaves its text; another program's copy since ends a paste.
TEST(PasteRecord, AQuitLeavesTheDictationOrPutsTheUsersCopyBack) {
  {
    SCOPED_TRACE("one fetched, one offered");
    PasteBook book;
    const uint64_t offered = book.open("offered");
    book.offer(offered, Selection::Clipboard, text_content("offered"), users_copy());
    book.keys_sent(offered, window_of(0x10000), {});
    const uint64_t fetched = book.open("fetched");
    const auto fetched_text = text_content("fetched");
    book.offer(fetched, Selection::Clipboard, fetched_text, users_copy());
    book.keys_sent(fetched, window_of(0x20000), {});
    ASSERT_TRUE(book.note_answer(Selection::Clipboard, 1, fetched_text->id, Clock::now(),
                                 [](const PasteRecord& r) { return r.window.clients[0] == 0x20000; }));

    const PasteBook::AtQuit q = book.quit();
    EXPECT_TRUE(q.leave.empty());
    EXPECT_EQ(q.left_offered, 1u);
    ASSERT_EQ(q.restore.size(), 1u);
    EXPECT_EQ(q.restore[0].over, fetched_text);
    EXPECT_EQ(q.restore[0].saved->text, "the user's copy");
    EXPECT_EQ(book.find(offered), nullptr);
  }
  // A text not on the clipboard yet would replace the one waiting there:
  // every text no window fetched is left, in order.
  struct Case {
    const char* name;
    bool beside;  // the second is served to its own window beside the first; else not offered yet
  };
  for (const Case& c : {Case{"a second not offered yet", false}, Case{"a second beside the first", true}}) {
    SCOPED_TRACE(c.name);
    PasteBook book;
    const uint64_t first = book.open("First. ");
    book.offer(first, Selection::Clipboard, text_content("First. "), users_copy());
    book.keys_sent(first, window_of(0x10000), {});
    const uint64_t second = book.open("Second. ");
    if (c.beside) {
      book.offer_beside(second, Selection::Clipboard, text_content("Second. "));
      book.keys_sent(second, window_of(0x20000), {});
    }
    const PasteBook::AtQuit q = book.quit();
    EXPECT_EQ(q.leave, std::vector<std::string>{"First. Second. "});
    EXPECT_EQ(q.left_offered, 0u);
    EXPECT_TRUE(q.restore.empty());
  }

  {
    SCOPED_TRACE("offered, its keys not sent yet");
    PasteBook book;
    const uint64_t id = book.open("dictated");
    book.offer(id, Selection::Clipboard, text_content("dictated"), users_copy());
    const PasteBook::AtQuit q = book.quit();
    EXPECT_TRUE(q.leave.empty()) << "the text is on the clipboard already";
    EXPECT_EQ(q.left_before_keys, 1u);
    EXPECT_EQ(q.left_offered, 0u);
    EXPECT_TRUE(q.restore.empty());
  }

  PasteBook copied;
  const uint64_t id = copied.open("dictated");
  copied.offer(id, Selection::Clipboard, text_content("dictated"), users_copy());
  copied.keys_sent(id, window_of(0x10000), {});
  copied.lost(Selection::Clipboard);
  EXPECT_EQ(copied.find(id), nullptr);
  EXPECT_EQ(copied.quit().left_offered, 0u) << "the user's new copy is the clipboard";
}

// The program offers another content over a paste's text: a paste its
// window has not fetched is over (its window reads what is there now, and
// what it saved went on with the save before); one fetched, one whose text
// is still what is offered (joined), and one served beside keep their
// records.
TEST(PasteRecord, AnotherContentOfTheProgramsEndsOnlyAPasteNotFetched) {
  const auto other = text_content("the user's copy, put back");
  struct Case {
    const char* name;
    bool fetched, joined, beside, kept;
  } cases[] = {
      {"not fetched", false, false, false, false},
      {"fetched", true, false, false, true},
      {"its joined text offered", false, true, false, true},
      {"served beside another", false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PasteBook book;
    const uint64_t id = book.open("First. ");
    auto offered = text_content("First. ");
    if (c.beside) book.offer_beside(id, Selection::Clipboard, offered);
    else book.offer(id, Selection::Clipboard, offered, users_copy());
    book.keys_sent(id, window_of(0x10000), {});
    if (c.fetched) {
      ASSERT_TRUE(book.note_answer(Selection::Clipboard, 1, offered->id, Clock::now(), kSame));
    }
    std::shared_ptr<const SelectionContent> now = other;
    if (c.joined) {
      const auto joined = book.join(kSame, "Second. ");
      ASSERT_EQ(joined.size(), 1u);
      now = joined[0].joined;
    }
    book.replaced(Selection::Clipboard, now);
    EXPECT_EQ(book.find(id) != nullptr, c.kept);
    // Another selection's offer is no concern of the clipboard's paste.
    book.replaced(Selection::Primary, other);
    EXPECT_EQ(book.find(id) != nullptr, c.kept);
  }
}

}  // namespace
}  // namespace fenro::linux
