// Boost.Asio-notified receive for lw::Receiver. The awaiting coroutine must run on
// a strand (or a single-threaded context) so that completion and cancellation of
// one wait never run at the same time.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/channel.h"

namespace lw {

// Completes when `rx` has an item or has closed; with operation_aborted when the
// wait is cancelled through its cancellation slot (e.g. the losing side of `||`,
// or a timer that needs the waiter's attention). Takes nothing from the
// channel, so a cancelled wait loses no item.
//
// The completion is dispatched: a sender running on the waiter's own thread
// resumes the waiter at once on that thread instead of waking another one,
// which is what keeps a relayed message's added latency low. It is never
// resumed inside the initiation itself.
template <class T, class Token>
auto async_wait_ready(Receiver<T>& rx, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [&rx](auto handler) {
        using Handler = std::decay_t<decltype(handler)>;
        struct Op {
          explicit Op(Handler h) : handler(std::move(h)) {}
          Handler handler;
          std::atomic<bool> done{false};
          std::atomic<bool> initiating{true};
        };
        auto op = std::make_shared<Op>(std::move(handler));
        auto complete = [op](boost::system::error_code ec) {
          if (op->done.exchange(true)) return;
          auto ex = boost::asio::get_associated_executor(op->handler);
          auto resume = [op, ec]() mutable {
            auto slot = boost::asio::get_associated_cancellation_slot(op->handler);
            if (slot.is_connected()) slot.clear();
            std::move(op->handler)(ec);
          };
          if (op->initiating) {
            boost::asio::post(ex, std::move(resume));
          } else {
            boost::asio::dispatch(ex, std::move(resume));
          }
        };
        auto slot = boost::asio::get_associated_cancellation_slot(op->handler);
        if (slot.is_connected()) {
          slot.assign([complete](boost::asio::cancellation_type) {
            complete(boost::asio::error::operation_aborted);
          });
        }
        // A stale waker left behind by a cancelled wait only finds `done` set.
        rx.set_waker([complete] { complete({}); });
        op->initiating = false;
      },
      token);
}

// Receives the next item inside a coroutine; nullopt once the channel has closed.
// Throws boost::system::system_error when cancelled, as Asio's own operations do.
template <class T>
boost::asio::awaitable<std::optional<T>> async_recv(Receiver<T>& rx) {
  for (;;) {
    RecvStatus status;
    if (auto item = rx.try_recv(&status)) co_return item;
    if (status == RecvStatus::Closed) co_return std::nullopt;
    auto [ec] = co_await async_wait_ready(rx, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
  }
}

}  // namespace lw
