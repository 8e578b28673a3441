#include "server/awaited_verdicts.h"

#include <algorithm>
#include <map>

#include "server/id_source.h"

namespace lw::server {

namespace {

auto of_host(std::string_view host) {
  return [host](const auto& a) { return a.host == host; };
}

auto of_network(const std::string& network) {
  return [&network](const auto& a) { return a.network == network; };
}

auto of_host_network(std::string_view host, const std::string& network) {
  return [host, &network](const auto& a) { return a.host == host && a.network == network; };
}

template <class List, class Pred>
std::size_t how_many(const List& list, Pred pred) {
  return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), pred));
}

}  // namespace

void AwaitedVerdicts::expire(Clock::Instant now) {
  for (auto* list : {&due_, &maybe_}) {
    while (!list->empty() && now - list->front().since >= limits_.wait) list->pop_front();
  }
}

bool AwaitedVerdicts::expect(std::string_view host, std::uint32_t sid, std::string ip, Clock::Instant now) {
  expire(now);
  std::string network = id_source(ip);
  if (due_.size() >= limits_.in_all || how_many(due_, of_host(host)) >= limits_.per_host ||
      how_many(due_, of_host_network(host, network)) >= limits_.per_network ||
      how_many(due_, of_network(network)) >= limits_.per_network_in_all) {
    return false;
  }
  due_.push_back({std::string(host), sid, std::move(ip), now, std::move(network)});
  return true;
}

void AwaitedVerdicts::await(std::string_view host, std::uint32_t sid, std::string ip, Clock::Instant now) {
  expire(now);
  if (limits_.per_host == 0 || limits_.in_all == 0 || limits_.per_network == 0 || limits_.per_network_in_all == 0) {
    return;
  }
  const auto same = [&](const Awaited& a) { return a.host == host && a.sid == sid; };
  if (std::any_of(due_.begin(), due_.end(), same) || std::any_of(maybe_.begin(), maybe_.end(), same)) return;
  std::string network = id_source(ip);
  // Its own network's oldest goes first, so that one network pushes out no one else's.
  if (how_many(maybe_, of_host_network(host, network)) >= limits_.per_network) {
    maybe_.erase(std::find_if(maybe_.begin(), maybe_.end(), of_host_network(host, network)));
  } else if (how_many(maybe_, of_network(network)) >= limits_.per_network_in_all) {
    maybe_.erase(std::find_if(maybe_.begin(), maybe_.end(), of_network(network)));
  }
  if (how_many(maybe_, of_host(host)) >= limits_.per_host) {
    maybe_.erase(std::find_if(maybe_.begin(), maybe_.end(), of_host(host)));
  }
  if (maybe_.size() >= limits_.in_all) maybe_.erase(oldest_of_the_most(host));
  maybe_.push_back({std::string(host), sid, std::move(ip), now, std::move(network)});
}

std::deque<AwaitedVerdicts::Awaited>::iterator AwaitedVerdicts::oldest_of_the_most(std::string_view host) {
  std::map<std::string_view, std::size_t> held;
  for (const Awaited& a : maybe_) ++held[a.host];
  std::size_t most = 0;
  for (const auto& [h, n] : held) most = std::max(most, n);
  // The host that asks for room gives its own first when it holds as many.
  if (const auto own = held.find(host); own != held.end() && own->second == most) {
    return std::find_if(maybe_.begin(), maybe_.end(), of_host(host));
  }
  return std::find_if(maybe_.begin(), maybe_.end(), [&](const Awaited& a) { return held[a.host] == most; });
}

std::optional<std::string> AwaitedVerdicts::take(std::string_view host, std::uint32_t sid, Clock::Instant now) {
  expire(now);
  for (auto* list : {&due_, &maybe_}) {
    const auto it =
        std::find_if(list->begin(), list->end(), [&](const Awaited& a) { return a.host == host && a.sid == sid; });
    if (it == list->end()) continue;
    std::string ip = std::move(it->ip);
    list->erase(it);
    return ip;
  }
  return std::nullopt;
}

}  // namespace lw::server
