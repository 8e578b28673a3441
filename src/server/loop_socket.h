// A server websocket's TCP socket that can move to another event loop between
// operations. A viewer's socket moves to the loop of the host it connects to,
// so a relayed message is read and written on one thread, as a proxy's single
// loop does, instead of waking a second thread for every message.
#pragma once

#include <unistd.h>

#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace lw::server {

// Where a connection's work runs now. Read from any thread; changed only on
// the old loop while nothing of the connection is under way.
class ConnectionLoop {
 public:
  explicit ConnectionLoop(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  boost::asio::any_io_executor get() const {
    std::lock_guard lock(mu_);
    return ex_;
  }
  void set(boost::asio::any_io_executor ex) {
    std::lock_guard lock(mu_);
    ex_ = std::move(ex);
  }

 private:
  mutable std::mutex mu_;
  boost::asio::any_io_executor ex_;
};

// The websocket stream's lowest layer: a TCP socket with a move to another loop.
class LoopSocket {
 public:
  using executor_type = boost::asio::any_io_executor;
  using socket_type = boost::asio::ip::tcp::socket;

  explicit LoopSocket(socket_type s) : s_(std::in_place, std::move(s)) {}

  executor_type get_executor() noexcept { return s_->get_executor(); }
  socket_type& socket() { return *s_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& b, Token&& token) {
    return s_->async_read_some(b, std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& b, Token&& token) {
    return s_->async_write_some(b, std::forward<Token>(token));
  }

  // Moves the socket to `ex`'s loop. Nothing may be under way on it. On an
  // error the socket is closed.
  boost::beast::error_code move_to(const executor_type& ex) {
    boost::beast::error_code ec;
    auto protocol = s_->local_endpoint(ec).protocol();
    if (ec) return ec;
    auto fd = s_->release(ec);
    if (ec) return ec;
    socket_type moved(ex);
    moved.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return ec;
    }
    s_.emplace(std::move(moved));
    return ec;
  }

  // What the library calls to give up on the connection (a failed or timed-out close).
  friend void beast_close_socket(LoopSocket& s) {
    boost::beast::error_code ec;
    s.s_->close(ec);
  }

  friend void teardown(boost::beast::role_type role, LoopSocket& s, boost::beast::error_code& ec) {
    boost::beast::websocket::teardown(role, *s.s_, ec);
  }
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, LoopSocket& s, Handler&& handler) {
    boost::beast::websocket::async_teardown(role, *s.s_, std::forward<Handler>(handler));
  }

 private:
  std::optional<socket_type> s_;
};

}  // namespace lw::server
