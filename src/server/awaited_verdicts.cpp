/*
 * Tracks the host verdicts the server still waits for, in two lists: `due_` for auths already
 * passed to a host, and `maybe_` for viewers that left before any auth went on. Each List keeps
 * its records oldest first and keeps running counts per host, per network and per
 * host-and-network, so every limit check is one map lookup. `expect` only refuses once a limit is
 * reached, while `await` makes room by dropping older records, and `take` removes a record when
 * its verdict arrives. Each public call first calls `expire`, so records whose wait is over are
 * never counted or returned.
 */
#include "server/awaited_verdicts.h"

#include <algorithm>

#include "server/address_key.h"

namespace lw::server {

namespace {

auto of_host(std::string_view host) {
  // The predicates below match a record by host, by network, or by both; the last two borrow
  // `network` by reference, so each must be used within the call that builds it.
  return [host](const auto& a) { return a.host == host; };
}

auto of_network(const std::string& network) {
  return [&network](const auto& a) { return a.network == network; };
}

auto of_host_network(std::string_view host, const std::string& network) {
  return [host, &network](const auto& a) { return a.host == host && a.network == network; };
}

template <class Counts>
std::size_t look_up(const Counts& counts, std::string_view key) {
  const auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

// The newline joins the two parts into one key, so "a"+"bc" and "ab"+"c" give different keys.
std::string AwaitedVerdicts::List::both(std::string_view host, const std::string& network) {
  std::string key(host);
  key += '\n';  // in neither a host id nor a network
  key += network;
  return key;
}

// A key is erased when its count falls back to zero, so the maps hold only hosts and networks that
// still have records, and most_of_a_host is 0 on an empty list.
void AwaitedVerdicts::List::count(Counts& counts, std::string key, int by) {
  auto [it, added] = counts.try_emplace(std::move(key), 0);
  it->second += by;
  if (it->second == 0) counts.erase(it);
}

// Counts are raised and lowered together with the deque, so every count always equals the number
// of matching records.
void AwaitedVerdicts::List::push(Awaited a) {
  count(hosts_, a.host, 1);
  count(networks_, a.network, 1);
  count(host_networks_, both(a.host, a.network), 1);
  items_.push_back(std::move(a));
}

std::deque<AwaitedVerdicts::Awaited>::iterator AwaitedVerdicts::List::erase(std::deque<Awaited>::iterator it) {
  count(hosts_, it->host, -1);
  count(networks_, it->network, -1);
  count(host_networks_, both(it->host, it->network), -1);
  return items_.erase(it);
}

std::size_t AwaitedVerdicts::List::of_host(std::string_view host) const { return look_up(hosts_, host); }

std::size_t AwaitedVerdicts::List::of_network(const std::string& network) const {
  return look_up(networks_, network);
}

std::size_t AwaitedVerdicts::List::of_host_network(std::string_view host, const std::string& network) const {
  return look_up(host_networks_, both(host, network));
}

// Scans only the hosts present, which is at most one entry per distinct host.
std::size_t AwaitedVerdicts::List::most_of_a_host() const {
  std::size_t most = 0;
  for (const auto& [host, n] : hosts_) most = std::max(most, n);
  return most;
}

// Records are appended at the back, so the front is the oldest and the loop can stop at the first
// record still young enough. For example, with a wait of 180 s, a record from t=0 goes at t=180
// because of the >=, but not at t=179.
void AwaitedVerdicts::expire(Clock::Instant now) {
  for (auto* list : {&due_, &maybe_}) {
    while (!list->items().empty() && now - list->items().front().since >= limits_.wait) {
      list->erase(list->items().begin());
    }
  }
}

// The auth is refused without freeing any room: due verdicts are never pushed out. For example,
// with per_network 16, a 17th due verdict from one network to one host is refused until one of the
// 16 is taken or expires.
bool AwaitedVerdicts::expect(std::string_view host, std::uint32_t sid, std::string ip, Clock::Instant now) {
  expire(now);
  std::string network = id_source(ip);
  if (due_.items().size() >= limits_.in_all || due_.of_host(host) >= limits_.per_host ||
      due_.of_host_network(host, network) >= limits_.per_network ||
      due_.of_network(network) >= limits_.per_network_in_all) {
    return false;
  }
  due_.push({std::string(host), sid, std::move(ip), now, std::move(network)});
  return true;
}

void AwaitedVerdicts::await(std::string_view host, std::uint32_t sid, std::string ip, Clock::Instant now) {
  expire(now);
  // With any limit at 0, every check below would be true even on an empty list, where find_if
  // returns end(), so nothing is held.
  if (limits_.per_host == 0 || limits_.in_all == 0 || limits_.per_network == 0 || limits_.per_network_in_all == 0) {
    return;
  }
  const auto same = [&](const Awaited& a) { return a.host == host && a.sid == sid; };
  auto& due = due_.items();
  auto& maybe = maybe_.items();
  // A viewer already recorded in either list keeps its existing record and its original time.
  if (std::any_of(due.begin(), due.end(), same) || std::any_of(maybe.begin(), maybe.end(), same)) return;
  std::string network = id_source(ip);
  // Its own network's oldest goes first, so that one network pushes out no one else's.
  if (maybe_.of_host_network(host, network) >= limits_.per_network) {
    maybe_.erase(std::find_if(maybe.begin(), maybe.end(), of_host_network(host, network)));
  } else if (maybe_.of_network(network) >= limits_.per_network_in_all) {
    maybe_.erase(std::find_if(maybe.begin(), maybe.end(), of_network(network)));
  }
  if (maybe_.of_host(host) >= limits_.per_host) maybe_.erase(std::find_if(maybe.begin(), maybe.end(), of_host(host)));
  if (maybe.size() >= limits_.in_all) maybe_.erase(oldest_of_the_most(host));
  maybe_.push({std::string(host), sid, std::move(ip), now, std::move(network)});
}

// Only called when the list is full, so `most` is nonzero and a match exists. Example: A and B
// hold 10 each; if C, holding 3, asks, the older record of A or B goes; if C also held 10, C's own
// oldest would go.
std::deque<AwaitedVerdicts::Awaited>::iterator AwaitedVerdicts::oldest_of_the_most(std::string_view host) {
  auto& maybe = maybe_.items();
  const std::size_t most = maybe_.most_of_a_host();
  // The host that asks for room gives its own first when it holds as many.
  if (maybe_.of_host(host) == most) return std::find_if(maybe.begin(), maybe.end(), of_host(host));
  return std::find_if(maybe.begin(), maybe.end(), [&](const Awaited& a) { return maybe_.of_host(a.host) == most; });
}

std::optional<std::string> AwaitedVerdicts::take(std::string_view host, std::uint32_t sid, Clock::Instant now) {
  expire(now);
  // Due records are searched before maybe ones. The address is moved out before the erase, because
  // erase only needs host and network to update the counts.
  for (auto* list : {&due_, &maybe_}) {
    auto& items = list->items();
    const auto it =
        std::find_if(items.begin(), items.end(), [&](const Awaited& a) { return a.host == host && a.sid == sid; });
    if (it == items.end()) continue;
    std::string ip = std::move(it->ip);
    list->erase(it);
    return ip;
  }
  return std::nullopt;
}

}  // namespace lw::server
