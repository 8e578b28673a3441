// A server websocket's TCP socket that can move to another event loop between
// operations. A viewer's socket moves to the loop of the host it connects to,
// so a relayed message is read and written on one thread, as a proxy's single
// loop does, instead of waking a second thread for every message.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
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

// The websocket stream's lowest layer: a TCP socket with a move to another
// loop, and a write that needs no trip through the loop when the kernel takes
// the bytes at once.
//
// A small message sent the asynchronous way costs a completion queued on the
// loop, and a queued completion costs the loop one more look at its sockets
// (a system call) before it sleeps. The synchronous `write_some` (what the
// websocket library's synchronous write calls) instead hands the bytes to the
// kernel without waiting: what the kernel takes is gone; the rest is kept here
// and sent from the loop, ahead of any later write. It must be called only
// while `writing()` is false, so it never lands in the middle of a frame that
// an asynchronous write has under way; the caller bounds what may be kept.
class LoopSocket {
 public:
  using executor_type = boost::asio::any_io_executor;
  using socket_type = boost::asio::ip::tcp::socket;
  using error_code = boost::beast::error_code;

  explicit LoopSocket(socket_type s) : st_(std::make_shared<State>()) {
    st_->s.emplace(std::move(s));
    // Synchronous operations on it never block the loop.
    error_code ec;
    st_->s->non_blocking(true, ec);
  }
  ~LoopSocket() {
    // A flush to a peer that reads nothing must not keep the socket open.
    error_code ec;
    if (st_->s) st_->s->close(ec);
  }
  LoopSocket(const LoopSocket&) = delete;
  LoopSocket& operator=(const LoopSocket&) = delete;

  executor_type get_executor() noexcept { return st_->s->get_executor(); }
  socket_type& socket() { return *st_->s; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& b, Token&& token) {
    return st_->s->async_read_some(b, std::forward<Token>(token));
  }

  // Whether bytes of an earlier write are still on their way: an asynchronous
  // write (its handler included) or kept bytes not yet flushed.
  bool writing() const { return st_->async_writes > 0 || st_->flushing || !st_->kept.empty(); }

