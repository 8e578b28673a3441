#include "support/server/http_client.h"

#include <algorithm>
#include <cctype>
#include <functional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace lw::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {
bool same_name(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

std::string HttpReply::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (same_name(k, name)) return v;
  }
  return {};
}

bool HttpReply::has_header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (same_name(k, name)) return true;
  }
  return false;
}

namespace {

HttpReply read_reply(tcp::socket& socket, beast::flat_buffer& buffer, bool head) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(64u << 20);
  parser.skip(head);
  http::read(socket, buffer, parser);
  auto res = parser.release();
  HttpReply out;
  out.status = res.result_int();
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
  return out;
}

tcp::socket connect_local(net::io_context& ioc, std::uint16_t port) {
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  return socket;
}

}  // namespace

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const HttpHeaders& headers, const std::string& body) {
  net::io_context ioc;
  auto socket = connect_local(ioc, port);
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : headers) req.insert(k, v);
  if (!body.empty() || method == "POST") {
    req.body() = body;
    req.prepare_payload();
  }
  // A server may answer before it has read the whole body (a body over its
  // limit); its answer is still read.
  beast::error_code ec;
  http::write(socket, req, ec);
  beast::flat_buffer buffer;
  return read_reply(socket, buffer, method == "HEAD");
}

HttpReply http_raw(std::uint16_t port, const std::string& raw, bool head_reply) {
  net::io_context ioc;
  auto socket = connect_local(ioc, port);
  net::write(socket, net::buffer(raw));
  beast::flat_buffer buffer;
  return read_reply(socket, buffer, head_reply);
}

std::vector<HttpReply> http_raw_replies(std::uint16_t port, const std::string& raw, const std::vector<bool>& head_replies) {
  net::io_context ioc;
  auto socket = connect_local(ioc, port);
  net::write(socket, net::buffer(raw));
  beast::flat_buffer buffer;
  std::vector<HttpReply> out;
  for (bool head : head_replies) out.push_back(read_reply(socket, buffer, head));
  return out;
}

struct RawConnection::Impl {
  net::io_context ioc;
  tcp::socket socket{ioc};
};

RawConnection::RawConnection(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  impl_->socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
}

RawConnection::~RawConnection() = default;

bool RawConnection::send(std::string_view bytes) {
  beast::error_code ec;
  net::write(impl_->socket, net::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

bool RawConnection::ended_within(std::chrono::milliseconds timeout) {
  auto& s = impl_->socket;
  bool ended = false;
  char sink[4096];
  std::function<void()> read_more = [&] {
    s.async_read_some(net::buffer(sink), [&](beast::error_code ec, std::size_t) {
      if (ec) {
        ended = ec != net::error::operation_aborted;
        return;
      }
      read_more();
    });
  };
  read_more();
  impl_->ioc.restart();
  impl_->ioc.run_for(timeout);
  if (!ended) {
    beast::error_code ignored;
    s.cancel(ignored);
    impl_->ioc.restart();
    impl_->ioc.run();
  }
  return ended;
}

void RawConnection::close() {
  beast::error_code ignored;
  impl_->socket.close(ignored);
}

}  // namespace lw::test
