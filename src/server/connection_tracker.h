// The open connections of a running server, so that stopping it can close
// every socket and let each connection's tasks end on their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace lw::server {

class ConnectionTracker {
 public:
  // `close` is called from any thread; it must hand the work to the
  // connection's own loop.
  std::uint64_t add(std::function<void()> close) {
    std::lock_guard lock(mu_);
    auto id = ++next_;
    if (closing_) {
      close();
    }
    open_.emplace(id, std::move(close));
    return id;
  }

  void remove(std::uint64_t id) {
    {
      std::lock_guard lock(mu_);
      open_.erase(id);
    }
    cv_.notify_all();
  }

  // Closes every open connection, and every one added from now on.
  void close_all() {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (auto& [id, close] : open_) close();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return open_.size();
  }

  // True when every connection has gone within `timeout`.
  bool wait_empty(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return open_.empty(); });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::uint64_t, std::function<void()>> open_;
  std::uint64_t next_ = 0;
  bool closing_ = false;
};

}  // namespace lw::server