  // Sends what the kernel takes now and keeps the rest for the loop; reports
  // every byte as written unless the socket has failed.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& b, error_code& ec) {
    ec = st_->failed;
    if (ec) return 0;
    const std::size_t total = boost::asio::buffer_size(b);
    if (writing()) {
      // Only a caller that broke the rule above gets here.
      ec = boost::asio::error::try_again;
      return 0;
    }
    std::size_t sent = st_->s->send(b, 0, ec);
    if (ec == boost::asio::error::would_block) {
      ec = {};
      sent = 0;
    }
    if (ec) return 0;
    if (sent < total) {
      keep(b, sent);
      start_flush(st_);
    }
    return total;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& b) {
    error_code ec;
    auto n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  // Never blocks: with nothing to read it fails with would_block.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& b, error_code& ec) {
    return st_->s->receive(b, 0, ec);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& b) {
    return st_->s->receive(b);
  }

  // Starts once the kept bytes have gone out.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [st = st_](auto handler, const ConstBuffers& buffers) {
          using Handler = std::decay_t<decltype(handler)>;
          if (st->flushing || !st->kept.empty()) {
            st->parked.push_back(std::make_unique<ParkedWrite<ConstBuffers, Handler>>(buffers, std::move(handler)));
            return;
          }
          start_async_write(st, buffers, std::move(handler));
        },
        token, b);
  }

  // Completes once no write is under way (at once when none is).
  template <class Token>
  auto async_wait_writes(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [st = st_](auto handler) {
          auto ex = boost::asio::get_associated_executor(handler, st->s->get_executor());
          if (!st->flushing && st->kept.empty() && st->async_writes == 0) {
            boost::asio::post(ex, std::move(handler));
            return;
          }
          st->idle_waiters.push_back(
              std::make_unique<IdleWaiter<decltype(ex), decltype(handler)>>(ex, std::move(handler)));
        },
        token);
  }

  // Moves the socket to `ex`'s loop. Nothing may be under way on it, writes
  // included (see async_wait_writes). On an error the socket is closed.
  error_code move_to(const executor_type& ex) {
    error_code ec;
    auto& s = *st_->s;
    auto protocol = s.local_endpoint(ec).protocol();
    if (ec) return ec;
    auto fd = s.release(ec);
    if (ec) return ec;
    socket_type moved(ex);
    moved.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return ec;
    }
    moved.non_blocking(true, ec);
    st_->s.emplace(std::move(moved));
    return ec;
  }

  // What the library calls to give up on the connection (a failed or timed-out close).
  friend void beast_close_socket(LoopSocket& s) {
    error_code ec;
    s.st_->s->close(ec);
  }

  friend void teardown(boost::beast::role_type role, LoopSocket& s, error_code& ec) {
    boost::beast::websocket::teardown(role, *s.st_->s, ec);
  }
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, LoopSocket& s, Handler&& handler) {
    boost::beast::websocket::async_teardown(role, *s.st_->s, std::forward<Handler>(handler));
  }

 private:
  struct State;
  struct Parked {
    virtual ~Parked() = default;
    // Starts the write, or fails it with `failed`.
    virtual void resume(const std::shared_ptr<State>& st, error_code failed) = 0;
  };
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void wake() = 0;
  };

  // Shared with the handlers of the writes under way, which may run after the
  // LoopSocket is gone (its socket is then closed, and they fail).
  struct State {
    std::optional<socket_type> s;
    std::string kept;       // bytes the kernel did not take yet
    std::string in_flight;  // kept bytes being flushed
    bool flushing = false;
    int async_writes = 0;
    error_code failed;  // the first failed flush; every later write fails with it
    std::vector<std::unique_ptr<Parked>> parked;
    std::vector<std::unique_ptr<Waiter>> idle_waiters;
  };

  template <class ConstBuffers, class Handler>
  struct ParkedWrite : Parked {
    ParkedWrite(const ConstBuffers& b, Handler h) : buffers(b), handler(std::move(h)) {}
    ConstBuffers buffers;
    Handler handler;
    void resume(const std::shared_ptr<State>& st, error_code failed) override {
      if (!failed) {
        start_async_write(st, buffers, std::move(handler));
        return;
      }
      auto ex = boost::asio::get_associated_executor(handler, st->s->get_executor());
      boost::asio::post(ex, [h = std::move(handler), failed]() mutable { std::move(h)(failed, std::size_t{0}); });
    }
  };

  template <class Ex, class Handler>
  struct IdleWaiter : Waiter {
    IdleWaiter(Ex e, Handler h) : ex(std::move(e)), handler(std::move(h)) {}
    Ex ex;
    Handler handler;
    void wake() override { boost::asio::post(ex, std::move(handler)); }
  };

  template <class ConstBuffers, class Handler>
  static void start_async_write(const std::shared_ptr<State>& st, const ConstBuffers& b, Handler handler) {
    ++st->async_writes;
    auto ex = boost::asio::get_associated_executor(handler, st->s->get_executor());
    st->s->async_write_some(b, boost::asio::bind_executor(ex, [st, h = std::move(handler)](error_code ec,
                                                                                           std::size_t n) mutable {
      // The handler either starts the next part of its message at once (a
      // write again under way) or has finished the message, so a direct
      // write from inside it lands between messages.
      --st->async_writes;
      std::move(h)(ec, n);
      next_write(st);
    }));
  }

  // Nothing is being written: flush kept bytes, else start a parked write,
  // else tell who waits for the writes to end.
  static void next_write(const std::shared_ptr<State>& st) {
    if (st->flushing || st->async_writes > 0) return;
    if (!st->kept.empty()) {
      start_flush(st);
      return;
    }
    if (!st->parked.empty()) {
      auto p = std::move(st->parked.front());
      st->parked.erase(st->parked.begin());
      p->resume(st, st->failed);
      if (st->async_writes > 0) return;
      return next_write(st);
    }
    auto waiters = std::move(st->idle_waiters);
    st->idle_waiters.clear();
    for (auto& w : waiters) w->wake();
  }

  static void start_flush(const std::shared_ptr<State>& st) {
    if (st->flushing || st->async_writes > 0 || st->kept.empty()) return;
    st->flushing = true;
    st->in_flight.swap(st->kept);
    st->kept.clear();
    boost::asio::async_write(*st->s, boost::asio::buffer(st->in_flight), [st](error_code ec, std::size_t) {
      st->flushing = false;
      st->in_flight.clear();
      if (ec && !st->failed) st->failed = ec;
      next_write(st);
    });
  }

  template <class ConstBuffers>
  void keep(const ConstBuffers& b, std::size_t skip) {
    for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it) {
      boost::asio::const_buffer part(*it);
      if (skip >= part.size()) {
        skip -= part.size();
        continue;
      }
      st_->kept.append(static_cast<const char*>(part.data()) + skip, part.size() - skip);
      skip = 0;
    }
  }

  std::shared_ptr<State> st_;
};

}  // namespace lw::server
