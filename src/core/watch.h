// Single-value watch channel: the sender replaces the value, receivers see the
// latest one and can wait for a change. Closing is seen when the sender goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
    {
      std::lock_guard lock(s_->mu);
      s_->sender_alive = false;
    }
    s_->cv.notify_all();
  }

  void send(T value) {
    {
      std::lock_guard lock(s_->mu);
      s_->value = std::move(value);
      ++s_->version;
    }
    s_->cv.notify_all();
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
