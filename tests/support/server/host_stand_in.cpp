#include "support/server/host_stand_in.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace lw::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr std::size_t kKept = 1000;

// A run of texts for the host, or (close) the end of the connection.
struct Job {
  std::size_t count = 0;
  HostStandIn::Make make;
  bool close = false;
  std::size_t next = 0;
};

// One host connection; touched on the stand-in's thread only.
struct Conn {
  explicit Conn(tcp::socket socket) : ws(std::move(socket)), wake(ws.get_executor()) {}
  websocket::stream<tcp::socket> ws;
  net::steady_timer wake;
  std::deque<Job> jobs;
  int pongs = 0;  // owed; they go before the next job's text
  bool open = true;
  void nudge() { wake.cancel(); }
};

}  // namespace

struct HostStandIn::Impl {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  OnRegister on_register;
  std::atomic<std::size_t> unsent{0};

  // On the stand-in's thread only.
  std::shared_ptr<Conn> current;
  int connections = 0;

  // Shared with the test's thread.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<json> kept;
  std::map<std::string, std::size_t> counts;

  void keep(const std::string& text) {
    json j = json::parse(text, nullptr, false);
    {
      std::lock_guard lock(mu);
      ++counts[j.is_object() ? j.value("t", "") : ""];
      kept.push_back(std::move(j));
      if (kept.size() > kKept) kept.pop_front();
    }
    cv.notify_all();
  }

  void add(const std::shared_ptr<Conn>& c, Job job) {
    c->jobs.push_back(std::move(job));
    c->nudge();
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      net::co_spawn(ioc, serve(std::make_shared<Conn>(std::move(socket))), net::detached);
    }
  }

  net::awaitable<void> serve(std::shared_ptr<Conn> c) {
    auto [ec] = co_await c->ws.async_accept(kTuple);
    if (ec) co_return;
    c->ws.read_message_max(64u << 20);
    beast::flat_buffer buffer;
    auto [rec, n] = co_await c->ws.async_read(buffer, kTuple);
    if (rec) co_return;
    keep(beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
    if (current) {
      current->open = false;
      current->nudge();
    }
    current = c;
    Answer answer = on_register(++connections);
    unsent += answer.texts.size();
    for (auto& text : answer.texts) add(c, Job{1, [text](std::size_t) { return text; }});
    if (answer.close) add(c, Job{0, nullptr, true});
    net::co_spawn(ioc, write_loop(c), net::detached);
    for (;;) {
      auto [error, size] = co_await c->ws.async_read(buffer, kTuple);
      if (error) break;
      const std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      if (text == R"({"t":"ping"})") {
        ++c->pongs;
        c->nudge();
      }
      keep(text);
    }
    c->open = false;
    c->nudge();
  }

  net::awaitable<void> write_loop(std::shared_ptr<Conn> c) {
    while (c->open) {
      std::string text;
      bool counted = false;
      if (c->pongs > 0) {
        --c->pongs;
        text = R"({"t":"pong"})";
      } else if (!c->jobs.empty()) {
        Job& job = c->jobs.front();
        if (job.close) {
          c->jobs.pop_front();
          co_await c->ws.async_close(websocket::close_code::normal, kTuple);
          break;
        }
        text = job.make(job.next++);
        counted = true;
        if (job.next == job.count) c->jobs.pop_front();
      } else {
        c->wake.expires_at(net::steady_timer::time_point::max());
        co_await c->wake.async_wait(kTuple);
        continue;
      }
      c->ws.text(true);
      auto [ec, n] = co_await c->ws.async_write(net::buffer(text), kTuple);
      if (counted) --unsent;
      if (ec) break;
    }
    c->open = false;
    for (const auto& job : c->jobs) unsent -= job.count - job.next;
    c->jobs.clear();
  }
};

HostStandIn::HostStandIn(OnRegister on_register) : impl_(std::make_shared<Impl>()) {
  impl_->on_register = std::move(on_register);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  net::co_spawn(impl_->ioc, impl_->accept_loop(), net::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

HostStandIn::~HostStandIn() {
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t HostStandIn::port() const { return impl_->acceptor.local_endpoint().port(); }

void HostStandIn::send_each(std::size_t count, Make make) {
  impl_->unsent += count;
  net::post(impl_->ioc, [impl = impl_.get(), count, make = std::move(make)]() mutable {
    if (!impl->current || !impl->current->open) {
      impl->unsent -= count;
      return;
    }
    impl->add(impl->current, Job{count, std::move(make)});
  });
}

void HostStandIn::send(std::string text) {
  send_each(1, [text = std::move(text)](std::size_t) { return text; });
}

std::size_t HostStandIn::unsent() const { return impl_->unsent; }

std::size_t HostStandIn::count(const std::string& t) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->counts.find(t);
  return it == impl_->counts.end() ? 0 : it->second;
}

json HostStandIn::wait_message(const std::function<bool(const json&)>& match, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  json found;
  impl_->cv.wait_for(lock, timeout, [&] {
    for (auto it = impl_->kept.rbegin(); it != impl_->kept.rend(); ++it) {
      if (match(*it)) {
        found = *it;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace lw::test
