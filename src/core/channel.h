// Unbounded multi-producer channel. Closing is seen from both ends: sending after
// the receiver is gone is ignored (send returns false); receiving after every
// sender is gone and the queue is drained ends (nullopt / Closed).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lw {

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
  // Called once, outside the lock, when an item arrives or the last sender goes.
  std::function<void()> waker;

  bool ready_locked() const { return !queue.empty() || senders == 0; }

  // Takes the waker while holding the lock so it is called exactly once.
  std::function<void()> take_waker_locked() { return std::exchange(waker, nullptr); }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->mu);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues an item; false when the receiver is gone (the item is dropped).
  bool send(T item) const {
    if (!s_) return false;
    std::function<void()> wake;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->receiver_alive) return false;
      s_->queue.push_back(std::move(item));
      wake = s_->take_waker_locked();
    }
    s_->cv.notify_one();
    if (wake) wake();
    return true;
  }

  bool receiver_alive() const {
    if (!s_) return false;
    std::lock_guard lock(s_->mu);
    return s_->receiver_alive;
  }

  explicit operator bool() const { return s_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  void release() {
    if (!s_) return;
    std::function<void()> wake;
    {
      std::lock_guard lock(s_->mu);
      if (--s_->senders == 0) wake = s_->take_waker_locked();
    }
    s_->cv.notify_all();
    if (wake) wake();
    s_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

enum class RecvStatus { Value, Timeout, Closed };

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks until an item arrives; nullopt once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->ready_locked(); });
    return pop_locked();
  }

  // Waits at most `timeout`; `status` tells why nothing came back.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout, RecvStatus* status = nullptr) {
    std::unique_lock lock(s_->mu);
    bool ready = s_->cv.wait_for(lock, timeout, [&] { return s_->ready_locked(); });
    return finish_wait_locked(ready, status);
  }

  template <class Clock, class Duration>
  std::optional<T> recv_until(std::chrono::time_point<Clock, Duration> deadline,
                              RecvStatus* status = nullptr) {
    std::unique_lock lock(s_->mu);
    bool ready = s_->cv.wait_until(lock, deadline, [&] { return s_->ready_locked(); });
    return finish_wait_locked(ready, status);
  }

  // Never blocks.
  std::optional<T> try_recv(RecvStatus* status = nullptr) {
    std::lock_guard lock(s_->mu);
    return finish_wait_locked(s_->ready_locked(), status);
  }

  // True once every sender is gone and nothing is left to receive.
  bool closed() const {
    std::lock_guard lock(s_->mu);
    return s_->senders == 0 && s_->queue.empty();
  }

  std::size_t size() const {
    std::lock_guard lock(s_->mu);
    return s_->queue.size();
  }

  // Calls `wake` once (on the sending thread, or at once if already ready) when an
  // item is available or the channel has closed. Replaces an earlier waker.
  // Used by the Asio adapter in channel_asio.h.
  void set_waker(std::function<void()> wake) {
    {
      std::lock_guard lock(s_->mu);
      if (!s_->ready_locked()) {
        s_->waker = std::move(wake);
        return;
      }
    }
    wake();
  }

  void clear_waker() {
    std::function<void()> old;
    std::lock_guard lock(s_->mu);
    old = std::exchange(s_->waker, nullptr);
  }

  explicit operator bool() const { return s_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  std::optional<T> pop_locked() {
    if (s_->queue.empty()) return std::nullopt;
    T item = std::move(s_->queue.front());
    s_->queue.pop_front();
    return item;
  }

  std::optional<T> finish_wait_locked(bool ready, RecvStatus* status) {
    auto item = pop_locked();
    if (status) *status = item ? RecvStatus::Value : (ready ? RecvStatus::Closed : RecvStatus::Timeout);
    return item;
  }

  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    std::function<void()> old;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_alive = false;
      dropped.swap(s_->queue);
      old = std::exchange(s_->waker, nullptr);
    }
    s_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace lw
