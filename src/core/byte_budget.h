// A byte limit shared by the producers of one queue. Each queued item carries
// a ticket for its bytes; the bytes count until the ticket is destroyed (the
// item written, or dropped with its queue), so the consumer needs no
// bookkeeping of its own. Any kind of queue fed from outside can use one.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace lw {

namespace detail {
struct BudgetState {
  explicit BudgetState(std::size_t l) : limit(l) {}
  const std::size_t limit;
  std::atomic<std::size_t> used{0};
};
}  // namespace detail

class BudgetTicket {
 public:
  BudgetTicket() = default;
  BudgetTicket(BudgetTicket&& o) noexcept : s_(std::move(o.s_)), n_(std::exchange(o.n_, 0)) {}
  BudgetTicket& operator=(BudgetTicket&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  BudgetTicket(const BudgetTicket&) = delete;
  BudgetTicket& operator=(const BudgetTicket&) = delete;
  ~BudgetTicket() { release(); }

 private:
  friend class ByteBudget;
  BudgetTicket(std::shared_ptr<detail::BudgetState> s, std::size_t n) : s_(std::move(s)), n_(n) {}
  void release() {
    if (s_) s_->used.fetch_sub(n_, std::memory_order_relaxed);
    s_.reset();
    n_ = 0;
  }
  std::shared_ptr<detail::BudgetState> s_;
  std::size_t n_ = 0;
};

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : s_(std::make_shared<detail::BudgetState>(limit)) {}

  // A ticket for `n` bytes, or none when they would take the total over the limit.
  std::optional<BudgetTicket> try_take(std::size_t n) const {
    std::size_t before = s_->used.fetch_add(n, std::memory_order_relaxed);
    if (before + n > s_->limit) {
      s_->used.fetch_sub(n, std::memory_order_relaxed);
      return std::nullopt;
    }
    return BudgetTicket(s_, n);
  }

  // A ticket whatever the total (for items that must never be dropped).
  BudgetTicket take(std::size_t n) const {
    s_->used.fetch_add(n, std::memory_order_relaxed);
    return BudgetTicket(s_, n);
  }

  std::size_t used() const { return s_->used.load(std::memory_order_relaxed); }
  std::size_t limit() const { return s_->limit; }
  bool full() const { return used() >= limit(); }

 private:
  std::shared_ptr<detail::BudgetState> s_;
};

}  // namespace lw
