// A token bucket per key (a host id): a key may act `burst` times at once,
// then once every `refill`, so a short burst goes through and endless churn
// is held to the refill rate. Not thread-safe: its owner's lock guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

#include "core/clock.h"

namespace lw::server {

struct BucketLimits {
  std::uint32_t burst = 20;
  std::chrono::milliseconds refill{10'000};  // one token back every `refill`
  // What the table may hold: each bucket costs its key twice plus a fixed
  // overhead. Over it the buckets least recently drawn from go first (they
  // start full again), so a crowd of keys costs no more than that.
  std::size_t max_bytes = std::size_t{2} << 20;
  // Over `max_bytes`: false, as above; true, no bucket goes before it is full
  // again, and a key without one waits (wait()) until the least recently
  // drawn from is full, so that a full table refuses rather than forgets.
  bool keep_live = false;
};

class TokenBuckets {
 public:
  explicit TokenBuckets(BucketLimits limits = {}) : limits_(limits) {}

  // How long until `key` has a token at `now`: zero when it has one now.
  // Nothing is taken.
  Clock::Instant::duration wait(const std::string& key, Clock::Instant now);
  // Takes a token from `key`'s bucket (the caller checked wait() first).
  void take(const std::string& key, Clock::Instant now);

  std::size_t keys() const { return buckets_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  // A bucket is kept as the moment it will be full again: it holds
  // burst - (full_at - now) / refill tokens, and none is kept once full.
  struct Bucket {
    std::string key;
    Clock::Instant full_at;
  };
  using Order = std::list<Bucket>;
  static constexpr std::size_t kBucketOverhead = 128;
  static std::size_t cost(const std::string& key) { return 2 * key.size() + kBucketOverhead; }
  bool has_room(const std::string& key) const { return bytes_ + cost(key) <= limits_.max_bytes; }
  void drop_front();
  // Buckets that are full again cost nothing to forget; the least recently
  // drawn from come first, and one drawn from `burst` refills ago is full.
  void drop_full(Clock::Instant now);

  BucketLimits limits_;
  Order order_;  // least recently drawn from first
  std::unordered_map<std::string, Order::iterator> buckets_;
  std::size_t bytes_ = 0;
};

}  // namespace lw::server
