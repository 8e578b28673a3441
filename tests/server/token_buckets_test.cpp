// The buckets of hosts' registrations: a burst, then one a refill; a bucket
// full again costs nothing, and a crowd of keys no more than the table's bound.
#include "server/token_buckets.h"

#include <gtest/gtest.h>

namespace lw::server {
namespace {

using namespace std::chrono_literals;

TEST(TokenBuckets, ABurstThenOneEveryRefill) {
  ManualClock clock;
  TokenBuckets buckets({.burst = 3, .refill = 10s, .max_bytes = 64 * 1024});
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(buckets.wait("a", clock.now()), 0s) << i;
    buckets.take("a", clock.now());
  }
  EXPECT_EQ(buckets.wait("a", clock.now()), 10s);
  EXPECT_EQ(buckets.wait("b", clock.now()), 0s);
  clock.advance(4s);
  EXPECT_EQ(buckets.wait("a", clock.now()), 6s);
  clock.advance(6s);
  ASSERT_EQ(buckets.wait("a", clock.now()), 0s);
  buckets.take("a", clock.now());
  EXPECT_EQ(buckets.wait("a", clock.now()), 10s);
  // Waiting longer fills no more than the burst.
  clock.advance(1h);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(buckets.wait("a", clock.now()), 0s) << i;
    buckets.take("a", clock.now());
  }
  EXPECT_EQ(buckets.wait("a", clock.now()), 10s);
  EXPECT_EQ(buckets.keys(), 1u);
  // Full again three refills after its last take: forgotten.
  clock.advance(30s);
  EXPECT_EQ(buckets.wait("a", clock.now()), 0s);
  EXPECT_EQ(buckets.keys(), 0u);
  EXPECT_EQ(buckets.bytes(), 0u);
}

// Keys of a crowd, each a long text: the least recently drawn from go first
// (their buckets start full again), so the table stays within its bound.
TEST(TokenBuckets, HoldNoMoreThanTheirLimit) {
  ManualClock clock;
  TokenBuckets buckets({.burst = 1, .refill = 10s, .max_bytes = 64 * 1024});
  buckets.take("first", clock.now());
  EXPECT_EQ(buckets.wait("first", clock.now()), 10s);
  for (int i = 0; i < 1000; ++i) buckets.take(std::to_string(i) + std::string(1000, 'x'), clock.now());
  EXPECT_LE(buckets.bytes(), 64u * 1024);
  EXPECT_GT(buckets.keys(), 10u);
  EXPECT_EQ(buckets.wait("first", clock.now()), 0s);
}

}  // namespace
}  // namespace lw::server
