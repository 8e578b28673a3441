// How many direct sessions may run at once. A session holds a lease on its
// slot; the slot comes back when the lease is released or destroyed, so every
// way a session can end (an error, a time-out, a dropped coroutine) gives it back.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

namespace lw::p2p {

class SessionSlots;

class SlotLease {
 public:
  SlotLease() = default;
  SlotLease(SlotLease&& other) noexcept : slots_(std::move(other.slots_)) {}
  SlotLease& operator=(SlotLease&& other) noexcept {
    if (this != &other) {
      release();
      slots_ = std::move(other.slots_);
    }
    return *this;
  }
  ~SlotLease() { release(); }

  bool held() const { return slots_ != nullptr; }
  // Gives the slot back now (later calls do nothing).
  void release();

 private:
  friend class SessionSlots;
  explicit SlotLease(std::shared_ptr<SessionSlots> slots) : slots_(std::move(slots)) {}
  std::shared_ptr<SessionSlots> slots_;
};

class SessionSlots : public std::enable_shared_from_this<SessionSlots> {
 public:
  static std::shared_ptr<SessionSlots> make(int capacity) {
    return std::shared_ptr<SessionSlots>(new SessionSlots(capacity));
  }

  // A lease when a slot is free; nothing when all are taken.
  std::optional<SlotLease> try_take() {
    int used = used_.load();
    do {
      if (used >= capacity_) return std::nullopt;
    } while (!used_.compare_exchange_weak(used, used + 1));
    return SlotLease(shared_from_this());
  }

  int in_use() const { return used_.load(); }
  int capacity() const { return capacity_; }

 private:
  friend class SlotLease;
  explicit SessionSlots(int capacity) : capacity_(capacity) {}
  void give_back() { used_.fetch_sub(1); }

  const int capacity_;
  std::atomic<int> used_{0};
};

inline void SlotLease::release() {
  if (auto slots = std::move(slots_)) slots->give_back();
}

}  // namespace lw::p2p
