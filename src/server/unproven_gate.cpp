#include "server/unproven_gate.h"

#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/byte_budget.h"
#include "server/address_key.h"

namespace lw::server {

namespace {
// A connection holding more than this holds a large share: a request body, a
// large message. Less is a request's headers or a first message.
constexpr std::size_t kLargeHold = 64 * 1024;

// The networks a client counts in: its address_key, then for IPv6 its /56 and /48.
std::vector<std::string> networks_of(const std::string& ip) {
  std::vector<std::string> keys{address_key(ip)};
  for (auto& wider : wider_keys(ip)) keys.push_back(std::move(wider));
  return keys;
}
}  // namespace

struct UnprovenSlot::Shared {
  explicit Shared(UnprovenLimits l) : limits(l), budget(l.budget_bytes) {}

  struct Entry {
    std::vector<std::string> networks;  // networks_of its client
    std::function<void()> close;
    lw::BudgetTicket ticket;
    std::size_t held = 0;
    bool closed = false;  // closed to make room; gone from the gate once its slot goes
  };

  const UnprovenLimits limits;
  lw::ByteBudget budget;
  mutable std::mutex mu;
  std::map<std::uint64_t, Entry> entries;  // oldest first
  std::unordered_map<std::string, std::size_t> per_network;  // connections counted for each network
  std::uint64_t next_id = 0;

  std::size_t most(std::size_t level) const {
    return level == 0 ? limits.per_address : level == 1 ? limits.per_56 : limits.per_48;
  }
  // Whether `networks` have room for one more, other than those of `besides`
  // (a connection counted there already); else which network is full.
  bool has_room(const std::vector<std::string>& networks, const std::vector<std::string>& besides,
                FullNetwork* full) const {
    for (std::size_t i = 0; i < networks.size(); ++i) {
      if (i < besides.size() && besides[i] == networks[i]) continue;
      auto it = per_network.find(networks[i]);
      if ((it == per_network.end() ? 0 : it->second) >= most(i)) {
        if (full) *full = FullNetwork{networks[i], most(i)};
        return false;
      }
    }
    return true;
  }
  void count(const std::vector<std::string>& networks) {
    for (const auto& key : networks) ++per_network[key];
  }
  void uncount(const std::vector<std::string>& networks) {
    for (const auto& key : networks) {
      auto it = per_network.find(key);
      if (it != per_network.end() && --it->second == 0) per_network.erase(it);
    }
  }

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

bool UnprovenSlot::move_to(const std::string& ip, FullNetwork* full) {
  if (!gate_) return false;
  auto& g = *gate_;
  auto networks = networks_of(ip);
  std::lock_guard lock(g.mu);
  auto it = g.entries.find(id_);
  if (it == g.entries.end() || it->second.closed) return false;
  auto& e = it->second;
  if (e.networks == networks) return true;
  if (!g.has_room(networks, e.networks, full)) return false;
  g.count(networks);
  g.uncount(e.networks);
  e.networks = std::move(networks);
  return true;
}

void UnprovenSlot::prove() { leave(); }

void UnprovenSlot::leave() {
  if (!gate_) return;
  auto gate = std::move(gate_);
  std::lock_guard lock(gate->mu);
  auto it = gate->entries.find(id_);
  if (it == gate->entries.end()) return;
  gate->uncount(it->second.networks);
  gate->entries.erase(it);
}

UnprovenGate::UnprovenGate(UnprovenLimits limits) : shared_(std::make_shared<UnprovenSlot::Shared>(limits)) {}

std::optional<UnprovenSlot> UnprovenGate::admit(const std::string& ip, std::function<void()> close,
                                                FullNetwork* full) {
  auto& g = *shared_;
  auto networks = networks_of(ip);
  std::lock_guard lock(g.mu);
  if (!g.has_room(networks, {}, full)) return std::nullopt;
  g.count(networks);
  auto id = ++g.next_id;
  g.entries.emplace(id, UnprovenSlot::Shared::Entry{std::move(networks), std::move(close), {}, 0, false});
  return UnprovenSlot(shared_, id);
}

std::size_t UnprovenGate::used() const { return shared_->budget.used(); }

std::size_t UnprovenGate::connections() const {
  std::lock_guard lock(shared_->mu);
  return shared_->entries.size();
}

const UnprovenLimits& UnprovenGate::limits() const { return shared_->limits; }

}  // namespace lw::server
