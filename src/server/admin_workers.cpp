#include "server/admin_workers.h"

#include <exception>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lw::server {

namespace net = boost::asio;

AdminWorkers::AdminWorkers(std::size_t threads) : pool_(threads) {}

AdminWorkers::~AdminWorkers() { close(); }

net::awaitable<std::optional<HttpAnswer>> AdminWorkers::run(std::function<HttpAnswer()> work) {
  auto initiate = [this](auto handler, std::function<HttpAnswer()> f) {
    auto back = net::get_associated_executor(handler);
    std::unique_lock lock(mu_);
    if (closed_) {
      // Never resumed inside its own initiation: from the loop's queue.
      lock.unlock();
      net::post(back, [h = std::move(handler)]() mutable {
        std::move(h)(std::exception_ptr(), std::optional<HttpAnswer>());
      });
      return;
    }
    // Taken under the lock, so close() waits for it.
    net::post(pool_, [f = std::move(f), h = std::move(handler), back]() mutable {
      std::exception_ptr e;
      std::optional<HttpAnswer> answer;
      try {
        answer = f();
      } catch (...) {
        e = std::current_exception();
      }
      net::post(back, [h = std::move(h), e, answer = std::move(answer)]() mutable {
        std::move(h)(e, std::move(answer));
      });
    });
  };
  // (Named locals only around co_await: GCC 12 destroys temporaries of such a
  // full expression twice.)
  using Done = void(std::exception_ptr, std::optional<HttpAnswer>);
  auto answer_from = net::async_initiate<const net::use_awaitable_t<>&, Done>(std::move(initiate), net::use_awaitable,
                                                                              std::move(work));
  auto answer = co_await std::move(answer_from);
  co_return answer;
}

void AdminWorkers::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  pool_.join();
}

}  // namespace lw::server
