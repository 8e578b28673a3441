// Wake-ups for coroutines that wait on state kept on one strand: whoever changes
// the state calls notify(), and every waiter looks at the state again. Used only
// from the strand that owns the state.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lw::p2p {

class StrandChanges {
 public:
  void notify() {
    for (auto* t : waiters_) t->cancel();
  }

  // Returns after the next notify() or at `deadline`, whichever comes first.
  boost::asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    waiters_.push_back(&timer);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::erase(waiters_, &timer);
  }

 private:
  std::vector<boost::asio::steady_timer*> waiters_;
};

}  // namespace lw::p2p
