#include "app/linux/insertion/paste_record.h"

#include <algorithm>

namespace fenro::linux {

namespace {

// Pastes whose window never fetched are rare; beyond these the oldest give
// up waiting (their text stays for the user).
constexpr size_t kWaitingKept = 8;

uint64_t mark_of(const ContentRequests& r, Selection sel) {
  return sel == Selection::Primary ? r.primary : r.clipboard;
}

bool offered_for_window(const PasteRecord& r) { return r.state == PasteState::Offered && r.keys_sent; }

}  // namespace

std::string_view paste_state_name(PasteState s) {
  switch (s) {
    case PasteState::Preparing: return "preparing";
    case PasteState::Offered: return "offered";
    case PasteState::Fetched: return "fetched";
    case PasteState::Restored: return "restored";
    case PasteState::LeftForUser: return "left for the user";
  }
  return "left for the user";
}

PasteRecord::Entry* PasteRecord::entry(Selection sel) {
  for (Entry& e : entries)
    if (e.sel == sel) return &e;
  return nullptr;
}

const PasteRecord::Entry* PasteRecord::entry(Selection sel) const {
  for (const Entry& e : entries)
    if (e.sel == sel) return &e;
  return nullptr;
}

PasteRecord* PasteBook::get(uint64_t id) {
  for (PasteRecord& r : records_)
    if (r.id == id) return &r;
  return nullptr;
}

const PasteRecord* PasteBook::find(uint64_t id) const {
  for (const PasteRecord& r : records_)
    if (r.id == id) return &r;
  return nullptr;
}

uint64_t PasteBook::open(std::string_view text) {
  PasteRecord r;
  r.id = ++last_id_;
  r.text = std::string(text);
  records_.push_back(std::move(r));
  return last_id_;
}

void PasteBook::offer(uint64_t id, Selection sel, std::shared_ptr<const SelectionContent> offered,
                      SavedSelection saved) {
  PasteRecord* r = get(id);
  if (!r || !r->live()) return;
  if (PasteRecord::Entry* e = r->entry(sel)) {
    e->offered = std::move(offered);
    e->saved = std::move(saved);
  } else {
    r->entries.push_back({sel, std::move(offered), {}, std::move(saved)});
  }
  if (r->state == PasteState::Preparing) r->state = PasteState::Offered;
}

bool PasteBook::offers_waiting(Selection sel, const std::shared_ptr<const SelectionContent>& offer,
                               const ByWindow& bridged) const {
  if (!offer) return false;
  for (const PasteRecord& r : records_) {
    if (!offered_for_window(r) || !bridged(r)) continue;
    for (const PasteRecord::Entry& e : r.entries)
      if (e.sel == sel && e.offered == offer) return true;
  }
  return false;
}

void PasteBook::offer_beside(uint64_t id, Selection sel, std::shared_ptr<const SelectionContent> offered) {
  offer(id, sel, std::move(offered), {});
  if (PasteRecord* r = get(id))
    if (PasteRecord::Entry* e = r->entry(sel)) e->beside = true;
}

void PasteBook::keys_sent(uint64_t id, PasteFetcher window, const ContentRequests& mark) {
  PasteRecord* r = get(id);
  if (!r || r->state != PasteState::Offered) return;
  r->window = std::move(window);
  r->mark = mark;
  r->keys_sent = true;
  r->keys_at = Clock::now();
}

void PasteBook::wait_for_late_fetch(uint64_t id) {
  PasteRecord* r = get(id);
  if (!r || !r->live() || r->entries.empty()) return;
  r->waiting = true;
  r->waiting_since = Clock::now();
  trim();
}

void PasteBook::close(uint64_t id) {
  std::erase_if(records_, [&](const PasteRecord& r) { return r.id == id; });
}

bool PasteBook::note_answer(Selection sel, uint64_t seq, uint64_t content, Clock::time_point at,
                            const ByWindow& by_reader) {
  bool counted = false;
  for (PasteRecord& r : records_) {
    const bool offered = offered_for_window(r);
    const bool again = r.state == PasteState::Fetched && r.keys_sent;
    if ((!offered && !again) || r.held || seq <= mark_of(r.mark, sel)) continue;
    PasteRecord::Entry* e = r.entry(sel);
    if (!e || seq <= e->read_seq) continue;
    const bool whole = e->offered && e->offered->id == content;
    const bool part = std::find(e->before.begin(), e->before.end(), content) != e->before.end();
    if ((!whole && !part) || !by_reader(r)) continue;
    e->read_seq = seq;
    if (again) {
      if (whole) ++r.fetches;
      continue;
    }
    if (whole) {
      r.state = PasteState::Fetched;
      r.fetched_at = at;
      r.fetches = 1;
    } else {
      // It fetched the text as it was before a later one joined it: that
      // later text never reaches the window, and the whole stays for the
      // user to paste.
      r.state = PasteState::LeftForUser;
    }
    counted = true;
  }
  if (counted) std::erase_if(records_, [](const PasteRecord& r) { return !r.live(); });
  return counted;
}

std::optional<PasteBook::Clock::time_point> PasteBook::fetched(uint64_t id) const {
  const PasteRecord* r = find(id);
  if (!r || r->state != PasteState::Fetched) return std::nullopt;
  return r->fetched_at;
}

std::shared_ptr<const SelectionContent> PasteBook::reserved_for(Selection sel, const ByWindow& by_reader) const {
  for (auto r = records_.rbegin(); r != records_.rend(); ++r) {
    const bool offered = offered_for_window(*r);
    if (!offered && r->state != PasteState::Fetched) continue;
    for (const PasteRecord::Entry& e : r->entries)
      if (e.sel == sel && e.offered && (offered || e.beside) && by_reader(*r)) return e.offered;
  }
  return nullptr;
}

std::optional<SavedSelection> PasteBook::hand_on(Selection sel,
                                                 const std::shared_ptr<const SelectionContent>& offer) {
  if (!offer) return std::nullopt;
  for (PasteRecord& r : records_) {
    if (!r.live()) continue;
    PasteRecord::Entry* e = r.entry(sel);
    if (!e || e->offered != offer) continue;
    // The later paste puts it back; this one has nothing left to restore.
    SavedSelection out = std::move(e->saved);
    e->saved = {};
    return out;
  }
  return std::nullopt;
}

PasteBook::Waiting PasteBook::waiting(const ByWindow& same_window) const {
  Waiting w;
  for (const PasteRecord& r : records_) {
    if (r.entries.empty() || !same_window(r)) continue;
    if (offered_for_window(r)) w.offered = true;
    if (r.state == PasteState::Fetched) {
      const Clock::time_point at = r.fetched_at + r.window.settle;
      if (!w.settles_at || at > *w.settles_at) w.settles_at = at;
    }
  }
  return w;
}

std::vector<PasteBook::Joined> PasteBook::join(const ByWindow& same_window, std::string_view text) {
  std::vector<Joined> out;
  for (auto r = records_.rbegin(); r != records_.rend(); ++r) {
    if (!offered_for_window(*r) || r->entries.empty() || !same_window(*r)) continue;
    for (PasteRecord::Entry& e : r->entries) {
      if (!e.offered || !e.offered->text) continue;
      auto joined = std::make_shared<SelectionContent>();
      joined->text = *e.offered->text + std::string(text);
      e.before.push_back(e.offered->id);
      out.push_back({r->id, e.sel, e.offered, joined});
      e.offered = std::move(joined);
    }
    if (!out.empty()) r->text += std::string(text);
    return out;
  }
  return out;
}

void PasteBook::hold(uint64_t id) {
  if (PasteRecord* r = get(id)) r->held = true;
}

void PasteBook::count_reads_after(uint64_t id, const ContentRequests& mark) {
  PasteRecord* r = get(id);
  if (!r) return;
  r->mark = mark;
  r->held = false;
}

std::vector<PasteBook::Restore> PasteBook::due(Clock::time_point now, std::optional<Clock::time_point>* next) {
  std::vector<Restore> out;
  next->reset();
  for (PasteRecord& r : records_) {
    if (!r.waiting || r.state != PasteState::Fetched) continue;
    // The window still takes in what it fetched: a reader that sees the
    // selection change before that may drop it and read it anew.
    const Clock::time_point at = r.fetched_at + r.window.settle;
    if (at > now) {
      if (!*next || at < **next) *next = at;
      continue;
    }
    for (PasteRecord::Entry& e : r.entries)
      if (e.saved.state == SavedSelection::State::Saved && e.saved.content)
        out.push_back({r.id, e.sel, e.offered, e.saved.content});
    r.state = PasteState::Restored;
  }
  std::erase_if(records_, [](const PasteRecord& r) { return !r.live(); });
  return out;
}

void PasteBook::lost(Selection sel) {
  for (PasteRecord& r : records_) {
    if (r.entries.empty()) continue;  // nothing offered yet: its own offer takes the selection back
    std::erase_if(r.entries, [&](const PasteRecord::Entry& e) { return e.sel == sel; });
    if (r.entries.empty()) r.state = PasteState::Restored;  // what the user copied now is the clipboard
  }
  std::erase_if(records_, [](const PasteRecord& r) { return !r.live(); });
}

void PasteBook::replaced(Selection sel, const std::shared_ptr<const SelectionContent>& now) {
  std::erase_if(records_, [&](const PasteRecord& r) {
    const PasteRecord::Entry* e = r.entry(sel);
    return r.state == PasteState::Offered && e && !e->beside && e->offered != now;
  });
}

PasteBook::AtQuit PasteBook::quit() {
  AtQuit q;
  // The texts no window fetched, in the order they were dictated. Where one
  // of them is not what the clipboard offers (not offered yet, or served to
  // its window alone beside another), leaving it would replace the one the
  // clipboard holds: then they all go there together, none lost.
  std::string unfetched;
  size_t offered = 0, before_keys = 0;
  bool replace = false;
  for (PasteRecord& r : records_) {
    switch (r.state) {
      case PasteState::Preparing:
        unfetched += r.text;
        replace = true;
        r.state = PasteState::LeftForUser;
        break;
      case PasteState::Offered:
        unfetched += r.text;
        if (std::any_of(r.entries.begin(), r.entries.end(), [](const PasteRecord::Entry& e) { return e.beside; }))
          replace = true;
        else
          ++(r.keys_sent ? offered : before_keys);
        r.state = PasteState::LeftForUser;
        break;
      case PasteState::Fetched:
        for (const PasteRecord::Entry& e : r.entries)
          if (e.saved.state == SavedSelection::State::Saved && e.saved.content)
            q.restore.push_back({r.id, e.sel, e.offered, e.saved.content});
        r.state = PasteState::Restored;
        break;
      case PasteState::Restored:
      case PasteState::LeftForUser: break;
    }
  }
  if (replace) {
    q.leave.push_back(std::move(unfetched));
  } else {
    q.left_offered = offered;
    q.left_before_keys = before_keys;
  }
  records_.clear();
  return q;
}

void PasteBook::trim() {
  size_t waiting = size_t(std::count_if(records_.begin(), records_.end(), [](const PasteRecord& r) { return r.waiting; }));
  for (auto it = records_.begin(); it != records_.end() && waiting > kWaitingKept;) {
    if (it->waiting) {
      it = records_.erase(it);
      --waiting;
    } else {
      ++it;
    }
  }
}

}  // namespace fenro::linux
