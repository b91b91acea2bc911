// A small unbounded channel: many senders, one receiver, a deadline receive.
// The channel closes for the receiver when the last Sender is gone (and it has
// drained what was queued); a send fails once the Receiver is gone. A send
// never waits.
//
// Thread contract: each Sender and the Receiver may be used from one thread at
// a time; copies of a Sender may live on different threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace fenro {

enum class RecvStatus { Value, Timeout, Closed };

namespace detail {
template <typename T>
struct ChannelCore {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : core_(o.core_) { attach(); }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      detach();
      core_ = o.core_;
      attach();
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      detach();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Queues the value. Fails (returns false, the value is dropped) when the
  // receiver is gone or this sender is empty.
  bool send(T value) const {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mu);
      if (!core_->receiver_alive) return false;
      core_->queue.push_back(std::move(value));
    }
    core_->cv.notify_one();
    return true;
  }

  explicit operator bool() const { return core_ != nullptr; }

  // True when the receiving end still exists.
  bool receiver_alive() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mu);
    return core_->receiver_alive;
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }

  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lock(core_->mu);
      last = --core_->senders == 0;
    }
    if (last) core_->cv.notify_all();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Waits for a value; none once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    std::unique_lock lock(core_->mu);
    core_->cv.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return pop_locked();
  }

  // Waits until the deadline. `out` receives the value when the status is Value.
  template <typename Clock, typename Dur>
  RecvStatus recv_until(std::chrono::time_point<Clock, Dur> deadline, std::optional<T>& out) {
    std::unique_lock lock(core_->mu);
    bool ready = core_->cv.wait_until(lock, deadline, [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (!ready) return RecvStatus::Timeout;
    out = pop_locked();
    return out ? RecvStatus::Value : RecvStatus::Closed;
  }

  template <typename Rep, typename Period>
  RecvStatus recv_for(std::chrono::duration<Rep, Period> timeout, std::optional<T>& out) {
    return recv_until(std::chrono::steady_clock::now() + timeout, out);
  }

  // Never waits: a value, or none (Timeout status means "empty but open").
  RecvStatus try_recv(std::optional<T>& out) {
    std::lock_guard lock(core_->mu);
    if (core_->queue.empty()) return core_->senders == 0 ? RecvStatus::Closed : RecvStatus::Timeout;
    out = pop_locked();
    return RecvStatus::Value;
  }

  // Closes the receiving end: later sends fail, queued values are dropped.
  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mu);
      core_->receiver_alive = false;
      dropped.swap(core_->queue);
    }
    core_.reset();
  }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  std::optional<T> pop_locked() {
    if (core_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(core_->queue.front()));
    core_->queue.pop_front();
    return v;
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace fenro
