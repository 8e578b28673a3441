#include "server/awaited_verdicts.h"

#include <algorithm>

namespace lw::server {

void AwaitedVerdicts::expire(Clock::Instant now) {
  while (!waiting_.empty() && now - waiting_.front().since >= limits_.wait) waiting_.pop_front();
}

void AwaitedVerdicts::await(std::uint64_t conn, std::uint32_t sid, std::string ip, Clock::Instant now) {
  expire(now);
  if (limits_.per_host == 0 || limits_.in_all == 0) return;
  const auto of_host = [conn](const Awaited& a) { return a.conn == conn; };
  if (static_cast<std::size_t>(std::count_if(waiting_.begin(), waiting_.end(), of_host)) >= limits_.per_host) {
    waiting_.erase(std::find_if(waiting_.begin(), waiting_.end(), of_host));
  }
  if (waiting_.size() >= limits_.in_all) waiting_.pop_front();
  waiting_.push_back({conn, sid, std::move(ip), now});
}

std::optional<std::string> AwaitedVerdicts::take(std::uint64_t conn, std::uint32_t sid, Clock::Instant now) {
  expire(now);
  const auto it =
      std::find_if(waiting_.begin(), waiting_.end(), [&](const Awaited& a) { return a.conn == conn && a.sid == sid; });
  if (it == waiting_.end()) return std::nullopt;
  std::string ip = std::move(it->ip);
  waiting_.erase(it);
  return ip;
}

void AwaitedVerdicts::forget_host(std::uint64_t conn) {
  std::erase_if(waiting_, [conn](const Awaited& a) { return a.conn == conn; });
}

}  // namespace lw::server
