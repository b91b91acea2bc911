// The channel under the controller, the finisher and the hotkey bridge:
// scripted operations as a table, then the waits across threads.
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fenro-core/channel.h"

namespace fenro {
namespace {

using namespace std::chrono_literals;

enum class Op {
  Send,          // sender `a` sends `value`; `expect` is the send's result (1 true, 0 false)
  Copy,          // sender `b` = copy of sender `a`
  Move,          // sender `b` = moved from sender `a`
  Assign,        // sender `a` = copy of sender `b`, over whatever `a` held
  DropSender,    // sender `a` goes
  DropReceiver,  // the receiver goes
  TryRecv,       // expect status, and the value when it is Value
  RecvFor,       // a 30 ms deadline receive; expect status and value
  Recv,          // blocking receive; `expect` -1 for none, else the value
  NewChannel,    // sender `a` belongs to a second channel (with its own receiver)
};

struct Step {
  Op op;
  int a = 0;
  int b = 0;
  int value = 0;
  RecvStatus status = RecvStatus::Value;
  int expect = 0;
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

constexpr auto V = RecvStatus::Value;
constexpr auto T = RecvStatus::Timeout;
constexpr auto C = RecvStatus::Closed;

const std::vector<Case> kCases = {
    {"values come out in the order sent",
     {{Op::Send, 0, 0, 1, V, 1}, {Op::Send, 0, 0, 2, V, 1}, {Op::Send, 0, 0, 3, V, 1},
      {Op::TryRecv, 0, 0, 0, V, 1}, {Op::RecvFor, 0, 0, 0, V, 2}, {Op::Recv, 0, 0, 0, V, 3}}},
    {"empty but open: try and deadline receives time out",
     {{Op::TryRecv, 0, 0, 0, T}, {Op::RecvFor, 0, 0, 0, T}}},
    {"the last sender's drop closes after the queue is drained",
     {{Op::Send, 0, 0, 7, V, 1}, {Op::DropSender, 0}, {Op::TryRecv, 0, 0, 0, V, 7}, {Op::TryRecv, 0, 0, 0, C},
      {Op::RecvFor, 0, 0, 0, C}, {Op::Recv, 0, 0, 0, V, -1}}},
    {"a copy keeps the channel open after the original goes",
     {{Op::Copy, 0, 1}, {Op::DropSender, 0}, {Op::RecvFor, 0, 0, 0, T}, {Op::Send, 1, 0, 4, V, 1},
      {Op::DropSender, 1}, {Op::RecvFor, 0, 0, 0, V, 4}, {Op::RecvFor, 0, 0, 0, C}}},
    {"a moved-from sender counts for nothing",
     {{Op::Move, 0, 1}, {Op::Send, 0, 0, 5, V, 0}, {Op::DropSender, 0}, {Op::RecvFor, 0, 0, 0, T},
      {Op::DropSender, 1}, {Op::RecvFor, 0, 0, 0, C}}},
    {"assigning over a sender lets go of its old channel",
     {{Op::NewChannel, 1}, {Op::Assign, 0, 1}, {Op::RecvFor, 0, 0, 0, C}, {Op::Send, 0, 0, 9, V, 1}}},
    {"sends fail once the receiver is gone",
     {{Op::Copy, 0, 1}, {Op::Send, 0, 0, 1, V, 1}, {Op::DropReceiver}, {Op::Send, 0, 0, 2, V, 0},
      {Op::Send, 1, 0, 3, V, 0}}},
    {"an empty sender cannot send", {{Op::Move, 0, 1}, {Op::Send, 0, 0, 1, V, 0}, {Op::Send, 1, 0, 2, V, 1}}},
};

TEST(Channel, ScriptedOperations) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_channel<int>();
    std::map<int, Sender<int>> senders;
    senders[0] = std::move(tx);
    std::vector<Receiver<int>> other_receivers;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      std::optional<int> out;
      switch (s.op) {
        case Op::Send: EXPECT_EQ(senders[s.a].send(s.value), s.expect == 1); break;
        case Op::Copy: senders[s.b] = Sender<int>(senders[s.a]); break;
        case Op::Move: senders[s.b] = std::move(senders[s.a]); break;
        case Op::Assign: senders[s.a] = senders[s.b]; break;
        case Op::DropSender: senders.erase(s.a); break;
        case Op::DropReceiver: rx = Receiver<int>(); break;
        case Op::NewChannel: {
          auto [tx2, rx2] = make_channel<int>();
          senders[s.a] = std::move(tx2);
          other_receivers.push_back(std::move(rx2));
          break;
        }
        case Op::TryRecv:
          EXPECT_EQ(rx.try_recv(out), s.status);
          if (s.status == V) {
            EXPECT_EQ(out, s.expect);
          }
          break;
        case Op::RecvFor:
          EXPECT_EQ(rx.recv_for(30ms, out), s.status);
          if (s.status == V) {
            EXPECT_EQ(out, s.expect);
          }
          break;
        case Op::Recv:
          out = rx.recv();
          if (s.expect == -1) {
            EXPECT_EQ(out, std::nullopt);
          } else {
            EXPECT_EQ(out, s.expect);
          }
          break;
      }
    }
  }
}

TEST(Channel, DeadlineReceiveWaitsForItsDeadline) {
  auto [tx, rx] = make_channel<int>();
  const auto start = std::chrono::steady_clock::now();
  std::optional<int> out;
  EXPECT_EQ(rx.recv_until(start + 100ms, out), RecvStatus::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now(), start + 100ms);
  EXPECT_EQ(out, std::nullopt);
}

TEST(Channel, BlockedReceiverWakesOnSendAndOnTheLastDrop) {
  auto [tx, rx] = make_channel<int>();
  // The sender's pauses let the receiver block first; a slow machine that
  // sends before it blocks only tests less.
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(tx.send(1));
    Sender<int> copy = tx;
    std::this_thread::sleep_for(30ms);
    tx = Sender<int>();
    std::this_thread::sleep_for(30ms);
    (void)copy.send(2);
    // `copy` goes at the end of this thread: the last sender.
  });
  EXPECT_EQ(rx.recv(), 1);
  std::optional<int> out;
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now() + 30s, out), RecvStatus::Value);
  EXPECT_EQ(out, 2);
  EXPECT_EQ(rx.recv(), std::nullopt);  // woken by the drop, not by a timeout
  sender.join();
}

TEST(Channel, ManySendersKeepTheirOwnOrder) {
  constexpr int kThreads = 4, kEach = 2000;
  auto [tx, rx] = make_channel<int>();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, tx]() {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(t * kEach + i));
    });
  }
  tx = Sender<int>();
  std::vector<int> last(kThreads, -1);
  int count = 0;
  while (auto v = rx.recv()) {
    const int t = *v / kEach, i = *v % kEach;
    EXPECT_GT(i, last[t]);
    last[t] = i;
    ++count;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(count, kThreads * kEach);
}

TEST(Channel, DroppedReceiverReleasesQueuedValues) {
  auto value = std::make_shared<int>(1);
  auto [tx, rx] = make_channel<std::shared_ptr<int>>();
  ASSERT_TRUE(tx.send(value));
  EXPECT_EQ(value.use_count(), 2);
  rx = Receiver<std::shared_ptr<int>>();
  EXPECT_EQ(value.use_count(), 1);
  EXPECT_FALSE(tx.receiver_alive());
}

}  // namespace
}  // namespace fenro
