// Who reads the content the program offers on Wayland's clipboard, and which
// of those reads is the fetch of a paste's window.
//
// Each read arrives as a pipe whose reader is a process (found in /proc by
// wayland_clipboard.cpp). Three kinds of reader read a paste's text:
// - the window the keys went to: it reads after the keys, once per paste.
//   Where the compositor names the processes of the windows it activates
//   (focused_process.h), a process it never named has no window the keys
//   went to, and none of its reads is a Wayland window's;
// - a clipboard manager (a watcher): it reads each new content by itself, as
//   soon as it is offered, a fixed number of times in each selection it
//   keeps (one per type it keeps), before the keys or after them. A process
//   may be both: Plasma's shell holds the clipboard manager and the
//   launcher's search field. Only the reads past a watcher's own of a
//   content are its window's;
// - the compositor: it reads for X clients on Xwayland, through its bridge
//   between the two clipboards. An X clipboard manager's reads come this way
//   too, from the same process. What tells them apart is on the X server:
//   which X client asked for the selection (`XSelectionRequests`). A read
//   the compositor makes only counts for a paste into an X window, and only
//   after that window's client asked; where X's requests cannot be seen,
//   only a read after the insertion stopped waiting counts (a manager has
//   read at once by then), so the insertion never claims the delivery and
//   the user's clipboard comes back only after that late read.
//
// The rules are pure (ClipboardReaders); the X server is watched behind a
// small interface of its own.
#pragma once

#include "app/linux/insertion/clipboard.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace fenro::linux {

using ReadClock = std::chrono::steady_clock;

// One read of a content of the program's on Wayland's clipboard.
struct ContentRead {
  uint64_t seq = 0;      // in the order served
  uint64_t content = 0;  // the content's identity
  int32_t reader = 0;    // the reading process; 0 when it cannot be named
  ReadClock::time_point asked{};                // when the compositor passed the request on
  std::optional<ReadClock::time_point> done{};  // when the reader had taken all it asked for
  bool primary = false;  // a read of the primary selection (which may offer the same content)
  bool open = true;      // its pipe is still being written or read
};

// An X client's request for the content of the clipboard or the primary
// selection, as the X server took it.
struct XContentRequest {
  uint32_t client = 0;     // the asking client's part of the resource IDs
  uint32_t requestor = 0;  // the window the content is to go to
  ReadClock::time_point at{};
};

// What a read is judged against: one paste.
struct PasteReads {
  uint64_t after = 0;    // the reads served before its keys: none is its fetch
  uint64_t content = 0;  // what its keys paste; 0: nothing
  ReadClock::time_point keys{};
  PasteFetcher window;  // the focused X window when its keys went (none: a Wayland window)
  // When the insertion stopped waiting for its fetch; none while it waits.
  std::optional<ReadClock::time_point> left{};
  // The processes the compositor named as the focused window's
  // (focused_process.h); none where it names none.
  std::optional<std::vector<int32_t>> named{};
};

class ClipboardReaders {
 public:
  // `compositor`: the process of the compositor (0: not known).
  explicit ClipboardReaders(int32_t compositor = 0) : compositor_(compositor) {}

  int32_t compositor() const { return compositor_; }

  // `reader` read a content of the program's `reads` times by itself in one
  // selection (none of them a paste's): it is a watcher, and that many reads
  // of each new content in each selection are its own. Never the
  // compositor, nor a reader not named.
  void learn_watcher(int32_t reader, int reads);
  bool watcher(int32_t reader) const { return watch_reads_.contains(reader); }

  // Whether `read` is the fetch of paste `paste`'s window: a whole read of
  // its content after its keys, by its window's process. `reads` holds the
  // reads served (in order, `read` among them); `x_requests` the X requests
  // seen, null when X's requests cannot be seen.
  bool counts(const ContentRead& read, const PasteReads& paste, const std::deque<ContentRead>& reads,
              const std::vector<XContentRequest>* x_requests) const;

  // At the end of the process: whether `read` is a clipboard manager's
  // copy of the content it read, which the manager offers again once the
  // program's source is gone (as Plasma's klipper does when the clipboard
  // empties). A whole read by a watcher, or by any reader before the keys
  // of a paste asked a window to read that content (`keys_after`: the reads
  // served before the first such keys; none: no keys did), since only a
  // process that reads every new content reads one nobody was asked to
  // paste. Never the compositor's, which reads for X clients.
  bool keeps(const ContentRead& read, std::optional<uint64_t> keys_after) const;

 private:
  int32_t compositor_;
  std::map<int32_t, int> watch_reads_;  // watcher → how many reads of each content are its own
};

// The X server's requests for the clipboard's and the primary selection's
// content (not their list of types), from every client, watched on a
// connection of its own (the RECORD extension) for as long as the object
// lives.
class XSelectionRequests {
 public:
  virtual ~XSelectionRequests() = default;
  // Whether requests are still seen (the connection holds).
  virtual bool seeing() const = 0;
  // The requests the server took since `since`, oldest first.
  virtual std::vector<XContentRequest> since(ReadClock::time_point since) = 0;
};

// Starts watching the X server of DISPLAY; `on_request` runs (on the
// watch's thread) after each request seen. Null when the server cannot be
// reached or does not let its requests be recorded.
std::shared_ptr<XSelectionRequests> watch_x_selection_requests(std::function<void()> on_request);

}  // namespace fenro::linux
