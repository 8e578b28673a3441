#include "support/p2p/topic_service_stand_in.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace lw::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;

namespace {

std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string message_line(const std::string& topic, const std::string& message, std::int64_t time, int id) {
  nlohmann::json line = {{"id", "m" + std::to_string(id)}, {"time", time}, {"event", "message"},
                         {"topic", topic}, {"message", message}};
  return line.dump() + "\n";
}

std::string head(unsigned status, const std::string& type, std::optional<std::size_t> length) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " +
                  (status < 400 ? "OK" : status == 429 ? "Too Many Requests" : "Error") + "\r\n";
  h += "Content-Type: " + type + "\r\n";
  if (length) h += "Content-Length: " + std::to_string(*length) + "\r\n";
  h += "Connection: close\r\n\r\n";
  return h;
}

}  // namespace

// One open subscription stream: lines queued for it and a timer that wakes its writer.
struct Stream {
  explicit Stream(net::any_io_executor ex) : wake(ex) { wake.expires_at(net::steady_timer::time_point::max()); }
  std::string topic;
  std::deque<std::string> lines;
  bool closed = false;
  net::steady_timer wake;
  void push(std::string line) {
    lines.push_back(std::move(line));
    wake.cancel();
  }
};

struct TopicServiceStandIn::Impl : std::enable_shared_from_this<Impl> {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  // Touched only on the service's thread.
  std::list<std::shared_ptr<Stream>> streams;
  std::vector<std::shared_ptr<tcp::socket>> silent_sockets;

  // Shared with the test's thread.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  unsigned post_status = 0;
  unsigned subscribe_status = 0;
  bool silent = false;
  struct Stored {
    std::string message;
    std::int64_t time;
    int id;
  };
  std::map<std::string, std::vector<Stored>> kept;
  std::vector<Post> posts;
  std::map<std::string, int> subscribe_requests;
  std::map<std::string, int> live;
  std::function<void(const Post&)> on_publish;
  int next_id = 1;

  // On the service's thread: store and fan out.
  void store_and_send(const std::string& topic, const std::string& message, std::int64_t time) {
    std::string line;
    {
      std::lock_guard lock(mu);
      const int id = next_id++;
      kept[topic].push_back({message, time, id});
      line = message_line(topic, message, time, id);
      if (silent) return;
    }
    for (auto& s : streams) {
      if (s->topic == topic) s->push(line);
    }
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(net::as_tuple(use_awaitable));
      if (ec) co_return;
      net::co_spawn(ioc, serve(std::make_shared<tcp::socket>(std::move(socket))), net::detached);
    }
  }

  awaitable<void> write_all(tcp::socket& socket, const std::string& bytes) {
    co_await net::async_write(socket, net::buffer(bytes), use_awaitable);
  }

  awaitable<void> serve(std::shared_ptr<tcp::socket> socket) {
    try {
      beast::flat_buffer buffer;
      http::request_parser<http::string_body> parser;
      parser.body_limit(1u << 20);
      co_await http::async_read(*socket, buffer, parser, use_awaitable);
      auto& req = parser.get();
      std::string target(req.target());
      std::string query;
      if (auto q = target.find('?'); q != std::string::npos) {
        query = target.substr(q + 1);
        target.resize(q);
      }
      bool is_silent;
      unsigned post_st, sub_st;
      {
        std::lock_guard lock(mu);
        is_silent = silent;
        post_st = post_status;
        sub_st = subscribe_status;
      }
      if (req.method() == http::verb::post && target.size() > 1 && target.find('/', 1) == std::string::npos) {
        const std::string topic = target.substr(1);
        if (is_silent) {
          silent_sockets.push_back(socket);
          co_return;
        }
        if (post_st) {
          co_await write_all(*socket, head(post_st, "text/plain", 5) + "error");
          co_return;
        }
        Post post{topic, req.body()};
        store_and_send(topic, post.body, now_secs());
        std::function<void(const Post&)> handler;
        {
          std::lock_guard lock(mu);
          posts.push_back(post);
          handler = on_publish;
        }
        cv.notify_all();
        if (handler) handler(post);
        const std::string body = R"({"event":"message"})";
        co_await write_all(*socket, head(200, "application/json", body.size()) + body);
        co_return;
      }
      if (req.method() == http::verb::get && target.ends_with("/json") && target.size() > 6) {
        const std::string topic = target.substr(1, target.size() - 6);
        const bool poll = query.find("poll=1") != std::string::npos;
        const bool since_all = query.find("since=") != std::string::npos;
        std::string kept_lines;
        {
          std::lock_guard lock(mu);
          if (!poll) ++subscribe_requests[topic];
          if (is_silent) {
            silent_sockets.push_back(socket);  // held open, never answered
            cv.notify_all();
            co_return;
          }
          if (since_all) {
            for (const auto& m : kept[topic]) kept_lines += message_line(topic, m.message, m.time, m.id);
          }
        }
        cv.notify_all();
        if (sub_st) {
          co_await write_all(*socket, head(sub_st, "text/plain", 5) + "error");
          co_return;
        }
        if (poll) {
          co_await write_all(*socket, head(200, "application/x-ndjson", kept_lines.size()) + kept_lines);
          co_return;
        }
        co_await stream(socket, topic, kept_lines);
        co_return;
      }
      if (is_silent) {
        silent_sockets.push_back(socket);
        co_return;
      }
      co_await write_all(*socket, head(404, "text/plain", 9) + "not found");
    } catch (const std::exception&) {
      // The client went away; nothing to clean up beyond the socket.
    }
  }

  awaitable<void> watch_peer(std::shared_ptr<tcp::socket> socket, std::shared_ptr<Stream> s) {
    char byte;
    for (;;) {
      auto [ec, n] = co_await socket->async_read_some(net::buffer(&byte, 1), net::as_tuple(use_awaitable));
      if (ec) break;
    }
    s->closed = true;
    s->wake.cancel();
  }

  awaitable<void> stream(std::shared_ptr<tcp::socket> socket, const std::string& topic, const std::string& kept_lines) {
    auto s = std::make_shared<Stream>(ioc.get_executor());
    s->topic = topic;
    streams.push_back(s);
    {
      std::lock_guard lock(mu);
      ++live[topic];
    }
    cv.notify_all();
    const std::string open = nlohmann::json{{"event", "open"}, {"time", now_secs()}, {"topic", topic}}.dump() + "\n";
    s->push(head(200, "application/x-ndjson", std::nullopt) + open + kept_lines);
    // Notices the client leaving while the stream has nothing to write.
    net::co_spawn(ioc, watch_peer(socket, s), net::detached);
    try {
      while (!s->closed) {
        while (!s->lines.empty()) {
          std::string line = std::move(s->lines.front());
          s->lines.pop_front();
          co_await write_all(*socket, line);
        }
        if (s->closed) break;
        co_await s->wake.async_wait(net::as_tuple(use_awaitable));
        s->wake.expires_at(net::steady_timer::time_point::max());
      }
    } catch (const std::exception&) {
    }
    streams.remove(s);
    {
      std::lock_guard lock(mu);
      --live[topic];
    }
    beast::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
    cv.notify_all();
  }
};

