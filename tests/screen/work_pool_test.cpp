#include "screen/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <vector>

namespace lw::screen {
namespace {

// Every item runs exactly once, on the caller or one of the pool's workers,
// job after job; jobs of every size, and pools with and without threads.
TEST(WorkPool, RunsEveryItemOnceOnTheCallerAndItsWorkers) {
  for (std::size_t threads : {0u, 1u, 3u}) {
    WorkPool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    std::set<std::size_t> workers_seen;
    for (std::size_t count : {0u, 1u, 2u, 7u, 500u}) {
      for (int round = 0; round < 20; ++round) {
        std::vector<std::atomic<int>> runs(count);
        std::vector<std::size_t> by(count, 99);
        pool.for_each(count, [&](std::size_t item, std::size_t worker) {
          runs[item].fetch_add(1);
          by[item] = worker;
        });
        for (std::size_t i = 0; i < count; ++i) {
          ASSERT_EQ(runs[i].load(), 1) << "item " << i << " of " << count << ", " << threads << " threads";
          ASSERT_LE(by[i], threads);
          workers_seen.insert(by[i]);
        }
        if (count == 1) {
          EXPECT_EQ(by[0], 0u) << "one item is the caller's";
        }
      }
    }
    EXPECT_TRUE(workers_seen.contains(0));
  }
}

}  // namespace
}  // namespace lw::screen
