#include "support/server/unproven_peers.h"

#include <array>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace lw::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using net::awaitable;
constexpr auto use_tuple = net::as_tuple(net::use_awaitable);

struct UnprovenPeers::Impl {
  explicit Impl(std::uint16_t port, UnprovenPlan p)
      : plan(std::move(p)),
        target(net::ip::make_address("127.0.0.1"), port),
        filler(plan.chunk, 'a'),
        body(held_body_bytes(plan)) {}

  // What a held body sends: all of it but the last byte, or as chunks of
  // 64 KiB all of it but the chunk that would complete it.
  static std::string held_body_bytes(const UnprovenPlan& plan) {
    const std::size_t size = plan.body_bytes > 0 ? plan.body_bytes - 1 : 0;
    if (!plan.chunked) return std::string(size, 'a');
    constexpr std::size_t kChunk = 64 * 1024;
    std::string out;
    for (std::size_t left = size; left >= kChunk; left -= kChunk) {
      char head[16];
      std::snprintf(head, sizeof head, "%zx\r\n", kChunk);
      out += head;
      out.append(kChunk, 'a');
      out += "\r\n";
    }
    return out;
  }

  UnprovenPlan plan;
  tcp::endpoint target;
  std::string filler;  // a trickled step
  std::string body;    // a held body: all of it but the last byte
  std::optional<net::io_context> ioc{std::in_place, 1};
  std::thread thread;
  std::atomic<std::uint64_t> ended{0};
  std::atomic<std::int64_t> open{0};
  std::atomic<std::uint64_t> sent{0};
  std::size_t next_source = 0;

  // A socket bound to the next source address, if any.
  tcp::socket open_socket(const net::any_io_executor& ex) {
    tcp::socket s(ex);
    if (plan.sources.empty()) return s;
    const auto& from = plan.sources[next_source++ % plan.sources.size()];
    beast::error_code ec;
    s.open(tcp::v4(), ec);
    if (!ec) s.bind(tcp::endpoint(net::ip::make_address(from), 0), ec);
    return s;
  }

  awaitable<void> pause(std::chrono::milliseconds d) {
    net::steady_timer t(co_await net::this_coro::executor, d);
    co_await t.async_wait(use_tuple);
  }

  // Waits until the server closes, resets or answers.
  awaitable<void> until_ended(tcp::socket& s) {
    char sink[4096];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(net::buffer(sink), use_tuple);
      if (ec) co_return;
    }
  }

  // Reads the server's unmasked frames until its close frame, then sends a
  // close frame (masked with zeros, no payload) whatever it was sending.
  awaitable<void> until_close_frame(tcp::socket& s) {
    std::string in;
    char sink[4096];
    for (;;) {
      while (in.size() >= 2) {
        const auto op = static_cast<unsigned char>(in[0]) & 0x0f;
        std::size_t len = static_cast<unsigned char>(in[1]) & 0x7f;
        std::size_t head = 2;
        if (len == 126) {
          if (in.size() < 4) break;
          len = (static_cast<unsigned char>(in[2]) << 8) | static_cast<unsigned char>(in[3]);
          head = 4;
        } else if (len == 127) {
          break;  // the server sends nothing that long here
        }
        if (in.size() < head + len) break;
        if (op == 0x8) {
          const char close[] = {'\x88', '\x80', 0, 0, 0, 0};
          co_await net::async_write(s, net::buffer(close, sizeof close), use_tuple);
          co_return;
        }
        in.erase(0, head + len);
      }
      auto [ec, n] = co_await s.async_read_some(net::buffer(sink), use_tuple);
      if (ec) co_return;
      in.append(sink, n);
    }
  }

  awaitable<void> held_body() {
    std::string head = "POST " + plan.body_target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    head += plan.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                         : "Content-Length: " + std::to_string(plan.body_bytes) + "\r\n\r\n";
    for (;;) {
      tcp::socket s = open_socket(co_await net::this_coro::executor);
      auto [cec] = co_await s.async_connect(target, use_tuple);
      if (!cec) {
        ++open;
        std::array<net::const_buffer, 2> request{net::buffer(head), net::buffer(body)};
        auto [wec, wn] = co_await net::async_write(s, request, use_tuple);
        sent += wn;
        if (!wec) co_await until_ended(s);
        --open;
        ++ended;
      }
      co_await pause(plan.reopen_after);
    }
  }

  awaitable<void> trickled() {
    for (;;) {
      websocket::stream<tcp::socket> ws(open_socket(co_await net::this_coro::executor));
      auto [cec] = co_await ws.next_layer().async_connect(target, use_tuple);
      if (!cec) {
        ++open;
        auto [hec] = co_await ws.async_handshake("127.0.0.1", plan.trickle_path, use_tuple);
        if (!hec && !plan.trickle_first.empty()) {
          ws.text(true);
          auto [fec, fn] = co_await ws.async_write(net::buffer(plan.trickle_first), use_tuple);
          hec = fec;
        }
        if (!hec) co_await trickle(ws.next_layer());
        --open;
        ++ended;
      }
      co_await pause(plan.reopen_after);
    }
  }

  // One masked text frame (a zero mask leaves the bytes as they are) whose
  // header announces the whole message, then its payload bit by bit.
  awaitable<void> trickle(tcp::socket& s) {
    std::string header = {'\x81', '\xff'};
    for (int i = 7; i >= 0; --i) header.push_back(static_cast<char>((plan.frame_bytes >> (8 * i)) & 0xff));
    header.append(4, '\0');
    auto [ec, n] = co_await net::async_write(s, net::buffer(header), use_tuple);
    if (ec) co_return;
    bool closed = false;
    // Reads what the server sends (pings, a close) so its end is seen.
    net::co_spawn(s.get_executor(), [&]() -> awaitable<void> {
      if (plan.answer_close) co_await until_close_frame(s);
      co_await until_ended(s);
      closed = true;
    }, net::detached);
    for (std::size_t left = plan.frame_bytes - std::min(plan.held_back, plan.frame_bytes); left > 0 && !closed;) {
      auto step = std::min(left, filler.size());
      auto [wec, w] = co_await net::async_write(s, net::buffer(filler.data(), step), use_tuple);
      if (wec) break;
      left -= w;
      sent += w;
      co_await pause(plan.pause);
    }
    while (!closed) co_await pause(std::chrono::milliseconds(20));
  }
};

UnprovenPeers::UnprovenPeers(std::uint16_t port, UnprovenPlan plan)
    : impl_(std::make_shared<Impl>(port, std::move(plan))) {
  auto& i = *impl_;
  for (int n = 0; n < i.plan.held_bodies; ++n) net::co_spawn(*i.ioc, i.held_body(), net::detached);
  for (int n = 0; n < i.plan.trickled; ++n) net::co_spawn(*i.ioc, i.trickled(), net::detached);
  i.thread = std::thread([&i] { i.ioc->run(); });
}

UnprovenPeers::~UnprovenPeers() { stop(); }

void UnprovenPeers::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->ioc->stop();
  impl_->thread.join();
  // The suspended coroutines, and the sockets in them, go with the loop.
  impl_->ioc.reset();
}

std::uint64_t UnprovenPeers::ended() const { return impl_->ended.load(); }
std::int64_t UnprovenPeers::open() const { return impl_->open.load(); }
std::uint64_t UnprovenPeers::sent() const { return impl_->sent.load(); }

}  // namespace lw::test
