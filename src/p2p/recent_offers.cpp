#include "p2p/recent_offers.h"

namespace lw::p2p {

bool RecentOffers::first_sighting(const std::string& reply_topic, const std::string& ice_credentials,
                                  Clock::time_point now) {
  forget_old(now);
  // The two keys cannot be confused: a reply topic has no ":", credentials always do.
  const bool fresh = !seen_.contains(reply_topic) && !seen_.contains(ice_credentials);
  remember(reply_topic, now);
  remember(ice_credentials, now);
  return fresh;
}

void RecentOffers::remember(std::string key, Clock::time_point now) {
  if (!seen_.insert(key).second) return;
  order_.emplace_back(now, std::move(key));
  while (order_.size() > capacity_) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
}

void RecentOffers::forget_old(Clock::time_point now) {
  while (!order_.empty() && now - order_.front().first > keep_) {
    seen_.erase(order_.front().second);
    order_.pop_front();
  }
}

}  // namespace lw::p2p
