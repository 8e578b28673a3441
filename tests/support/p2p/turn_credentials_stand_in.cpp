#include "support/p2p/turn_credentials_stand_in.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace lw::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

struct TurnCredentialsStandIn::Impl : std::enable_shared_from_this<Impl> {
  net::io_context ioc;
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::mutex mu;
  unsigned status = 200;
  std::string body = "[]";
  std::atomic<int> requests{0};

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      net::co_spawn(ioc, serve(std::move(socket)), net::detached);
    }
  }

  net::awaitable<void> serve(tcp::socket socket) {
    try {
      beast::ssl_stream<tcp::socket> stream(std::move(socket), tls);
      co_await stream.async_handshake(ssl::stream_base::server, net::use_awaitable);
      beast::flat_buffer buffer;
      http::request<http::string_body> req;
      co_await http::async_read(stream, buffer, req, net::use_awaitable);
      ++requests;
      http::response<http::string_body> res;
      {
        std::lock_guard lock(mu);
        res.result(status);
        res.body() = body;
      }
      res.version(11);
      res.set(http::field::content_type, "application/json");
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, net::use_awaitable);
      auto [ec] = co_await stream.async_shutdown(net::as_tuple(net::use_awaitable));
      (void)ec;
    } catch (const std::exception&) {
      // A client that refused the certificate or went away.
    }
  }
};

TurnCredentialsStandIn::TurnCredentialsStandIn() : impl_(std::make_shared<Impl>()) {
  impl_->tls.use_certificate_chain(net::buffer(ca_.server_cert_pem));
  impl_->tls.use_private_key(net::buffer(ca_.server_key_pem), ssl::context::pem);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  net::co_spawn(impl_->ioc, impl_->accept_loop(), net::detached);
  impl_->thread = std::thread([impl = impl_] { impl->ioc.run(); });
}

TurnCredentialsStandIn::~TurnCredentialsStandIn() {
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t TurnCredentialsStandIn::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TurnCredentialsStandIn::url() const {
  return "https://127.0.0.1:" + std::to_string(port()) + "/credentials?key=secret";
}

void TurnCredentialsStandIn::reply(unsigned status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->status = status;
  impl_->body = std::move(body);
}

int TurnCredentialsStandIn::requests() const { return impl_->requests.load(); }

}  // namespace lw::test
