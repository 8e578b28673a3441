#include "core/buffer_pool.h"

#include <gtest/gtest.h>

namespace lw {
namespace {

TEST(BufferPool, ReusesReturnedStorageKeepsOnlyAFewAndNeverWaits) {
  auto pool = BufferPool::make(1);
  PooledBuffer a = pool->take();
  a.bytes().resize(1000);
  PooledBuffer b = pool->take();  // none free: a new one at once
  b.bytes().resize(2000);
  EXPECT_NE(a.data(), b.data());

  a = PooledBuffer();  // back in the pool
  b = PooledBuffer();  // the pool is full: freed
  PooledBuffer c = pool->take();
  EXPECT_TRUE(c.bytes().empty());
  EXPECT_EQ(c.bytes().capacity(), 1000u);
  EXPECT_EQ(pool->take().bytes().capacity(), 0u);

  // Moving a buffer moves its way home; one that outlives its pool is freed.
  PooledBuffer moved = std::move(c);
  pool.reset();
  moved = PooledBuffer(std::vector<std::uint8_t>(10));
  EXPECT_EQ(moved.size(), 10u);
}

}  // namespace
}  // namespace lw
