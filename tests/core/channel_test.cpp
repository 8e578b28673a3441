#include "core/channel.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/channel_asio.h"
#include "core/watch.h"

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(Channel, DeliversInOrderAndEndsWhenEverySenderIsGone) {
  auto [tx, rx] = lw::channel<int>();
  {
    auto tx2 = tx;
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx2.send(2));
  }
  std::thread t([tx = std::move(tx)] { tx.send(3); });
  t.join();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(rx.closed());
}

TEST(Channel, SendingToADroppedReceiverIsIgnored) {
  auto [tx, rx] = lw::channel<std::string>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send("lost"));
  EXPECT_FALSE(tx.receiver_alive());
}

TEST(Channel, TimedReceiveTellsTimeoutFromClosed) {
  auto [tx, rx] = lw::channel<int>();
  lw::RecvStatus status;
  EXPECT_EQ(rx.recv_for(10ms, &status), std::nullopt);
  EXPECT_EQ(status, lw::RecvStatus::Timeout);
  std::thread t([&, tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.send(7);
    auto drop = std::move(tx);
  });
  EXPECT_EQ(rx.recv_for(5s, &status), 7);
  t.join();
  EXPECT_EQ(rx.recv_for(5s, &status), std::nullopt);
  EXPECT_EQ(status, lw::RecvStatus::Closed);
}

TEST(Channel, AsioReceiveWakesOnSendFromAnotherThreadAndOnClose) {
  asio::io_context io;
  auto [tx, rx] = lw::channel<int>();
  std::vector<int> got;
  bool ended = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    while (auto v = co_await lw::async_recv(rx)) got.push_back(*v);
    ended = true;
  }, asio::detached);
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 1000; ++i) tx.send(i);
  });
  io.run();
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_EQ(got.back(), 999);
  EXPECT_TRUE(ended);
}

TEST(Channel, CancelledAsioWaitLosesNoItem) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  auto [tx, rx] = lw::channel<int>();
  int first = -1, second = -1;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(io, 5ms);
    // The timer wins; the receive is cancelled before anything is sent.
    auto r = co_await (lw::async_recv(rx) || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    tx.send(42);
    tx.send(43);
    first = *co_await lw::async_recv(rx);
    second = *co_await lw::async_recv(rx);
  }, asio::detached);
  io.run();
  EXPECT_EQ(first, 42);
  EXPECT_EQ(second, 43);
}

TEST(Watch, ReceiverSeesLatestValueAndSenderClosing) {
  auto tx = std::make_unique<lw::WatchSender<int>>(0);
  auto rx = tx->subscribe();
  EXPECT_FALSE(rx.has_changed());
  tx->send(1);
  tx->send(2);
  EXPECT_TRUE(rx.changed_for(1s));
  EXPECT_EQ(rx.borrow(), 2);
  EXPECT_FALSE(rx.changed_for(5ms));
  std::thread t([&] { tx.reset(); });
  EXPECT_FALSE(rx.changed());
  t.join();
  EXPECT_FALSE(rx.sender_alive());
}
