// The offers a host served lately, so that a replayed offer (the same reply
// topic, or the same ICE credentials under a new reply topic) is served once:
// a viewer makes a new reply topic and new credentials for every attempt, and a
// second session for the same offer could never connect anyway.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>

namespace lw::p2p {

class RecentOffers {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RecentOffers(std::size_t capacity = 4096, Clock::duration keep = std::chrono::minutes(2))
      : capacity_(capacity), keep_(keep) {}

  // True when neither key was seen within the keeping time; both are remembered.
  bool first_sighting(const std::string& reply_topic, const std::string& ice_credentials, Clock::time_point now);

  std::size_t size() const { return seen_.size(); }

 private:
  void remember(std::string key, Clock::time_point now);
  void forget_old(Clock::time_point now);

  std::size_t capacity_;
  Clock::duration keep_;
  std::unordered_set<std::string> seen_;
  std::deque<std::pair<Clock::time_point, std::string>> order_;  // oldest first
};

}  // namespace lw::p2p
