#include "server/awaited_verdicts.h"

#include <algorithm>

namespace lw::server {

namespace {

auto of_host(std::string_view host) {
  return [host](const auto& a) { return a.host == host; };
}

}  // namespace

void AwaitedVerdicts::expire(Clock::Instant now) {
  for (auto* list : {&due_, &maybe_}) {
    while (!list->empty() && now - list->front().since >= limits_.wait) list->pop_front();
  }
}

bool AwaitedVerdicts::expect(std::string_view host, std::uint32_t sid, std::string ip, Clock::Instant now) {
  expire(now);
  if (due_.size() >= limits_.in_all ||
      static_cast<std::size_t>(std::count_if(due_.begin(), due_.end(), of_host(host))) >= limits_.per_host) {
    return false;
  }
  due_.push_back({std::string(host), sid, std::move(ip), now});
  return true;
}

void AwaitedVerdicts::await(std::string_view host, std::uint32_t sid, std::string ip, Clock::Instant now) {
  expire(now);
  if (limits_.per_host == 0 || limits_.in_all == 0) return;
  const auto same = [&](const Awaited& a) { return a.host == host && a.sid == sid; };
  if (std::any_of(due_.begin(), due_.end(), same) || std::any_of(maybe_.begin(), maybe_.end(), same)) return;
  if (static_cast<std::size_t>(std::count_if(maybe_.begin(), maybe_.end(), of_host(host))) >= limits_.per_host) {
    maybe_.erase(std::find_if(maybe_.begin(), maybe_.end(), of_host(host)));
  }
  if (maybe_.size() >= limits_.in_all) maybe_.pop_front();
  maybe_.push_back({std::string(host), sid, std::move(ip), now});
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
