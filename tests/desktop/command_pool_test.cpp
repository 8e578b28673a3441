// The pool that runs the pages' waiting commands: a window over its limit is
// refused at once while other windows are still served, a closed window's
// calls and a stop end what waits, and the workers never outnumber the limit.
#include "desktop/command_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

#include "core/stop_scope.h"

namespace lw::desktop {
namespace {

using namespace std::chrono_literals;

// Calls that wait until released or told to stop, and what became of each.
struct Calls {
  std::mutex mu;
  std::condition_variable_any cv;
  bool released = false;
  int started = 0;
  std::vector<std::string> outcomes;

  CommandPool::Call waiting(std::string name) {
    return {[this, name](std::stop_token) {
              std::unique_lock lock(mu);
              ++started;
              cv.notify_all();
              // The thread's own stop is the call's: what it calls sees it too.
              const bool stopped = !cv.wait(lock, current_stop_token(), [&] { return released; });
              outcomes.push_back(name + (stopped ? " stopped" : " ran"));
              cv.notify_all();
            },
            [this, name](std::string_view why) {
              std::lock_guard lock(mu);
              outcomes.push_back(name + " refused: " + std::string(why));
              cv.notify_all();
            }};
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  bool wait_started(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return started >= n; });
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return outcomes.size() >= n; });
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mu);
    return outcomes;
  }
};

TEST(CommandPool, AFullWindowIsRefusedAndTheOthersAreStillServed) {
  Calls slow;  // outlives the pool, whose stop answers the last call
  CommandPool pool({.workers = 3, .waiting_per_window = 4, .running_per_window = 2});
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.submit("main", slow.waiting("save")));
  EXPECT_EQ(pool.submit("main", slow.waiting("fifth")).error(), kTooManyWaiting);

  // The full window holds two workers at most: another window's call runs now.
  std::promise<void> ran;
  ASSERT_TRUE(pool.submit("remote-1", {[&](std::stop_token) { ran.set_value(); }, [](std::string_view) {}}));
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_LE(pool.workers(), 3u);

  slow.release();
  ASSERT_TRUE(slow.wait_for(4));
  EXPECT_EQ(slow.taken(), (std::vector<std::string>(4, "save ran")));
  ASSERT_TRUE(pool.submit("main", slow.waiting("later")));  // room again
}

TEST(CommandPool, AClosedWindowAndTheStopEndWhatWaits) {
  Calls calls;
  CommandPool pool({.workers = 2, .waiting_per_window = 8, .running_per_window = 1});
  ASSERT_TRUE(pool.submit("remote-1", calls.waiting("r1 running")));
  ASSERT_TRUE(pool.submit("remote-1", calls.waiting("r1 queued")));
  ASSERT_TRUE(pool.submit("main", calls.waiting("main running")));
  ASSERT_TRUE(pool.submit("main", calls.waiting("main queued")));
  ASSERT_TRUE(calls.wait_started(2));  // one of each window: one running each at most

  pool.window_closed("remote-1");
  ASSERT_TRUE(calls.wait_for(2));
  pool.stop();
  auto outcomes = calls.taken();
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"main queued refused: Lanternwick is closing.", "main running stopped",
                                                "r1 queued refused: This window is closed.", "r1 running stopped"}));
  EXPECT_EQ(pool.submit("main", calls.waiting("after")).error(), kProgramClosing);
}

}  // namespace
}  // namespace lw::desktop