TopicServiceStandIn::TopicServiceStandIn() : impl_(std::make_shared<Impl>()) {
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  net::co_spawn(impl_->ioc, impl_->accept_loop(), net::detached);
  impl_->thread = std::thread([impl = impl_] { impl->ioc.run(); });
}

TopicServiceStandIn::~TopicServiceStandIn() {
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t TopicServiceStandIn::port() const { return impl_->acceptor.local_endpoint().port(); }
std::string TopicServiceStandIn::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void TopicServiceStandIn::answer_posts_with(unsigned status) {
  std::lock_guard lock(impl_->mu);
  impl_->post_status = status;
}

void TopicServiceStandIn::answer_subscriptions_with(unsigned status) {
  std::lock_guard lock(impl_->mu);
  impl_->subscribe_status = status;
}

void TopicServiceStandIn::set_silent(bool silent) {
  std::lock_guard lock(impl_->mu);
  impl_->silent = silent;
}

void TopicServiceStandIn::publish(const std::string& topic, const std::string& message, std::optional<std::int64_t> unix_time) {
  const std::int64_t time = unix_time.value_or(now_secs());
  net::post(impl_->ioc, [impl = impl_, topic, message, time] { impl->store_and_send(topic, message, time); });
}

void TopicServiceStandIn::send_raw(const std::string& topic, const std::string& line) {
  net::post(impl_->ioc, [impl = impl_, topic, line] {
    for (auto& s : impl->streams) {
      if (s->topic == topic) s->push(line + "\n");
    }
  });
}

void TopicServiceStandIn::close_streams() {
  net::post(impl_->ioc, [impl = impl_] {
    for (auto& s : impl->streams) {
      s->closed = true;
      s->wake.cancel();
    }
  });
}

void TopicServiceStandIn::on_publish(std::function<void(const Post&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->on_publish = std::move(handler);
}

std::vector<TopicServiceStandIn::Post> TopicServiceStandIn::posts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->posts;
}

std::size_t TopicServiceStandIn::kept(const std::string& topic) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->kept.find(topic);
  return it == impl_->kept.end() ? 0 : it->second.size();
}

int TopicServiceStandIn::subscribe_requests(const std::string& topic) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->subscribe_requests.find(topic);
  return it == impl_->subscribe_requests.end() ? 0 : it->second;
}

int TopicServiceStandIn::live_streams(const std::string& topic) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->live.find(topic);
  return it == impl_->live.end() ? 0 : it->second;
}

bool TopicServiceStandIn::wait_for_subscribe_requests(const std::string& topic, int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    auto it = impl_->subscribe_requests.find(topic);
    return it != impl_->subscribe_requests.end() && it->second >= n;
  });
}

}  // namespace lw::test
