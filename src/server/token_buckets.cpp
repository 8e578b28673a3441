#include "server/token_buckets.h"

#include <algorithm>

namespace lw::server {

void TokenBuckets::drop_front() {
  bytes_ -= cost(order_.front().key);
  buckets_.erase(order_.front().key);
  order_.pop_front();
}

void TokenBuckets::drop_full(Clock::Instant now) {
  while (!order_.empty() && order_.front().full_at <= now) drop_front();
}

Clock::Instant::duration TokenBuckets::wait(const std::string& key, Clock::Instant now) {
  if (limits_.burst == 0) return Clock::Instant::duration::max();
  drop_full(now);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (!limits_.keep_live || has_room(key)) return Clock::Instant::duration::zero();
    // Full: room comes when the least recently drawn from is full again.
    if (order_.empty()) return limits_.refill * limits_.burst;
    return order_.front().full_at - now;
  }
  // A token is there while the bucket is at most burst - 1 refills short of full.
  const auto spare = limits_.refill * (limits_.burst - 1);
  return std::max(Clock::Instant::duration::zero(), it->second->full_at - now - spare);
}

void TokenBuckets::take(const std::string& key, Clock::Instant now) {
  drop_full(now);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    while (!limits_.keep_live && !order_.empty() && !has_room(key)) drop_front();
    order_.push_back(Bucket{key, now});
    it = buckets_.emplace(key, std::prev(order_.end())).first;
    bytes_ += cost(key);
  } else {
    order_.splice(order_.end(), order_, it->second);
  }
  Bucket& b = *it->second;
  b.full_at = std::max(b.full_at, now) + limits_.refill;
}

}  // namespace lw::server
