#include "server/unproven_gate.h"

#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/byte_budget.h"

namespace lw::server {

namespace {
// A connection holding more than this holds a large share: a request body, a
// large message. Less is a request's headers or a first message.
constexpr std::size_t kLargeHold = 64 * 1024;
}  // namespace

struct UnprovenSlot::Shared {
  explicit Shared(UnprovenLimits l) : limits(l), budget(l.budget_bytes) {}

  struct Entry {
    std::string address;
    std::function<void()> close;
    lw::BudgetTicket ticket;
    std::size_t held = 0;
    bool closed = false;  // closed to make room; gone from the gate once its slot goes
  };

  const UnprovenLimits limits;
  lw::ByteBudget budget;
  mutable std::mutex mu;
  std::map<std::uint64_t, Entry> entries;  // oldest first
  std::unordered_map<std::string, std::size_t> per_address;
  std::uint64_t next_id = 0;

  // Large shares together stay below this, so that room is kept for the
  // headers and first messages of newcomers.
  std::size_t large_ceiling() const { return budget.limit() - budget.limit() / 8; }

  // Closes the oldest connections holding bytes, other than `keep`, until
  // `wanted` more bytes fit: first those holding a large share, and only when
  // that is not enough those holding a little. Their bytes count as free at
  // once: the memory goes as soon as their loops see the close.
  void make_room(std::uint64_t keep, std::size_t wanted) {
    for (std::size_t more_than : {kLargeHold, std::size_t{0}}) {
      for (auto& [id, e] : entries) {
        if (budget.used() + wanted <= budget.limit()) return;
        if (id == keep || e.closed || e.held <= more_than) continue;
        e.closed = true;
        e.ticket = {};
        e.held = 0;
        e.close();
      }
    }
  }
};

UnprovenSlot::UnprovenSlot(UnprovenSlot&& o) noexcept : gate_(std::move(o.gate_)), id_(std::exchange(o.id_, 0)) {}

UnprovenSlot& UnprovenSlot::operator=(UnprovenSlot&& o) noexcept {
  if (this != &o) {
    leave();
    gate_ = std::move(o.gate_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

UnprovenSlot::~UnprovenSlot() { leave(); }

bool UnprovenSlot::hold(std::size_t bytes) {
  if (!gate_) return false;
  auto& g = *gate_;
  std::lock_guard lock(g.mu);
  auto it = g.entries.find(id_);
  if (it == g.entries.end() || it->second.closed) return false;
  auto& e = it->second;
  // Less than it holds is always granted: the rest goes back.
  if (bytes <= e.held) {
    e.ticket = g.budget.take(bytes);
    e.held = bytes;
    return true;
  }
  // What it held goes back first, so the new amount is counted once.
  e.ticket = {};
  e.held = 0;
  std::optional<lw::BudgetTicket> ticket;
  if (bytes > kLargeHold) {
    // A large share is refused when there is no room for it: taking the room
    // of others would let a flood of large requests churn through every
    // connection.
    if (g.budget.used() + bytes > g.large_ceiling()) return false;
    ticket = g.budget.try_take(bytes);
  } else {
    if (bytes > g.budget.limit()) return false;
    ticket = g.budget.try_take(bytes);
    if (!ticket) {
      g.make_room(id_, bytes);
      ticket = g.budget.try_take(bytes);
    }
  }
  if (!ticket) return false;
  e.ticket = std::move(*ticket);
  e.held = bytes;
  return true;
}

bool UnprovenSlot::move_to(const std::string& address) {
  if (!gate_) return false;
  auto& g = *gate_;
  std::lock_guard lock(g.mu);
  auto it = g.entries.find(id_);
  if (it == g.entries.end() || it->second.closed) return false;
  auto& e = it->second;
  if (e.address == address) return true;
  auto to = g.per_address.find(address);
  if (to != g.per_address.end() && to->second >= g.limits.per_address) return false;
  if (to == g.per_address.end()) {
    if (g.limits.per_address == 0) return false;
    to = g.per_address.emplace(address, 0).first;
  }
  ++to->second;
  auto from = g.per_address.find(e.address);
  if (from != g.per_address.end() && --from->second == 0) g.per_address.erase(from);
  e.address = address;
  return true;
}

void UnprovenSlot::prove() { leave(); }

void UnprovenSlot::leave() {
  if (!gate_) return;
  auto gate = std::move(gate_);
  std::lock_guard lock(gate->mu);
  auto it = gate->entries.find(id_);
  if (it == gate->entries.end()) return;
  auto count = gate->per_address.find(it->second.address);
  if (count != gate->per_address.end() && --count->second == 0) gate->per_address.erase(count);
  gate->entries.erase(it);
}

UnprovenGate::UnprovenGate(UnprovenLimits limits) : shared_(std::make_shared<UnprovenSlot::Shared>(limits)) {}

std::optional<UnprovenSlot> UnprovenGate::admit(const std::string& address, std::function<void()> close) {
  auto& g = *shared_;
  std::lock_guard lock(g.mu);
  auto& count = g.per_address[address];
  if (count >= g.limits.per_address) {
    if (count == 0) g.per_address.erase(address);
    return std::nullopt;
  }
  ++count;
  auto id = ++g.next_id;
  g.entries.emplace(id, UnprovenSlot::Shared::Entry{address, std::move(close), {}, 0, false});
  return UnprovenSlot(shared_, id);
}

std::size_t UnprovenGate::used() const { return shared_->budget.used(); }

std::size_t UnprovenGate::connections() const {
  std::lock_guard lock(shared_->mu);
  return shared_->entries.size();
}

const UnprovenLimits& UnprovenGate::limits() const { return shared_->limits; }

}  // namespace lw::server
