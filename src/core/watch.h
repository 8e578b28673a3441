// Single-value watch channel: the sender replaces the value, receivers see the
// latest one and can wait for a change. Closing is seen when the sender goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace lw {

namespace detail {
template <class T>
struct WatchState {
  std::mutex mu;
  std::condition_variable cv;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  // Called once, outside the lock, on the next value or when the sender goes.
  std::function<void()> waker;
  explicit WatchState(T v) : value(std::move(v)) {}
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mu);
    seen_ = s_->version;
  }

  // The latest value; marks it seen.
  T borrow() {
    std::lock_guard lock(s_->mu);
    seen_ = s_->version;
    return s_->value;
  }

  bool has_changed() const {
    std::lock_guard lock(s_->mu);
    return s_->version != seen_;
  }

  // Waits for a value newer than the last one seen; false when the sender is gone
  // (or the wait timed out) without one.
  template <class Rep, class Period>
  bool changed_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, timeout, [&] { return s_->version != seen_ || !s_->sender_alive; }) &&
           s_->version != seen_;
  }

  bool changed() {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->version != seen_ || !s_->sender_alive; });
    return s_->version != seen_;
  }

  bool sender_alive() const {
    std::lock_guard lock(s_->mu);
    return s_->sender_alive;
  }

  // Calls `wake` once (on the sending thread, or at once when already due) when
  // a value newer than the last one seen arrives or the sender goes; for a
  // thread that waits on this and something else together. One waker per
  // watch: a later call replaces the earlier one.
  void set_waker(std::function<void()> wake) {
    {
      std::lock_guard lock(s_->mu);
      if (s_->version == seen_ && s_->sender_alive) {
        s_->waker = std::move(wake);
        return;
      }
    }
    wake();
  }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : s_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&&) noexcept = default;
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() {
    if (!s_) return;
    std::function<void()> wake;
    {
      std::lock_guard lock(s_->mu);
      s_->sender_alive = false;
      wake = std::exchange(s_->waker, nullptr);
    }
    s_->cv.notify_all();
    if (wake) wake();
  }

  void send(T value) {
    std::function<void()> wake;
    {
      std::lock_guard lock(s_->mu);
      s_->value = std::move(value);
      ++s_->version;
      wake = std::exchange(s_->waker, nullptr);
    }
    s_->cv.notify_all();
    if (wake) wake();
  }

  T current() const {
    std::lock_guard lock(s_->mu);
    return s_->value;
  }

  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_); }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
};

}  // namespace lw
